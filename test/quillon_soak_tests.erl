%% Soak: for a bounded time many processes at once pack, unpack and split random terms and
%% random or damaged bytes, and every answer is checked. Afterwards the VM's memory must be
%% back where it started, and the OS process must not have grown by more than its
%% allocators' slack: a leak in the native code of a few bytes a call shows up in either.
%%
%% The soak runs in a child VM, so that its memory is measured without the rest of the
%% suite around it and so that the diagnostic lines of millions of malformed inputs go to
%% /dev/null instead of the test output. QUILLON_SOAK_SECONDS sets its length (default 30).
-module(quillon_soak_tests).

-include_lib("eunit/include/eunit.hrl").

-export([run/1]).

-import(quillon_test_util, [walk/1]).

-define(DEFAULT_SECONDS, 30).
%% erlang:memory(total) after the soak may exceed its start by this much: allocator
%% bookkeeping and the few processes of the run itself.
-define(MEMORY_SLACK, 4 * 1024 * 1024).
%% The OS process may grow by this much between the end of the warm-up and the end of the
%% soak (allocator caches, thread stacks); a leak per call is far bigger over a soak.
-define(RSS_SLACK_KB, 48 * 1024).

soak_test_() ->
    Seconds = seconds(),
    {timeout, Seconds + 120, fun() -> run_child(Seconds) end}.

seconds() ->
    case os:getenv("QUILLON_SOAK_SECONDS") of
        false -> ?DEFAULT_SECONDS;
        S -> list_to_integer(S)
    end.

run_child(Seconds) ->
    Erl = os:find_executable("erl"),
    Paths = [filename:dirname(code:which(M)) || M <- [quillon, ?MODULE]],
    Args = lists:append([["-pa", P] || P <- Paths]),
    Eval = lists:flatten(io_lib:format("quillon_soak_tests:run(~b)", [Seconds])),
    Cmd = lists:flatten(
            [quote(Erl), " -noshell -noinput ", lists:join(" ", [quote(A) || A <- Args]),
             " -eval ", quote(Eval), " 2>&1 >/dev/null"]),
    Port = open_port({spawn, Cmd}, [binary, exit_status, stream]),
    {Status, Report} = quillon_test_util:collect(Port, infinity),
    ?assertEqual({0, <<>>}, {Status, failure_lines(Report)}),
    ?assertNotEqual(nomatch, binary:match(Report, <<"soak: ok">>)).

quote(S) -> "'" ++ S ++ "'".

%% Everything the child wrote to its standard error except its own summary lines.
failure_lines(Report) ->
    Lines = binary:split(Report, <<"\n">>, [global, trim_all]),
    iolist_to_binary([[L, $\n] || L <- Lines, binary:match(L, <<"soak: ok">>) =:= nomatch,
                                  binary:match(L, <<"soak: ran">>) =:= nomatch]).

%% ---- the soak itself, in the child VM ------------------------------------------------------

%% A crash in the soak's own code must still end the child VM, or the test would wait for it.
-spec run(pos_integer()) -> no_return().
run(Seconds) ->
    try
        soak_and_measure(Seconds)
    catch
        Class:Reason:Stack ->
            io:format(standard_error, "soak: crashed: ~P~n", [{Class, Reason, Stack}, 60]),
            erlang:halt(2)
    end.

soak_and_measure(Seconds) ->
    Workers = 4 * erlang:system_info(schedulers_online),
    %% The warm-up loads the library and lets the allocators reach their working size.
    {ok, _} = soak(Workers, 2000),
    settle(),
    Memory0 = erlang:memory(total),
    Rss0 = rss_kb(),
    Result = soak(Workers, Seconds * 1000),
    settle(),
    Memory1 = erlang:memory(total),
    Rss1 = rss_kb(),
    Problems =
        case Result of
            {ok, _} -> [];
            {failed, Failure} -> [{failure, Failure}]
        end
        ++ [{memory_not_returned, Memory0, Memory1} || Memory1 - Memory0 > ?MEMORY_SLACK]
        ++ [{os_process_grew_kb, Rss0, Rss1} || check_rss(), Rss1 - Rss0 > ?RSS_SLACK_KB],
    Calls = case Result of {ok, C} -> C; _ -> 0 end,
    io:format(standard_error, "soak: ran ~bs, ~b workers, ~b checks; memory ~b -> ~b, rss ~b -> ~b kB~n",
              [Seconds, Workers, Calls, Memory0, Memory1, Rss0, Rss1]),
    case Problems of
        [] ->
            io:format(standard_error, "soak: ok~n", []),
            erlang:halt(0);
        _ ->
            [io:format(standard_error, "soak: ~P~n", [P, 40]) || P <- Problems],
            erlang:halt(1)
    end.

%% Under the sanitizers freed memory is held back in quarantine, so the OS process grows
%% whatever the library does; ASan finds leaks and misuse there instead.
check_rss() ->
    os:getenv("QUILLON_SANITIZED") =:= false.

settle() ->
    [erlang:garbage_collect(P) || P <- erlang:processes()],
    timer:sleep(200),
    [erlang:garbage_collect(P) || P <- erlang:processes()],
    ok.

rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    {match, [Kb]} = re:run(Status, "VmRSS:\\s+(\\d+) kB", [{capture, all_but_first, list}]),
    list_to_integer(Kb).

%% Runs Workers processes until the deadline; gives the number of checks done, or the
%% first failure.
soak(Workers, Millis) ->
    Deadline = erlang:monotonic_time(millisecond) + Millis,
    Pids = [spawn_monitor(fun() -> worker(Deadline, N) end) || N <- lists:seq(1, Workers)],
    gather(Pids, 0).

gather([], Calls) ->
    {ok, Calls};
gather(Pids, Calls) ->
    receive
        {'DOWN', Ref, process, Pid, {done, N}} ->
            gather(lists:delete({Pid, Ref}, Pids), Calls + N);
        {'DOWN', _Ref, process, _Pid, Reason} ->
            [exit(P, kill) || {P, _} <- Pids],
            {failed, Reason}
    end.

worker(Deadline, Seed) ->
    rand:seed(exsss, {Seed, erlang:unique_integer(), erlang:monotonic_time()}),
    exit({done, loop(Deadline, 0)}).

loop(Deadline, N) ->
    case erlang:monotonic_time(millisecond) < Deadline of
        false ->
            N;
        true ->
            case rand:uniform(7) of
                1 -> round_trip(term(4));
                7 -> depth_limit(rand:uniform(40));
                2 -> split_stream([term(3) || _ <- lists:seq(1, rand:uniform(6))]);
                3 -> random_bytes(bytes(rand:uniform(40)));
                4 -> random_bytes(damage(quillon:pack(term(3))));
                5 -> split_all(damage(stream([term(2) || _ <- lists:seq(1, rand:uniform(8))])));
                6 -> split_all(bytes(rand:uniform(64)))
            end,
            loop(Deadline, N + 1)
    end.

%% ---- the checks ----------------------------------------------------------------------------

%% A failed check ends the worker with what was checked, what came back and what was due.
check(Case, Input, Got, true) -> {Case, Input, Got};
check(Case, Input, Got, false) -> exit({Case, Input, Got}).

expect(Case, Input, Got, Expected) ->
    Got =:= Expected orelse exit({Case, Input, {got, Got}, {expected, Expected}}).

%% pack/1 then unpack_stream/1 gives the term back, and also with bytes after it; every
%% proper prefix of the encoding is incomplete.
round_trip(T) ->
    B = quillon:pack(T),
    check(pack, T, B, is_binary(B)),
    expect(round_trip, T, quillon:unpack_stream(B), {T, <<>>}),
    Tail = bytes(rand:uniform(8)),
    expect(round_trip_with_tail, {T, Tail}, quillon:unpack_stream(<<B/binary, Tail/binary>>), {T, Tail}),
    Prefix = binary:part(B, 0, rand:uniform(byte_size(B)) - 1),
    expect(prefix, Prefix, quillon:unpack_stream(Prefix), {error, incomplete}).

%% Nested 32 deep a term round-trips; deeper it still packs, but does not decode.
depth_limit(N) ->
    T = nested(N),
    case N =< 32 of
        true -> round_trip(T);
        false -> expect(too_deep, N, quillon:unpack_stream(quillon:pack(T)), {error, badarg})
    end.

stream(Ts) ->
    iolist_to_binary([quillon:pack(T) || T <- Ts]).

%% Walking a stream with unpack_stream/1 gives its terms in order, and unpack_all/1 gives
%% the same; cut short, both give the terms that fit and agree on what is left.
split_stream(Ts) ->
    S = stream(Ts),
    expect(walk, Ts, walk(S), {Ts, <<>>, end_of_input}),
    expect(unpack_all, Ts, quillon:unpack_all(S), {ok, Ts, <<>>}),
    Cut = binary:part(S, 0, rand:uniform(byte_size(S) + 1) - 1),
    {Done, Left, How} = walk(Cut),
    check(walk_cut, Cut, {Done, How}, lists:prefix(Done, Ts) andalso How =:= end_of_input),
    expect(unpack_all_cut, Cut, quillon:unpack_all(Cut), {ok, Done, Left}).

%% Any bytes: unpack_stream/1 gives a term and the bytes after it, incomplete or badarg,
%% or raises badarg for a NaN or infinite float; each answer is checked for what it claims.
random_bytes(B) ->
    try quillon:unpack_stream(B) of
        {T, Rest} when is_binary(Rest), byte_size(Rest) < byte_size(B) ->
            Used = binary:part(B, 0, byte_size(B) - byte_size(Rest)),
            expect(rest_is_tail, B, binary:part(B, byte_size(Used), byte_size(Rest)), Rest),
            check(term_in_model, B, T, is_msgpack_term(T)),
            expect(value_alone, Used, quillon:unpack_stream(Used), {T, <<>>}),
            repack(T);
        {error, incomplete} = E ->
            Shorter = binary:part(B, 0, rand:uniform(byte_size(B) + 1) - 1),
            expect(shorter_incomplete, Shorter, quillon:unpack_stream(Shorter), E);
        {error, badarg} = E ->
            Longer = <<B/binary, (bytes(rand:uniform(16)))/binary>>,
            expect(longer_malformed, Longer, quillon:unpack_stream(Longer), E);
        Other ->
            check(unpack_stream_answer, B, Other, false)
    catch
        error:badarg ->
            check(badarg_only_for_floats, B, raised,
                  binary:match(B, [<<16#ca>>, <<16#cb>>]) =/= nomatch)
    end.

%% A decoded term packs again and round-trips, unless it holds an integer above the signed
%% 64-bit range (decoded from uint 64), which has no encoding.
repack(T) ->
    case quillon:pack(T) of
        B when is_binary(B) -> round_trip(T);
        Other -> check(repack, T, Other, Other =:= {error, {badarg, T}} andalso has_big_int(T))
    end.

has_big_int(I) when is_integer(I) -> I >= 1 bsl 63;
has_big_int(L) when is_list(L) -> lists:any(fun has_big_int/1, L);
has_big_int({Pairs}) -> lists:any(fun({K, V}) -> has_big_int(K) orelse has_big_int(V) end, Pairs);
has_big_int(_) -> false.

%% unpack_all/2 in the raw dialect on any bytes agrees with walking them with unpack_stream/1.
split_all(B) ->
    Expected = case walk(B) of
                   {Ts, Left, end_of_input} -> {ok, Ts, Left};
                   {Ts, _, {Reason, Off}} -> {error, {Reason, Off}, Ts}
               end,
    expect(unpack_all_vs_walk, B, quillon:unpack_all(B, [{dialect, raw}]), Expected).

is_msgpack_term(nil) -> true;
is_msgpack_term(true) -> true;
is_msgpack_term(false) -> true;
is_msgpack_term(I) when is_integer(I) -> I >= -(1 bsl 63) andalso I < 1 bsl 64;
is_msgpack_term(F) when is_float(F) -> true;
is_msgpack_term(B) when is_binary(B) -> true;
is_msgpack_term(L) when is_list(L) -> lists:all(fun is_msgpack_term/1, L);
is_msgpack_term({Pairs}) when is_list(Pairs) ->
    lists:all(fun({K, V}) -> is_msgpack_term(K) andalso is_msgpack_term(V); (_) -> false end, Pairs);
is_msgpack_term(_) -> false.

%% ---- random input --------------------------------------------------------------------------

term(0) ->
    scalar();
term(D) ->
    case rand:uniform(10) of
        N when N =< 5 -> scalar();
        6 -> [term(D - 1) || _ <- lists:seq(1, rand:uniform(8) - 1)];
        7 -> [term(0) || _ <- lists:seq(1, rand:uniform(40))];
        8 -> {[{term(D - 1), term(D - 1)} || _ <- lists:seq(1, rand:uniform(6) - 1)]};
        9 -> {[{scalar(), term(D - 1)} || _ <- lists:seq(1, rand:uniform(20))]};
        %% At most 4 levels above it, so that no term goes past the 32-level limit.
        10 -> nested(rand:uniform(28))
    end.

%% Containers nested N deep, alternating lists and maps.
nested(0) -> scalar();
nested(N) when N rem 2 =:= 0 -> [nested(N - 1)];
nested(N) -> {[{nil, nested(N - 1)}]}.

scalar() ->
    case rand:uniform(9) of
        1 -> lists:nth(rand:uniform(3), [nil, true, false]);
        2 -> rand:uniform(256) - 129;
        3 -> edge_int();
        4 -> rand:uniform(1 bsl 64) - (1 bsl 63) - 1;
        5 -> rand:normal() * math:pow(10, rand:uniform(40) - 20);
        6 -> lists:nth(rand:uniform(3), [0.0, -0.0, 1.0e308]);
        7 -> bytes(rand:uniform(33) - 1);
        8 -> bytes(rand:uniform(300));
        9 -> big_binary()
    end.

edge_int() ->
    E = lists:nth(rand:uniform(8), [0, 7, 8, 15, 16, 31, 32, 63]),
    Base = 1 bsl E,
    V = Base + rand:uniform(3) - 2,
    case rand:uniform(2) of
        1 -> min(V, (1 bsl 63) - 1);
        2 -> max(-V, -(1 bsl 63))
    end.

%% Now and then a raw past the 16-bit length forms.
big_binary() ->
    case rand:uniform(50) of
        1 -> binary:copy(<<"x">>, 65536 + rand:uniform(16) - 8);
        _ -> bytes(rand:uniform(64))
    end.

bytes(N) ->
    rand:bytes(N).

%% The bytes with some of them changed, cut short, or with bytes put in.
damage(<<>>) ->
    bytes(1);
damage(B) ->
    Pos = rand:uniform(byte_size(B)) - 1,
    <<Head:Pos/binary, _, Tail/binary>> = B,
    case rand:uniform(3) of
        1 -> <<Head/binary, (rand:uniform(256) - 1), Tail/binary>>;
        2 -> Head;
        3 -> <<Head/binary, (bytes(rand:uniform(4)))/binary, Tail/binary>>
    end.
