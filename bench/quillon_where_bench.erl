%% Where a big decode's time goes, beside binary_to_term/1 on the same records: for each size,
%% a fresh process makes one call, and the table gives its wall time, the normal schedulers' time
%% in the emulator (native code included) and in collections, and the dirty CPU schedulers' time
%% in collections, where the VM moves the big ones (microstate accounting over the call), the
%% collections made and the words they reclaimed (the VM's counters: the VM runs
%% nothing else), and the schedules and collections of over 1 ms that the system monitor saw,
%% with the longest of each. Then the same after the call: the caller's first full collection
%% with the result alive, which is part of what a caller pays for it.
-module(quillon_where_bench).

-export([main/1]).

sizes() -> [5000, 80000, 320000].

main(Dir) ->
    Rows = [row(N, Name, F, Input)
            || N <- sizes(),
               {Name, F, Input} <- inputs(N)],
    Header = io_lib:format("~-8s ~-22s ~9s ~12s ~7s ~13s ~5s ~12s ~11s ~11s ~10s~n",
                           ["records", "call", "wall ms", "emulator ms", "gc ms", "dirty gc ms", "gcs",
                            "words freed", "long sched", "long gc", "full gc ms"]),
    Lines = [Header | [format(R) || R <- Rows]],
    Text = ["where a decode's time goes (one call in a fresh process; long: over 1 ms, count / longest ms)\n"
            | Lines],
    io:put_chars(Text),
    ok = file:write_file(filename:join(Dir, "quillon_where.txt"), Text).

inputs(N) ->
    rand:seed(exsss, {7, 11, 13}),
    Records = [quillon_dialect_bench:map_record() || _ <- lists:seq(1, N)],
    Packed = quillon:pack(Records, []),
    Etf = term_to_binary(Records),
    [{"binary_to_term/1", fun() -> binary_to_term(Etf) end, Etf},
     {"unpack/2 return_maps", fun() -> {ok, T} = quillon:unpack(Packed, [return_maps]), T end, Packed}].

row(N, Name, F, _Input) ->
    Rounds = [measure(F) || _ <- lists:seq(1, 3)],
    %% the round of median wall time
    [_, Mid, _] = lists:sort(Rounds),
    {N, Name, Mid}.

measure(F) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() -> Self ! {self(), one_call(F)} end),
    receive {Pid, R} -> receive {'DOWN', Ref, _, _, _} -> R end end.

one_call(F) ->
    erlang:system_monitor(self(), [{long_gc, 1}, {long_schedule, 1}]),
    erlang:system_flag(microstate_accounting, reset),
    erlang:system_flag(microstate_accounting, true),
    {Gcs0, Words0, _} = erlang:statistics(garbage_collection),
    T0 = erlang:monotonic_time(microsecond),
    Result = F(),
    T1 = erlang:monotonic_time(microsecond),
    {Gcs1, Words1, _} = erlang:statistics(garbage_collection),
    erlang:system_flag(microstate_accounting, false),
    Msacc = erlang:statistics(microstate_accounting),
    Events = monitor_events([]),
    T2 = erlang:monotonic_time(microsecond),
    true = erlang:garbage_collect(),
    T3 = erlang:monotonic_time(microsecond),
    erlang:system_monitor(undefined),
    true = is_list(Result),
    {(T1 - T0) / 1000, state_ms(Msacc, scheduler, emulator), state_ms(Msacc, scheduler, gc),
     state_ms(Msacc, dirty_cpu_scheduler, gc), Gcs1 - Gcs0,
     Words1 - Words0, summary(long_schedule, Events), summary(long_gc, Events), (T3 - T2) / 1000}.

%% The time of a kind of scheduler thread in a state, summed over the threads, in ms.
state_ms(Msacc, Type, State) ->
    Ticks = lists:sum([maps:get(State, maps:get(counters, M), 0)
                       || M <- Msacc, maps:get(type, M) =:= Type]),
    erlang:convert_time_unit(Ticks, perf_counter, microsecond) / 1000.

monitor_events(Acc) ->
    receive
        {monitor, _, Kind, Info} -> monitor_events([{Kind, Info} | Acc])
    after 0 -> Acc
    end.

summary(Kind, Events) ->
    Times = [proplists:get_value(timeout, Info, 0) || {K, Info} <- Events, K =:= Kind],
    {length(Times), lists:max([0 | Times])}.

format({N, Name, {Wall, Emu, Gc, DirtyGc, Gcs, Words, {LsN, LsMax}, {LgN, LgMax}, Full}}) ->
    io_lib:format("~-8b ~-22s ~9.1f ~12.1f ~7.1f ~13.1f ~5b ~12b ~11s ~11s ~10.1f~n",
                  [N, Name, Wall, Emu, Gc, DirtyGc, Gcs, Words,
                   io_lib:format("~b / ~b", [LsN, LsMax]), io_lib:format("~b / ~b", [LgN, LgMax]),
                   Full]).
