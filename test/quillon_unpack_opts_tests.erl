%% unpack/2 and unpack_all/2: today's dialect, the options that shape the terms, the
%% depth limit, and how options themselves are checked.
-module(quillon_unpack_opts_tests).

-include_lib("eunit/include/eunit.hrl").

-define(CUR, {dialect, current}).
-define(RAW, {dialect, raw}).

title(Input) -> lists:flatten(io_lib:format("~P", [Input, 8])).

bytes(N) -> binary:copy(<<"x">>, N).

%% {Input, Options, Answer}
forms() ->
    Ts32 = <<16#d6, 16#ff, 0, 0, 0, 7>>,
    Ts64 = <<16#d7, 16#ff, (1 bsl 34 + 5):64>>,          % 1 ns, 5 s
    Ts96 = <<16#c7, 12, 16#ff, 999999999:32, -1:64/signed>>,
    [%% str 8 exists only in today's dialect; str 16/32 and fixstr read the same in both
     {<<16#d9, 3, "abc">>, [?CUR], {ok, <<"abc">>}},
     {<<16#d9, 3, "abc">>, [?RAW], {error, malformed}},
     {<<16#d9, 3, "abc">>, [], {ok, <<"abc">>}},          % today's dialect is the default
     {<<16#da, 0, 2, "ab">>, [?CUR], {ok, <<"ab">>}},
     {<<16#db, 0, 0, 0, 1, "a">>, [?CUR], {ok, <<"a">>}},
     %% bin: a plain binary, or tagged so that a peer's str/bytes distinction survives
     {<<16#c4, 2, 1, 2>>, [?CUR], {ok, <<1, 2>>}},
     {<<16#c4, 2, 1, 2>>, [?CUR, tag_bin], {ok, {bin, <<1, 2>>}}},
     {<<16#c5, 1, 0, (bytes(256))/binary>>, [?CUR, tag_bin], {ok, {bin, bytes(256)}}},
     {<<16#c6, 0, 1, 0, 0, (bytes(65536))/binary>>, [?CUR], {ok, bytes(65536)}},
     {<<16#a1, "s">>, [?CUR, tag_bin], {ok, <<"s">>}},
     {<<16#c4, 0>>, [?RAW], {error, malformed}},
     {<<16#c4, 0>>, [], {ok, <<>>}},
     %% ext, in each of its forms
     {<<16#d4, 5, 1>>, [?CUR], {ok, {ext, 5, <<1>>}}},
     {<<16#d5, 16#80, 1, 2>>, [?CUR], {ok, {ext, -128, <<1, 2>>}}},
     {<<16#d6, 127, 1:32>>, [?CUR], {ok, {ext, 127, <<1:32>>}}},
     {<<16#d7, 1, 1:64>>, [?CUR], {ok, {ext, 1, <<1:64>>}}},
     {<<16#d8, 1, 1:128>>, [?CUR], {ok, {ext, 1, <<1:128>>}}},
     {<<16#c7, 0, 3>>, [?CUR], {ok, {ext, 3, <<>>}}},
     {<<16#c8, 1, 0, 3, (bytes(256))/binary>>, [?CUR], {ok, {ext, 3, bytes(256)}}},
     {<<16#c9, 0, 0, 0, 3, 3, "abc">>, [?CUR], {ok, {ext, 3, <<"abc">>}}},
     {<<16#d4, 5, 1>>, [?RAW], {error, malformed}},
     {<<16#d4, 5, 1>>, [], {ok, {ext, 5, <<1>>}}},
     %% timestamps: the ext term unless asked for, in all three forms
     {Ts32, [?CUR], {ok, {ext, -1, <<7:32>>}}},
     {Ts32, [?CUR, timestamps], {ok, {timestamp, 7, 0}}},
     {Ts64, [?CUR, timestamps], {ok, {timestamp, 5, 1}}},
     {Ts96, [?CUR, timestamps], {ok, {timestamp, -1, 999999999}}},
     %% a type -1 ext with no valid timestamp form is malformed, with or without the option
     {<<16#d5, 16#ff, 0, 0>>, [?CUR], {error, malformed}},
     {<<16#d7, 16#ff, (1000000000 bsl 34):64>>, [?CUR], {error, malformed}},
     {<<16#c7, 12, 16#ff, 1000000000:32, 0:64>>, [?CUR, timestamps], {error, malformed}},
     {<<16#92, 16#d5, 16#ff, 0>>, [?CUR], {error, incomplete}},
     %% 0xc1 is never a value
     {<<16#c1>>, [?CUR], {error, malformed}},
     %% maps
     {<<16#82, 1, 2, 16#a1, "k", 16#90>>, [return_maps], {ok, #{1 => 2, <<"k">> => []}}},
     {<<16#82, 1, 2, 1, 3>>, [return_maps], {ok, #{1 => 3}}},
     {<<16#82, 1, 2, 1, 3>>, [], {ok, {[{1, 2}, {1, 3}]}}},
     {<<16#80>>, [return_maps], {ok, #{}}},
     {<<16#81, 16#91, 1, 16#81, 2, 3>>, [return_maps], {ok, #{[1] => #{2 => 3}}}},
     {<<16#81, 16#c4, 1, 0, 16#c0>>, [?CUR, tag_bin, return_maps], {ok, #{{bin, <<0>>} => nil}}}].

forms_test_() ->
    [{title({In, Opts}), ?_assertEqual(Want, quillon:unpack(In, Opts))} || {In, Opts, Want} <- forms()].

%% Every proper prefix of a whole value is incomplete, in both dialects.
prefixes_are_incomplete_test_() ->
    Values = [In || {In, _, {ok, _}} <- forms()],
    [{title(V), ?_assertEqual([], [N || N <- lists:seq(0, byte_size(V) - 1),
                                        quillon:unpack(binary:part(V, 0, N), [?CUR]) =/= {error, incomplete}])}
     || V <- Values].

%% Headers that declare 4 GiB of bytes or entries take nothing until the bytes are there.
huge_headers_test_() ->
    Heads = [<<16#c6, 255, 255, 255, 255>>, <<16#db, 255, 255, 255, 255>>,
             <<16#c9, 255, 255, 255, 255, 1>>, <<16#dd, 255, 255, 255, 255>>,
             <<16#df, 255, 255, 255, 255>>],
    [{title(H), [?_assertEqual({error, incomplete}, quillon:unpack(H, [?CUR])),
                 ?_assertEqual({error, incomplete}, quillon:unpack(<<H/binary, 1, 2, 3>>, [?CUR])),
                 ?_assertEqual({ok, [], H}, quillon:unpack_all(H, [?CUR]))]}
     || H <- Heads].

depth_test_() ->
    Nest = fun(N) -> <<(binary:copy(<<16#91>>, N))/binary, 1>> end,
    Nested = fun(N) -> lists:foldl(fun(_, T) -> [T] end, 1, lists:seq(1, N)) end,
    [?_assertEqual({ok, Nested(32)}, quillon:unpack(Nest(32))),
     ?_assertEqual({error, malformed}, quillon:unpack(Nest(33))),
     ?_assertEqual({error, malformed}, quillon:unpack(<<16#91, 16#90>>, [{max_depth, 1}])),
     ?_assertEqual({ok, 1}, quillon:unpack(<<1>>, [{max_depth, 0}])),
     ?_assertEqual({error, malformed}, quillon:unpack(<<16#80>>, [{max_depth, 0}])),
     ?_assertEqual({ok, Nested(1000)}, quillon:unpack(Nest(1000), [{max_depth, 1000}])),
     ?_assertEqual({error, malformed}, quillon:unpack(Nest(1001), [{max_depth, 1000}])),
     %% far past the old limit, on the heap: the native stack does not grow with the depth
     ?_assertEqual({ok, Nested(1000000)}, quillon:unpack(Nest(1000000), [{max_depth, 1000000}])),
     ?_assertEqual({error, incomplete}, quillon:unpack(binary:copy(<<16#81, 1>>, 5000), [{max_depth, 5000}]))].

unpack_all_test_() ->
    Small = binary:copy(<<16#82, 16#a1, "a", 1, 16#a1, "b", 16#c4, 1, 0>>, 100000),
    Want = lists:duplicate(100000, #{<<"a">> => 1, <<"b">> => {bin, <<0>>}}),
    [%% many values, decoded over several native calls, come back whole and in order
     ?_assertEqual({ok, Want, <<>>}, quillon:unpack_all(Small, [?CUR, return_maps, tag_bin])),
     ?_assertEqual({ok, [1, <<"abc">>], <<16#d9, 5, "ab">>},
                   quillon:unpack_all(<<1, 16#d9, 3, "abc", 16#d9, 5, "ab">>, [?CUR])),
     ?_assertEqual({error, {malformed, 1}, [1]}, quillon:unpack_all(<<1, 16#d9, 3, "abc">>, [?RAW])),
     ?_assertEqual({error, {unrepresentable, 2}, [1, 2]},
                   quillon:unpack_all(<<1, 2, 16#cb, 16#7f, 16#f0, 0:48>>, [?CUR])),
     ?_assertEqual({error, {malformed, 900000}, Want},
                   quillon:unpack_all(<<Small/binary, 16#c1>>, [?CUR, return_maps, tag_bin])),
     ?_assertEqual({error, {badarg, <<1:3>>}}, quillon:unpack_all(<<1:3>>, []))].

%% Options are checked before anything is decoded, as term_to_binary/2 checks its own; the
%% first setting of an option counts.
options_test_() ->
    Bad = [[foo], [{dialect, newer}], [{max_depth, -1}], [{max_depth, 1.0}], [{binaries, raw}], [{budget, -1}],
           [return_maps | foo], return_maps, [{return_maps, 1}], [{tag_bin, yes}], [{max_buffer, -1}],
           [{max_buffer, none}], [{dialect, current, raw}], [{non_flag, true}],
           %% a negative integer past 64 bits; a bad setting after a good one of the same option
           [{max_depth, -(1 bsl 70)}], [{max_depth, 3}, {max_depth, -1}], [{budget, 1}, {budget, x}]],
    [[?_assertError(badarg, quillon:unpack(<<1>>, B)) || B <- Bad],
     [?_assertError(badarg, quillon:unpack_all(<<1>>, B)) || B <- Bad],
     [?_assertError(badarg, quillon:pack(1, B)) || B <- Bad],
     ?_assertEqual({ok, <<"a">>}, quillon:unpack(<<16#d9, 1, "a">>, [?CUR, {dialect, raw}])),
     ?_assertEqual({error, malformed}, quillon:unpack(<<16#d9, 1, "a">>, [{dialect, raw}, ?CUR])),
     %% a flag as proplists and Elixir keyword lists write it, the first setting counting
     ?_assertEqual({ok, #{1 => 2}}, quillon:unpack(<<16#81, 1, 2>>, [{return_maps, true}])),
     ?_assertEqual({ok, {[{1, 2}]}}, quillon:unpack(<<16#81, 1, 2>>, [{return_maps, false}, return_maps])),
     ?_assertEqual({ok, #{1 => 2}}, quillon:unpack(<<16#81, 1, 2>>, [return_maps, {return_maps, false}])),
     ?_assertEqual({ok, {bin, <<0>>}}, quillon:unpack(<<16#c4, 1, 0>>, [{tag_bin, true}, {timestamps, false}])),
     ?_assertEqual(<<16#a1, "a">>, quillon:pack(a, [{atoms_as_strings, true}])),
     ?_assertEqual({error, {badarg, a}}, quillon:pack(a, [{atoms_as_strings, false}, atoms_as_strings])),
     ?_assertEqual({ok, 1}, quillon:unpack(<<1>>, [{max_buffer, 0}, {max_buffer, infinity}])),
     %% limits past 64 bits are no limit at all
     ?_assertEqual({ok, [[1]]}, quillon:unpack(<<16#91, 16#91, 1>>, [{max_depth, 1 bsl 70}, {budget, 1 bsl 70}])),
     ?_assertEqual({ok, [1], <<>>}, quillon:unpack_all(<<1>>, [{max_depth, 1 bsl 70}, {budget, 1 bsl 70}])),
     ?_assertEqual(<<16#91, 1>>, quillon:pack([1], [{max_depth, 1 bsl 70}, {budget, 1 bsl 70}])),
     %% the first setting counts for settings too
     ?_assertEqual({error, malformed}, quillon:unpack(<<16#91, 16#91, 1>>, [{max_depth, 1}, {max_depth, 5}])),
     ?_assertEqual({ok, [[1]]}, quillon:unpack(<<16#91, 16#91, 1>>, [{max_depth, 5}, {max_depth, 1}])),
     ?_assertEqual(<<16#c4, 1, "a">>, quillon:pack(<<"a">>, [{binaries, bin}, {binaries, str}])),
     ?_assertMatch({ok, [], _}, quillon:feed(quillon:unpacker([?CUR, {max_buffer, 1 bsl 70}, {max_buffer, 1}]),
                                             <<16#db, 255, 255, 255, 255>>)),
     %% options of the other direction are accepted, so one list serves both
     ?_assertEqual({ok, 1}, quillon:unpack(<<1>>, [atoms_as_strings, {binaries, bin}]))].

%% The budget decides how often a call gives the scheduler back, never what it answers.
budget_test_() ->
    Values = binary:copy(<<16#92, 1, 16#a1, "a">>, 50000),
    Want = lists:duplicate(50000, [1, <<"a">>]),
    Array = <<16#dd, 50000:32, Values/binary>>,
    Bad = <<Values/binary, 16#c1>>,
    [[?_assertEqual({ok, Want, <<>>}, quillon:unpack_all(Values, [{budget, B}])),
      ?_assertEqual({ok, Want, <<16#92>>}, quillon:unpack_all(<<Values/binary, 16#92>>, [{budget, B}])),
      ?_assertEqual({error, {malformed, 200000}, Want}, quillon:unpack_all(Bad, [{budget, B}])),
      ?_assertEqual({ok, Want}, quillon:unpack(Array, [{budget, B}])),
      ?_assertEqual({error, {trailing_bytes, byte_size(Array)}}, quillon:unpack(<<Array/binary, 1>>, [{budget, B}]))]
     || B <- [0, 100, 1 bsl 40]].

%% A decode that stops keeps what it has made where the collector sees it: full collections of
%% the caller between its slices, as many as another process can ask for (up to a bound),
%% change nothing.
%% A decode that stops hands its answer over as a message to the caller: the caller's own
%% messages stay as they were, in order, and nothing is left behind in its mailbox.
handed_over_mailbox_test() ->
    Bytes = quillon:pack([integer_to_binary(I) || I <- lists:seq(1, 20000)], []),
    {ok, Want} = quillon:unpack(Bytes, [{budget, 1 bsl 40}]),
    Mine = [first, {make_ref(), second}, {ok, third}],
    %% In a process of its own, whose mailbox holds only these.
    Self = self(),
    {Pid, Ref} = spawn_monitor(
                   fun() ->
                           [self() ! M || M <- Mine],
                           Answers = [quillon:unpack(Bytes, [{budget, 0}]),
                                      quillon:unpack_all(<<Bytes/binary, Bytes/binary, 16#92>>, [{budget, 100}]),
                                      quillon:unpack_all(<<Bytes/binary, 16#c1>>, [{budget, 100}]),
                                      quillon:unpack(<<Bytes/binary, 1>>, [{budget, 0}])],
                           {messages, Left} = process_info(self(), messages),
                           Self ! {self(), Answers, Left}
                   end),
    receive {'DOWN', Ref, process, Pid, normal} -> ok end,
    receive {Pid, Answers, Left} -> ok end,
    ?assertEqual([{ok, Want}, {ok, [Want, Want], <<16#92>>}, {error, {malformed, byte_size(Bytes)}, [Want]},
                  {error, {trailing_bytes, byte_size(Bytes)}}],
                 Answers),
    ?assertEqual(Mine, Left).

collected_between_slices_test_() ->
    {timeout, 60, fun collected_between_slices/0}.

collected_between_slices() ->
    Term = [#{<<"k">> => [I, <<"v", (integer_to_binary(I))/binary>>, {ext, 3, <<I:32>>}], I => [[1.5], #{}]}
            || I <- lists:seq(1, 60)],
    Bytes = quillon:pack(Term, []),
    Got = quillon_test_util:collected_while(
            fun() ->
                    [{quillon:unpack(Bytes, [return_maps, {budget, B}]),
                      quillon:unpack_all(<<Bytes/binary, Bytes/binary>>, [return_maps, {budget, B}])}
                     || B <- [0, 7]]
            end),
    ?assertEqual(lists:duplicate(2, {{ok, Term}, {ok, [Term, Term], <<>>}}), Got),
    %% Long arrays whose bytes end within a budget of their last element: their lists are still
    %% made over many slices, the outer one after every byte is read, the inner ones each in the
    %% middle of the bytes.
    Long = [lists:seq(1, 3000) | [lists:seq(I, I + 400) || I <- lists:seq(1, 5)]] ++ lists:seq(1, 20000),
    LongBytes = quillon:pack(Long, []),
    LongGot = quillon_test_util:collected_while(
                fun() -> [quillon:unpack(LongBytes, [{budget, B}]) || B <- [0, 7, 300]] end),
    ?assertEqual(lists:duplicate(3, {ok, Long}), LongGot),
    %% Many more values laid end to end than a budget's worth: they are put in order over many
    %% slices, after the last of them is read, for every answer that holds them.
    Values = [I rem 200 - 50 || I <- lists:seq(1, 30000)],
    Stream = iolist_to_binary([quillon:pack(V, []) || V <- Values]),
    Cut = byte_size(Stream) - 1,
    Tail = <<16#cd, 1>>,
    Bad = <<Stream/binary, 16#c1>>,
    StreamGot = quillon_test_util:collected_while(
                  fun() ->
                          [{quillon:unpack_all(Stream, [{budget, B}]),
                            quillon:unpack_all(<<Stream/binary, Tail/binary>>, [{budget, B}]),
                            quillon:unpack_all(Bad, [{budget, B}])}
                           || B <- [0, 7, 300]]
                  end),
    ?assertEqual(lists:duplicate(3, {{ok, Values, <<>>}, {ok, Values, Tail},
                                     {error, {malformed, Cut + 1}, Values}}),
                 StreamGot).
