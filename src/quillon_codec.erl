%% @private
%% @doc The native half of quillon's pack/2, unpack/2, unpack_all/2 and feed/2: quillon checks
%% the options and calls these with them packed into flags, a depth limit and a budget.
-module(quillon_codec).

-export([pack/4, unpack/4, split/5]).
-export([scan/4, join/4]).

-define(NIF_LIBRARY, "quillon_codec").
-include("quillon_nif.hrl").

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

-spec pack(term(), non_neg_integer(), non_neg_integer() | infinity, non_neg_integer()) ->
    binary() | quillon:pack_error().
pack(_Term, _Flags, _MaxDepth, _Budget) ->
    ?NIF_NOT_LOADED.

-spec unpack(term(), non_neg_integer(), non_neg_integer() | infinity, non_neg_integer()) ->
    {ok, quillon:msgpack_term()} | {error, term()}.
unpack(_Binary, _Flags, _MaxDepth, _Budget) ->
    ?NIF_NOT_LOADED.

-spec split(binary(), non_neg_integer(), non_neg_integer(), non_neg_integer() | infinity,
            non_neg_integer()) ->
    {ok, [quillon:msgpack_term()], binary()}
    | {more, [quillon:msgpack_term()], non_neg_integer()}
    | {error, atom(), non_neg_integer(), [quillon:msgpack_term()]}.
split(_Binary, _Offset, _Flags, _MaxDepth, _Budget) ->
    ?NIF_NOT_LOADED.

%% The scan of a value that arrives in pieces, from where it paused: `start' before its first
%% byte, else the pause a call gave back (an opaque term to the caller). An incomplete scan
%% also says how many more bytes, at the least, the value needs.
-spec scan(binary(), start | tuple(), non_neg_integer(), non_neg_integer() | infinity) ->
    {complete, non_neg_integer()} | {incomplete, tuple(), non_neg_integer()}
    | {error, malformed | enomem}.
scan(_Binary, _Pause, _Flags, _MaxDepth) ->
    ?NIF_NOT_LOADED.

%% Decodes the one value whose bytes are the pieces (oldest first) laid end to end, as
%% unpack/4 decodes their concatenation, copying them once.
-spec join([binary(), ...], non_neg_integer(), non_neg_integer() | infinity, non_neg_integer()) ->
    {ok, quillon:msgpack_term()} | {error, term()}.
join(_Pieces, _Flags, _MaxDepth, _Budget) ->
    ?NIF_NOT_LOADED.
