%% Headers that declare billions of entries, with nothing or a bad byte after them: each call
%% must answer at once and leave the VM's memory where it was, also from many processes.
%% The malformed inputs print their diagnostic line on every call, so run.sh sends the VM's
%% standard output away; this table goes to standard error.
-module(quillon_huge_bench).

-export([main/1]).

-define(CALLS, 2000).
-define(PROCS, 64).

inputs() ->
    [{"array 32 of 2^32-1, nothing after", <<16#dd, 255, 255, 255, 255>>, {error, incomplete}},
     {"map 32 of 2^32-1, nothing after", <<16#df, 255, 255, 255, 255>>, {error, incomplete}},
     {"array 32 of 2^32-1, then 0xc1", <<16#dd, 255, 255, 255, 255, 16#c1>>, {error, badarg}},
     {"fixarray of 2, then 0xc1", <<16#92, 16#c1>>, {error, badarg}}].

main(Dir) ->
    Out = standard_error,
    io:format(Out, "~nhuge declared counts: ~b calls each, then ~b processes at once~n", [?CALLS, ?PROCS]),
    io:format(Out, "~-36s ~12s ~12s ~16s ~16s~n",
              ["input", "median us", "max us", "memory delta KB", "rss delta KB"]),
    Rows = [row(Out, I) || I <- inputs()],
    File = filename:join(Dir, "quillon_huge_bench.csv"),
    ok = file:write_file(File, ["input,median_us,max_us,memory_delta_kb,rss_delta_kb\n"
                                | [io_lib:format("~s,~.2f,~.2f,~b,~b~n", R) || R <- Rows]]),
    io:format(Out, "figures written to ~s~n", [File]).

row(Out, {Name, Input, Want}) ->
    Want = quillon:unpack_stream(Input),
    Times = lists:sort([element(1, timer:tc(quillon, unpack_stream, [Input])) || _ <- lists:seq(1, ?CALLS)]),
    Median = lists:nth(?CALLS div 2, Times) * 1.0,
    Max = lists:last(Times) * 1.0,
    erlang:garbage_collect(),
    Mem0 = erlang:memory(total),
    Rss0 = rss_kb(),
    Self = self(),
    Pids = [spawn_link(fun() ->
                           [Want = quillon:unpack_stream(Input) || _ <- lists:seq(1, ?CALLS)],
                           Self ! {done, self()}
                       end) || _ <- lists:seq(1, ?PROCS)],
    [receive {done, P} -> ok end || P <- Pids],
    erlang:garbage_collect(),
    MemDelta = (erlang:memory(total) - Mem0) div 1024,
    RssDelta = rss_kb() - Rss0,
    io:format(Out, "~-36s ~12.2f ~12.2f ~16b ~16b~n", [Name, Median, Max, MemDelta, RssDelta]),
    [Name, Median, Max, MemDelta, RssDelta].

rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    [_, Line] = binary:split(Status, <<"VmRSS:">>),
    [Kb | _] = string:lexemes(binary_to_list(Line), " \t\nkB"),
    list_to_integer(Kb).
