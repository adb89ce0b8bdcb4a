%% The stream splitter benchmark: quillon:unpack_all/1 on streams of small values of 5, 10
%% and 20 MB, and on streams where big values come between the small ones, against a walk
%% that calls unpack_stream/1 on each Rest in turn (on much smaller streams, since that walk
%% copies the remainder on every call). The splitter's time must grow with the input: 10 MB
%% of small values at most about twice the time of 5 MB (the other ratios are shown without
%% a target). Prints a table and writes the same figures to a CSV file.
%%
%% Most of the splitter's time is the garbage collector's: the list of values it returns
%% grows through the process heap, which the runtime enlarges in steps (by a fifth at a
%% time once it is large), so the time per byte wobbles from one size to the next and with
%% the machine's load. The checks use the median of the rounds; the fastest round is shown
%% beside it.
-module(quillon_split_bench).

-export([main/1]).

-define(ROUNDS, 9).
-define(MB, 1048576).
-define(TARGET, 2.2).  % at most about twice: 10 MB against 5 MB

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("stream splitter: OTP ~s, ~b rounds, median~n~n",
              [erlang:system_info(otp_release), ?ROUNDS]),
    io:format("~-10s ~-14s ~8s ~10s ~9s ~9s ~10s~n",
              ["workload", "walk", "MB", "values", "ms", "min ms", "MB/s"]),
    Rows = rows(small, unpack_all, [5, 10, 20]) ++ rows(mixed, unpack_all, [5, 10])
        ++ rows(small, unpack_stream, [0.125, 0.25, 0.5]),
    io:format("~n", []),
    Checks = [check(Rows, small, unpack_all, 10, 5, true),
              check(Rows, mixed, unpack_all, 10, 5, false),
              check(Rows, small, unpack_all, 20, 10, false),
              check(Rows, small, unpack_stream, 0.5, 0.25, false)],
    File = filename:join(Dir, "quillon_split_bench.csv"),
    ok = file:write_file(File, [csv_header(), [csv_row(R) || R <- Rows],
                                "\nworkload,walk,mb,over_mb,time_ratio,target,met\n",
                                [csv_check(C) || C <- Checks]]),
    io:format("~nfigures written to ~s~n", [File]).

%% ---- streams --------------------------------------------------------------------------

%% Small values (integers, floats, short strings, small arrays and maps), about 10 bytes
%% each.
small_value() ->
    case rand:uniform(5) of
        1 -> rand:uniform(1 bsl 40) - (1 bsl 39);
        2 -> short_binary();
        3 -> [rand:uniform(200) || _ <- lists:seq(1, rand:uniform(6))];
        4 -> {[{<<"id">>, rand:uniform(100000)}, {<<"ok">>, rand:uniform(2) =:= 1}]};
        5 -> rand:uniform() * 1000
    end.

short_binary() ->
    list_to_binary([$a + rand:uniform(26) - 1 || _ <- lists:seq(1, 3 + rand:uniform(20))]).

%% A block of small values with one big value, of 64 KB to 512 KB, in each quarter.
mixed_block(Size) ->
    Big = fun() -> quillon:pack(rand:bytes(65536 + rand:uniform(1 bsl 19 - 65536))) end,
    iolist_to_binary([[Big(), fill(fun small_value/0, Size div 4 - 65536 * 3, 0, [])]
                      || _ <- lists:seq(1, 4)]).

%% A stream is one block (of 1 MB, or the whole stream when that is shorter) repeated, so
%% that streams of different lengths hold the same mix of values and differ only in length.
stream(Kind, MB) ->
    rand:seed(exsss, {16#5, 16#11, 16#7}),
    BlockSize = min(?MB, round(MB * ?MB)),
    Block = case Kind of
                small -> iolist_to_binary(fill(fun small_value/0, BlockSize, 0, []));
                mixed -> mixed_block(BlockSize)
            end,
    Copies = max(1, round(MB * ?MB / BlockSize)),
    {ok, Values, <<>>} = quillon:unpack_all(Block),
    {binary:copy(Block, Copies), length(Values) * Copies}.

fill(_Gen, Size, Have, Acc) when Have >= Size ->
    lists:reverse(Acc);
fill(Gen, Size, Have, Acc) ->
    Bin = quillon:pack(Gen()),
    fill(Gen, Size, Have + byte_size(Bin), [Bin | Acc]).

%% ---- walks ----------------------------------------------------------------------------

walk(unpack_all, Bin) ->
    {ok, Terms, <<>>} = quillon:unpack_all(Bin),
    length(Terms);
walk(unpack_stream, Bin) ->
    stream_walk(Bin, 0).

stream_walk(<<>>, N) -> N;
stream_walk(Bin, N) ->
    {_Term, Rest} = quillon:unpack_stream(Bin),
    stream_walk(Rest, N + 1).

%% ---- timing ---------------------------------------------------------------------------

%% The rounds for the sizes of one workload take turns, so that a change in the machine's
%% load while they run falls on every size alike.
rows(Kind, Walk, Sizes) ->
    Streams = [stream(Kind, MB) || MB <- Sizes],
    Rounds = [[timed(Walk, Bin, Count) || {Bin, Count} <- Streams]
              || _ <- lists:seq(1, ?ROUNDS)],
    [row(Kind, Walk, MB, Stream, [lists:nth(I, R) || R <- Rounds])
     || {I, MB, Stream} <- lists:zip3(lists:seq(1, length(Sizes)), Sizes, Streams)].

row(Kind, Walk, MB, {Bin, Count}, Times) ->
    Us = median(Times),
    Min = lists:min(Times),
    Row = {Kind, Walk, MB, byte_size(Bin), Count, Us, Min},
    io:format("~-10s ~-14s ~8s ~10b ~9.1f ~9.1f ~10.1f~n",
              [Kind, Walk, mb(MB), Count, Us / 1000, Min / 1000,
               byte_size(Bin) / ?MB / (Us / 1.0e6)]),
    Row.

%% Each round runs in a fresh process, so that no round inherits another's heap.
timed(Walk, Bin, Count) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
                                       {Us, Count} = timer:tc(fun() -> walk(Walk, Bin) end),
                                       Self ! {self(), Us}
                               end),
    receive
        {Pid, Us} -> erlang:demonitor(Ref, [flush]), Us;
        {'DOWN', Ref, process, Pid, Reason} -> error({walk_failed, Walk, Reason})
    end.

%% The time for MB against the time for Base MB, scaled to equal sizes so that the small
%% difference in the streams' exact lengths does not count.
check(Rows, Kind, Walk, MB, Base, Targeted) ->
    {_, _, _, Size, _, Us, _} = lists:keyfind(MB, 3, [R || R <- Rows, element(1, R) =:= Kind,
                                                        element(2, R) =:= Walk]),
    {_, _, _, BaseSize, _, BaseUs, _} =
        lists:keyfind(Base, 3, [R || R <- Rows, element(1, R) =:= Kind, element(2, R) =:= Walk]),
    Ratio = (Us / BaseUs) / (Size / BaseSize) * (MB / Base),
    Met = not Targeted orelse Ratio =< ?TARGET,
    Target = case Targeted of true -> io_lib:format("<= ~.1f", [?TARGET]); false -> "none" end,
    io:format("~s ~s: ~s MB takes ~.2f times ~s MB (target ~s)~s~n",
              [Kind, Walk, mb(MB), Ratio, mb(Base), Target,
               case Met of true -> ""; false -> "  MISSED" end]),
    {Kind, Walk, MB, Base, Ratio, Target, Met}.

median(Xs) ->
    lists:nth((length(Xs) + 1) div 2, lists:sort(Xs)).

mb(MB) when is_integer(MB) -> integer_to_list(MB);
mb(MB) -> float_to_list(MB, [{decimals, 3}, compact]).

%% ---- CSV ------------------------------------------------------------------------------

csv_header() ->
    "workload,walk,mb,bytes,values,median_us,min_us,mb_per_s\n".

csv_row({Kind, Walk, MB, Size, Count, Us, Min}) ->
    io_lib:format("~s,~s,~s,~b,~b,~b,~b,~.1f~n",
                  [Kind, Walk, mb(MB), Size, Count, Us, Min, Size / ?MB / (Us / 1.0e6)]).

csv_check({Kind, Walk, MB, Base, Ratio, Target, Met}) ->
    io_lib:format("~s,~s,~s,~s,~.3f,~s,~s~n", [Kind, Walk, mb(MB), mb(Base), Ratio, Target, Met]).
