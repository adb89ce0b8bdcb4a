%% pack/2 beside term_to_binary/1 on records that are Erlang maps with eight binary keys, in
%% one process and in as many processes as schedulers; and pack/2 with the default budget
%% beside pack/2 with a budget no call reaches, on outputs of 100-500 KB and of 10 MB, so
%% that the cost of pausing and resuming shows. The two sides of a row run in turn, round after
%% round, and each figure is the best of its rounds: on a shared machine the other load only
%% ever adds time.
%%
%% Then the targets' rows 8a-8e (see quillon_targets_bench), each beside term_to_binary/1 in the
%% same rounds: pack/2 of a list a million containers deep at the default budget at most twice
%% term_to_binary/1's time, and at budget 0 a time linear in the depth (40,000, 200,000 and
%% 1,000,000 deep); map records (eight keys, a nested map, a list, floats) at least 0.8 times as
%% fast in one process and in one per scheduler, their time from 5,000 to 320,000 records
%% growing at most 1.25 times as much as term_to_binary/1's, and one record a call at least 0.8
%% times as fast. (Rows 8f-8h, lateness beside term_to_binary/1, are quillon_sched_bench's.)
-module(quillon_pack_sched_bench).

-export([main/0, main/1]).
%% The targets' rows alone.
-export([deep_rows/0, record_rows/0, map_record/1]).

-define(ROUNDS, 9).

main() -> main(none).

main(Dir) ->
    Rows = [map_records(R) || R <- [10, 100, 1000]]
        ++ [budget_row(Name, T) || {Name, T} <- budget_inputs()],
    Lines = [io_lib:format("~-46s ~10s ~10s ~8s ~8s~n", ["case (a vs b)", "a us", "b us", "a/b", "par a/b"])
             | [format_row(R) || R <- Rows]],
    io:put_chars(standard_error, Lines),
    Dir =:= none orelse file:write_file(filename:join(Dir, "pack_sched.txt"), Lines),
    Targets = quillon_bench:in_process(fun deep_rows/0) ++ quillon_bench:in_process(fun record_rows/0),
    [io:format(standard_error, "~s ~s: ~.3f (~s)~n", [Id, What, V, bound_text(B)])
     || #{id := Id, what := What, value := V, bound := B} <- Targets],
    Dir =:= none orelse quillon_bench:write_targets(Dir, ?MODULE, Targets),
    ok.

bound_text({Op, X}) -> io_lib:format("~s ~p", [Op, X]).

%% ---- the targets' rows 8a-8e ----------------------------------------------------------------

-define(DEEP_OPTS, [{max_depth, 1 bsl 40}]).

%% N one-element lists one in the other, the innermost holding the integers 1..N.
deep(N) -> lists:foldl(fun(_, A) -> [A] end, lists:seq(1, N), lists:seq(1, N)).

%% Microseconds of each call, the calls of a round one after the other.
rounds_us(Funs, Rounds) ->
    quillon_bench:transpose([[begin garbage_collect(), element(1, timer:tc(F)) end || F <- Funs]
                             || _ <- lists:seq(1, Rounds)]).

deep_rows() ->
    Deep = deep(1000000),
    Want = quillon:pack(Deep, [{budget, 1 bsl 40} | ?DEEP_OPTS]),
    Want = quillon:pack(Deep, ?DEEP_OPTS),
    [P, T] = rounds_us([fun() -> quillon:pack(Deep, ?DEEP_OPTS) end, fun() -> term_to_binary(Deep) end], 7),
    Zero = [{N, deep(N)} || N <- [40000, 200000, 1000000]],
    [Z40, Z200, Z1M] = rounds_us([fun() -> quillon:pack(D, [{budget, 0} | ?DEEP_OPTS]) end || {_, D} <- Zero], 3),
    %% linear: the time of 1,000,000 deep over 25 times that of 40,000 deep, round by round
    Note = lists:flatten(io_lib:format("budget 0, median ms: 40,000 deep ~b, 200,000 ~b, 1,000,000 ~b",
                                       [round(quillon_bench:median(X) / 1000) || X <- [Z40, Z200, Z1M]])),
    [quillon_bench:time_target("8a", "pack/2 of a list 1,000,000 deep, default budget", 'term_to_binary/1',
                               T, P, {ratio, 2.0}, "time over term_to_binary/1's"),
     quillon_bench:time_target("8b", "pack/2 at budget 0, 1,000,000 deep against 25 x 40,000 deep",
                               '25 x pack/2 of 40,000 deep', [25 * X || X <- Z40], Z1M, {ratio, 1.5}, Note)].

%% Eight keys, a nested map, a list and floats.
map_record(I) ->
    #{<<"id">> => I, <<"name">> => <<"user name of member number ", (integer_to_binary(I))/binary>>,
      <<"email">> => <<"someone.somewhere", (integer_to_binary(I rem 1000))/binary, "@mail.example.com">>,
      <<"score">> => I / 3, <<"ratio">> => I / 7, <<"active">> => I rem 2 =:= 0,
      <<"tags">> => [<<"alpha">>, <<"beta">>, <<"gamma">>, <<"delta">>],
      <<"meta">> => #{<<"rev">> => I rem 100, <<"owner">> => <<"owner name of the team">>,
                      <<"lat">> => 51.5 + I / 1.0e6, <<"lon">> => -0.12 - I / 1.0e6}}.

record_rows() ->
    Small = [map_record(I) || I <- lists:seq(1, 5000)],
    One = map_record(12345),
    Size = byte_size(quillon:pack(One, [])),
    Funs = [fun() -> quillon:pack(Small, []) end, fun() -> term_to_binary(Small) end],
    [P, T] = quillon_bench:transpose(quillon_bench:interleaved_rounds(Funs)),
    Online = erlang:system_info(schedulers_online),
    Counts = [quillon_bench:calibrate(F) * 4 || F <- Funs],
    [PP, PT] = quillon_bench:transpose([[1.0e9 / quillon_bench:parallel_run(Online, F, N)
                                         || {F, N} <- lists:zip(Funs, Counts)] || _ <- lists:seq(1, 5)]),
    [OP, OT] = quillon_bench:transpose(quillon_bench:interleaved_rounds(
                                         [fun() -> quillon:pack(One, []) end, fun() -> term_to_binary(One) end])),
    %% made only now: a heap holding it slowed every collection in the rows above
    Big = [map_record(I) || I <- lists:seq(1, 320000)],
    [BP, BT] = rounds_us([fun() -> quillon:pack(Big, []) end, fun() -> term_to_binary(Big) end], 5),
    [SP, ST] = rounds_us(Funs, 5),
    %% per round: (pack/2's time for 320,000 over 5,000) over term_to_binary/1's
    Growth = [(Bp / Sp) / (Bt / St) || {{Bp, Sp}, Bt, St} <- lists:zip3(lists:zip(BP, SP), BT, ST)],
    What = fun(F) -> lists:flatten(io_lib:format(F, [Size])) end,
    [quillon_bench:speed_target("8c", What("pack/2, 5,000 map records of ~b bytes, 1 process"),
                                'term_to_binary/1', T, P, 0.8, ""),
     quillon_bench:speed_target("8d", What("pack/2, 5,000 map records of ~b bytes, a process per scheduler"),
                                'term_to_binary/1', PT, PP, 0.8, "total throughput"),
     quillon_bench:time_target("8e", "pack/2 time from 5,000 to 320,000 map records over term_to_binary/1's",
                               'term_to_binary/1', lists:duplicate(length(Growth), 1000.0),
                               [1000.0 * G || G <- Growth], {ratio, 1.25}, "growth of pack/2's time over term_to_binary/1's"),
     quillon_bench:speed_target("8i", What("pack/2, one map record of ~b bytes a call"),
                                'term_to_binary/1', OT, OP, 0.8, "")].

format_row({Name, A, B, Par}) ->
    io_lib:format("~-46s ~10.1f ~10.1f ~8.2f ~8s~n",
                  [Name, A, B, A / B, case Par of none -> "-"; _ -> io_lib:format("~.2f", [Par]) end]).

record(I) ->
    #{<<"id">> => I, <<"name">> => <<"user name ", (integer_to_binary(I))/binary>>,
      <<"email">> => <<"someone@example.com">>, <<"active">> => I rem 2 =:= 0,
      <<"score">> => I / 3, <<"tags">> => [<<"a">>, <<"b">>], <<"created">> => 1700000000 + I,
      <<"kind">> => <<"member">>}.

%% a: term_to_binary/1, b: pack/2; a/b is the speed of pack/2 as a share of term_to_binary/1's.
map_records(N) ->
    Term = [record(I) || I <- lists:seq(1, N)],
    Opts = [],
    {A, B} = time_us(fun() -> term_to_binary(Term) end, fun() -> quillon:pack(Term, Opts) end),
    Par = parallel_ratio(fun() -> term_to_binary(Term) end, fun() -> quillon:pack(Term, Opts) end),
    {lists:flatten(io_lib:format("~w map records (term_to_binary vs pack/2)", [N])), A, B, Par}.

budget_inputs() ->
    [{"integers", lists:seq(1, 50000)},
     {"map records", [record(I) || I <- lists:seq(1, 1200)]},
     {"map records", [record(I) || I <- lists:seq(1, 4500)]},
     {"pairs records", [{maps:to_list(record(I))} || I <- lists:seq(1, 3500)]},
     {"8 KiB binaries", [binary:copy(<<I>>, 8192) || I <- lists:seq(1, 1250)]},
     {"map records", [record(I) || I <- lists:seq(1, 80000)]},
     {"one map of 100000 keys", maps:from_list([{I, I} || I <- lists:seq(1, 100000)])}].

%% a: pack/2 with {budget, 1 bsl 40}, b: pack/2 with the default budget.
budget_row(Name, Term) ->
    Size = byte_size(quillon:pack(Term, [])),
    {A, B} = time_us(fun() -> quillon:pack(Term, [{budget, 1 bsl 40}]) end, fun() -> quillon:pack(Term, []) end),
    Par = parallel_ratio(fun() -> quillon:pack(Term, [{budget, 1 bsl 40}]) end,
                         fun() -> quillon:pack(Term, []) end),
    {lists:flatten(io_lib:format("~s, ~w KB (1 bsl 40 vs default)", [Name, Size div 1000])), A, B, Par}.

%% Microseconds per call of each, the best of ROUNDS rounds of enough calls for about 50 ms.
time_us(FA, FB) ->
    NA = calls_for(FA, 50000),
    NB = calls_for(FB, 50000),
    Rounds = [{per_call(FA, NA), per_call(FB, NB)} || _ <- lists:seq(1, ?ROUNDS)],
    {lists:min([A || {A, _} <- Rounds]), lists:min([B || {_, B} <- Rounds])}.

calls_for(F, Us) ->
    _ = F(),
    {T1, _} = timer:tc(F),
    max(1, Us div max(T1, 1)).

per_call(F, N) ->
    garbage_collect(),
    {T, _} = timer:tc(fun() -> loop(F, N) end),
    T / N.

loop(_F, 0) -> ok;
loop(F, N) -> _ = F(), loop(F, N - 1).

%% The time of a call of each with one process per scheduler all calling at once, a/b, the
%% two sides in turn and each the best of five rounds.
parallel_ratio(FA, FB) ->
    NA = calls_for(FA, 100000),
    NB = calls_for(FB, 100000),
    Rounds = [{par_time(FA, NA), par_time(FB, NB)} || _ <- lists:seq(1, 5)],
    lists:min([A || {A, _} <- Rounds]) / lists:min([B || {_, B} <- Rounds]).

par_time(F, N) ->
    S = erlang:system_info(schedulers_online),
    Self = self(),
    {T, _} = timer:tc(fun() ->
                              Pids = [spawn_link(fun() -> loop(F, N), Self ! {done, self()} end)
                                      || _ <- lists:seq(1, S)],
                              [receive {done, P} -> ok end || P <- Pids]
                      end),
    T / N.
