%% What reading the options costs a call: pack/2 and unpack/2 of one small record per call,
%% with no options and with a list of three, against pack/1 and unpack_stream/1 of the same
%% record. Target: each /2 call within 10% of its /1 counterpart. The contenders run in turn,
%% in the same process, a batch each per round; the figure is the median of the rounds.
-module(quillon_options_bench).

-export([main/1]).

-define(ROUNDS, 11).
-define(CALLS, 100000).

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    Record = quillon_bench:small_record(7),
    Bytes = quillon:pack(Record),
    Three = [{dialect, raw}, {max_depth, 8}, {budget, 65536}],
    {ok, Record} = quillon:unpack(Bytes, [{dialect, raw}]),
    {ok, Record} = quillon:unpack(Bytes, Three),
    Bytes = quillon:pack(Record, Three),
    Contenders = [{"pack/1", fun() -> quillon:pack(Record) end},
                  {"pack/2 []", fun() -> quillon:pack(Record, []) end},
                  {"pack/2 3 options", fun() -> quillon:pack(Record, Three) end},
                  {"unpack_stream/1", fun() -> quillon:unpack_stream(Bytes) end},
                  {"unpack/2 []", fun() -> quillon:unpack(Bytes, []) end},
                  {"unpack/2 3 options", fun() -> quillon:unpack(Bytes, Three) end}],
    Ns = rounds(Contenders),
    io:format("~noptions: one ~B-byte record per call, ns per call (median of ~B rounds)~n",
              [byte_size(Bytes), ?ROUNDS]),
    Base = #{"pack" => ns("pack/1", Ns), "unpack" => ns("unpack_stream/1", Ns)},
    Rows = [{Name, N, N / maps:get(family(Name), Base)} || {Name, _} <- Contenders, N <- [ns(Name, Ns)]],
    [io:format("~-20s ~8.1f ~6.2fx~n", [Name, N, R]) || {Name, N, R} <- Rows],
    File = filename:join(Dir, "quillon_options_bench.csv"),
    ok = file:write_file(File, ["call,ns_per_call,ratio_to_1\n"
                                | [io_lib:format("~s,~.1f,~.3f~n", [Name, N, R]) || {Name, N, R} <- Rows]]),
    io:format("figures written to ~s~n", [File]).

family("pack" ++ _) -> "pack";
family("unpack" ++ _) -> "unpack".

ns(Name, Ns) -> median(proplists:get_all_values(Name, Ns)).

rounds(Contenders) ->
    [{Name, batch(F)} || _ <- lists:seq(1, ?ROUNDS), {Name, F} <- Contenders].

batch(F) ->
    garbage_collect(),
    T0 = erlang:monotonic_time(nanosecond),
    loop(F, ?CALLS),
    (erlang:monotonic_time(nanosecond) - T0) / ?CALLS.

loop(_F, 0) -> ok;
loop(F, N) ->
    _ = F(),
    loop(F, N - 1).

median(Xs) -> lists:nth((length(Xs) + 1) div 2, lists:sort(Xs)).
