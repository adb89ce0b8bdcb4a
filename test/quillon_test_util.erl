%% What several test modules share: nested terms, walking a stream value by value, reading
%% a port to its end, and catching what the library prints on the OS process's standard
%% output while a test runs.
-module(quillon_test_util).

-export([describe/2, hex/1, run_all/2, peers_dir/0, nest/2, nest/3, walk/1, collect/1, collect/2, capture_stdout/1, silently/1]).
-export([lines/1, collected_while/1]).

%% Inner in N one-element lists.
-spec nest(non_neg_integer(), term()) -> term().
nest(N, Inner) ->
    nest(N, Inner, fun(T) -> [T] end).

%% Inner wrapped N times by Wrap.
-spec nest(non_neg_integer(), term(), fun((term()) -> term())) -> term().
nest(0, Inner, _Wrap) -> Inner;
nest(N, Inner, Wrap) -> nest(N - 1, Wrap(Inner), Wrap).

%% Fun's result, run in a process of its own while another asks for full collections of it, one
%% after another, as many as it can up to a bound (a collection of a big heap between each of
%% thousands of slices would otherwise make the time a matter of how the two are scheduled).
-define(MOST_COLLECTIONS, 5000).
-spec collected_while(fun(() -> Result)) -> Result.
collected_while(Fun) ->
    Self = self(),
    {Worker, Ref} = spawn_monitor(fun() ->
                                          receive go -> ok end,
                                          Self ! {self(), try {ok, Fun()} catch C:R:S -> {C, R, S} end}
                                  end),
    Collector = spawn_link(fun() -> collect_process(Worker, ?MOST_COLLECTIONS) end),
    Worker ! go,
    receive
        {Worker, Answer} ->
            receive {'DOWN', Ref, process, Worker, _} -> ok end,
            unlink(Collector),
            exit(Collector, kill),
            case Answer of
                {ok, Result} -> Result;
                {C, R, S} -> erlang:raise(C, R, S)
            end;
        {'DOWN', Ref, process, Worker, Why} ->
            error({worker_died, Why})
    end.

collect_process(_Pid, 0) -> ok;
collect_process(Pid, N) -> erlang:garbage_collect(Pid) andalso collect_process(Pid, N - 1).

%% Walks Bin with unpack_stream/1, each call on the Rest of the one before. Gives
%% {Terms, Left, How}: the terms in order, the bytes from where decoding stopped, and why
%% it stopped: end_of_input (nothing left, or an incomplete value), or {Reason, Offset} as
%% unpack_all/1 names it (malformed, or unrepresentable for a value holding a NaN or
%% infinite float).
-spec walk(binary()) ->
    {[term()], binary(), end_of_input | {malformed | unrepresentable, non_neg_integer()}}.
walk(Bin) ->
    walk(Bin, 0, []).

walk(<<>>, _Off, Acc) ->
    {lists:reverse(Acc), <<>>, end_of_input};
walk(B, Off, Acc) ->
    try quillon:unpack_stream(B) of
        {error, incomplete} -> {lists:reverse(Acc), B, end_of_input};
        {error, badarg} -> {lists:reverse(Acc), B, {malformed, Off}};
        {T, Rest} -> walk(Rest, Off + byte_size(B) - byte_size(Rest), [T | Acc])
    catch
        error:badarg -> {lists:reverse(Acc), B, {unrepresentable, Off}}
    end.

%% Everything a port opened with `binary' and `exit_status' sends, until it exits:
%% {ExitStatus, Output}. Fails after a minute, or after Timeout (ms or infinity).
-spec collect(port()) -> {non_neg_integer(), binary()}.
collect(Port) ->
    collect(Port, 60000).

-spec collect(port(), timeout()) -> {non_neg_integer(), binary()}.
collect(Port, Timeout) ->
    collect(Port, Timeout, []).

collect(Port, Timeout, Acc) ->
    receive
        {Port, {data, Data}} -> collect(Port, Timeout, [Data | Acc]);
        {Port, {exit_status, N}} -> {N, iolist_to_binary(lists:reverse(Acc))}
    after Timeout ->
        catch port_close(Port),
        error({port_timeout, iolist_to_binary(lists:reverse(Acc))})
    end.

%% Runs Fun with the C library's stdout pointed at memory, and gives its result with what
%% was printed meanwhile, by this process or any other (the library's diagnostic lines). The
%% VM's own output (EUnit's report) does not go through that stream and still reaches the
%% console. Captures do not nest, and every call that prints must be over when Fun returns.
%% An exception from Fun is raised again, and what was printed dropped.
-spec capture_stdout(fun(() -> Result)) -> {Result, binary()}.
capture_stdout(Fun) ->
    case quillon_test_nif:stdout_redirect() of
        ok ->
            ok;
        {error, busy} ->
            %% a test that EUnit killed at its timeout never ended its capture
            _ = quillon_test_nif:stdout_restore(),
            ok = quillon_test_nif:stdout_redirect()
    end,
    try Fun() of
        Result -> {Result, restore()}
    catch
        Class:Reason:Stack ->
            _ = restore(),
            erlang:raise(Class, Reason, Stack)
    end.

%% Fun's result, with what it printed kept off the console, for tests about something else.
-spec silently(fun(() -> Result)) -> Result.
silently(Fun) ->
    {Result, _Printed} = capture_stdout(Fun),
    Result.

restore() ->
    case quillon_test_nif:stdout_restore() of
        Out when is_binary(Out) -> Out;
        Error -> error({stdout_restore, Error})
    end.

%% The lines of captured output.
-spec lines(binary()) -> [binary()].
lines(Out) ->
    binary:split(Out, <<"\n">>, [global, trim]).

%% ---- descriptions of decoded values, shared with the peer programs -------------------------

%% The peers' text for a decoded term: nil, true, false; i<decimal> for an integer; f<16 hex
%% digits> for a double's bits; Tag (r for the older dialect's raw, s for a str) then hex for a
%% binary; b<hex> for {bin, B}; x<type>:<hex> for an ext; t<s>:<ns> for a timestamp; [a,b,...]
%% for an array; {k=v,...} for a map, pairs in stream order. The atoms that non_finite_atoms
%% gives for NaN and the infinities are the floats that pack/2 writes for them.
-spec describe(term(), string()) -> binary().
describe(T, Tag) -> iolist_to_binary(desc(T, Tag)).

desc(nil, _) -> "nil";
desc(true, _) -> "true";
desc(false, _) -> "false";
desc(I, _) when is_integer(I) -> ["i", integer_to_list(I)];
desc(F, _) when is_float(F) -> ["f", hex(<<F:64/float>>)];
desc(nan, _) -> "f7ff8000000000000";
desc(infinity, _) -> "f7ff0000000000000";
desc(neg_infinity, _) -> "ffff0000000000000";
desc(B, Tag) when is_binary(B) -> [Tag, hex(B)];
desc({bin, B}, _) -> ["b", hex(B)];
desc({ext, Type, Data}, _) -> ["x", integer_to_list(Type), ":", hex(Data)];
desc({timestamp, S, NS}, _) -> ["t", integer_to_list(S), ":", integer_to_list(NS)];
desc(invalid_date, _) -> "tinvalid";
desc(L, Tag) when is_list(L) -> ["[", lists:join(",", [desc(X, Tag) || X <- L]), "]"];
desc({Pairs}, Tag) when is_list(Pairs) ->
    ["{", lists:join(",", [[desc(K, Tag), "=", desc(V, Tag)] || {K, V} <- Pairs]), "}"].

-spec hex(binary()) -> binary().
hex(B) -> string:lowercase(binary:encode_hex(B)).

%% ---- many callers at once, and the peer programs ---------------------------------------------

%% Runs Fun(I) in N processes that all start together, and gives their results in order.
%% A process that crashes gives {crashed, Reason}.
-spec run_all(pos_integer(), fun((pos_integer()) -> term())) -> [term()].
run_all(N, Fun) ->
    Parent = self(),
    Go = make_ref(),
    Pids = [spawn_monitor(fun() ->
                                  receive Go -> ok end,
                                  Parent ! {self(), Fun(I)}
                          end) || I <- lists:seq(1, N)],
    [P ! Go || {P, _} <- Pids],
    [receive
         {P, Result} -> erlang:demonitor(M, [flush]), Result;
         {'DOWN', M, process, P, Reason} -> {crashed, Reason}
     after 120000 -> {timeout, P}
     end || {P, M} <- Pids].

%% The folder of the peer programs: beside the test sources, or the copy beside the beams.
-spec peers_dir() -> file:filename().
peers_dir() ->
    Source = proplists:get_value(source, ?MODULE:module_info(compile)),
    Dir = filename:join(filename:dirname(Source), "peers"),
    case filelib:is_dir(Dir) of
        true -> Dir;
        false -> filename:join(filename:dirname(code:which(?MODULE)), "peers")
    end.

