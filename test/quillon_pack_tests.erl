-module(quillon_pack_tests).

-include_lib("eunit/include/eunit.hrl").

-define(MAX64, 9223372036854775807).
-define(MIN64, -9223372036854775808).

-import(quillon_test_util, [nest/3, capture_stdout/1, silently/1]).

bytes(N, Byte) -> binary:copy(<<Byte>>, N).

%% A term with no encoding prints a line for each list around the failing term (checked
%% below, in child VMs); the tests about answers keep those lines off the console.

%% {Term, Encoding}
encodings() ->
    Bin = fun(N) -> bytes(N, $x) end,
    [%% atoms
     {nil, <<16#c0>>}, {true, <<16#c3>>}, {false, <<16#c2>>},
     %% integer boundaries: shortest form for the sign
     {0, <<16#00>>}, {127, <<16#7f>>}, {128, <<16#cc, 16#80>>}, {255, <<16#cc, 16#ff>>},
     {256, <<16#cd, 1, 0>>}, {65535, <<16#cd, 255, 255>>},
     {65536, <<16#ce, 0, 1, 0, 0>>}, {4294967295, <<16#ce, 255, 255, 255, 255>>},
     {4294967296, <<16#cf, 0, 0, 0, 1, 0, 0, 0, 0>>},
     {?MAX64, <<16#cf, 16#7f, (bytes(7, 16#ff))/binary>>},
     {-1, <<16#ff>>}, {-32, <<16#e0>>}, {-33, <<16#d0, 16#df>>}, {-128, <<16#d0, 16#80>>},
     {-129, <<16#d1, 16#ff, 16#7f>>}, {-32768, <<16#d1, 16#80, 0>>},
     {-32769, <<16#d2, 16#ff, 16#ff, 16#7f, 16#ff>>}, {-2147483648, <<16#d2, 16#80, 0, 0, 0>>},
     {-2147483649, <<16#d3, 255, 255, 255, 255, 16#7f, 255, 255, 255>>},
     {?MIN64, <<16#d3, 16#80, 0:56>>},
     %% floats: always the 9-byte double
     {1.0, <<16#cb, 16#3f, 16#f0, 0:48>>}, {0.0, <<16#cb, 0:64>>}, {-0.0, <<16#cb, 16#80, 0:56>>},
     {2.0, <<16#cb, 16#40, 0:56>>}, {-1.5, <<16#cb, 16#bf, 16#f8, 0:48>>},
     %% binaries: fixraw, raw 16, raw 32
     {<<>>, <<16#a0>>}, {Bin(31), <<16#bf, (Bin(31))/binary>>},
     {Bin(32), <<16#da, 0, 32, (Bin(32))/binary>>},
     {Bin(65535), <<16#da, 255, 255, (Bin(65535))/binary>>},
     {Bin(65536), <<16#db, 0, 1, 0, 0, (Bin(65536))/binary>>},
     %% lists: fixarray, array 16, array 32; strings are arrays
     {[], <<16#90>>}, {[[]], <<16#91, 16#90>>}, {"abc", <<16#93, $a, $b, $c>>},
     {lists:duplicate(15, 1), <<16#9f, (bytes(15, 1))/binary>>},
     {lists:duplicate(16, 1), <<16#dc, 0, 16, (bytes(16, 1))/binary>>},
     {lists:duplicate(65535, 1), <<16#dc, 255, 255, (bytes(65535, 1))/binary>>},
     {lists:duplicate(65536, 1), <<16#dd, 0, 1, 0, 0, (bytes(65536, 1))/binary>>},
     %% property-list maps, pairs in order, duplicates kept
     {{[]}, <<16#80>>}, {{[{nil, true}]}, <<16#81, 16#c0, 16#c3>>},
     {{[{1, 2}, {1, 3}]}, <<16#82, 1, 2, 1, 3>>},
     {{[{I, I} || I <- lists:seq(1, 16)]},
      <<16#de, 0, 16, (<< <<I, I>> || I <- lists:seq(1, 16) >>)/binary>>},
     {{[{[1], {[]}}]}, <<16#81, 16#91, 1, 16#80>>},
     %% a one-element tuple whose element is no proper list is the empty map
     {{foo}, <<16#80>>}, {{42}, <<16#80>>}, {{[{nil, 1} | foo]}, <<16#80>>},
     %% composite
     {[1, {[{nil, <<1, 2>>}]}, -1.5],
      <<16#93, 16#01, 16#81, 16#c0, 16#a2, 1, 2, 16#cb, 16#bf, 16#f8, 0:48>>}].

encodes_test_() ->
    [{lists:flatten(io_lib:format("~P", [T, 6])), ?_assertEqual(Want, quillon:pack(T))}
     || {T, Want} <- encodings()].

big_map_uses_map32_test() ->
    Pairs = [{I, nil} || I <- lists:seq(1, 65536)],
    <<16#df, 0, 1, 0, 0, Body/binary>> = quillon:pack({Pairs}),
    ?assertEqual(iolist_to_binary([[quillon:pack(I), 16#c0] || I <- lists:seq(1, 65536)]), Body).

failing_terms() ->
    Pid = self(),
    [null, undefined, 'Nil', nil2, ni, foo, 'ni\x{0}l',
     ?MAX64 + 1, ?MIN64 - 1, 1 bsl 100,
     <<1:4>>, <<1, 2, 3:3>>,
     [1 | 2], [[1 | 2]], [1, foo],
     {}, {1, 2}, {[], []}, {[1]}, {[{1}]}, {[{1, 2, 3}]}, {[{nil, nil}, foo]},
     {[{Pid, [Pid]}]}, [1, 2, [3, Pid]], [{[{nil, [foo]}]}],
     Pid, make_ref(), fun() -> ok end, hd(erlang:ports()), #{}].

fails_with_whole_argument_test_() ->
    [?_assertEqual({error, {badarg, T}}, silently(fun() -> quillon:pack(T) end))
     || T <- failing_terms()].

%% Neither the output nor the element path of a failed call is left for the next call.
failed_call_leaves_nothing_for_the_next_test() ->
    {Answers, Printed} =
        capture_stdout(fun() ->
                               [quillon:pack([1, 2, <<"partial">>, {[{nil, self()}]}]),
                                quillon:pack([true, false])]
                       end),
    ?assertMatch([{error, _}, <<16#92, 16#c3, 16#c2>>], Answers),
    ?assertEqual(<<"bad 103 3\n">>, Printed).

%% {Expression run in a child VM, exact standard output}
diagnostic_lines() ->
    [{"quillon:pack([1, foo])", "bad 103 1\n"},
     {"quillon:pack([[foo]])", "bad 103 0\nbad 103 0\n"},
     {"quillon:pack([1, 2, [3, self()]])", "bad 103 1\nbad 103 2\n"},
     {"quillon:pack([{[{nil, [foo]}]}])", "bad 103 0\nbad 103 0\n"},
     {"quillon:pack({[{self(), [self()]}]})", "bad 103 0\n"},
     {"quillon:pack([[1 | 2]])", "bad 103 0\n"},
     {"quillon:pack([a, b, c])", "bad 103 0\n"},
     {"quillon:pack([0, 1, {[{nil, [0, 0, 0, <<1:1>>]}]}])", "bad 103 3\nbad 103 2\n"},
     %% failures outside any list, and successes, print nothing
     {"quillon:pack(foo), quillon:pack(self()), quillon:pack([1 | 2]), quillon:pack({1, 2}),"
      "quillon:pack({[{foo, 1}]}), quillon:pack(1 bsl 64)", ""},
     {"quillon:pack([1, [2, {[{nil, [3]}]}], <<>>, 1.5, \"abc\"])", ""}].

diagnostic_lines_test_() ->
    {timeout, 120,
     [{Expr, ?_assertEqual(list_to_binary(Want), quillon_child:stdout(Expr))}
      || {Expr, Want} <- diagnostic_lines()]}.

deep_list_encodes_test() ->
    Depth = 1000000,
    Term = nest(Depth, 1, fun(T) -> [T] end),
    ?assertEqual(<<(bytes(Depth, 16#91))/binary, 1>>, quillon:pack(Term)).

deep_map_encodes_test() ->
    Depth = 1000000,
    Term = nest(Depth, nil, fun(T) -> {[{1, T}]} end),
    Want = <<(binary:copy(<<16#81, 1>>, Depth))/binary, 16#c0>>,
    ?assertEqual(Want, quillon:pack(Term)).

deep_failure_prints_one_line_per_list_test_() ->
    {timeout, 120,
     ?_test(begin
                Out = quillon_child:stdout(
                        "T = lists:foldl(fun(_, A) -> [A] end, foo, lists:seq(1, 200000)),"
                        "{error, {badarg, T}} = quillon:pack(T)"),
                ?assertEqual(binary:copy(<<"bad 103 0\n">>, 200000), Out)
            end)}.

%% A binary of 2^32 bytes has no raw header that can carry its size.
huge_binary_has_no_encoding_test_() ->
    {timeout, 120,
     ?_test(begin
                %% erts_debug:same/2 checks identity, which spares comparing 4 GiB thrice
                Huge = binary:copy(<<0>>, 1 bsl 32),
                Same = fun(T, {error, {badarg, Got}}) -> erts_debug:same(T, Got) end,
                ?assert(Same(Huge, quillon:pack(Huge))),
                L = [Huge],
                %% it fails as the list's element 0
                {Answer, Printed} = capture_stdout(fun() -> quillon:pack(L) end),
                ?assert(Same(L, Answer)),
                ?assertEqual(<<"bad 103 0\n">>, Printed),
                M = {[{nil, Huge}]},
                ?assert(Same(M, quillon:pack(M)))
            end)}.

%% An output sink that cannot grow makes the call answer enomem, never a partial encoding,
%% and prints nothing; a term with no encoding is still reported as such, with its line.
sink_failure_test_() ->
    Term = [1, <<"some bytes">>, {[{nil, lists:seq(1, 100)}]}, 2.5],
    Full = quillon:pack(Term),
    Size = byte_size(Full),
    Limited = fun(T, Limit) ->
                      capture_stdout(fun() -> quillon_test_nif:pack_limited(T, Limit) end)
              end,
    [?_assertEqual({Full, <<>>}, Limited(Term, Size)),
     ?_assertEqual({Full, <<>>}, Limited(Term, Size + 1000))]
    ++ [?_assertEqual({{error, enomem}, <<>>}, Limited(Term, Limit))
        || Limit <- [0, 1, 5, Size div 2, Size - 1]]
    ++ [?_assertEqual({{error, {badarg, [foo]}}, <<"bad 103 0\n">>}, Limited([foo], 0)),
        ?_assertEqual(Full, quillon:pack(Term))].

%% Loading a new version of the module while the old one holds the library goes through
%% the library's upgrade callback; the new code then packs as before.
module_upgrade_test_() ->
    {timeout, 60,
     ?_assertEqual(<<"{module,quillon} <<145,192>> true\n">>,
                   quillon_child:stdout(
                     "<<_/binary>> = quillon:pack(nil),"
                     "{quillon, Bin, File} = code:get_object_code(quillon),"
                     "R = code:load_binary(quillon, File, Bin),"
                     "Old = erlang:check_old_code(quillon),"
                     "io:format(\"~p ~w ~p~n\", [R, quillon:pack([nil]), Old])"))}.
