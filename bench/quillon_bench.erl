%% The codec benchmark: quillon against term_to_binary/binary_to_term and jiffy, side by side
%% in one VM, then growth with input size, peak memory of a pack call, and scaling over
%% processes. Prints tables and writes the same figures to a CSV file; the codec table's ratios to
%% term_to_binary/binary_to_term are also the targets' rows 7a and 7b (see quillon_targets_bench).
-module(quillon_bench).

-export([main/1]).
%% Shared with the other benchmarks.
-export([workloads/0, record/0, fill/1, small_record/1, in_process/1, interleaved/1, rate/1, met/2]).
%% The targets' rows (see quillon_targets_bench).
-export([interleaved_rounds/1, calibrate/1, parallel_run/3, speed_target/7, time_target/7, target_row/9, geomean/1, median/1, transpose/1,
         write_targets/3]).

-define(ROUNDS, 9).
-define(BATCH_NS, 25000000).  % each timed batch runs about this long

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("quillon benchmark: OTP ~s, ~b schedulers online, ~b rounds, median~n~n",
              [erlang:system_info(otp_release), erlang:system_info(schedulers_online), ?ROUNDS]),
    {Codec, CodecRounds} = codec_rows(),
    Growth = growth_rows(),
    Memory = memory_rows(),
    Scaling = scaling_rows(),
    Slice = timeslice_rows(),
    File = filename:join(Dir, "quillon_bench.csv"),
    write_csv(File, Codec ++ Growth ++ Memory ++ Scaling ++ Slice),
    write_targets(Dir, ?MODULE, original_targets(CodecRounds)),
    io:format("~nfigures written to ~s~n", [File]).

%% ---- workloads ---------------------------------------------------------------------

workloads() ->
    rand:seed(exsss, {16#51, 16#1ee, 16#c0de}),
    Records = [record() || _ <- lists:seq(1, 1000)],
    [{records, Records, json},
     {record, hd(Records), json},
     {integers, [integer() || _ <- lists:seq(1, 100000)], json},
     {floats, [float() || _ <- lists:seq(1, 100000)], json},
     {binaries_1mib, [rand:bytes(1 bsl 20) || _ <- lists:seq(1, 10)], copy},
     {nested_32, nested(32), json},
     {strings, [string() || _ <- lists:seq(1, 1000)], json}].

record() ->
    {[{<<"id">>, rand:uniform(1 bsl 31)},
      {<<"score">>, rand:uniform() * 1000},
      {<<"name">>, short_binary()},
      {<<"active">>, rand:uniform(2) =:= 1},
      {<<"tags">>, [short_binary(), short_binary(), short_binary()]},
      {<<"meta">>, {[{<<"rev">>, rand:uniform(100)},
                     {<<"parent">>, nil},
                     {<<"owner">>, short_binary()}]}}]}.

%% Records until their encodings pass Size bytes.
fill(Size) -> fill(Size, 0, []).

fill(Size, Have, Acc) when Have >= Size -> Acc;
fill(Size, Have, Acc) ->
    R = record(),
    fill(Size, Have + byte_size(quillon:pack(R)), [R | Acc]).

%% A record of three short pairs, 25 bytes packed.
small_record(I) ->
    {[{<<"id">>, 1000 + I rem 60000}, {<<"name">>, <<"abcdefgh">>}, {<<"ok">>, I rem 3 =:= 0}]}.

short_binary() ->
    list_to_binary([$a + rand:uniform(26) - 1 || _ <- lists:seq(1, 3 + rand:uniform(12))]).

%% One of the ten integer widths of the wire format, then a value inside it.
integer() ->
    {Lo, Hi} = element(rand:uniform(10),
                       {{0, 127}, {-32, -1}, {128, 255}, {256, 65535}, {65536, 4294967295},
                        {4294967296, (1 bsl 63) - 1}, {-128, -33}, {-32768, -129},
                        {-2147483648, -32769}, {-(1 bsl 63), -2147483649}}),
    Lo + rand:uniform(Hi - Lo + 1) - 1.

float() ->
    rand:normal() * math:pow(10, rand:uniform(40) - 20).

string() ->
    [$\s + rand:uniform(94) || _ <- lists:seq(1, 5 + rand:uniform(35))].

%% 32 containers, lists and maps in turn, around an integer.
nested(0) -> 42;
nested(N) when N rem 2 =:= 0 -> [N, <<"level">>, nested(N - 1)];
nested(N) -> {[{<<"depth">>, N}, {<<"inner">>, nested(N - 1)}]}.

%% jiffy has no nil; it writes null for the atom null.
to_json(nil) -> null;
to_json(L) when is_list(L) -> [to_json(E) || E <- L];
to_json({L}) when is_list(L) -> {[{to_json(K), to_json(V)} || {K, V} <- L]};
to_json(T) -> T.

%% ---- side by side ------------------------------------------------------------------

codec_rows() ->
    All = lists:append([in_process(fun() -> workload_rows(W) end) || W <- workloads()]),
    Rows = [R || R <- All, element(1, R) =:= codec],

    io:format("~-14s ~-6s ~14s ~10s  ~-14s ~14s ~8s ~8s  ~s~n",
              ["workload", "op", "quillon op/s", "MB/s", "reference", "ref op/s", "ratio",
               "target", "met"]),
    [io:format("~-14s ~-6s ~14s ~10.1f  ~-14s ~14s ~8.2f ~8s  ~s~n",
               [W, Op, rate(Q), Mbs, Ref, rate(R), Ratio, target(T), met(Ratio, T)])
     || {codec, W, Op, Q, Mbs, Ref, R, Ratio, T} <- Rows],
    {Rows, [R || {rounds, _, _, _} = R <- All]}.

workload_rows({Name, Term, Kind}) ->
    Packed = quillon:pack(Term),
    {Term, <<>>} = quillon:unpack_stream(Packed),
    Ext = term_to_binary(Term),
    Size = byte_size(Packed),
    PackRefs = [{term_to_binary, fun() -> term_to_binary(Term) end}],
    UnpackRefs = [{binary_to_term, fun() -> binary_to_term(Ext) end}],
    {PackRefs2, UnpackRefs2} =
        case Kind of
            json ->
                Json = to_json(Term),
                JsonText = jiffy:encode(Json),
                {PackRefs ++ [{'jiffy:encode', fun() -> jiffy:encode(Json) end}],
                 UnpackRefs ++ [{'jiffy:decode', fun() -> jiffy:decode(JsonText) end}]};
            copy ->
                Copy = {'binary:copy', fun() -> [binary:copy(B) || B <- Term] end},
                {PackRefs ++ [Copy], UnpackRefs ++ [Copy]}
        end,
    Contenders = [{pack, quillon, fun() -> quillon:pack(Term) end} |
                  [{pack, R, F} || {R, F} <- PackRefs2]]
              ++ [{unpack, quillon, fun() -> quillon:unpack_stream(Packed) end} |
                  [{unpack, R, F} || {R, F} <- UnpackRefs2]],
    Rounds = interleaved_rounds([F || {_, _, F} <- Contenders]),
    Cols = transpose(Rounds),
    Timed = lists:zip(Contenders, [median(C) || C <- Cols]),
    Q = fun(Op) -> hd([T || {{O, quillon, _}, T} <- Timed, O =:= Op]) end,
    QCol = fun(Op) -> hd([C || {{O, quillon, _}, C} <- lists:zip(Contenders, Cols), O =:= Op]) end,
    [begin
         QT = Q(Op),
         {codec, Name, Op, 1.0e9 / QT, Size / QT * 1.0e3, Ref, 1.0e9 / RT, RT / QT,
          target_of(Name, Op, Ref)}
     end
     || {{Op, Ref, _}, RT} <- Timed, Ref =/= quillon]
        %% each round's ratio to the runtime's own codec, for the targets' row
        ++ [{rounds, Name, Op, [R / T || {R, T} <- lists:zip(C, QCol(Op))]}
            || {{Op, Ref, _}, C} <- lists:zip(Contenders, Cols),
               Ref =:= term_to_binary orelse Ref =:= binary_to_term].

target_of(records, pack, term_to_binary) -> 1.0;
target_of(records, pack, 'jiffy:encode') -> 3.0;
target_of(records, unpack, binary_to_term) -> 2.0;
target_of(records, unpack, 'jiffy:decode') -> 6.0;
target_of(W, pack, term_to_binary) when W =:= integers; W =:= floats; W =:= strings -> 0.6;
target_of(W, unpack, binary_to_term) when W =:= integers; W =:= floats; W =:= strings -> 1.2;
target_of(binaries_1mib, _, 'binary:copy') -> 0.5;
target_of(_, _, _) -> none.

%% Runs F in a fresh process, where the terms it closes over are laid out anew by the copy
%% into its heap, the same way for every workload.
in_process(F) ->
    {Pid, Ref} = spawn_monitor(fun() -> exit({result, F()}) end),
    receive {'DOWN', Ref, process, Pid, {result, R}} -> R end.

%% Nanoseconds per call of each fun: every round times one batch of each, in turn, and the
%% median over the rounds is kept.
interleaved(Funs) ->
    [median(Col) || Col <- transpose(interleaved_rounds(Funs))].

%% The rounds themselves, one list of nanoseconds per call (in the order of Funs) a round: the
%% contenders of one round ran within a few hundred milliseconds of each other, so their ratio
%% within a round is steadier than the ratio of two medians when the machine's load moves.
interleaved_rounds(Funs) ->
    Counts = [calibrate(F) || F <- Funs],
    [[batch(F, N) || {F, N} <- lists:zip(Funs, Counts)] || _ <- lists:seq(1, ?ROUNDS)].

calibrate(F) ->
    calibrate(F, 1).

calibrate(F, N) ->
    {T, _} = timed(F, N),
    if T >= ?BATCH_NS div 4 -> max(1, round(N * ?BATCH_NS / T));
       true -> calibrate(F, N * 4)
    end.

%% Each batch starts from a freshly collected heap, the same for every contender.
batch(F, N) ->
    garbage_collect(),
    {T, _} = timed(F, N),
    T / N.

timed(F, N) ->
    T0 = erlang:monotonic_time(nanosecond),
    R = loop(N, F, undefined),
    {erlang:monotonic_time(nanosecond) - T0, R}.

loop(0, _F, Last) -> Last;
loop(N, F, _) -> loop(N - 1, F, F()).

%% pack/1 and unpack_stream/1 must stay within 5% of their speed on the day the resumable codec
%% came: the speed is measured as the ratio to term_to_binary/1 and binary_to_term/1 in the same
%% round (which takes out most of the machine's load), its geometric mean over the workloads,
%% and quillon_targets_bench holds it against that day's figure (bench/today.eterm). The ratio of
%% round I is the mean of every workload's round I.
original_targets(Rounds) ->
    [begin
         PerWorkload = [Rs || {rounds, _, O, Rs} <- Rounds, O =:= Op],
         Means = [geomean(Col) || Col <- transpose(PerWorkload)],
         Value = median(Means),
         #{id => Id, what => What, reference => Ref, ref => none, quillon => none, measure => ratio,
           value => Value, values => Means, bound => {'>=', {today, 0.95}},
           notes => lists:flatten(io_lib:format("geometric mean over the ~b workloads of the codec table",
                                                [length(PerWorkload)]))}
     end || {Id, Op, What, Ref} <- [{"7a", pack, "pack/1, the codec table's workloads", 'term_to_binary/1'},
                                    {"7b", unpack, "unpack_stream/1, the same", 'binary_to_term/1'}]].

%% ---- growth ------------------------------------------------------------------------

sizes() -> [100, 1000, 10000, 100000, 1000000].

growth_rows() ->
    rand:seed(exsss, {7, 7, 7}),
    Pool = list_to_tuple([integer() || _ <- lists:seq(1, 1000)]),
    Lists = [[element(1 + I rem 1000, Pool) || I <- lists:seq(1, N)] || N <- sizes()],
    Times = in_process(
              fun() ->
                      interleaved(
                        lists:append([[fun() -> quillon:pack(L) end,
                                       fun() -> quillon:unpack_stream(P) end,
                                       fun() -> term_to_binary(L) end,
                                       fun() -> binary_to_term(E) end]
                                      || L <- Lists, P <- [quillon:pack(L)],
                                         E <- [term_to_binary(L)]]))
              end),
    PerElem = [{N, PT / N, UT / N, ET / N, DT / N}
               || {N, [PT, UT, ET, DT]} <- lists:zip(sizes(), chunks(Times, 4))],
    io:format("~ntime per element, lists of integers of every width (references alongside)~n"),
    io:format("~10s ~12s ~12s ~14s ~14s~n",
              ["elements", "pack ns", "unpack ns", "t2b ns", "b2t ns"]),
    [io:format("~10b ~12.2f ~12.2f ~14.2f ~14.2f~n", [N, P, U, E, D]) || {N, P, U, E, D} <- PerElem],
    Spread = fun(Xs) -> lists:max(Xs) / lists:min(Xs) - 1 end,
    PS = Spread([P || {_, P, _, _, _} <- PerElem]),
    US = Spread([U || {_, _, U, _, _} <- PerElem]),
    ES = Spread([E || {_, _, _, E, _} <- PerElem]),
    DS = Spread([D || {_, _, _, _, D} <- PerElem]),
    io:format("spread (slowest / fastest - 1): pack ~.1f%, unpack ~.1f% (target at most 20%: ~s, ~s); "
              "term_to_binary ~.1f%, binary_to_term ~.1f%~n",
              [PS * 100, US * 100, atmost(PS, 0.2), atmost(US, 0.2), ES * 100, DS * 100]),
    [{growth, N, P, U} || {N, P, U, _, _} <- PerElem]
        ++ [{growth_spread, pack, PS}, {growth_spread, unpack, US}].

chunks([], _) -> [];
chunks(L, N) -> {H, T} = lists:split(N, L), [H | chunks(T, N)].

%% ---- memory ------------------------------------------------------------------------

%% The most binary memory the VM held during one pack call, over the size of the result.
%% The allocator keeps a maximum since it was last asked, so asking just before the call
%% resets it.
memory_rows() ->
    rand:seed(exsss, {9, 9, 9}),
    Cases = [{list_of_integers, N, [integer() || _ <- lists:seq(1, N)]} || N <- sizes()]
        ++ [{records, 1000, [record() || _ <- lists:seq(1, 1000)]},
            {binaries_1mib, 10, [rand:bytes(1 bsl 20) || _ <- lists:seq(1, 10)]}],
    io:format("~npeak binary memory held by one pack call, relative to its result~n"),
    io:format("~-18s ~10s ~12s ~12s ~8s~n", ["term", "elements", "result B", "peak B", "peak/res"]),
    Rows = [in_process(fun() -> memory_row(C) end) || C <- Cases],
    [io:format("~-18s ~10b ~12b ~12b ~8.2f  ~s~n", [W, N, R, P, P / R, atmost(P / R, 2.0)])
     || {memory, W, N, R, P} <- Rows],
    Rows.

memory_row({Name, N, Term}) ->
    Peaks = [begin
                 garbage_collect(),
                 erlang:yield(),
                 Before = binary_alloc(current),
                 Bin = quillon:pack(Term),
                 Peak = binary_alloc(peak) - Before,
                 {byte_size(Bin), Peak}
             end || _ <- lists:seq(1, 5)],
    {Size, _} = hd(Peaks),
    {memory, Name, N, Size, median([P || {_, P} <- Peaks])}.

binary_alloc(Which) ->
    Instances = erlang:system_info({allocator, binary_alloc}),
    lists:sum([block_size(Which, C)
               || {instance, _, Info} <- Instances, {Kind, C} <- Info,
                  Kind =:= mbcs orelse Kind =:= sbcs]).

block_size(Which, Carrier) ->
    case lists:keyfind(blocks, 1, Carrier) of
        {blocks, Blocks} ->
            lists:sum([case {Which, lists:keyfind(size, 1, Props)} of
                           {current, {size, Cur, _, _}} -> Cur;
                           {peak, {size, _, LastMax, _}} -> LastMax;
                           _ -> 0
                       end || {_, Props} <- Blocks]);
        false ->
            0
    end.

%% ---- scaling -----------------------------------------------------------------------

scaling_rows() ->
    rand:seed(exsss, {16#51, 16#1ee, 16#c0de}),
    Records = [record() || _ <- lists:seq(1, 1000)],
    Packed = quillon:pack(Records),
    Online = erlang:system_info(schedulers_online),
    Procs = lists:usort([P || P <- [1 bsl I || I <- lists:seq(0, 10)], P =< Online] ++ [Online]),
    Ext = term_to_binary(Records),
    %% term_to_binary and binary_to_term show what the machine itself allows; pack/2 and
    %% unpack/2 (default options, Erlang maps out) are the API a current caller picks.
    Ops = [{pack, fun() -> quillon:pack(Records) end},
           {unpack, fun() -> quillon:unpack_stream(Packed) end},
           {'pack/2', fun() -> quillon:pack(Records, []) end},
           {'unpack/2', fun() -> quillon:unpack(Packed, [return_maps]) end},
           {t2b, fun() -> term_to_binary(Records) end},
           {b2t, fun() -> binary_to_term(Ext) end}],
    io:format("~nscaling, records workload: total throughput of N processes (one per scheduler) "
              "over one process; t2b and b2t for reference~n"),
    io:format("~-8s ~6s ~14s ~10s ~10s~n", ["op", "procs", "total op/s", "multiple", "target"]),
    lists:append(
      [begin
           N = calibrate(F) * 8,
           Base = parallel_rate(1, F, N),
           [begin
                Rate = if P =:= 1 -> Base; true -> parallel_rate(P, F, N) end,
                Multiple = Rate / Base,
                Target = case Op of pack -> 0.8 * P; unpack -> 0.8 * P; _ -> none end,
                io:format("~-8s ~6b ~14s ~10.2f ~10s  ~s~n",
                          [Op, P, rate(Rate), Multiple, target(Target), met(Multiple, Target)]),
                {scaling, Op, P, Rate, Multiple}
            end || P <- Procs]
       end || {Op, F} <- Ops]).

%% Calls per second of P processes that each make N calls; the best of three runs.
parallel_rate(P, F, N) ->
    lists:max([parallel_run(P, F, N) || _ <- lists:seq(1, 3)]).

%% Each process is bound to a scheduler of its own, so that the load balancer's pace does
%% not decide how soon they spread out.
parallel_run(P, F, N) ->
    Parent = self(),
    Online = erlang:system_info(schedulers_online),
    Pids = [spawn_opt(fun() ->
                              receive go -> ok end,
                              loop(N, F, undefined),
                              Parent ! {done, self()}
                      end, [link, {min_heap_size, 1 bsl 16}, {scheduler, 1 + (I - 1) rem Online}])
            || I <- lists:seq(1, P)],
    timer:sleep(20),
    T0 = erlang:monotonic_time(nanosecond),
    [Pid ! go || Pid <- Pids],
    [receive {done, Pid} -> ok end || Pid <- Pids],
    T = erlang:monotonic_time(nanosecond) - T0,
    P * N * 1.0e9 / T.

%% ---- timeslice ---------------------------------------------------------------------

%% A long call reports its work to the scheduler, which shows as reductions of the caller.
timeslice_rows() ->
    Big = lists:seq(1, 1000000),
    Packed = quillon:pack(Big),
    Reds = fun(F) ->
                   {reductions, R0} = process_info(self(), reductions),
                   F(),
                   {reductions, R1} = process_info(self(), reductions),
                   R1 - R0
           end,
    P = Reds(fun() -> quillon:pack(Big) end),
    U = Reds(fun() -> quillon:unpack_stream(Packed) end),
    S = Reds(fun() -> quillon:pack(1) end),
    io:format("~nreductions charged to the caller: pack of 10^6 integers ~b, unpack of it ~b, "
              "pack of one integer ~b~n", [P, U, S]),
    [{timeslice, pack_1e6, P}, {timeslice, unpack_1e6, U}, {timeslice, pack_1, S}].

%% ---- targets -----------------------------------------------------------------------

%% A row of the targets' table. Ref and Quillon are lists of per-round figures, paired by round
%% (the same round's reference and quillon ran next to each other); the row keeps their medians,
%% the median of the per-round ratios and the lowest and highest of them, so that a noisy row
%% shows how noisy it was. speed_target: times in ns per call, the measure is the reference's
%% time over quillon's (quillon's throughput over the reference's), at least Min.
speed_target(Id, What, RefName, Ref, Quillon, Min, Notes) ->
    Ratios = [R / Q || {R, Q} <- lists:zip(Ref, Quillon)],
    target_row(Id, What, RefName, {ops_per_s, 1.0e9 / median(Ref)}, {ops_per_s, 1.0e9 / median(Quillon)},
               ratio, Ratios, {'>=', Min}, Notes).

%% time_target: figures in microseconds (a lateness, a time), the measure is quillon's time over
%% the reference's (ratio, at most Bound) or quillon's beyond the reference's (excess_ms, at most
%% Bound ms), or quillon's alone (ms; a reference, if any, is shown but not counted).
time_target(Id, What, RefName, Ref, Quillon, {Measure, Max}, Notes) ->
    Values = case Measure of
                 ratio -> [Q / R || {R, Q} <- lists:zip(Ref, Quillon)];
                 excess_ms -> [(Q - R) / 1000 || {R, Q} <- lists:zip(Ref, Quillon)];
                 ms -> [Q / 1000 || Q <- Quillon]
             end,
    RefFigure = case Ref of [] -> none; _ -> {ms, median(Ref) / 1000} end,
    target_row(Id, What, RefName, RefFigure, {ms, median(Quillon) / 1000}, Measure, Values,
               {'=<', Max}, Notes).

target_row(Id, What, RefName, RefFigure, QFigure, Measure, Values, Bound, Notes) ->
    Value = median(Values),
    #{id => Id, what => What, reference => RefName, ref => RefFigure, quillon => QFigure,
      measure => Measure, value => Value, values => Values, bound => Bound, notes => Notes}.

geomean(Xs) ->
    math:exp(lists:sum([math:log(X) || X <- Xs]) / length(Xs)).

%% Each module that measures targets leaves its rows beside its CSV file; the last module of
%% run.sh gathers them into one table.
write_targets(Dir, Module, Rows) ->
    File = filename:join(Dir, atom_to_list(Module) ++ ".targets"),
    ok = file:write_file(File, [io_lib:format("~p.~n", [R]) || R <- Rows]).

%% ---- output ------------------------------------------------------------------------

write_csv(File, Rows) ->
    Lines = [csv_line(R) || R <- Rows],
    Header = "section,workload,op,reference,quillon_ops_per_s,quillon_mb_per_s,"
             "reference_ops_per_s,ratio,target,met\n",
    ok = file:write_file(File, [Header | Lines]).

csv_line({codec, W, Op, Q, Mbs, Ref, R, Ratio, T}) ->
    io_lib:format("codec,~s,~s,~s,~.1f,~.2f,~.1f,~.3f,~s,~s~n",
                  [W, Op, Ref, Q, Mbs, R, Ratio, target(T), met(Ratio, T)]);
csv_line({growth, N, P, U}) ->
    io_lib:format("growth_ns_per_element,list_~b,pack+unpack,,~.3f,,~.3f,,,~n", [N, P, U]);
csv_line({growth_spread, Op, S}) ->
    io_lib:format("growth_spread,lists,~s,,,,,~.3f,0.2,~s~n", [Op, S, atmost(S, 0.2)]);
csv_line({memory, W, N, R, P}) ->
    io_lib:format("peak_memory,~s_~b,pack,result_bytes,~b,,~b,~.3f,2.0,~s~n",
                  [W, N, R, P, P / R, atmost(P / R, 2.0)]);
csv_line({scaling, Op, P, Rate, M}) when Op =:= pack; Op =:= unpack ->
    io_lib:format("scaling,records,~s,procs_~b,~.1f,,,~.3f,~.2f,~s~n",
                  [Op, P, Rate, M, 0.8 * P, met(M, 0.8 * P)]);
csv_line({scaling, Op, P, Rate, M}) ->
    io_lib:format("scaling,records,~s,procs_~b,,,~.1f,~.3f,,~n", [Op, P, Rate, M]);
csv_line({timeslice, What, R}) ->
    io_lib:format("reductions,~s,,,~b,,,,,~n", [What, R]).

rate(X) when X >= 1.0e6 -> io_lib:format("~.2fM", [X / 1.0e6]);
rate(X) when X >= 1.0e3 -> io_lib:format("~.1fk", [X / 1.0e3]);
rate(X) -> io_lib:format("~.1f", [X]).

target(none) -> "-";
target(T) -> io_lib:format("~.1f", [float(T)]).

%% met(Measured, Target): the measure reaches the target; atmost/2: it stays within a bound.
met(_, none) -> "";
met(X, Target) -> yesno(X >= Target).

atmost(X, Limit) -> yesno(X =< Limit).

yesno(true) -> "yes";
yesno(false) -> "NO".

median(Xs) ->
    S = lists:sort(Xs),
    lists:nth((length(S) + 1) div 2, S).

transpose([[] | _]) -> [];
transpose(Rows) -> [[hd(R) || R <- Rows] | transpose([tl(R) || R <- Rows])].
