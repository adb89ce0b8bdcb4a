%% The scheduling benchmark: what the budget costs and what it buys.
%%
%% 1. Lateness: in a child VM with one normal scheduler (`erl +S 1', dirty schedulers as by
%%    default) a process sleeps 1 ms at a time and records how late each wake-up is, while
%%    another calls one function over and over for about two seconds: pack/2 and unpack/2 of
%%    a list of 2,000,000 integers and of 200,000 records, term_to_binary/1 and
%%    binary_to_term/1 of the same data beside them, and pack/1 and unpack_stream/1, which
%%    run to the end on the normal scheduler, for contrast. Targets: pack/2's worst lateness
%%    at most 5 ms; unpack/2's at most binary_to_term/1's own worst plus 5 ms.
%% 2. Big values lose little: pack/2 against pack/1 and unpack/2 against unpack_stream/1 on
%%    the same 10 MB values, at most 1.2 times the time.
%% 3. unpack_all/2 of 100,000 records of 25 bytes at least 0.8 times as fast as
%%    unpack_stream/1 of the same records as one array; unpack_all/2 of 10 MB of them at most
%%    2.1 times the time of 5 MB.
%% 4. One record of a few hundred bytes: pack/2 and unpack/2 within 5% of pack/1's and
%%    unpack_stream/1's time.
%% 5. The targets' rows 4 and 6 (see quillon_targets_bench): the rows of 4 again as throughput,
%%    pack/2 and unpack/2 at least 0.95 times pack/1's and unpack_stream/1's, for that record and
%%    for one of 25 bytes; in the lateness child, pack/2 and unpack/2 of 10 MB (the integers, and
%%    10 MB of records beside the runtime's codec alone) at most 5 ms later than term_to_binary/1
%%    and binary_to_term/1 in the same round, and feed/2 of a 30 MB piece that goes on with a
%%    value begun in the piece before at most 5 ms late.
%%
%% 6. The targets' rows 8f-8h: in a child VM of their own (+S 1), the worst lateness of the timer
%%    during pack/2 of a 1 GiB binary, of a 256 MiB binary and of a map of 1,000,000 keys, at most
%%    5 ms past term_to_binary/1's on the same value in the same round.
%%
%% 7. The targets' rows 10a-10i: in a child VM of their own (+S 1), the same on values ten to a
%%    hundred times as big: 20,000,000 small integers (unpack/2 of their list, unpack_all/2 of
%%    them laid end to end, feed/2 of the piece that ends their list begun in the piece before,
%%    pack/2 of the list), 100 MB of records (unpack/2, pack/2) and a 1 GiB bin 32 (unpack/2,
%%    unpack_all/2, feed/2 of it in one piece), each at most 5 ms past binary_to_term/1's or
%%    term_to_binary/1's on the same value in the same round. Three rounds, each call made over
%%    and over for half a second (at least once, and one takes about a second).
%%
%% The lateness runs go round the contenders in turn, five rounds, and keep the median of the
%% rounds' figures; the timings are quillon_bench:interleaved/1's medians. Prints two tables
%% and writes the same figures to a CSV file.
-module(quillon_sched_bench).

-export([main/1]).
%% Run in the child VM.
-export([child/0, child_big/0, child_huge/0]).
%% Rows 8f-8h alone, rows 10a-10i alone.
-export([big_lateness_targets/0, huge_lateness_targets/0]).

-define(MB, 1048576).
-define(RUN_MS, 2000).      % how long each contender calls its function in a lateness run
-define(LATE_ROUNDS, 5).
-define(MARK, "quillon_sched_bench rows: ").

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("~nscheduling: OTP ~s, ~b schedulers online here; lateness in a child VM with +S 1~n",
              [erlang:system_info(otp_release), erlang:system_info(schedulers_online)]),
    {Late, LateTargets0} = lateness_rows(),
    LateTargets = LateTargets0 ++ big_lateness_targets() ++ huge_lateness_targets(),
    print_lateness(Late),
    {Cost, CostTargets} = lists:partition(fun is_tuple/1, cost_rows()),
    print_cost(Cost),
    quillon_bench:write_targets(Dir, ?MODULE, CostTargets ++ LateTargets),
    File = filename:join(Dir, "quillon_sched_bench.csv"),
    ok = file:write_file(File, ["section,workload,call,calls,worst_us,p99_us,worst_of_rounds_us,target_us,met\n",
                                [csv_late(R) || R <- Late],
                                "\nsection,workload,call,ns,reference,reference_ns,measure,value,target,met\n",
                                [csv_cost(R) || R <- Cost]]),
    io:format("~nfigures written to ~s~n", [File]).

%% ---- 1. lateness of a timer, in a VM with one normal scheduler --------------------------

%% The term a child VM (+S 1) prints after the mark, once Child (a function of this module) ran.
child_rows(Child) ->
    Erl = os:find_executable("erl"),
    Paths = lists:usort([filename:dirname(code:which(M)) || M <- [quillon, quillon_bench, ?MODULE]]),
    Args = ["+S", "1", "-noshell", "-noinput"] ++ lists:append([["-pa", P] || P <- Paths])
        ++ ["-eval", "quillon_sched_bench:" ++ Child ++ "(), erlang:halt(0)."],
    Port = open_port({spawn_executable, Erl}, [{args, Args}, binary, exit_status, use_stdio, hide]),
    Out = collect(Port, []),
    [Line] = [L || L <- binary:split(Out, <<"\n">>, [global]), binary:match(L, <<?MARK>>) =:= {0, length(?MARK)}],
    <<?MARK, Text/binary>> = Line,
    {ok, Tokens, _} = erl_scan:string(binary_to_list(Text)),
    {ok, Raw} = erl_parse:parse_term(Tokens),
    Raw.

%% 8f-8h: pack/2 of one big value beside term_to_binary/1 of it, round by round.
big_lateness_targets() ->
    Raw = child_rows("child_big"),
    Note = "worst lateness of a 1 ms timer in a child erl +S 1 during calls of at least a second; a round's "
           "pack/2 beside its term_to_binary/1",
    [quillon_bench:time_target(Id, What, 'term_to_binary/1', proplists:get_value({W, ttb}, Raw),
                               proplists:get_value({W, pack}, Raw), {excess_ms, 5}, Note)
     || {Id, W, What} <- [{"8f", bin_1gib, "pack/2 lateness, a 1 GiB binary"},
                          {"8g", bin_256mib, "pack/2 lateness, a 256 MiB binary"},
                          {"8h", map_1m, "pack/2 lateness, a map of 1,000,000 keys"}]].

%% In the child: for each value, rounds of pack/2 and term_to_binary/1 in turn, each round's
%% figure the worst lateness while the call is made over and over for a second (at least once).
child_big() ->
    Values = [{bin_1gib, fun() -> binary:copy(<<"abcdefgh">>, 1 bsl 27) end},
              {bin_256mib, fun() -> binary:copy(<<"abcdefgh">>, 1 bsl 25) end},
              {map_1m, fun() -> maps:from_list([{I, I} || I <- lists:seq(1, 1000000)]) end}],
    Rows = lists:append(
             [begin
                  V = Make(),
                  Calls = [{pack, fun() -> quillon:pack(V, []) end}, {ttb, fun() -> term_to_binary(V) end}],
                  Rounds = [[{C, worst_of(F)} || {C, F} <- Calls] || _ <- lists:seq(1, 3)],
                  [{{W, C}, [proplists:get_value(C, R) || R <- Rounds]} || {C, _} <- Calls]
              end || {W, Make} <- Values]),
    io:format("~s~w.~n", [?MARK, Rows]).

%% 10a-10i: the /2 calls on values of hundreds of megabytes beside the runtime's codec on the
%% same value, round by round.
huge_lateness_targets() ->
    Raw = child_rows("child_huge"),
    Note = "worst lateness of a 1 ms timer in a child erl +S 1 during calls made for half a second (at least "
           "one); a round's quillon call beside the runtime's codec on the same value",
    [quillon_bench:time_target(Id, What, Ref, proplists:get_value({W, Ref}, Raw),
                               proplists:get_value({W, Call}, Raw), {excess_ms, 5}, Note)
     || {Id, W, Call, Ref, What} <-
            [{"10a", ints_20m, 'unpack/2', 'binary_to_term/1', "unpack/2 lateness, 20,000,000 integers"},
             {"10b", ints_20m, 'unpack_all/2', 'binary_to_term/1',
              "unpack_all/2 lateness, 20,000,000 integers laid end to end"},
             {"10c", ints_20m, 'feed/2', 'binary_to_term/1',
              "feed/2 lateness, the piece that ends a list of 20,000,000 integers"},
             {"10d", ints_20m, 'pack/2', 'term_to_binary/1', "pack/2 lateness, 20,000,000 integers"},
             {"10e", records_100mb, 'unpack/2', 'binary_to_term/1', "unpack/2 lateness, 100 MB of records"},
             {"10f", records_100mb, 'pack/2', 'term_to_binary/1', "pack/2 lateness, 100 MB of records"},
             {"10g", bin_1gib, 'unpack/2', 'binary_to_term/1', "unpack/2 lateness, a 1 GiB bin 32"},
             {"10h", bin_1gib, 'unpack_all/2', 'binary_to_term/1', "unpack_all/2 lateness, a 1 GiB bin 32"},
             {"10i", bin_1gib, 'feed/2', 'binary_to_term/1', "feed/2 lateness, a 1 GiB bin 32 in one piece"}]].

%% In the child: for each value, rounds of its calls in turn, each round's figure the worst
%% lateness while the call is made over and over for a second (at least once). A value is made
%% and checked once, and dropped before the next is made.
child_huge() ->
    rand:seed(exsss, {16#5c, 16#4e, 16#d}),
    Rows = lists:append([huge_rows(W, Make) || {W, Make} <- [{ints_20m, fun huge_ints/0},
                                                               {records_100mb, fun huge_records/0},
                                                               {bin_1gib, fun huge_bin/0}]]),
    io:format("~s~w.~n", [?MARK, Rows]).

huge_rows(W, Make) ->
    Calls = Make(),
    Rounds = [[{C, worst_of(F, 500)} || {C, F} <- Calls] || _ <- lists:seq(1, 3)],
    [{{W, C}, [proplists:get_value(C, R) || R <- Rounds]} || {C, _} <- Calls].

%% The unpacker's defaults would refuse these values: the feed is measured, not the caps.
unbounded() -> [{max_elements, infinity}, {max_buffer, infinity}].

huge_ints() ->
    Ints = lists:seq(1, 20000000),
    Packed = quillon:pack(Ints, []),
    {ok, Ints} = quillon:unpack(Packed, []),
    <<16#dd, _:32, Stream/binary>> = Packed,
    {ok, Ints, <<>>} = quillon:unpack_all(Stream, []),
    <<First:65536/binary, Piece/binary>> = Packed,
    {ok, [], U} = quillon:feed(quillon:unpacker(unbounded()), First),
    {ok, [Ints], _} = quillon:feed(U, Piece),
    Ext = term_to_binary(Ints),
    [{'unpack/2', fun() -> quillon:unpack(Packed, []) end},
     {'unpack_all/2', fun() -> quillon:unpack_all(Stream, []) end},
     {'feed/2', fun() -> quillon:feed(U, Piece) end},
     {'pack/2', fun() -> quillon:pack(Ints, []) end},
     {'binary_to_term/1', fun() -> binary_to_term(Ext) end},
     {'term_to_binary/1', fun() -> term_to_binary(Ints) end}].

huge_records() ->
    %% a megabyte of records a hundred times over: made in a second, packed and decoded in full
    Records = lists:append(lists:duplicate(100, records_of(?MB, 0, []))),
    Packed = quillon:pack(Records, []),
    {ok, Records} = quillon:unpack(Packed, []),
    Ext = term_to_binary(Records),
    [{'unpack/2', fun() -> quillon:unpack(Packed, []) end},
     {'pack/2', fun() -> quillon:pack(Records, []) end},
     {'binary_to_term/1', fun() -> binary_to_term(Ext) end},
     {'term_to_binary/1', fun() -> term_to_binary(Records) end}].

%% quillon_bench:fill/1's records, measured with pack/2, which prints nothing.
records_of(Size, Have, Acc) when Have >= Size -> Acc;
records_of(Size, Have, Acc) ->
    R = quillon_bench:record(),
    records_of(Size, Have + byte_size(quillon:pack(R, [])), [R | Acc]).

huge_bin() ->
    Bin = binary:copy(<<"abcdefgh">>, 1 bsl 27),
    Opts = [{dialect, current}],
    Packed = quillon:pack({bin, Bin}, Opts),
    <<16#c6, _:32, _/binary>> = binary:part(Packed, 0, 5),
    %% compared, not matched: a failed match would print the gigabyte
    true = {ok, Bin} =:= quillon:unpack(Packed, Opts),
    true = {ok, [Bin], <<>>} =:= quillon:unpack_all(Packed, Opts),
    U = quillon:unpacker(Opts ++ unbounded()),
    {ok, [Bin], _} = quillon:feed(U, Packed),
    Ext = term_to_binary(Bin),
    [{'unpack/2', fun() -> quillon:unpack(Packed, Opts) end},
     {'unpack_all/2', fun() -> quillon:unpack_all(Packed, Opts) end},
     {'feed/2', fun() -> quillon:feed(U, Packed) end},
     {'binary_to_term/1', fun() -> binary_to_term(Ext) end}].

worst_of(F) -> worst_of(F, 1000).

worst_of(F, Ms) ->
    garbage_collect(),
    cache_settled(50),
    {_, Worst, _} = run_for(F, Ms),
    Worst.

%% The runtime keeps a freed block of memory in a cache for a later allocation and, on a timer,
%% unmaps one that was not taken: one munmap of 100-200 ms for a gigabyte, on the scheduler, in
%% no process. The outputs the contender before left (freed by the collection above) so go from
%% the cache before the timer starts, not in the next contender's run; a call's own outputs
%% still leave it during its run. At most 50 waits of 100 ms.
cache_settled(0) -> ok;
cache_settled(N) ->
    Cached = lists:sum([C || {instance, _, Info} <- erlang:system_info({allocator, mseg_alloc}),
                             {cached_segments, C} <- proplists:get_value(status, proplists:get_value(memkind, Info, []), [])]),
    case Cached of
        0 -> ok;
        _ -> timer:sleep(100), cache_settled(N - 1)
    end.

lateness_rows() ->
    Raw = child_rows("child"),
    %% the targets: pack/2 at most 5 ms, unpack/2 at most binary_to_term/1's worst plus 5 ms
    {[{W, Call, Calls, Worst, P99, Max, target(W, Call, Raw)} || {W, Call, Calls, Worst, P99, Max, _} <- Raw],
     lateness_targets(Raw)}.

%% pack/2 and unpack/2 of 10 MB at most 5 ms later than term_to_binary/1 and binary_to_term/1 on
%% the same data (paired by round: a round's contenders ran one after the other); feed/2 of a
%% 30 MB piece at most 5 ms late.
lateness_targets(Raw) ->
    Worsts = fun(W, C) -> hd([Ws || {W1, C1, _, _, _, _, Ws} <- Raw, W1 =:= W, C1 =:= C]) end,
    Note = "worst lateness of a 1 ms timer in a child erl +S 1; a round's call beside its reference's",
    [quillon_bench:time_target(Id, What, Ref, Worsts(W, Ref), Worsts(W, Call), {excess_ms, 5}, Note)
     || {Id, W, Call, Ref, What} <-
            [{"6a", integers, 'pack/2', 'term_to_binary/1', "pack/2 lateness, 2,000,000 integers (9.4 MB)"},
             {"6b", integers, 'unpack/2', 'binary_to_term/1', "unpack/2 lateness, the same"},
             {"6c", records_10mb, 'pack/2', 'term_to_binary/1', "pack/2 lateness, 10 MB of records"},
             {"6d", records_10mb, 'unpack/2', 'binary_to_term/1', "unpack/2 lateness, the same"}]]
        %% absolute; the idle timer's own lateness (on this machine's load) is shown as the reference
        ++ [quillon_bench:time_target("6e", "feed/2 lateness, a 30 MB piece of a value begun before",
                                      'idle (no call)', Worsts(none, idle), Worsts(records_30mb, 'feed/2'),
                                      {ms, 5}, Note)].

target(_, 'pack/2', _) -> 5000;
target(W, 'unpack/2', Raw) -> hd([Worst || {W1, 'binary_to_term/1', _, Worst, _, _, _} <- Raw, W1 =:= W]) + 5000;
target(_, _, _) -> none.

collect(Port, Acc) ->
    receive
        {Port, {data, D}} -> collect(Port, [D | Acc]);
        {Port, {exit_status, 0}} -> iolist_to_binary(lists:reverse(Acc));
        {Port, {exit_status, N}} -> error({child_vm_failed, N, iolist_to_binary(lists:reverse(Acc))})
    after 600000 -> error(child_vm_timeout)
    end.

%% In the child: every contender runs once per round, in turn; a round's figures are the
%% worst and the 99th percentile of the wake-ups' lateness, and the row keeps the median of
%% the rounds (and the worst of them all, beside it).
child() ->
    rand:seed(exsss, {16#5c, 16#4e, 16#d}),
    Ints = lists:seq(1, 2000000),
    Records = [quillon_bench:record() || _ <- lists:seq(1, 200000)],
    Records10 = quillon_bench:fill(10 * ?MB),
    Contenders = [{none, idle, fun() -> receive after 10 -> ok end end}
                  | lists:append([contenders(W, T) || {W, T} <- [{integers, Ints}, {records, Records}]])]
        ++ resumable_contenders(records_10mb, Records10) ++ [feed_contender(Records)],
    Rounds = [[{W, C, run(F)} || {W, C, F} <- Contenders] || _ <- lists:seq(1, ?LATE_ROUNDS)],
    %% each row also carries every round's worst, for the targets' spread
    Rows = [begin
                Runs = [R || Round <- Rounds, {W1, C1, R} <- Round, W1 =:= W, C1 =:= C],
                {W, C, lists:sum([N || {N, _, _} <- Runs]), median([Max || {_, Max, _} <- Runs]),
                 median([P || {_, _, P} <- Runs]), lists:max([Max || {_, Max, _} <- Runs]),
                 [Max || {_, Max, _} <- Runs]}
            end || {W, C, _} <- Contenders],
    io:format("~s~w.~n", [?MARK, Rows]).

contenders(Name, Term) ->
    Packed = quillon:pack(Term),
    {Term, <<>>} = quillon:unpack_stream(Packed),
    Packed = quillon:pack(Term, []),
    {ok, Term} = quillon:unpack(Packed, []),
    Ext = term_to_binary(Term),
    [{Name, 'pack/2', fun() -> quillon:pack(Term, []) end},
     {Name, 'unpack/2', fun() -> quillon:unpack(Packed, []) end},
     {Name, 'term_to_binary/1', fun() -> term_to_binary(Term) end},
     {Name, 'binary_to_term/1', fun() -> binary_to_term(Ext) end},
     {Name, 'pack/1', fun() -> quillon:pack(Term) end},
     {Name, 'unpack_stream/1', fun() -> quillon:unpack_stream(Packed) end}].

%% 10 MB of records: the /2 calls and the runtime's own codec on the same data, nothing else.
resumable_contenders(Name, Term) ->
    [C || {_, Call, _} = C <- contenders(Name, Term),
          lists:member(Call, ['pack/2', 'unpack/2', 'term_to_binary/1', 'binary_to_term/1'])].

%% feed/2 of a piece of 30 MB that goes on with a value begun in the piece fed before (64 KiB of
%% it), and ends it: the same unpacker, a plain value, is fed the same piece on every call.
feed_contender(Records) ->
    Size = byte_size(quillon:pack(Records)),
    Count = (30 * ?MB + 65536) * length(Records) div Size + 1000,
    Value = Records ++ lists:sublist(Records, Count - length(Records)),
    Bin = quillon:pack(Value),
    <<First:65536/binary, Piece/binary>> = Bin,
    true = byte_size(Piece) >= 30 * ?MB,
    %% A value past an unpacker's default max_elements: the feed is measured, not the cap.
    {ok, [], U} = quillon:feed(quillon:unpacker([{max_elements, infinity}]), First),
    {ok, [Value], _} = quillon:feed(U, Piece),
    {records_30mb, 'feed/2', fun() -> quillon:feed(U, Piece) end}.

%% {Calls, Worst, P99}: F called over and over for RUN_MS while a timer process measures.
run(F) -> run_for(F, ?RUN_MS).

run_for(F, Ms) ->
    garbage_collect(),
    Self = self(),
    Timer = spawn_link(fun() -> tick(Self, []) end),
    End = erlang:monotonic_time(millisecond) + Ms,
    Calls = calls(F, End, 0),
    Timer ! stop,
    Late = receive {late, Timer, L} -> lists:sort(L) end,
    {Calls, lists:last(Late), lists:nth(max(1, ceil(0.99 * length(Late))), Late)}.

calls(F, End, N) ->
    _ = F(),
    case erlang:monotonic_time(millisecond) >= End of
        true -> N + 1;
        false -> calls(F, End, N + 1)
    end.

%% How much later than 1 ms each wake-up comes, in microseconds.
tick(Parent, Acc) ->
    receive
        stop -> Parent ! {late, self(), Acc}
    after 0 ->
        T0 = erlang:monotonic_time(microsecond),
        receive after 1 -> ok end,
        tick(Parent, [erlang:monotonic_time(microsecond) - T0 - 1000 | Acc])
    end.

print_lateness(Rows) ->
    io:format("~nlateness of a 1 ms timer while one process calls (median of ~b rounds of ~b ms)~n",
              [?LATE_ROUNDS, ?RUN_MS]),
    io:format("~-13s ~-17s ~6s ~9s ~9s ~13s ~11s ~4s~n",
              ["workload", "call", "calls", "worst ms", "p99 ms", "worst of all", "target ms", "met"]),
    [io:format("~-13s ~-17s ~6b ~9.1f ~9.1f ~13.1f ~11s ~4s~n",
               [W, C, N, Worst / 1000, P99 / 1000, Max / 1000, at_most(T), met_late(Worst, T)])
     || {W, C, N, Worst, P99, Max, T} <- Rows],
    ok.

at_most(none) -> "-";
at_most(T) -> io_lib:format("<= ~.1f", [T / 1000]).

met_late(_, none) -> "";
met_late(X, T) -> yesno(X =< T).

%% ---- 2-4. what the budget costs ---------------------------------------------------------

%% {Workload, Call, Ns, Reference, RefNs, Measure, Value, Target}: time_ratio is the call's time
%% over the reference's (at most Target), speed_ratio the reference's over the call's (at
%% least Target).
cost_rows() ->
    rand:seed(exsss, {16#5c, 16#4e, 16#d}),
    Ints = lists:seq(1, 2000000),
    Records = quillon_bench:fill(10 * ?MB),
    One = quillon_bench:record(),
    Small = [quillon_bench:small_record(I) || I <- lists:seq(1, 100000)],
    25 = byte_size(quillon:pack(hd(Small))),
    lists:append([quillon_bench:in_process(fun() -> big(Name, T) end)
                  || {Name, T} <- [{"10 MB, 2,000,000 integers", Ints}, {"10 MB of records", Records}]])
        ++ quillon_bench:in_process(fun() -> small_values(Small) end)
        ++ quillon_bench:in_process(fun() -> one(One) end)
        ++ quillon_bench:in_process(fun() -> one(hd(Small)) end).

%% 2: pack/2 and unpack/2 move to a dirty scheduler once past the budget.
big(Name, Term) ->
    Packed = quillon:pack(Term),
    Packed = quillon:pack(Term, []),
    {ok, Term} = quillon:unpack(Packed, []),
    [P2, P1, U2, US] = quillon_bench:interleaved([fun() -> quillon:pack(Term, []) end,
                                                  fun() -> quillon:pack(Term) end,
                                                  fun() -> quillon:unpack(Packed, []) end,
                                                  fun() -> quillon:unpack_stream(Packed) end]),
    [{Name, 'pack/2', P2, 'pack/1', P1, time_ratio, P2 / P1, 1.2},
     {Name, 'unpack/2', U2, 'unpack_stream/1', US, time_ratio, U2 / US, 1.2}].

%% 3: a stream of small values, split a timeslice at a time on a normal scheduler or at once
%% on a dirty one.
small_values(Small) ->
    Stream = iolist_to_binary([quillon:pack(R) || R <- Small]),
    Array = quillon:pack(Small),
    Five = stream_of(Small, 5 * ?MB),
    Ten = stream_of(Small, 10 * ?MB),
    {ok, Small, <<>>} = quillon:unpack_all(Stream, []),
    {Small, <<>>} = quillon:unpack_stream(Array),
    [All, Walk, T5, T10] = quillon_bench:interleaved([fun() -> quillon:unpack_all(Stream, []) end,
                                                      fun() -> quillon:unpack_stream(Array) end,
                                                      fun() -> quillon:unpack_all(Five, []) end,
                                                      fun() -> quillon:unpack_all(Ten, []) end]),
    [{"100,000 records of 25 bytes", 'unpack_all/2', All, 'unpack_stream/1 of an array', Walk, speed_ratio,
      Walk / All, 0.8},
     {"10 MB of 25-byte records", 'unpack_all/2', T10, 'unpack_all/2 of 5 MB', T5, time_ratio, T10 / T5, 2.1}].

%% 4: a value within the budget is one plain call.
one(Record) ->
    Packed = quillon:pack(Record),
    Packed = quillon:pack(Record, []),
    {ok, Record} = quillon:unpack(Packed, []),
    Cols = quillon_bench:transpose(
             quillon_bench:interleaved_rounds([fun() -> quillon:pack(Record, []) end,
                                               fun() -> quillon:pack(Record) end,
                                               fun() -> quillon:unpack(Packed, []) end,
                                               fun() -> quillon:unpack_stream(Packed) end])),
    [P2, P1, U2, US] = [median(C) || C <- Cols],
    Name = lists:flatten(io_lib:format("one record, ~b bytes", [byte_size(Packed)])),
    %% the resumable codec's target: within 10% of the original functions' throughput
    [CP2, CP1, CU2, CUS] = Cols,
    {PackId, UnpackId} = case byte_size(Packed) of 25 -> {"4c", "4d"}; _ -> {"4a", "4b"} end,
    [{Name, 'pack/2', P2, 'pack/1', P1, time_ratio, P2 / P1, 1.05},
     {Name, 'unpack/2', U2, 'unpack_stream/1', US, time_ratio, U2 / US, 1.05},
     quillon_bench:speed_target(PackId, "pack/2, " ++ Name, 'pack/1', CP1, CP2, 0.95, ""),
     quillon_bench:speed_target(UnpackId, "unpack/2, " ++ Name, 'unpack_stream/1', CUS, CU2, 0.95, "")].



%% The records' encodings laid end to end, repeated up to Size bytes.
stream_of(Small, Size) ->
    Block = iolist_to_binary([quillon:pack(R) || R <- Small]),
    Whole = binary:copy(Block, Size div byte_size(Block) + 1),
    binary:part(Whole, 0, Size - Size rem 25).

print_cost(Rows) ->
    io:format("~nwhat the budget costs (median of interleaved rounds)~n"),
    io:format("~-28s ~-13s ~10s  ~-29s ~10s ~-8s ~6s ~8s ~4s~n",
              ["workload", "call", "ms", "reference", "ref ms", "measure", "value", "target", "met"]),
    [io:format("~-28s ~-13s ~10.4f  ~-29s ~10.4f ~-8s ~6.3f ~8s ~4s~n",
               [W, C, Ns / 1.0e6, R, RNs / 1.0e6, short(M), V, bound(M, T), met_cost(M, V, T)])
     || {W, C, Ns, R, RNs, M, V, T} <- Rows],
    ok.

short(time_ratio) -> "time x";
short(speed_ratio) -> "speed x".

bound(time_ratio, T) -> io_lib:format("<= ~.2f", [T]);
bound(speed_ratio, T) -> io_lib:format(">= ~.2f", [T]).

met_cost(time_ratio, V, T) -> yesno(V =< T);
met_cost(speed_ratio, V, T) -> yesno(V >= T).

%% ---- output -------------------------------------------------------------------------------

csv_late({W, C, N, Worst, P99, Max, T}) ->
    io_lib:format("lateness,~s,~s,~b,~b,~b,~b,~s,~s~n",
                  [W, C, N, Worst, P99, Max, case T of none -> ""; _ -> integer_to_list(T) end,
                   met_late(Worst, T)]).

csv_cost({W, C, Ns, R, RNs, M, V, T}) ->
    io_lib:format("cost,\"~s\",~s,~b,\"~s\",~b,~s,~.3f,~.2f,~s~n",
                  [W, C, round(Ns), R, round(RNs), M, V, T, met_cost(M, V, T)]).

yesno(true) -> "yes";
yesno(false) -> "NO".

median(Xs) ->
    S = lists:sort(Xs),
    lists:nth((length(S) + 1) div 2, S).
