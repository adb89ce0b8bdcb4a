%% Many more processes than schedulers calling pack/1 and unpack_stream/1 at once: every
%% result is checked against the one computed alone beforehand, and none of the calls
%% prints. And many processes sending a few bytes that declare billions of entries, while
%% the VM's memory does not jump: a check of behaviour, not of timing.
-module(quillon_concurrency_tests).

-include_lib("eunit/include/eunit.hrl").

-define(MIB, (1024 * 1024)).

-import(quillon_test_util, [nest/2]).

workers() ->
    max(64, 16 * erlang:system_info(schedulers_online)).

%% ---- many callers, distinct terms, every result checked ----------------------------------

%% A term of its own for each worker and round, with every kind in it.
term(I, K) ->
    Size = (I * 7 + K * 13) rem 300,
    [I, K, -I * K - 33, (I bsl 40) + K, float(I) / (K + 1),
     <<I:32, K:32>>, binary:copy(<<(I rem 256)>>, (I * K) rem 3000),
     lists:seq(1, (I + K) rem 40),
     {[{<<"worker">>, I}, {<<"round">>, K}, {[I], {[{K, nil}]}}, {true, false}]},
     nest((I + K) rem 31, [I, K]),    % 32 containers deep at most
     lists:duplicate(Size, {[{Size, <<"v">>}]})].

rounds() -> 40.

concurrent_pack_and_unpack_test_() ->
    {timeout, 120, fun concurrent_pack_and_unpack/0}.

concurrent_pack_and_unpack() ->
    N = workers(),
    ?assert(N > erlang:system_info(schedulers_online)),
    %% what each call must give, computed one at a time first
    Expected = maps:from_list([{{I, K}, quillon:pack(term(I, K))}
                               || I <- lists:seq(1, N), K <- lists:seq(1, rounds())]),
    ?assert(lists:all(fun is_binary/1, maps:values(Expected))),
    {Results, Printed} =
        quillon_test_util:capture_stdout(
          fun() -> quillon_test_util:run_all(N, fun(I) -> worker(I, Expected) end) end),
    ?assertEqual(lists:duplicate(N, ok), Results),
    ?assertEqual(<<>>, Printed).

worker(I, Expected) ->
    Wrong = [{K, What} || K <- lists:seq(1, rounds()), What <- check_round(I, K, Expected)],
    case Wrong of
        [] -> ok;
        _ -> {wrong, I, lists:sublist(Wrong, 3)}
    end.

check_round(I, K, Expected) ->
    T = term(I, K),
    Bin = maps:get({I, K}, Expected),
    Tail = <<I:16, K:16, 16#c1>>,
    Cut = byte_size(Bin) div 2,
    Checks =
        [{pack, quillon:pack(T), Bin},
         {unpack, quillon:unpack_stream(Bin), {T, <<>>}},
         {rest, quillon:unpack_stream(<<Bin/binary, Tail/binary>>), {T, Tail}},
         {prefix, quillon:unpack_stream(binary:part(Bin, 0, Cut)), {error, incomplete}}],
    [{What, Got} || {What, Got, Want} <- Checks, Got =/= Want].

%% ---- huge declared counts from many processes at once ------------------------------------

%% A few bytes declaring up to 2^32 - 1 entries; none of them may make the VM reserve
%% memory for the entries before they arrive.
huge_headers() ->
    [<<16#dd, 255, 255, 255, 255>>, <<16#df, 255, 255, 255, 255>>,
     <<16#dd, 16#10, 0, 0, 0>>, <<16#df, 16#01, 0, 0, 0>>,
     <<16#dc, 255, 255>>, <<16#de, 255, 255>>, <<16#db, 255, 255, 255, 255>>,
     <<16#91, 16#dd, 255, 255, 255, 255, 16#df, 255, 255, 255, 255, 1>>,
     binary:copy(<<16#dd, 255, 255, 255, 255>>, 32),
     binary:copy(<<16#df, 255, 255, 255, 255>>, 32)].

huge_counts_memory_test_() ->
    {timeout, 120, fun huge_counts_memory/0}.

huge_counts_memory() ->
    erlang:garbage_collect(),
    Before = erlang:memory(total),
    VmBefore = vm_kib("VmSize"),
    Sampler = spawn_link(fun() -> sample(Before, VmBefore) end),
    Calls = 200,
    Headers = huge_headers(),
    %% each worker keeps only the answers that are wrong, so its own heap stays small
    Results = quillon_test_util:run_all(workers(),
                      fun(_) ->
                              lists:usort([Got || _ <- lists:seq(1, Calls), H <- Headers,
                                                  (Got = quillon:unpack_stream(H))
                                                      =/= {error, incomplete}])
                      end),
    Sampler ! {stop, self()},
    {MaxTotal, MaxVm} = receive {peak, Sampler, Peaks} -> Peaks after 10000 -> error(no_sampler) end,
    ?assertEqual(lists:duplicate(workers(), []), Results),
    %% the workers' own heaps are small; gigabytes set aside for entries would show
    ?assert(MaxTotal - Before < 64 * ?MIB),
    ?assert(MaxVm - VmBefore < 1024 * 1024),
    ?assert(vm_kib("VmSize") - VmBefore < 1024 * 1024).

%% Highest erlang:memory(total) (bytes) and VmSize (KiB) seen until told to stop.
sample(MaxTotal, MaxVm) ->
    receive
        {stop, From} -> From ! {peak, self(), {MaxTotal, MaxVm}}
    after 1 ->
        sample(max(MaxTotal, erlang:memory(total)), max(MaxVm, vm_kib("VmSize")))
    end.

%% A field of /proc/self/status in KiB (0 where there is no such file).
vm_kib(Field) ->
    case file:read_file("/proc/self/status") of
        {ok, Status} ->
            Re = "\n" ++ Field ++ ":\\s+([0-9]+) kB",
            case re:run(Status, Re, [{capture, all_but_first, list}]) of
                {match, [Kib]} -> list_to_integer(Kib);
                nomatch -> 0
            end;
        {error, _} -> 0
    end.

%% The failing paths from many processes at once: malformed input (huge counts before the
%% malformed byte among it), arguments that are not binaries, terms with no encoding. Each
%% call prints its diagnostic line, so this runs in a child VM whose standard output is
%% counted: exactly one whole line per call, whatever the interleaving.
concurrent_failures_test_() ->
    {timeout, 120, fun concurrent_failures/0}.

concurrent_failures() ->
    Workers = 4 * workers(),
    Calls = 10,
    Expr = lists:flatten(io_lib:format(
        "Parent = self(), "
        "Pids = [spawn(fun() -> "
        "            R = [{quillon:unpack_stream(<<16#dd,255,255,255,255,16#c1>>), "
        "                  quillon:unpack_stream(<<16#df,255,255,255,255,16#c1>>), "
        "                  quillon:unpack_stream(<<16#92,16#c1>>), "
        "                  quillon:unpack_stream({I, K}), "
        "                  quillon:pack([I, K, foo])} || K <- lists:seq(1, ~b)], "
        "            Want = [{{error, badarg}, {error, badarg}, {error, badarg}, "
        "                     {error, {badarg, {I, K}}}, {error, {badarg, [I, K, foo]}}} "
        "                    || K <- lists:seq(1, ~b)], "
        "            Parent ! {self(), R =:= Want} end) || I <- lists:seq(1, ~b)], "
        "Rs = [receive {P, R} -> R end || P <- Pids], "
        "case lists:usort(Rs) of [true] -> ok; _ -> erlang:halt(3) end",
        [Calls, Calls, Workers])),
    Out = quillon_child:stdout(Expr),
    Lines = binary:split(Out, <<"\n">>, [global, trim]),
    Count = fun(L) -> length([X || X <- Lines, X =:= L]) end,
    ?assertEqual(Workers * Calls * 5, length(Lines)),
    ?assertEqual(Workers * Calls * 3, Count(<<"bad 300">>)),
    ?assertEqual(Workers * Calls, Count(<<"bad 262">>)),
    ?assertEqual(Workers * Calls, Count(<<"bad 103 2">>)).

%% A caller killed while its decode is under way leaves nothing behind: the terms made so far
%% go with the decode's state, ten times over a value of some megabytes.
killed_mid_decode_test_() ->
    {timeout, 60, fun killed_mid_decode/0}.

killed_mid_decode() ->
    Bytes = quillon:pack([<<"a string of some length">> || _ <- lists:seq(1, 200000)], []),
    Round = fun() ->
                    Self = self(),
                    {Pid, Ref} = spawn_monitor(fun() -> Self ! started, quillon:unpack(Bytes, [{budget, 0}]) end),
                    receive started -> ok end,
                    timer:sleep(100),
                    exit(Pid, kill),
                    receive {'DOWN', Ref, process, Pid, Why} -> Why end
            end,
    killed = Round(),
    erlang:garbage_collect(),
    Before = erlang:memory(total),
    ?assertEqual(lists:duplicate(10, killed), [Round() || _ <- lists:seq(1, 10)]),
    erlang:garbage_collect(),
    ?assert(erlang:memory(total) - Before < 8 * 1024 * 1024).

%% The same while unpack_all/2 puts its values in order, over as many slices as it took to read
%% them (a budget of 0: one value a slice each way): the caller makes the call over and over
%% and is killed at points spread over the later half of a call's time.
killed_while_ordering_test_() ->
    {timeout, 120, fun killed_while_ordering/0}.

killed_while_ordering() ->
    Values = [I rem 100 || I <- lists:seq(1, 200000)],
    Stream = iolist_to_binary([quillon:pack(V, []) || V <- Values]),
    Call = fun() -> quillon:unpack_all(Stream, [{budget, 0}]) end,
    T0 = erlang:monotonic_time(microsecond),
    {ok, Values, <<>>} = Call(),
    Whole = erlang:monotonic_time(microsecond) - T0,
    Round = fun(Share) ->
                    Self = self(),
                    {Pid, Ref} = spawn_monitor(fun() -> Self ! started, calls_forever(Call) end),
                    receive started -> ok end,
                    timer:sleep(max(1, Whole * Share div 100000)),
                    exit(Pid, kill),
                    receive {'DOWN', Ref, process, Pid, Why} -> Why end
            end,
    killed = Round(60),
    erlang:garbage_collect(),
    Before = erlang:memory(total),
    Shares = lists:seq(50, 85, 5),
    ?assertEqual(lists:duplicate(length(Shares), killed), [Round(S) || S <- Shares]),
    erlang:garbage_collect(),
    ?assert(erlang:memory(total) - Before < 8 * 1024 * 1024).

calls_forever(Call) ->
    _ = Call(),
    calls_forever(Call).
