%% The docs the build puts into the beams (scripts/doc_chunks.escript, a post-compile hook):
%% what h(quillon, pack) in the shell and h :quillon.pack in iex read.
-module(quillon_docs_tests).

-include_lib("eunit/include/eunit.hrl").

-define(API, [{pack, 1}, {unpack_stream, 1}, {pack, 2}, {unpack, 1}, {unpack, 2},
              {unpack_all, 1}, {unpack_all, 2}, {unpacker, 1}, {feed, 2},
              {unpacker_buffered, 1}]).

%% The types quillon exports.
-define(TYPES, [{msgpack_term, 0}, {msgpack_map, 0}, {datetime, 0}, {unpack_error, 0}, {unpacker, 0},
                {decode_error, 0}, {feed_error, 0}, {option, 0}, {pack_error, 0}]).

docs() ->
    {ok, Docs} = code:get_doc(quillon),
    Docs.

%% shell_docs:render as the shell calls it, as text. It asks its group leader for the
%% terminal's settings, which EUnit's cannot give, so it runs in a process whose group leader
%% is the VM's user, as a shell's is.
render(Args) ->
    Self = self(),
    Pid = spawn(fun() ->
                        group_leader(whereis(user), self()),
                        Self ! {self(), catch apply(shell_docs, render, Args)}
                end),
    receive
        {Pid, Text} when is_list(Text); is_binary(Text) -> unicode:characters_to_binary(Text);
        {Pid, Other} -> Other
    end.

%% In the beam itself, not in a doc/chunks file beside it, so that it goes wherever the beam goes.
docs_are_in_the_beam_test() ->
    ?assertMatch({ok, {quillon, [{"Docs", <<_/binary>>}]}},
                 beam_lib:chunks(code:which(quillon), ["Docs"])).

module_doc_test() ->
    {docs_v1, _, erlang, <<"application/erlang+html">>, #{<<"en">> := ModDoc}, _, _} = docs(),
    ?assertNotEqual([], ModDoc).

%% Every function of the API has a doc in English, and renders as text naming the function.
api_docs_test_() ->
    {docs_v1, _, _, _, _, _, Entries} = docs(),
    Docs = docs(),
    [{atom_to_list(F) ++ "/" ++ integer_to_list(A),
      fun() ->
              ?assertMatch([#{<<"en">> := [_ | _]}],
                           [D || {{function, F1, A1}, _, _, D, _} <- Entries, {F1, A1} =:= {F, A}]),
              Text = render([quillon, F, A, Docs]),
              ?assertNotEqual(nomatch, binary:match(Text, atom_to_binary(F))),
              ?assertEqual(nomatch, binary:match(Text, <<"There is no documentation">>))
      end} || {F, A} <- ?API].

%% h(quillon, pack) shows both arities.
render_by_name_test() ->
    Text = render([quillon, pack, docs()]),
    ?assertMatch({_, _}, binary:match(Text, <<"pack(Term :: term()) ->">>)),
    ?assertMatch({_, _}, binary:match(Text, <<"pack(Term :: term(), Options :: [option()]) ->">>)).

%% Local functions are not listed, so h/2 does not offer them as undocumented entries.
only_exports_test() ->
    {docs_v1, _, _, _, _, _, Entries} = docs(),
    Exports = quillon:module_info(exports),
    ?assertEqual([], [{F, A} || {{function, F, A}, _, _, _, _} <- Entries,
                                not lists:member({F, A}, Exports)]),
    ?assertEqual({error, function_missing}, render([quillon, options, 1, docs()])).

%% Every exported type has its doc, and ht(quillon, option) shows the options by name (the
%% doc of a type is the comment after it, so one misplaced shows as another type's).
type_docs_test_() ->
    Docs = docs(),
    {docs_v1, _, _, _, _, _, Entries} = Docs,
    [{atom_to_list(T) ++ "/" ++ integer_to_list(A),
             fun() ->
                     ?assertMatch([#{<<"en">> := [_ | _]}],
                                  [D || {{type, T1, A1}, _, _, D, _} <- Entries, {T1, A1} =:= {T, A}]),
                     Text = render_type([quillon, T, A, Docs]),
                     ?assertEqual(nomatch, binary:match(Text, <<"There is no documentation">>))
             end} || {T, A} <- ?TYPES]
        ++ [?_assertMatch({_, _}, binary:match(render_type([quillon, option, 0, Docs]), Name))
            || Name <- [<<"structs_as_maps">>, <<"return_maps">>, <<"max_buffer">>]].

render_type(Args) ->
    Self = self(),
    Pid = spawn(fun() ->
                        group_leader(whereis(user), self()),
                        Self ! {self(), catch apply(shell_docs, render_type, Args)}
                end),
    receive
        {Pid, Text} when is_list(Text); is_binary(Text) -> unicode:characters_to_binary(Text);
        {Pid, Other} -> Other
    end.
