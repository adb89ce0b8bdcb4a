%% Where the calls run: past the budget a call stops between two elements and goes on in later
%% slices on its normal scheduler; a small call stays a plain call. Checked here: many more
%% callers than schedulers on both paths at once, every answer compared with the one computed
%% alone; callers killed in the middle of long calls, with nothing left behind; the budget never
%% changing an answer, errors included; big calls leaving the dirty schedulers idle; and, in a
%% VM with one normal scheduler, a timer that still wakes up while big calls run.
-module(quillon_schedule_tests).

-include_lib("eunit/include/eunit.hrl").

-export([child_lateness/0]).

-import(quillon_test_util, [nest/2]).

-define(MIB, 1048576).
-define(MARK, "quillon_schedule_tests lateness: ").

%% ---- values -------------------------------------------------------------------------------

%% About 10 MB packed, mostly 8 KiB binaries shared from a pool (so that each process's copy of
%% the term is small), among integers, floats, strings and maps of both forms.
big_term(Dialect) ->
    rand:seed(exsss, {16#b1, 16#9, 16#7e}),
    Pool = list_to_tuple([rand:bytes(8192) || _ <- lists:seq(1, 32)]),
    Items = [item(Dialect, I, element(1 + I rem 32, Pool)) || I <- lists:seq(1, 1200)],
    [lists:seq(-50000, 50000, 7), Items, <<"end">>].

item(raw, I, Blob) ->
    {[{<<"id">>, I}, {<<"blob">>, Blob}, {<<"score">>, I / 7}, {<<"tags">>, [<<"a">>, nil, true]}]};
item(current, I, Blob) ->
    #{<<"id">> => I, <<"blob">> => Blob, <<"ext">> => {ext, 7, binary:part(Blob, 0, I rem 40)},
      <<"pairs">> => #{I => false, <<"k">> => [1.5, nil]}}.

%% About 100 bytes, different for each caller and round.
small_term(raw, I, K) ->
    [I, K, -I * K, <<"worker">>, {[{<<"round">>, K}, {<<"v">>, float(I) / (K + 1)}]},
     binary:copy(<<(I rem 256)>>, 40 + K rem 20)];
small_term(current, I, K) ->
    [I, K, (I bsl 40) + K, #{<<"round">> => K, I => [true, nil]}, {ext, -5, <<I:32>>},
     binary:copy(<<"é"/utf8>>, 20 + K rem 20)].

opts(raw) -> [{dialect, raw}];
opts(current) -> [{dialect, current}, return_maps].

%% ---- many callers, both paths at once -----------------------------------------------------

callers() -> 4 * erlang:system_info(schedulers_online).

small_rounds() -> 30.

many_callers_test_() ->
    {timeout, 120, fun many_callers/0}.

many_callers() ->
    N = callers(),
    ?assert(N > erlang:system_info(schedulers_online)),
    Cases = [big_case(D) || D <- [raw, current]],
    %% what each small call must give, computed one at a time first
    Expected = maps:from_list([{{D, I, K}, quillon:pack(small_term(D, I, K), opts(D))}
                               || D <- [raw, current], I <- lists:seq(1, N), K <- lists:seq(1, small_rounds())]),
    ?assert(lists:all(fun is_binary/1, maps:values(Expected))),
    Results = quillon_test_util:run_all(N, fun(I) -> caller(I, Cases, Expected) end),
    ?assertEqual(lists:duplicate(N, ok), Results).

%% What every call on the big value must give, computed by one process alone first.
big_case(Dialect) ->
    Opts = opts(Dialect),
    Term = big_term(Dialect),
    Bytes = quillon:pack(Term, Opts),
    ?assert(byte_size(Bytes) > 9 * ?MIB andalso byte_size(Bytes) < 12 * ?MIB),
    Dialect =:= raw andalso ?assertEqual(quillon:pack(Term), Bytes),
    ?assertEqual({ok, Term}, quillon:unpack(Bytes, Opts)),
    Small = quillon:pack(small_term(Dialect, 0, 0), Opts),
    Stream = <<Small/binary, Bytes/binary, Small/binary>>,
    Cut = byte_size(Bytes) div 3,
    Pieces = [binary:part(Stream, 0, byte_size(Small) + Cut),
              binary:part(Stream, byte_size(Small) + Cut, byte_size(Stream) - byte_size(Small) - Cut)],
    #{dialect => Dialect, opts => Opts, term => Term, bytes => Bytes, small => small_term(Dialect, 0, 0),
      stream => Stream, pieces => Pieces}.

caller(I, Cases, Expected) ->
    Wrong = lists:append([check_big(C) ++ lists:append([check_small(C, I, K, Expected)
                                                        || K <- lists:seq(1, small_rounds())])
                          || C <- Cases]),
    case Wrong of
        [] -> ok;
        _ -> {wrong, I, lists:sublist(Wrong, 3)}
    end.

%% Over the budget: each call goes on in slices on its normal scheduler (feed/2's second piece
%% is scanned, its pieces copied and the value decoded a budget's bytes at a time).
check_big(#{dialect := D, opts := Opts, term := T, bytes := Bytes, small := S, stream := Stream,
            pieces := [P1, P2]}) ->
    Checks = [{pack, fun() -> quillon:pack(T, Opts) end, Bytes},
              {unpack, fun() -> quillon:unpack(Bytes, Opts) end, {ok, T}},
              {unpack_all, fun() -> quillon:unpack_all(Stream, Opts) end, {ok, [S, T, S], <<>>}},
              {feed, fun() -> feed_all(Opts, [P1, P2]) end, {ok, [S, T, S]}},
              {feed_whole, fun() -> feed_all(Opts, [Stream]) end, {ok, [S, T, S]}}],
    lists:append([check_one(D, What, Call, Want) || {What, Call, Want} <- Checks]).

%% Each answer is dropped once checked, so that the callers together hold a few big
%% answers at a time, not all of them.
check_one(D, What, Call, Want) ->
    Wrong = case Call() of
                Want -> [];
                Got -> [{D, big, What, summary(Got)}]
            end,
    garbage_collect(),
    Wrong.

%% Within the budget: plain calls, a value of this caller's own each round.
check_small(#{dialect := D, opts := Opts}, I, K, Expected) ->
    T = small_term(D, I, K),
    Bytes = maps:get({D, I, K}, Expected),
    Stream = iolist_to_binary([Bytes, Bytes, binary:part(Bytes, 0, 5)]),
    Checks = [{pack, quillon:pack(T, Opts), Bytes},
              {unpack, quillon:unpack(Bytes, Opts), {ok, T}},
              {unpack_all, quillon:unpack_all(Stream, Opts), {ok, [T, T], binary:part(Bytes, 0, 5)}},
              {feed, feed_all(Opts, cut(Stream, 7 + K rem 5)), {ok, [T, T]}}],
    [{D, small, I, K, What, Got} || {What, Got, Want1} <- Checks, Got =/= Want1].

%% The values of all the pieces, fed in turn: {ok, Terms} or the first error.
feed_all(Opts, Pieces) ->
    feed_all(quillon:unpacker(Opts), Pieces, []).

feed_all(_U, [], Acc) ->
    {ok, lists:append(lists:reverse(Acc))};
feed_all(U, [P | Ps], Acc) ->
    case quillon:feed(U, P) of
        {ok, Terms, U1} -> feed_all(U1, Ps, [Terms | Acc]);
        {error, Reason, Terms} -> {error, Reason, lists:append(lists:reverse([Terms | Acc]))}
    end.

cut(Bin, N) when byte_size(Bin) =< N -> [Bin];
cut(Bin, N) ->
    <<Piece:N/binary, Rest/binary>> = Bin,
    [Piece | cut(Rest, N)].

%% A wrong answer that may hold a big term, cut down for the report.
summary(B) when is_binary(B) -> {binary, byte_size(B)};
summary(T) when is_tuple(T), tuple_size(T) < 5 -> list_to_tuple([summary(E) || E <- tuple_to_list(T)]);
summary(L) when is_list(L) -> {list, length(L)};
summary(T) -> T.

%% ---- callers killed in the middle of a long call ------------------------------------------

kill_rounds() -> 50.

killed_callers_test_() ->
    {timeout, 120, fun killed_callers/0}.

%% The big value's 2 million elements are past an unpacker's default max_elements.
-define(NO_CAP, [{max_elements, infinity}]).

killed_callers() ->
    Key = {?MODULE, big},
    MapKey = {?MODULE, big_map},
    %% Terms kept where no process copies them: each victim starts at once, its long call first.
    persistent_term:put(Key, lists:seq(1, 2000000)),
    %% a map that stays open across many of pack/2's pauses (walked as the list of its pairs)
    persistent_term:put(MapKey, maps:from_list([{I, <<I:64>>} || I <- lists:seq(1, 300000)])),
    %% a body copied over many slices, inside a list 100,000 deep whose frames outlive them
    BodyKey = {?MODULE, big_body},
    persistent_term:put(BodyKey, nest(100000, [binary:copy(<<"é"/utf8>>, 4 * ?MIB)])),
    try
        killed_callers(Key, MapKey, BodyKey)
    after
        persistent_term:erase(Key),
        persistent_term:erase(MapKey),
        persistent_term:erase(BodyKey)
    end.

killed_callers(Key, MapKey, BodyKey) ->
    Term = persistent_term:get(Key),
    Bytes = quillon:pack(Term, []),
    Small = quillon:pack(small_term(raw, 1, 1)),
    Stream = iolist_to_binary([Small, Bytes, Small]),
    Pieces = [binary:part(Stream, 0, 4 * ?MIB), binary:part(Stream, 4 * ?MIB, byte_size(Stream) - 4 * ?MIB)],
    Calls = [fun() -> quillon:pack(persistent_term:get(Key), []) end,
             fun() -> quillon:pack(persistent_term:get(MapKey), []) end,
             fun() -> quillon:pack(persistent_term:get(BodyKey), [{max_depth, 1 bsl 40}]) end,
             fun() -> quillon:unpack(Bytes, []) end,
             fun() -> quillon:unpack_all(Stream, []) end,
             fun() -> feed_all(?NO_CAP, Pieces) end],
    %% every function once, so that what it allocates on its first call is in the baseline
    Check = fun() -> check_after_kills(Key, Bytes, Stream) end,
    ok = in_process(Check),
    {Binary0, Total0} = settled_memory(),
    lists:foreach(
      fun(Round) ->
              Victims = [spawn_monitor(fun() -> forever(F) end) || F <- Calls],
              receive after 1 + Round rem 9 -> ok end,
              [exit(P, kill) || {P, _} <- Victims],
              [receive {'DOWN', M, process, P, killed} -> ok after 30000 -> error({victim_stuck, P}) end
               || {P, M} <- Victims],
              Round rem 10 =:= 0 andalso ?assertEqual(ok, in_process(Check))
      end, lists:seq(1, kill_rounds())),
    {Binary1, Total1} = settled_memory(),
    %% one 10 MB buffer or term left behind by a killed call would show
    ?assert(Binary1 - Binary0 < 2 * ?MIB),
    ?assert(Total1 - Total0 < 8 * ?MIB),
    %% after the readings, so that Bytes and Stream (which Check holds) are live in both
    ?assertEqual(ok, in_process(Check)).

forever(F) ->
    _ = F(),
    forever(F).

check_after_kills(Key, Bytes, Stream) ->
    Term = persistent_term:get(Key),
    Small = small_term(raw, 1, 1),
    Bytes = quillon:pack(Term, []),
    {ok, Term} = quillon:unpack(Bytes, []),
    {ok, [Small, Term, Small], <<>>} = quillon:unpack_all(Stream, []),
    {ok, [Small, Term, Small]} = feed_all(?NO_CAP, [Stream]),
    ok.

in_process(F) ->
    {Pid, Ref} = spawn_monitor(fun() -> exit({result, F()}) end),
    receive {'DOWN', Ref, process, Pid, {result, R}} -> R; {'DOWN', Ref, process, Pid, R} -> {crashed, R} end.

%% erlang:memory(binary) and erlang:memory(total) once every process has collected its
%% garbage (and with it dropped the binaries it no longer refers to), and the memory of the
%% processes that have just exited has been given back: read until two readings agree.
settled_memory() ->
    settled_memory(memory_now(), 20).

settled_memory(Last, 0) ->
    Last;
settled_memory({B0, T0}, Tries) ->
    receive after 100 -> ok end,
    {B1, T1} = Now = memory_now(),
    case abs(B1 - B0) < 65536 andalso abs(T1 - T0) < 262144 of
        true -> Now;
        false -> settled_memory(Now, Tries - 1)
    end.

memory_now() ->
    [erlang:garbage_collect(P) || P <- erlang:processes()],
    {erlang:memory(binary), erlang:memory(total)}.

%% ---- the budget chooses where, never what ---------------------------------------------------

budgets() -> [[{budget, 0}], [{budget, 1}], [{budget, 100}], [], [{budget, (1 bsl 64) - 1}]].

%% {Name, fun(BudgetOptions) -> Answer, the answer every budget must give}
budget_cases() ->
    Ints = lists:seq(1, 40000),                         % about 190 KB packed: past the default
    Mid = [binary:copy(<<"x">>, 300), 1.5, {[{<<"k">>, nil}]}],  % past a small budget only
    Big = quillon:pack(Ints),
    Deep = fun(N) -> binary:copy(<<16#91>>, N) end,
    Stream = iolist_to_binary([quillon:pack(Mid), Big, quillon:pack(<<"tail">>)]),
    Bad = iolist_to_binary([Stream, 16#c1, quillon:pack(1)]),
    NaN = <<16#cb, 16#7f, 16#f8, 0, 0, 0, 0, 0, 0>>,
    Cur = [{dialect, current}],
    [%% pack/2
     {pack_small, pack([1, <<"ab">>], []), <<16#92, 1, 16#a2, $a, $b>>},
     {pack_mid, pack(Mid, []), quillon:pack(Mid)},
     {pack_big, pack(Ints, []), Big},
     {pack_current, pack([Ints, {ext, 3, <<1, 2>>}, {timestamp, 1, 0}, {bin, <<"b">>}], Cur),
      quillon:pack([Ints, {ext, 3, <<1, 2>>}, {timestamp, 1, 0}, {bin, <<"b">>}], Cur)},
     {pack_culprit_late, pack([Ints, {[{<<"a">>, [1, foo]}]}], []), {error, {badarg, foo}}},
     {pack_culprit_current, pack([Ints, {ext, 300, <<>>}], Cur), {error, {badarg, {ext, 300, <<>>}}}},
     {pack_too_deep_late, pack([Ints, nest(40, 1)], []), {error, {too_deep, nest(9, 1)}}},
     {pack_too_deep_small, pack(nest(3, 1), [{max_depth, 2}]), {error, {too_deep, [1]}}},
     %% unpack/2
     {unpack_big, unpack(Big, []), {ok, Ints}},
     {unpack_small, unpack(<<16#92, 1, 2>>, []), {ok, [1, 2]}},
     {unpack_incomplete, unpack(binary:part(Big, 0, byte_size(Big) - 1), []), {error, incomplete}},
     {unpack_trailing, unpack(<<Big/binary, 1>>, []), {error, {trailing_bytes, byte_size(Big)}}},
     {unpack_malformed_late, unpack(<<16#92, Big/binary, 16#c1>>, []), {error, malformed}},
     {unpack_malformed_current, unpack(<<16#92, Big/binary, 16#c1>>, Cur), {error, malformed}},
     {unpack_bin_in_raw, unpack(<<16#92, Big/binary, 16#c4, 0>>, [{dialect, raw}]), {error, malformed}},
     {unpack_unrepresentable, unpack(<<16#92, Big/binary, NaN/binary>>, []), {error, unrepresentable}},
     {unpack_too_deep, unpack(<<(Deep(33))/binary, 1>>, []), {error, malformed}},
     {unpack_not_binary, unpack([1], []), {error, {badarg, [1]}}},
     %% unpack_all/2
     {all_ok, all(Stream, []), {ok, [Mid, Ints, <<"tail">>], <<>>}},
     {all_tail, all(binary:part(Stream, 0, byte_size(Stream) - 2), []),
      {ok, [Mid, Ints], binary:part(quillon:pack(<<"tail">>), 0, 3)}},
     {all_malformed_at, all(Bad, []), {error, {malformed, byte_size(Stream)}, [Mid, Ints, <<"tail">>]}},
     {all_too_deep_at, all(<<Big/binary, (Deep(40))/binary, 1>>, [{max_depth, 20}]),
      {error, {malformed, byte_size(Big)}, [Ints]}},
     {all_unrepresentable_at, all(<<Big/binary, NaN/binary>>, Cur),
      {error, {unrepresentable, byte_size(Big)}, [Ints]}},
     %% feed/2, in pieces that cut the big value, and whole
     {feed_pieces, feed(cut(Stream, 50000), []), {ok, [Mid, Ints, <<"tail">>], 0}},
     {feed_whole, feed([Stream], []), {ok, [Mid, Ints, <<"tail">>], 0}},
     {feed_malformed_at, feed(cut(Bad, 70000), []), {error, {malformed, byte_size(Stream)}}},
     {feed_held, feed(cut(binary:part(Stream, 0, byte_size(Stream) - 2), 30000), []),
      {ok, [Mid, Ints], 3}}].

pack(T, Opts) -> fun(B) -> quillon:pack(T, B ++ Opts) end.
unpack(Bin, Opts) -> fun(B) -> quillon:unpack(Bin, B ++ Opts) end.
all(Bin, Opts) -> fun(B) -> quillon:unpack_all(Bin, B ++ Opts) end.

%% feed/2's answers over all the pieces: {ok, Terms, BytesHeld}, or the error with its offset.
feed(Pieces, Opts) ->
    fun(B) -> feed_answers(quillon:unpacker(B ++ Opts), Pieces, []) end.

feed_answers(U, [], Acc) ->
    {ok, lists:append(lists:reverse(Acc)), quillon:unpacker_buffered(U)};
feed_answers(U, [P | Ps], Acc) ->
    case quillon:feed(U, P) of
        {ok, Terms, U1} -> feed_answers(U1, Ps, [Terms | Acc]);
        {error, Reason, _} -> {error, Reason}
    end.

budget_never_changes_the_answer_test_() ->
    [{lists:flatten(io_lib:format("~s ~w", [Name, B])),
      ?_assertEqual(Want, summary_if_big(Call(B), Want))}
     || {Name, Call, Want} <- budget_cases(), B <- budgets()].

%% The answer itself when it is right; cut down when it is wrong, so a failure stays readable.
summary_if_big(Want, Want) -> Want;
summary_if_big(Got, _) -> summary(Got).

%% ---- pack/2 of a big value on the normal schedulers --------------------------------------------

%% pack/2 of about 10 MB, over and over for half a second in a process of its own: the dirty CPU
%% schedulers stay idle (a call that moved to one would keep it busy the whole time), the
%% answer is right. The term is kept where the packing process does not copy it, so that its
%% heap stays small (a big heap is collected on a dirty scheduler).
pack_stays_on_normal_schedulers_test_() ->
    {timeout, 60, fun pack_stays_on_normal_schedulers/0}.

pack_stays_on_normal_schedulers() ->
    Key = {?MODULE, normal},
    persistent_term:put(Key, big_term(current)),
    try
        Want = quillon:pack(persistent_term:get(Key), opts(current)),
        {Share, Calls} = in_process(fun() -> dirty_share(fun(End) -> pack_until(Key, Want, End, 0) end) end),
        ?debugFmt("pack/2 of 10 MB, ~w calls: dirty CPU schedulers busy ~.3f of the time", [Calls, Share]),
        ?assert(Calls > 0),
        ?assert(Share < 0.1)
    after
        persistent_term:erase(Key)
    end.

%% The decoding calls past the budget, the same way: 2.5 MB of 4 KiB binaries, which the
%% results hold off the heap (a big heap would be collected on a dirty scheduler).
decode_stays_on_normal_schedulers_test_() ->
    {timeout, 60, fun decode_stays_on_normal_schedulers/0}.

decode_stays_on_normal_schedulers() ->
    Term = [binary:copy(<<I>>, 4096) || I <- lists:seq(1, 600)],
    Bytes = quillon:pack(Term, []),
    Pieces = [binary:part(Bytes, 0, 1000000), binary:part(Bytes, 1000000, byte_size(Bytes) - 1000000)],
    Calls = [{unpack, fun() -> {ok, Term} = quillon:unpack(Bytes, []) end},
             {unpack_all, fun() -> {ok, [Term, Term], <<>>} = quillon:unpack_all(<<Bytes/binary, Bytes/binary>>) end},
             {feed, fun() -> {ok, [Term]} = feed_all([], Pieces) end}],
    [begin
         {Share, N} = in_process(fun() -> dirty_share(fun(End) -> call_until(F, End, 0) end) end),
         ?debugFmt("~s of 2.5 MB, ~w calls: dirty CPU schedulers busy ~.3f of the time", [Name, N, Share]),
         ?assert(N > 0),
         ?assert(Share < 0.1)
     end || {Name, F} <- Calls].

call_until(F, End, N) ->
    F(),
    case erlang:monotonic_time(microsecond) >= End of
        true -> N + 1;
        false -> call_until(F, End, N + 1)
    end.

%% {Share, Calls}: Run(End) calls until End; Share is the time the dirty CPU schedulers were
%% busy meanwhile, as a share of the time one of them could have been (1.0: one kept busy).
dirty_share(Run) ->
    Old = erlang:system_flag(scheduler_wall_time, true),
    try
        Normal = erlang:system_info(schedulers),
        Dirty = lists:seq(Normal + 1, Normal + erlang:system_info(dirty_cpu_schedulers)),
        Times = fun() -> [{A, T} || {Id, A, T} <- erlang:statistics(scheduler_wall_time_all),
                                    lists:member(Id, Dirty)] end,
        Before = Times(),
        Calls = Run(erlang:monotonic_time(microsecond) + 500000),
        After = Times(),
        Busy = lists:sum([A1 - A0 || {{A0, _}, {A1, _}} <- lists:zip(Before, After)]),
        [{_, T0} | _] = Before,
        [{_, T1} | _] = After,
        {Busy / (T1 - T0), Calls}
    after
        erlang:system_flag(scheduler_wall_time, Old)
    end.

pack_until(Key, Want, End, N) ->
    Want = quillon:pack(persistent_term:get(Key), opts(current)),
    case erlang:monotonic_time(microsecond) >= End of
        true -> N + 1;
        false -> pack_until(Key, Want, End, N + 1)
    end.

%% ---- a timer in a VM with one normal scheduler ----------------------------------------------

%% In a child VM with +S 1, a process sleeping 1 ms at a time records how late it wakes up while
%% another calls pack/2 and unpack/2 of a 10 MB value over and over, and while it calls pack/1
%% (which runs to the end on the one normal scheduler). The bound is a liveness check, not a
%% speed target: 50 ms, many times the half millisecond a call may hold the scheduler before it
%% moves, and well under the time of one whole call, so that only a call that keeps the
%% scheduler for its whole run fails it. Each figure is the median of five windows' worst
%% lateness: a call that held the scheduler would show in every window, while a stall of the
%% shared machine shows in one. pack/1's figure is printed for contrast and not checked.
timer_wakes_up_during_big_calls_test_() ->
    {timeout, 120, fun timer_wakes_up_during_big_calls/0}.

timer_wakes_up_during_big_calls() ->
    #{'pack/2' := Pack2, 'unpack/2' := Unpack2, 'pack/1' := Pack1} = child_figures(),
    ?debugFmt("worst lateness of a 1 ms timer (ms): pack/2 ~.1f, unpack/2 ~.1f; pack/1 ~.1f",
              [Pack2 / 1000, Unpack2 / 1000, Pack1 / 1000]),
    ?assert(Pack2 < 50000),
    ?assert(Unpack2 < 50000).

child_figures() ->
    Erl = os:find_executable("erl"),
    Paths = lists:usort([filename:dirname(code:which(M)) || M <- [quillon, ?MODULE]]),
    Args = ["+S", "1", "-noshell", "-noinput"] ++ lists:append([["-pa", P] || P <- Paths])
        ++ ["-eval", "quillon_schedule_tests:child_lateness(), erlang:halt(0)."],
    Port = open_port({spawn_executable, Erl}, [{args, Args}, binary, exit_status, use_stdio, hide]),
    {0, Out} = quillon_test_util:collect(Port, 100000),
    [<<?MARK, Text/binary>>] = [L || L <- quillon_test_util:lines(Out), binary:match(L, <<?MARK>>) =:= {0, length(?MARK)}],
    {ok, Tokens, _} = erl_scan:string(binary_to_list(Text)),
    {ok, Figures} = erl_parse:parse_term(Tokens),
    Figures.

%% @private In the child VM: worst lateness in microseconds for each call, on one line.
child_lateness() ->
    1 = erlang:system_info(schedulers_online),
    rand:seed(exsss, {16#71, 16#3e, 16#2}),
    Term = [{[{<<"id">>, I}, {<<"name">>, <<"abcdefghij">>}, {<<"v">>, [I, -I, I / 3]}]}
            || I <- lists:seq(1, 300000)],
    Bytes = quillon:pack(Term, []),
    true = byte_size(Bytes) > 9 * ?MIB,
    Figures = #{'pack/2' => windows(fun() -> quillon:pack(Term, []) end, 5),
                'unpack/2' => windows(fun() -> quillon:unpack(Bytes, []) end, 5),
                'pack/1' => windows(fun() -> quillon:pack(Term) end, 3)},
    io:format("~s~w.~n", [?MARK, Figures]).

%% The median of N windows' worst lateness.
windows(F, N) ->
    Worst = lists:sort([worst(F, 400) || _ <- lists:seq(1, N)]),
    lists:nth((N + 1) div 2, Worst).

%% The worst lateness of a 1 ms timer while F is called over and over for Ms (at least once).
worst(F, Ms) ->
    garbage_collect(),
    Self = self(),
    Timer = spawn_link(fun() -> tick(Self, 0) end),
    End = erlang:monotonic_time(millisecond) + Ms,
    calls(F, End),
    Timer ! stop,
    receive {worst, Timer, W} -> W end.

calls(F, End) ->
    _ = F(),
    case erlang:monotonic_time(millisecond) >= End of
        true -> ok;
        false -> calls(F, End)
    end.

tick(Parent, Worst) ->
    receive
        stop -> Parent ! {worst, self(), Worst}
    after 0 ->
        T0 = erlang:monotonic_time(microsecond),
        receive after 1 -> ok end,
        tick(Parent, max(Worst, erlang:monotonic_time(microsecond) - T0 - 1000))
    end.
