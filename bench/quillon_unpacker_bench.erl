%% The unpacker benchmark: a stream fed to quillon:feed/2 in pieces, as a socket hands them
%% over, against one unpack_stream/1 of the same bytes: a 10 MB value fed in 1,460-byte pieces
%% (one TCP segment each), and 100,000 records of 25 bytes fed in 64 KiB pieces against the same
%% records as one array. The pieces are cut before the clock starts; each feed run gathers
%% every value it is given, as a caller would; unpack_all/2 of the whole stream is shown beside.
%% unpack/2 of the same bytes is timed beside them too: the targets' rows 5a-5c (see
%% quillon_targets_bench) hold feed/2 against it (at least 0.8 times as fast in 64 KiB pieces,
%% at most 1.3 times the time of a 10 MB array of records and 1.5 times that of a 10 MB binary
%% in 1,460-byte pieces). Row 5d counts, with the runtime's call counters, the native calls a
%% feed/2 of a 1,460-byte piece of a stream of records makes: at most 1.2 (rescheduled slices of
%% a call are not calls). Every contender runs in the same process, interleaved, median of the
%% rounds (see quillon_bench). Prints a table and writes the same figures to a CSV file.
-module(quillon_unpacker_bench).

-export([main/1, calls_row/0, call_parts/0]).

%% The values fed here are bigger than an unpacker's default max_elements: what is measured is
%% the feed, not the cap.
-define(NO_CAP, [{max_elements, infinity}]).

-define(MB, 1048576).

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    io:format("~nunpacker: feed/2 in pieces against one unpack_stream/1 of the same bytes~n"),
    io:format("~-44s ~8s ~6s ~9s ~9s ~9s ~8s ~8s ~6s~n",
              ["workload", "pieces", "MB", "feed ms", "stream ms", "all ms", "measure", "target", "met"]),
    {Rows, Targets} = lists:unzip([quillon_bench:in_process(fun() -> row(W) end) || W <- workloads()]),
    Calls = quillon_bench:in_process(fun calls_row/0),
    quillon_bench:write_targets(Dir, ?MODULE, Targets ++ [Calls]),
    Parts = quillon_bench:in_process(fun call_parts/0),
    File = filename:join(Dir, "quillon_unpacker_bench.csv"),
    ok = file:write_file(File, ["workload,pieces,piece_bytes,bytes,feed_ns,stream_ns,unpack_all_ns,measure,value,target,met\n"
                                | [csv(R) || R <- Rows]]),
    PartsFile = filename:join(Dir, "quillon_unpacker_parts.csv"),
    ok = file:write_file(PartsFile, ["step,ns_per_call\n"
                                     | [io_lib:format("\"~s\",~.1f~n", [What, Ns]) || {What, Ns} <- Parts]]),
    io:format("~nfigures written to ~s and ~s~n", [File, PartsFile]).

%% Where the time of a feed/2 of a small piece goes (5c's 1,460-byte pieces of a big binary):
%% each step is a call that does one more part of a feed's work than the one before, so the
%% differences between the rows are the parts' costs. Every call is given the same unpacker,
%% which holds the beginning of the binary, and the same piece of its body.
call_parts() ->
    Blob = quillon:pack(binary:copy(<<"x">>, 10 * ?MB)),
    <<First:1460/binary, Piece:1460/binary, _/binary>> = Blob,
    {ok, [], U} = quillon:feed(quillon:unpacker(?NO_CAP), First),
    {ok, [], _} = quillon:feed(U, Piece),
    N = 10000,
    Steps = [{"a native call that refuses its argument at once (no state)",
              fun() -> parts_loop(fun() -> quillon_codec:buffered(no_state) end, N) end},
             {"and reads the state (unpacker_buffered)",
              fun() -> parts_loop(fun() -> quillon_codec:buffered(U) end, N) end},
             {"and inspects an empty piece, answers with the same state",
              fun() -> parts_loop(fun() -> quillon_codec:feed(U, <<>>) end, N) end},
             {"and scans a body piece, makes the new state (the natives alone)",
              fun() -> parts_loop(fun() -> quillon_codec:feed(U, Piece) end, N) end},
             {"and goes through quillon:feed/2 (the whole call)",
              fun() -> parts_loop(fun() -> quillon:feed(U, Piece) end, N) end}],
    Ns = quillon_bench:interleaved([F || {_, F} <- Steps]),
    io:format("~nwhere a feed/2 of a 1,460-byte piece of a big binary's body goes (median of rounds)~n"),
    io:format("~-66s ~10s ~10s~n", ["step", "ns a call", "its part"]),
    _ = lists:foldl(fun({{What, _}, T}, Before) ->
                            io:format("~-66s ~10.1f ~10.1f~n", [What, T / N, (T - Before) / N]),
                            T
                    end, 0, lists:zip(Steps, Ns)),
    [{What, T / N} || {{What, _}, T} <- lists:zip(Steps, Ns)].

parts_loop(_, 0) -> ok;
parts_loop(F, N) -> _ = F(), parts_loop(F, N - 1).

%% {Name, the value unpack_stream/1 decodes, the bytes fed, piece size, measure, target}.
%% time_ratio is feed's time over unpack_stream/1's (lower is better); speed_ratio its inverse.
workloads() ->
    rand:seed(exsss, {16#fe, 16#ed, 16#5}),
    Records = quillon_bench:fill(10 * ?MB),
    Big = quillon:pack(Records),
    Blob = quillon:pack(rand:bytes(10 * ?MB)),
    Small = [quillon_bench:small_record(I) || I <- lists:seq(1, 100000)],
    25 = byte_size(quillon:pack(hd(Small))),
    [{"a 10 MB array of records, 1,460-byte pieces", Big, Big, 1460, time_ratio, 3.0},
     {"a 10 MB binary, 1,460-byte pieces", Blob, Blob, 1460, time_ratio, 3.0},
     {"100,000 records of 25 bytes, 64 KiB pieces", quillon:pack(Small),
      iolist_to_binary([quillon:pack(R) || R <- Small]), 65536, speed_ratio, 0.6}].

%% 5d: the native calls of feed/2 over a stream of 10 MB of records laid end to end, in
%% 1,460-byte pieces (so that most pieces end inside a record and the next one completes it),
%% as the runtime's call counters count them on every function of quillon_codec.
calls_row() ->
    rand:seed(exsss, {16#ca, 16#11, 16#5}),
    Stream = iolist_to_binary([quillon:pack(R) || R <- quillon_bench:fill(10 * ?MB)]),
    Pieces = cut(Stream, 1460),
    {module, quillon_codec} = code:ensure_loaded(quillon_codec),
    Fns = [{quillon_codec, F, A} || {F, A} <- quillon_codec:module_info(exports), F =/= module_info],
    PerFeed = [begin
                   [erlang:trace_pattern(MFA, true, [call_count]) || MFA <- Fns],
                   _ = feed_all(Pieces),
                   Counts = [N || MFA <- Fns, {call_count, N} <- [erlang:trace_info(MFA, call_count)],
                                  is_integer(N)],
                   [erlang:trace_pattern(MFA, false, [call_count]) || MFA <- Fns],
                   lists:sum(Counts) / length(Pieces)
               end || _ <- lists:seq(1, 3)],
    Value = quillon_bench:median(PerFeed),
    io:format("~-44s ~8b ~6.1f ~38s ~8.2f ~8s ~6s~n",
              ["native calls a feed/2, a stream of records", length(Pieces), byte_size(Stream) / ?MB, "",
               Value, "<= 1.2", yesno(Value =< 1.2)]),
    quillon_bench:target_row("5d", "native calls a feed/2 of a 1,460-byte piece of a stream of records",
                             none, none, none, calls, PerFeed, {'=<', 1.2}, "").



row({Name, Whole, Stream, PieceSize, Measure, Target}) ->
    Pieces = cut(Stream, PieceSize),
    {Term, <<>>} = quillon:unpack_stream(Whole),
    Want = case Measure of time_ratio -> [Term]; speed_ratio -> Term end,
    Want = feed_all(Pieces),
    %% unpack_all/2 of the whole stream at once, shown beside: feed/2 decodes the values that
    %% lie inside a piece as it does, so it bounds what feed/2 can reach.
    %% unpack/2 of the whole value (of the records as one array) is the resumable codec's
    %% reference, beside the original one.
    {ok, Term} = quillon:unpack(Whole, []),
    Cols = quillon_bench:transpose(
             quillon_bench:interleaved_rounds([fun() -> feed_all(Pieces) end,
                                               fun() -> quillon:unpack_stream(Whole) end,
                                               fun() -> quillon:unpack_all(Stream) end,
                                               fun() -> quillon:unpack(Whole, []) end])),
    [Feed, Walk, All, _] = [quillon_bench:median(C) || C <- Cols],
    Value = case Measure of time_ratio -> Feed / Walk; speed_ratio -> Walk / Feed end,
    Met = case Measure of time_ratio -> Value =< Target; speed_ratio -> Value >= Target end,
    Bound = case Measure of time_ratio -> "<= "; speed_ratio -> ">= " end,
    io:format("~-44s ~8b ~6.1f ~9.1f ~9.1f ~9.1f ~8s ~8s ~6s~n",
              [Name, length(Pieces), byte_size(Stream) / ?MB, Feed / 1.0e6, Walk / 1.0e6, All / 1.0e6,
               io_lib:format("~.2f", [Value]), Bound ++ io_lib:format("~.1f", [Target]),
               yesno(Met)]),
    {{Name, length(Pieces), PieceSize, byte_size(Stream), Feed, Walk, All, Measure, Value, Target, Met},
     target(Name, Measure, Cols)}.

%% feed/2 against one unpack/2: in 64 KiB pieces at least 0.8 times as fast, a 10 MB value in
%% 1,460-byte pieces at most 1.3 (records) or 1.5 (a binary) times the time.
target(Name, speed_ratio, [Feed, _, _, Unpack]) ->
    quillon_bench:speed_target("5a", "feed/2, " ++ Name, 'unpack/2 of them as one array', Unpack, Feed, 0.8,
                               "");
target(Name, time_ratio, [Feed, _, _, Unpack]) ->
    {Id, Max} = case Name of "a 10 MB array" ++ _ -> {"5b", 1.3}; _ -> {"5c", 1.5} end,
    Us = fun(Ns) -> [T / 1000 || T <- Ns] end,
    quillon_bench:time_target(Id, "feed/2, " ++ Name, 'unpack/2 of the value', Us(Unpack), Us(Feed),
                              {ratio, Max}, "").

feed_all(Pieces) ->
    {Acc, U} = lists:foldl(fun(P, {Acc0, U0}) ->
                                   {ok, Terms, U1} = quillon:feed(U0, P),
                                   {[Terms | Acc0], U1}
                           end, {[], quillon:unpacker(?NO_CAP)}, Pieces),
    0 = quillon:unpacker_buffered(U),
    lists:append(lists:reverse(Acc)).

cut(Bin, N) when byte_size(Bin) =< N -> [Bin];
cut(Bin, N) ->
    <<Piece:N/binary, Rest/binary>> = Bin,
    [Piece | cut(Rest, N)].

yesno(true) -> "yes";
yesno(false) -> "NO".

csv({Name, Pieces, PieceSize, Bytes, Feed, Walk, All, Measure, Value, Target, Met}) ->
    io_lib:format("\"~s\",~b,~b,~b,~b,~b,~b,~s,~.3f,~.1f,~s~n",
                  [Name, Pieces, PieceSize, Bytes, round(Feed), round(Walk), round(All), Measure, Value, Target,
                   yesno(Met)]).
