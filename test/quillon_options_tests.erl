%% How a wrong argument is reported: every function with options raises badarg for the same
%% mistake in the same way, with the error_info that lets the shell (and iex) say which
%% argument is wrong and why, through quillon:format_error/2.
-module(quillon_options_tests).

-include_lib("eunit/include/eunit.hrl").

%% What format_error/2 says of the call's failure, as the shell asks it: a map from argument
%% positions to text.
explain(Fun) ->
    try Fun() of
        Answer -> {no_exception, Answer}
    catch
        error:badarg:Stack ->
            [{quillon, _, Args, Info} | _] = Stack,
            true = is_list(Args),
            #{module := quillon} = proplists:get_value(error_info, Info),
            quillon:format_error(badarg, Stack)
    end.

%% Each bad option list, and what is said of it; the same in each function taking options.
bad_options_test_() ->
    Cases = [{not_a_list, "not a proper list of options"},
             {[return_maps | tag_bin], "not a proper list of options"},
             {[foo], "unknown option foo"},
             {[{return_maps, true, x}], "unknown option {return_maps,true,x}"},
             {[return_maps, {dialect, newer}], "option {dialect,newer}: dialect wants raw or current"},
             {[{binaries, raw}], "option {binaries,raw}: binaries wants auto, str or bin"},
             {[{max_depth, -1}], "option {max_depth,-1}: max_depth wants a non-negative integer"},
             {[{budget, 1.0}], "option {budget,1.0}: budget wants a non-negative integer"},
             {[{max_buffer, none}],
              "option {max_buffer,none}: max_buffer wants a non-negative integer or infinity"},
             {[{max_elements, -1}],
              "option {max_elements,-1}: max_elements wants a non-negative integer or infinity"},
             {[{max_elements, 1.0}],
              "option {max_elements,1.0}: max_elements wants a non-negative integer or infinity"},
             {[{tag_bin, 1}], "option {tag_bin,1}: tag_bin wants true or false"},
             {[{timestamps, utc}], "option {timestamps,utc}: timestamps wants true, false or datetime"},
             {[{structs_as_maps, datetime}],
              "option {structs_as_maps,datetime}: structs_as_maps wants true or false"},
             %% Elixir's keyword list [return_maps: :yes]
             {[{return_maps, yes}], "option {return_maps,yes}: return_maps wants true or false"}],
    Calls = [{"pack/2", 2, fun(O) -> quillon:pack([1], O) end},
             {"unpack/2", 2, fun(O) -> quillon:unpack(<<1>>, O) end},
             {"unpack_all/2", 2, fun(O) -> quillon:unpack_all(<<1>>, O) end},
             %% a wrong first argument does not hide the wrong options
             {"unpack_all/2 of a non-binary", 2, fun(O) -> quillon:unpack_all(foo, O) end},
             {"unpacker/1", 1, fun(O) -> quillon:unpacker(O) end}],
    [{Name ++ " " ++ lists:flatten(io_lib:format("~0p", [Opts])),
      ?_assertEqual(#{Arg => Says}, explain(fun() -> Call(Opts) end))}
     || {Opts, Says} <- Cases, {Name, Arg, Call} <- Calls].

%% The frame of the exception is the function called, with its arguments, as for a BIF.
frame_test() ->
    try quillon:pack(1, [foo]) of
        _ -> ?assert(false)
    catch
        error:badarg:Stack -> ?assertMatch([{quillon, pack, [1, [foo]], _} | _], Stack)
    end.

unpacker_arguments_test_() ->
    U = quillon:unpacker([]),
    [?_assertEqual(#{1 => "not an unpacker (made by quillon:unpacker/1)"},
                   explain(fun() -> quillon:feed(x, <<1>>) end)),
     ?_assertEqual(#{1 => "not an unpacker (made by quillon:unpacker/1)"},
                   explain(fun() -> quillon:unpacker_buffered(x) end)),
     ?_assertEqual(#{2 => "not iodata (a binary or an iolist)"},
                   explain(fun() -> quillon:feed(U, [<<1>>, foo]) end)),
     ?_assertEqual(#{2 => "not iodata (a binary or an iolist)"},
                   explain(fun() -> quillon:feed(U, 7) end))].

%% The shell's own rendering of the exception carries the text.
shell_text_test() ->
    try quillon:unpack(<<1>>, [{dialect, newer}]) of
        _ -> ?assert(false)
    catch
        error:badarg:Stack ->
            Text = lists:flatten(io_lib:format("~ts", [erl_error:format_exception(error, badarg, Stack)])),
            ?assertNotEqual(nomatch, string:find(Text, "*** argument 2: option {dialect,newer}: dialect wants raw or current"))
    end.

%% Options given right: a flag as an atom or as {Flag, Boolean}, as Elixir's keyword lists
%% write them, with the first setting of each counting.
keyword_lists_test_() ->
    Map = <<16#81, 16#a1, "k", 16#c4, 1, 0>>,
    [?_assertEqual({ok, #{<<"k">> => {bin, <<0>>}}},
                   quillon:unpack(Map, [{return_maps, true}, {tag_bin, true}, {dialect, current}])),
     ?_assertEqual({ok, {[{<<"k">>, <<0>>}]}}, quillon:unpack(Map, [{return_maps, false}, {tag_bin, false}])),
     ?_assertEqual({ok, [#{<<"k">> => <<0>>}], <<>>},
                   quillon:unpack_all(Map, [{return_maps, true}, {return_maps, false}])),
     ?_assertEqual(<<16#a3, "foo">>, quillon:pack(foo, [{atoms_as_strings, true}])),
     ?_assertEqual({error, {badarg, foo}}, quillon:pack(foo, [{atoms_as_strings, false}])),
     %% another flag's setting after {timestamps, datetime} leaves it as it is
     ?_assertMatch({ok, #{'__struct__' := 'Elixir.DateTime', second := 1}},
                   quillon:unpack(<<16#d6, 16#ff, 1:32>>, [{timestamps, datetime}, {return_maps, true}])),
     ?_assertMatch({ok, [#{'__struct__' := 'Elixir.DateTime'}], <<>>},
                   quillon:unpack_all(<<16#d6, 16#ff, 1:32>>, [{timestamps, datetime}, {tag_bin, false}]))].

%% ---- the natives' table of options ----------------------------------------------------------

%% quillon's option() type and the natives' table name the same options, each taking what the
%% type says it takes.
table_follows_option_type_test() ->
    {ok, {quillon, [{abstract_code, {raw_abstract_v1, Forms}}]}} =
        beam_lib:chunks(code:which(quillon), [abstract_code]),
    Types = maps:from_list([{Name, Type} || {attribute, _, type, {Name, Type, []}} <- Forms]),
    Settings = settings(maps:get(option, Types), Types),
    Typed = lists:usort([{Name, kind([V || {N, V} <- Settings, N =:= Name])} || {Name, _} <- Settings]),
    Table = lists:usort([{Name, sorted(Kind)} || {Name, Kind, _} <- quillon_codec:options()]),
    ?assertEqual(Typed, Table).

%% Every {Name, Value} (or {Name, bare}) that a type of options allows; integers as `count'.
settings({atom, _, Name}, _Types) -> [{Name, bare}];
settings({type, _, tuple, [Name, Value]}, Types) ->
    [{N, V} || {N, bare} <- settings(Name, Types), V <- values(Value, Types)];
settings({type, _, union, Alternatives}, Types) -> lists:append([settings(A, Types) || A <- Alternatives]);
settings({user_type, _, Name, []}, Types) -> settings(maps:get(Name, Types), Types).

values({atom, _, A}, _Types) -> [A];
values({type, _, boolean, []}, _Types) -> [true, false];
values({type, _, non_neg_integer, []}, _Types) -> [count];
values({type, _, union, Alternatives}, Types) -> lists:append([values(A, Types) || A <- Alternatives]).

%% The table's kind that a type's settings of one option make.
kind(Vs) ->
    case {lists:member(bare, Vs), lists:member(count, Vs), lists:member(infinity, Vs)} of
        {true, _, _} ->
            case lists:usort(Vs) -- [bare, false, true] of
                [] -> flag;
                Own -> {flag, Own}
            end;
        {false, true, false} -> count;
        {false, true, true} -> count_or_infinity;
        {false, false, _} -> {one_of, lists:usort(Vs)}
    end.

sorted({Kind, Values}) -> {Kind, lists:usort(Values)};
sorted(Kind) -> Kind.

%% Two settings of an option, the first other than its default in an unpacker.
two_settings(flag, false) -> {true, false};
two_settings({flag, [Own | _]}, false) -> {Own, true};
two_settings({one_of, Values}, Default) -> list_to_tuple(lists:sublist([V || V <- Values, V =/= Default] ++ [Default], 2));
two_settings(count, _) -> {3, 5};
two_settings(count_or_infinity, _) -> {3, infinity}.

%% For every option an unpacker keeps: the first setting counts, and the unpacker carries it (an
%% unpacker is a term, equal to another made from the same settings). An empty list is the
%% table's unpacker defaults written out.
unpacker_keeps_each_option_test_() ->
    Rows = [{Name, Kind, D} || {Name, Kind, Ds} <- quillon_codec:options(), {unpacker, D} <- Ds],
    [?_assertEqual(quillon:unpacker([]), quillon:unpacker([{Name, D} || {Name, _, D} <- Rows])) |
     lists:append(
       [begin
            {V1, V2} = two_settings(Kind, D),
            [{atom_to_list(Name) ++ " first counts",
              ?_assertEqual(quillon:unpacker([{Name, V1}]), quillon:unpacker([{Name, V1}, {Name, V2}]))},
             {atom_to_list(Name) ++ " carried",
              ?_assertNotEqual(quillon:unpacker([{Name, V1}]), quillon:unpacker([{Name, V2}]))}]
        end || {Name, Kind, D} <- Rows])].

%% The defaults the table lists for pack/2 and unpack/2 are what an empty list does: written out,
%% they change no answer (of probes that other settings would change).
listed_defaults_test_() ->
    Table = quillon_codec:options(),
    Defaults = fun(F) -> [{Name, D} || {Name, _, Ds} <- Table, {F0, D} <- Ds, F0 =:= F] end,
    Terms = [<<255>>, <<"text">>, foo, [[[1]]], #{'__struct__' => 'Elixir.S', a => 1}, nan, {bin, <<1>>}],
    Bytes = [<<16#c4, 1, 0>>, <<16#81, 1, 2>>, <<16#d6, 16#ff, 1:32>>, <<16#cb, 16#7f, 16#f0, 0:48>>,
             <<16#91, 16#91, 16#91, 1>>, <<16#a1, $a>>],
    [?_assertEqual([quillon:pack(T, []) || T <- Terms], [quillon:pack(T, Defaults(pack)) || T <- Terms]),
     ?_assertEqual([quillon:unpack(B, []) || B <- Bytes], [quillon:unpack(B, Defaults(unpack)) || B <- Bytes]),
     ?_assertEqual([quillon:unpack_all(B, []) || B <- Bytes],
                   [quillon:unpack_all(B, Defaults(unpack)) || B <- Bytes])].
