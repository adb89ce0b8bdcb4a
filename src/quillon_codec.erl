%% @private
%% @doc The native half of quillon's pack/2, unpack/2, unpack_all/2 and feed/2. The natives read
%% the option lists themselves (a bad one is answered `{bad_option, Cause}', which quillon
%% raises); a call that goes on later, and an unpacker, carries them in native form
%% (`options()', made by options/1).
-module(quillon_codec).

-export([pack/2, pack_pairs/3, unpack/2, unpack_all/2, split/3, options/1]).
-export([scan/5, join/2]).
-export_type([options/0, bad_option/0, pack_more/0]).

-define(NIF_LIBRARY, "quillon_codec").
-include("quillon_nif.hrl").

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

-opaque options() :: binary().
%% Options read once, in the form the natives keep.
-type bad_option() :: {bad_option, term()}.
%% The cause is what quillon's format_error/2 describes.

-type pack_more() :: {map_pairs, map(), reference(), term()}.
%% A pack/2 that goes on once it has a big map's pairs (see pack_pairs/3).

-spec pack(term(), term()) -> binary() | quillon:pack_error() | bad_option() | pack_more().
pack(_Term, _Options) ->
    ?NIF_NOT_LOADED.

%% A pack/2 that answered `{map_pairs, Map, Job, Saved}' goes on with `Pairs',
%% maps:to_list(Map): the natives' iterator cannot outlive a call, so a big map's pairs are made
%% by the runtime's own maps:to_list/1, which gives the scheduler back as it goes.
-spec pack_pairs(reference(), term(), [{term(), term()}]) -> binary() | quillon:pack_error() | pack_more().
pack_pairs(_Job, _Saved, _Pairs) ->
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
%% least, the value needs; too_large when the unpacker would hold more than max_buffer. A big
%% piece is scanned a budget's bytes per slice, on the caller's scheduler.
-spec scan(binary(), term(), non_neg_integer(), non_neg_integer(), options()) ->
    {complete, non_neg_integer()} | {incomplete, term(), non_neg_integer(), non_neg_integer()}
    | {error, malformed | enomem | too_large}.
scan(_Binary, _Pause, _Passed, _Held, _Options) ->
    ?NIF_NOT_LOADED.

%% Decodes the one value whose bytes are the pieces (oldest first) laid end to end, as
%% unpack/2 decodes their concatenation, copying them once; the copy and the decode each a
%% budget's bytes per slice, on the caller's scheduler.
-spec join([binary(), ...], options()) -> {ok, quillon:msgpack_term()} | {error, term()}.
join(_Pieces, _Options) ->
    ?NIF_NOT_LOADED.
