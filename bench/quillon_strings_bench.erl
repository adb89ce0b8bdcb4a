%% Short strings: unpack/2 and unpack_all/2 of many binaries of a few bytes against
%% binary_to_term/1 of the same terms, with a few shapes around them (fewer strings, records
%% with repeated keys, one tiny value) that must not get slower. Every contender runs in the
%% same process, interleaved, median of the rounds (see quillon_bench). The 10,000 strings'
%% unpack/2 is also the targets' row 3 (see quillon_targets_bench).
-module(quillon_strings_bench).

-export([main/1]).

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("~nshort strings: quillon over binary_to_term/1 of the same terms (ratio = reference "
              "time / quillon time)~n"),
    io:format("~-22s ~-16s ~12s ~12s ~8s ~8s ~6s~n",
              ["workload", "op", "quillon op/s", "ref op/s", "ratio", "target", "met"]),
    All = lists:append([quillon_bench:in_process(fun() -> rows(W) end) || W <- workloads()]),
    Rows = [R || R <- All, is_tuple(R)],
    [io:format("~-22s ~-16s ~12s ~12s ~8.2f ~8s ~6s~n",
               [W, Op, quillon_bench:rate(Q), quillon_bench:rate(R), Ratio, target(T),
                quillon_bench:met(Ratio, T)])
     || {strings, W, Op, Q, R, Ratio, T} <- Rows],
    File = filename:join(Dir, "quillon_strings_bench.csv"),
    ok = file:write_file(File, ["section,workload,op,quillon_ops_per_s,reference_ops_per_s,ratio,target\n"
                                | [csv(R) || R <- Rows]]),
    quillon_bench:write_targets(Dir, ?MODULE, [R || R <- All, is_map(R)]),
    io:format("~nfigures written to ~s~n", [File]).

workloads() ->
    rand:seed(exsss, {16#51, 16#1ee, 16#c0de}),
    [{strings_10000_8_24, [short(8, 24) || _ <- lists:seq(1, 10000)]},
     {strings_100_8_24, [short(8, 24) || _ <- lists:seq(1, 100)]},
     {records_1000, [quillon_bench:record() || _ <- lists:seq(1, 1000)]},
     {tiny_string, short(8, 8)}].

short(Min, Max) ->
    list_to_binary([$a + rand:uniform(26) - 1 || _ <- lists:seq(1, Min + rand:uniform(Max - Min + 1) - 1)]).

%% unpack/2 and unpack_stream/1 of the value; unpack_all/2 of its elements laid end to end
%% (a list's), against binary_to_term/1 of the same value.
rows({Name, Term}) ->
    Packed = quillon:pack(Term),
    {ok, Term} = quillon:unpack(Packed, []),
    Ext = term_to_binary(Term),
    Elements = case is_list(Term) of true -> Term; false -> [Term] end,
    All = iolist_to_binary([quillon:pack(E) || E <- Elements]),
    {ok, Elements, <<>>} = quillon:unpack_all(All, []),
    Cols = quillon_bench:transpose(
             quillon_bench:interleaved_rounds([fun() -> quillon:unpack(Packed, []) end,
                                               fun() -> quillon:unpack_stream(Packed) end,
                                               fun() -> quillon:unpack_all(All, []) end,
                                               fun() -> binary_to_term(Ext) end])),
    [U, S, A, B2T] = [quillon_bench:median(C) || C <- Cols],
    [{strings, Name, Op, 1.0e9 / T, 1.0e9 / B2T, B2T / T, target_of(Name, Op)}
     || {Op, T} <- [{"unpack/2", U}, {"unpack_stream/1", S}, {"unpack_all/2", A}]]
        ++ [quillon_bench:speed_target("3", "unpack/2, 10,000 binaries of 8-24 bytes", 'binary_to_term/1',
                                       lists:nth(4, Cols), hd(Cols), target_of(Name, "unpack/2"), "")
            || Name =:= strings_10000_8_24].

target_of(strings_10000_8_24, "unpack/2") -> 0.8;
target_of(_, _) -> none.

target(none) -> "-";
target(T) -> io_lib:format("~.1f", [float(T)]).

csv({strings, W, Op, Q, R, Ratio, T}) ->
    io_lib:format("strings,~s,~s,~.1f,~.1f,~.3f,~s~n", [W, Op, Q, R, Ratio, target(T)]).
