%% @private
%% @doc The native half of quillon's pack/2, unpack/2, unpack_all/2 and feed/2. The natives read
%% the option lists themselves (a bad one is answered `{bad_option, Cause}', which quillon
%% raises); a call that goes on later, and an unpacker, carries them in native form
%% (`options()', made by options/1).
-module(quillon_codec).

-export([pack/2, unpack/2, unpack_all/2, split/3, options/1]).
-export([scan/5, join/2]).
-export_type([options/0, bad_option/0]).

-define(NIF_LIBRARY, "quillon_codec").
-include("quillon_nif.hrl").

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

-opaque options() :: binary().
%% Options read once, in the form the natives keep.
-type bad_option() :: {bad_option, term()}.
%% The cause is what quillon's format_error/2 describes.

-spec pack(term(), term()) -> binary() | quillon:pack_error() | bad_option().
pack(_Term, _Options) ->
    ?NIF_NOT_LOADED.

-spec unpack(term(), term()) -> {ok, quillon:msgpack_term()} | {error, term()} | bad_option().
unpack(_Binary, _Options) ->
    ?NIF_NOT_LOADED.

%% As split/3 from the first byte, with the options as a list.
-spec unpack_all(term(), term()) ->
    {ok, [quillon:msgpack_term()], binary()}
    | {error, atom(), non_neg_integer(), [quillon:msgpack_term()]}
    | {error, {badarg, term()}} | bad_option().
unpack_all(_Binary, _Options) ->
    ?NIF_NOT_LOADED.

-spec split(binary(), non_neg_integer(), options()) ->
    {ok, [quillon:msgpack_term()], binary()}
    | {error, atom(), non_neg_integer(), [quillon:msgpack_term()]}.
split(_Binary, _Offset, _Options) ->
    ?NIF_NOT_LOADED.

-spec options(term()) -> options() | bad_option().
options(_Options) ->
    ?NIF_NOT_LOADED.

%% The scan of a value that arrives in pieces, from where it paused: `start' before its first
%% byte, else the pause a call gave back (a term only the natives read), with the bytes held
%% of the value before this piece. An incomplete scan also says how many more bytes, at the
%% least, the value needs; too_large when the unpacker would hold more than max_buffer, and
%% {error, too_large, At} when the container header at offset At of the binary (below 0 when
%% it began in an earlier piece) takes the value past max_elements. A big piece is scanned a
%% budget's bytes per slice, on the caller's scheduler.
-spec scan(binary(), term(), non_neg_integer(), non_neg_integer(), options()) ->
    {complete, non_neg_integer()} | {incomplete, term(), non_neg_integer(), non_neg_integer()}
    | {error, malformed | enomem | too_large} | {error, too_large, integer()}.
scan(_Binary, _Pause, _Passed, _Held, _Options) ->
    ?NIF_NOT_LOADED.

%% Decodes the one value whose bytes are the pieces (oldest first) laid end to end, as
%% unpack/2 decodes their concatenation, copying them once; the copy and the decode each a
%% budget's bytes per slice, on the caller's scheduler.
-spec join([binary(), ...], options()) -> {ok, quillon:msgpack_term()} | {error, term()}.
join(_Pieces, _Options) ->
    ?NIF_NOT_LOADED.
