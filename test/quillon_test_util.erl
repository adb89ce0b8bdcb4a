%% What several test modules share: nested terms, walking a stream value by value and
%% reading a port to its end.
-module(quillon_test_util).

-export([nest/2, nest/3, walk/1, collect/1, collect/2]).

%% Inner in N one-element lists.
-spec nest(non_neg_integer(), term()) -> term().
nest(N, Inner) ->
    nest(N, Inner, fun(T) -> [T] end).

%% Inner wrapped N times by Wrap.
-spec nest(non_neg_integer(), term(), fun((term()) -> term())) -> term().
nest(0, Inner, _Wrap) -> Inner;
nest(N, Inner, Wrap) -> nest(N - 1, Wrap(Inner), Wrap).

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
