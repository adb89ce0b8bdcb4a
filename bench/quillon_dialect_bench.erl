%% Today's dialect beside the older one, on the same workloads, and records as Erlang maps
%% against term_to_binary/binary_to_term of the same maps. Every contender runs in the same
%% process, interleaved, median of the rounds (see quillon_bench).
-module(quillon_dialect_bench).

-export([main/1]).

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
    File = filename:join(Dir, "quillon_dialect_bench.csv"),
    ok = file:write_file(File, ["section,workload,op,a_ops_per_s,b_ops_per_s,ratio,target\n"
                                | [csv(R) || R <- Dialect ++ Maps]]),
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

to_map({Pairs}) when is_list(Pairs) -> maps:from_list([{K, to_map(V)} || {K, V} <- Pairs]);
to_map(L) when is_list(L) -> [to_map(E) || E <- L];
to_map(T) -> T.

csv({dialect, W, Op, R, C, Ratio}) ->
    io_lib:format("dialect,~s,~s,~.1f,~.1f,~.3f,0.9~n", [W, Op, R, C, Ratio]);
csv({maps, Op, Q, R, Ratio, T}) ->
    io_lib:format("maps,records,~s,~.1f,~.1f,~.3f,~.1f~n", [Op, Q, R, Ratio, T]).
