%% pack/2 beside term_to_binary/1 on records that are Erlang maps with eight binary keys, in
%% one process and in as many processes as schedulers; and pack/2 with the default budget
%% beside pack/2 with a budget no call reaches, on outputs of 100-500 KB and of 10 MB, so
%% that the cost of pausing and resuming shows. Figures are the median of several rounds.
-module(quillon_pack_sched_bench).

-export([main/0, main/1]).

-define(ROUNDS, 7).

main() -> main(none).

main(Dir) ->
    Rows = [map_records(R) || R <- [10, 100, 1000]]
        ++ [budget_row(Name, T) || {Name, T} <- budget_inputs()],
    Lines = [io_lib:format("~-34s ~10s ~10s ~10s ~10s~n", ["case", "a us", "b us", "b/a", "par b/a"])
             | [format_row(R) || R <- Rows]],
    io:put_chars(standard_error, Lines),
    Dir =:= none orelse file:write_file(filename:join(Dir, "pack_sched.txt"), Lines),
    ok.

format_row({Name, A, B, Par}) ->
    io_lib:format("~-34s ~10.1f ~10.1f ~10.2f ~10s~n",
                  [Name, A, B, A / B, case Par of none -> "-"; _ -> io_lib:format("~.2f", [Par]) end]).

record(I) ->
    #{<<"id">> => I, <<"name">> => <<"user name ", (integer_to_binary(I))/binary>>,
      <<"email">> => <<"someone@example.com">>, <<"active">> => I rem 2 =:= 0,
      <<"score">> => I / 3, <<"tags">> => [<<"a">>, <<"b">>], <<"created">> => 1700000000 + I,
      <<"kind">> => <<"member">>}.

%% a: term_to_binary/1, b: pack/2; "b/a" as speed (a time / b time): >= 1 means pack/2 is faster.
map_records(N) ->
    Term = [record(I) || I <- lists:seq(1, N)],
    Opts = [],
    A = time_us(fun() -> term_to_binary(Term) end),
    B = time_us(fun() -> quillon:pack(Term, Opts) end),
    Par = parallel_ratio(fun() -> term_to_binary(Term) end, fun() -> quillon:pack(Term, Opts) end),
    {lists:flatten(io_lib:format("maps x~w (ttb vs pack/2)", [N])), A, B, Par}.

budget_inputs() ->
    [{"ints 150KB", lists:seq(1, 30000)},
     {"map records 300KB", [record(I) || I <- lists:seq(1, 2500)]},
     {"pairs records 450KB", [{maps:to_list(record(I))} || I <- lists:seq(1, 3500)]},
     {"binaries 10MB", [binary:copy(<<I>>, 8192) || I <- lists:seq(1, 1250)]},
     {"map records 10MB", [record(I) || I <- lists:seq(1, 80000)]},
     {"one map 100k keys", maps:from_list([{I, I} || I <- lists:seq(1, 100000)])}].

%% a: pack/2 with {budget, 1 bsl 40}, b: pack/2 with the default budget.
budget_row(Name, Term) ->
    Size = byte_size(quillon:pack(Term, [])),
    A = time_us(fun() -> quillon:pack(Term, [{budget, 1 bsl 40}]) end),
    B = time_us(fun() -> quillon:pack(Term, []) end),
    Par = parallel_ratio(fun() -> quillon:pack(Term, [{budget, 1 bsl 40}]) end,
                         fun() -> quillon:pack(Term, []) end),
    {lists:flatten(io_lib:format("~s (~wK) unlimited vs default", [Name, Size div 1000])), A, B, Par}.

%% Microseconds per call, the median of ROUNDS rounds of enough calls for about 100 ms.
time_us(F) ->
    _ = F(),
    {T1, _} = timer:tc(fun() -> F() end),
    N = max(1, 100000 div max(T1, 1)),
    Times = [begin
                 garbage_collect(),
                 {T, _} = timer:tc(fun() -> loop(F, N) end),
                 T / N
             end || _ <- lists:seq(1, ?ROUNDS)],
    lists:nth((?ROUNDS + 1) div 2, lists:sort(Times)).

loop(_F, 0) -> ok;
loop(F, N) -> _ = F(), loop(F, N - 1).

%% The time of one call of each with one process per scheduler all calling at once: a/b.
parallel_ratio(FA, FB) ->
    par_time(FA) / par_time(FB).

par_time(F) ->
    S = erlang:system_info(schedulers_online),
    _ = F(),
    {T1, _} = timer:tc(fun() -> F() end),
    N = max(1, 200000 div max(T1, 1)),
    Times = [begin
                 Self = self(),
                 {T, _} = timer:tc(fun() ->
                     Pids = [spawn_link(fun() -> loop(F, N), Self ! {done, self()} end) || _ <- lists:seq(1, S)],
                     [receive {done, P} -> ok end || P <- Pids]
                 end),
                 T / N
             end || _ <- lists:seq(1, 5)],
    lists:nth(3, lists:sort(Times)).
