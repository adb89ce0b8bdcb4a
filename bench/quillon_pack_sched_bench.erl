%% pack/2 beside term_to_binary/1 on records that are Erlang maps with eight binary keys, in
%% one process and in as many processes as schedulers; and pack/2 with the default budget
%% beside pack/2 with a budget no call reaches, on outputs of 100-500 KB and of 10 MB, so
%% that the cost of pausing and resuming shows. The two sides of a row run in turn, round after
%% round, and each figure is the best of its rounds: on a shared machine the other load only
%% ever adds time.
-module(quillon_pack_sched_bench).

-export([main/0, main/1]).

-define(ROUNDS, 9).

main() -> main(none).

main(Dir) ->
    Rows = [map_records(R) || R <- [10, 100, 1000]]
        ++ [budget_row(Name, T) || {Name, T} <- budget_inputs()],
    Lines = [io_lib:format("~-46s ~10s ~10s ~8s ~8s~n", ["case (a vs b)", "a us", "b us", "a/b", "par a/b"])
             | [format_row(R) || R <- Rows]],
    io:put_chars(standard_error, Lines),
    Dir =:= none orelse file:write_file(filename:join(Dir, "pack_sched.txt"), Lines),
    ok.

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
