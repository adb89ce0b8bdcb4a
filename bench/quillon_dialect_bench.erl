%% Today's dialect beside the older one, on the same workloads, and records as Erlang maps
%% against term_to_binary/binary_to_term of the same maps. Every contender runs in the same
%% process, interleaved, median of the rounds (see quillon_bench). Then the targets' rows 1 and 2
%% (see quillon_targets_bench): 2,000 records of eight binary keys as maps, pack/2 and unpack/2
%% against term_to_binary/1 and binary_to_term/1 in one process and in one process per scheduler
%% at once, and pack/2 with the default budget against a budget it never reaches.
-module(quillon_dialect_bench).

-export([main/1]).
-export([map_record/0]).  % the records other modules measure too

-define(CUR, {dialect, current}).
-define(RAW, {dialect, raw}).

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("~ntoday's dialect beside the raw one: pack/2 and unpack/2 with {dialect, current} over "
              "the same calls with {dialect, raw} (ratio = raw time / current time; target 0.9)~n"),
    io:format("~-14s ~-7s ~12s ~12s ~8s ~6s~n", ["workload", "op", "raw op/s", "current op/s", "ratio", "met"]),
    Dialect = lists:append([quillon_bench:in_process(fun() -> dialect_rows(W) end)
                            || W <- quillon_bench:workloads()]),
    [io:format("~-14s ~-7s ~12s ~12s ~8.2f ~6s~n",
               [W, Op, quillon_bench:rate(R), quillon_bench:rate(C), Ratio, quillon_bench:met(Ratio, 0.9)])
     || {dialect, W, Op, R, C, Ratio} <- Dialect],
    Maps = quillon_bench:in_process(fun maps_rows/0),
    io:format("~nrecords as Erlang maps (1,000 maps of six pairs, a nested map in each): "
              "quillon over the reference~n"),
    io:format("~-40s ~12s ~12s ~8s ~8s ~6s~n", ["op", "quillon op/s", "ref op/s", "ratio", "target", "met"]),
    [io:format("~-40s ~12s ~12s ~8.2f ~8.1f ~6s~n",
               [Op, quillon_bench:rate(Q), quillon_bench:rate(R), Ratio, T, quillon_bench:met(Ratio, T)])
     || {maps, Op, Q, R, Ratio, T} <- Maps],
    Targets = quillon_bench:in_process(fun target_rows/0),
    File = filename:join(Dir, "quillon_dialect_bench.csv"),
    ok = file:write_file(File, ["section,workload,op,a_ops_per_s,b_ops_per_s,ratio,target\n"
                                | [csv(R) || R <- Dialect ++ Maps]]),
    quillon_bench:write_targets(Dir, ?MODULE, Targets),
    io:format("~nfigures written to ~s~n", [File]).

%% pack/2 in today's dialect checks each binary for UTF-8 (to write str or bin); the
%% binaries_as_bin row shows the same work without the check.
dialect_rows({Name, Term, _}) ->
    Raw = quillon:pack(Term, [?RAW]),
    Cur = quillon:pack(Term, [?CUR]),
    {ok, _} = quillon:unpack(Cur, [?CUR]),
    Contenders = [fun() -> quillon:pack(Term, [?RAW]) end,
                  fun() -> quillon:pack(Term, [?CUR]) end,
                  fun() -> quillon:unpack(Raw, [?RAW]) end,
                  fun() -> quillon:unpack(Cur, [?CUR]) end]
        ++ [fun() -> quillon:pack(Term, [?CUR, {binaries, bin}]) end || Name =:= binaries_1mib],
    Times = quillon_bench:interleaved(Contenders),
    [PR, PC, UR, UC | NoCheck] = Times,
    [{dialect, Name, pack, 1.0e9 / PR, 1.0e9 / PC, PR / PC},
     {dialect, Name, unpack, 1.0e9 / UR, 1.0e9 / UC, UR / UC}]
        ++ [{dialect, Name, pack_bin, 1.0e9 / PR, 1.0e9 / B, PR / B} || B <- NoCheck].

maps_rows() ->
    rand:seed(exsss, {16#51, 16#1ee, 16#c0de}),
    Records = [to_map(quillon_bench:record()) || _ <- lists:seq(1, 1000)],
    Opts = [?CUR, return_maps],
    Packed = quillon:pack(Records, Opts),
    {ok, Records} = quillon:unpack(Packed, Opts),
    Ext = term_to_binary(Records),
    [P, T2B, U, B2T] = quillon_bench:interleaved([fun() -> quillon:pack(Records, Opts) end,
                                                  fun() -> term_to_binary(Records) end,
                                                  fun() -> quillon:unpack(Packed, Opts) end,
                                                  fun() -> binary_to_term(Ext) end]),
    [{maps, "pack/2 of maps vs term_to_binary/1", 1.0e9 / P, 1.0e9 / T2B, T2B / P, 0.9},
     {maps, "unpack/2 return_maps vs binary_to_term/1", 1.0e9 / U, 1.0e9 / B2T, B2T / U, 1.3}].

%% ---- the resumable codec's targets: map records, one process and one per scheduler ------

-define(PAR_ROUNDS, 5).

%% 2,000 records of eight binary keys as Erlang maps, their encoding past the default budget
%% (about 200 KB), so that what a call does when it reaches the budget is what is measured.
target_rows() ->
    rand:seed(exsss, {16#13, 16#ab, 16#5e}),
    Records = [map_record() || _ <- lists:seq(1, 2000)],
    Pack = [?CUR],
    Unpack = [?CUR, return_maps],
    Packed = quillon:pack(Records, Pack),
    {ok, Records} = quillon:unpack(Packed, Unpack),
    Ext = term_to_binary(Records),
    Funs = [fun() -> quillon:unpack(Packed, Unpack) end,
            fun() -> binary_to_term(Ext) end,
            fun() -> quillon:pack(Records, Pack) end,
            fun() -> term_to_binary(Records) end],
    [U, B2T, P, T2B] = quillon_bench:transpose(quillon_bench:interleaved_rounds(Funs)),
    Online = erlang:system_info(schedulers_online),
    [PU, PB2T, PP, PT2B] = parallel_rounds(Online, Funs),
    Size = lists:flatten(io_lib:format("~b KB", [byte_size(Packed) div 1000])),
    What = fun(Call, Procs) -> lists:flatten(io_lib:format("~s, 2,000 map records (~s), ~s",
                                                           [Call, Size, Procs])) end,
    PerSched = lists:flatten(io_lib:format("~b processes", [Online])),
    Par = "total throughput, each process bound to a scheduler of its own",
    [quillon_bench:speed_target("1a", What("unpack/2 return_maps", "1 process"), 'binary_to_term/1',
                                B2T, U, 1.3, ""),
     quillon_bench:speed_target("1b", What("unpack/2 return_maps", PerSched), 'binary_to_term/1',
                                PB2T, PU, 1.0, Par),
     quillon_bench:speed_target("2a", What("pack/2", "1 process"), 'term_to_binary/1', T2B, P, 0.8, ""),
     quillon_bench:speed_target("2b", What("pack/2", PerSched), 'term_to_binary/1', PT2B, PP, 0.8, Par)]
        ++ budget_rows().

map_record() ->
    Short = fun(N) -> list_to_binary([$a + rand:uniform(26) - 1 || _ <- lists:seq(1, N)]) end,
    #{<<"id">> => rand:uniform(1 bsl 31),
      <<"name">> => Short(4 + rand:uniform(12)),
      <<"email">> => <<(Short(8))/binary, "@example.org">>,
      <<"score">> => rand:uniform() * 1000,
      <<"active">> => rand:uniform(2) =:= 1,
      <<"tags">> => [Short(3 + rand:uniform(6)) || _ <- lists:seq(1, 3)],
      <<"created">> => 1700000000 + rand:uniform(100000000),
      <<"status">> => element(rand:uniform(3), {<<"new">>, <<"open">>, <<"closed">>})}.

%% Calls per second of one process per scheduler, each making the same calls at once: every
%% round runs each fun in turn, so that a round's contenders share the machine's load. The
%% figures come back as nanoseconds per call of the whole (1.0e9 / total rate), like
%% quillon_bench:interleaved_rounds/1's.
parallel_rounds(Procs, Funs) ->
    Counts = [quillon_bench:calibrate(F) * 4 || F <- Funs],
    Rounds = [[1.0e9 / quillon_bench:parallel_run(Procs, F, N) || {F, N} <- lists:zip(Funs, Counts)]
              || _ <- lists:seq(1, ?PAR_ROUNDS)],
    quillon_bench:transpose(Rounds).

%% pack/2 with the default budget against the same call with a budget it never reaches, on map
%% records whose encoding is 100 to 500 KB: what reaching the budget costs.
budget_rows() ->
    rand:seed(exsss, {16#13, 16#ab, 16#5f}),
    lists:map(
      fun({Id, Bytes}) ->
              Records = map_records(Bytes, 0, []),
              Packed = quillon:pack(Records, [?CUR]),
              Packed = quillon:pack(Records, [?CUR, {budget, 1 bsl 40}]),
              [D, N] = quillon_bench:transpose(
                         quillon_bench:interleaved_rounds(
                           [fun() -> quillon:pack(Records, [?CUR]) end,
                            fun() -> quillon:pack(Records, [?CUR, {budget, 1 bsl 40}]) end])),
              What = lists:flatten(io_lib:format("pack/2 default budget, map records, ~b KB out",
                                                 [byte_size(Packed) div 1000])),
              quillon_bench:speed_target(Id, What, 'pack/2 {budget, 1 bsl 40}', N, D, 0.95, "")
      end, [{"2c", 100000}, {"2d", 250000}, {"2e", 500000}]).

map_records(Bytes, Have, Acc) when Have >= Bytes -> Acc;
map_records(Bytes, Have, Acc) ->
    R = map_record(),
    map_records(Bytes, Have + byte_size(quillon:pack(R, [?CUR])), [R | Acc]).

to_map({Pairs}) when is_list(Pairs) -> maps:from_list([{K, to_map(V)} || {K, V} <- Pairs]);
to_map(L) when is_list(L) -> [to_map(E) || E <- L];
to_map(T) -> T.

csv({dialect, W, Op, R, C, Ratio}) ->
    io_lib:format("dialect,~s,~s,~.1f,~.1f,~.3f,0.9~n", [W, Op, R, C, Ratio]);
csv({maps, Op, Q, R, Ratio, T}) ->
    io_lib:format("maps,records,~s,~.1f,~.1f,~.3f,~.1f~n", [Op, Q, R, Ratio, T]).
