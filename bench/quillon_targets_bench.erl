%% The resumable codec's targets in one table: the modules before this one in run.sh measure
%% them, each beside its own figures, and leave their rows in bench/results/*.targets; this one
%% gathers them, holds them against their bounds and against the figures of the day the work
%% began (bench/today.eterm), prints the table and writes it to bench/results/quillon_targets.csv.
%%
%% A row's measure is the median of per-round values (each round's quillon call and reference
%% ran next to each other); the range beside it is the lowest and highest round, and "rounds"
%% says in how many of them the bound held, so that a row decided by noise shows as such.
%% Today's figures are this table's measures from one run: bench/results/quillon_targets.today
%% is written in the form bench/today.eterm takes, to be copied there when the figures of a
%% new day are to become the ones later runs are held against.
-module(quillon_targets_bench).

-export([main/1]).

-define(TODAY, "today.eterm").

%% Every row the table must have; one that no module left shows as not measured.
ids() ->
    ["1a", "1b", "2a", "2b", "2c", "2d", "2e", "3", "4a", "4b", "4c", "4d", "5a", "5b", "5c", "5d",
     "6a", "6b", "6c", "6d", "6e", "7a", "7b", "8a", "8b", "8c", "8d", "8e", "8f", "8g", "8h", "8i",
     "9a", "9b", "9c", "9d", "9e", "10a", "10b", "10c", "10d", "10e", "10f", "10g", "10h", "10i"].

main([Dir]) ->
    main(Dir);
main(Dir) ->
    Rows = lists:append([consult(F) || F <- lists:sort(filelib:wildcard(filename:join(Dir, "*.targets")))]),
    Today = today(filename:join(filename:dirname(Dir), ?TODAY)),
    %% in the list's order (as strings "10a" would come before "1a"), any other after them
    Ids = ids() ++ (lists:usort([maps:get(id, R) || R <- Rows]) -- ids()),
    Lines = [line(Id, [R || R <- Rows, maps:get(id, R) =:= Id], Today) || Id <- Ids],
    io:format("~nthe resumable codec's targets (ratio: quillon's throughput over the reference's, or "
              "its time over the reference's where the bound is <=; lateness in ms)~n"),
    Head = ["id", "target", "reference", "ref", "quillon", "measure", "range (rounds)", "bound", "met",
            "rounds met", "today"],
    Table = [Head | [[Id, What, Ref, RefF, QF, V, Range, Bound, Met, RoundsMet, T]
                     || {Id, What, Ref, RefF, QF, V, Range, Bound, Met, RoundsMet, T, _} <- Lines]],
    print(Table),
    Notes = [{Id, lists:flatten(Note)} || {Id, _, _, _, _, _, _, _, _, _, _, Note} <- Lines, Note =/= ""],
    [io:format("  ~s: ~s~n", [lists:join(", ", [Id || {Id, N} <- Notes, N =:= Note]), Note])
     || Note <- first_seen([N || {_, N} <- Notes], [])],
    File = filename:join(Dir, "quillon_targets.csv"),
    ok = file:write_file(File, ["id,target,reference,reference_figure,quillon_figure,measure,median,lo,hi,"
                                "rounds,rounds_met,bound,met,today\n"
                                | [csv(Id, [R || R <- Rows, maps:get(id, R) =:= Id], Today) || Id <- Ids]]),
    TodayFile = filename:join(Dir, "quillon_targets.today"),
    ok = file:write_file(TodayFile,
                         ["%% {Id, measure} of each target row, from the run of ",
                          calendar:system_time_to_rfc3339(erlang:system_time(second), [{offset, "Z"}]),
                          "\n" | [io_lib:format("{~p, ~.4f}.~n", [maps:get(id, R), float(maps:get(value, R))])
                                  || R <- lists:sort(fun(A, B) -> maps:get(id, A) =< maps:get(id, B) end, Rows)]]),
    io:format("~nfigures written to ~s (today's form: ~s)~n", [File, TodayFile]).

first_seen([], Seen) -> lists:reverse(Seen);
first_seen([X | Xs], Seen) ->
    case lists:member(X, Seen) of
        true -> first_seen(Xs, Seen);
        false -> first_seen(Xs, [X | Seen])
    end.

consult(File) ->
    {ok, Terms} = file:consult(File),
    Terms.

today(File) ->
    case file:consult(File) of
        {ok, Terms} -> maps:from_list(Terms);
        {error, _} -> #{}
    end.

line(Id, [], Today) ->
    {Id, "(not measured: its module left no row)", "", "", "", "", "", "", "NO", "", today_of(Id, Today), ""};
line(Id, [R | _], Today) ->
    #{what := What, reference := Ref, ref := RefF, quillon := QF, measure := M, value := V,
      values := Vs, bound := Bound, notes := Note} = R,
    Limit = limit(Bound, maps:get(Id, Today, none)),
    {Id, What, name(Ref), figure(RefF), figure(QF), value(M, V),
     io_lib:format("~s to ~s (~b)", [short(M, lists:min(Vs)), short(M, lists:max(Vs)), length(Vs)]),
     bound(Bound, Limit), met(Limit, V),
     case Limit of {_, none} -> "-"; _ -> io_lib:format("~b/~b", [length([X || X <- Vs, holds(Limit, X)]), length(Vs)]) end,
     today_of(Id, Today), Note}.

csv(Id, [], Today) ->
    io_lib:format("~s,,,,,,,,,,,,NO,~s~n", [Id, today_of(Id, Today)]);
csv(Id, [R | _], Today) ->
    #{what := What, reference := Ref, ref := RefF, quillon := QF, measure := M, value := V,
      values := Vs, bound := Bound} = R,
    Limit = limit(Bound, maps:get(Id, Today, none)),
    io_lib:format("~s,\"~s\",\"~s\",\"~s\",\"~s\",~s,~.4f,~.4f,~.4f,~b,~s,\"~s\",~s,~s~n",
                  [Id, What, name(Ref), figure(RefF), figure(QF), M, float(V), float(lists:min(Vs)),
                   float(lists:max(Vs)), length(Vs),
                   case Limit of {_, none} -> ""; _ -> integer_to_list(length([X || X <- Vs, holds(Limit, X)])) end,
                   bound(Bound, Limit), met(Limit, V), today_of(Id, Today)]).

%% {Op, Number} the measure is held against, or none where it depends on a today's figure that
%% bench/today.eterm does not have.
limit({Op, {today, F}}, none) when is_number(F) -> {Op, none};
limit({Op, {today, F}}, T) -> {Op, F * T};
limit({Op, X}, _) -> {Op, X}.

holds({'>=', L}, X) -> X >= L;
holds({'=<', L}, X) -> X =< L.

met({_, none}, _) -> "n/a";
met(Limit, V) -> case holds(Limit, V) of true -> "yes"; false -> "NO" end.

bound({Op, {today, F}}, {_, none}) -> io_lib:format("~s ~.2f x today (none)", [op(Op), F]);
bound({Op, {today, F}}, {_, L}) -> io_lib:format("~s ~.2f x today = ~.3f", [op(Op), F, L]);
bound({Op, X}, _) -> io_lib:format("~s ~s", [op(Op), num(X)]).

op('>=') -> ">=";
op('=<') -> "<=".

num(X) when is_integer(X) -> integer_to_list(X);
num(X) -> io_lib:format("~.2f", [X]).

today_of(Id, Today) ->
    case maps:get(Id, Today, none) of
        none -> "-";
        T -> io_lib:format("~.3f", [T])
    end.

name(none) -> "-";
name(A) when is_atom(A) -> atom_to_list(A);
name(S) -> S.

figure(none) -> "-";
figure({ops_per_s, X}) -> [quillon_bench:rate(X), " op/s"];
figure({ms, X}) -> io_lib:format("~.2f ms", [X]);
figure({mb, X}) -> io_lib:format("~.1f MB", [X]).

value(ratio, V) -> io_lib:format("~.3fx", [V]);
value(calls, V) -> io_lib:format("~.3f", [V]);
value(excess_ms, V) -> [signed(V, 2), " ms"];
value(ms, V) -> io_lib:format("~.2f ms", [V]).

short(ratio, V) -> io_lib:format("~.2f", [V]);
short(calls, V) -> io_lib:format("~.2f", [V]);
short(excess_ms, V) -> signed(V, 1);
short(ms, V) -> io_lib:format("~.1f", [V]).

signed(V, Decimals) when V >= 0 -> ["+", float_to_list(float(V), [{decimals, Decimals}])];
signed(V, Decimals) -> float_to_list(float(V), [{decimals, Decimals}]).

%% Columns as wide as their widest cell.
print(Table) ->
    Cells = [[lists:flatten(C) || C <- Row] || Row <- Table],
    Widths = [lists:max([string:length(C) || C <- Col]) || Col <- quillon_bench:transpose(Cells)],
    [io:format("~ts~n", [string:trim(lists:join("  ", [string:pad(C, W) || {C, W} <- lists:zip(Row, Widths)]),
                                     trailing)])
     || Row <- Cells],
    ok.
