%% @private
%% @doc The native half of quillon's pack/2, unpack/2, unpack_all/2 and feed/2. The natives read
%% the option lists themselves (a bad one is answered `{bad_option, Cause}', which quillon
%% raises); a call that goes on later, and an unpacker, carries them in native form.
-module(quillon_codec).

-export([pack/2, pack_pairs/3, unpack/2, unpack_all/2]).
-export([unpacker/1, feed/2, buffered/1]).
-export([options/0]).
-export_type([unpacker/0, bad_option/0, pack_more/0, handed_over/0]).
-export_type([option_kind/0, family/0]).

-define(NIF_LIBRARY, "quillon_codec").
-include("quillon_nif.hrl").

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

-opaque unpacker() :: tuple().
%% An unpacker's state: made, read and checked only by the natives.
-type bad_option() :: {bad_option, term()}.
%% The cause is what quillon's format_error/2 describes.

-type family() :: pack | unpack | unpacker.
%% The calls whose defaults may differ: pack/2; unpack/2 and unpack_all/2; an unpacker.
-type option_kind() :: flag | {flag, [atom()]} | {one_of, [atom()]} | count | count_or_infinity.
%% What an option takes: a flag (`Flag' or `{Flag, Boolean}', and `{Flag, Value}' for the
%% values of its own listed), one of some atoms, a non-negative integer, or one or `infinity'.

-type pack_more() :: {map_pairs, map(), reference(), term()}.
-type handed_over() :: {handed_over, reference()}.
%% A decode that stopped on the way has sent its answer to the caller as {Ref, Answer}.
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

-spec unpack(term(), term()) -> {ok, quillon:msgpack_term()} | {error, term()} | bad_option() | handed_over().
unpack(_Binary, _Options) ->
    ?NIF_NOT_LOADED.

-spec unpack_all(term(), term()) ->
    {ok, [quillon:msgpack_term()], binary()}
    | {error, {atom(), non_neg_integer()}, [quillon:msgpack_term()]}
    | {error, {badarg, term()}} | bad_option() | handed_over().
unpack_all(_Binary, _Options) ->
    ?NIF_NOT_LOADED.

%% A fresh unpacker for a stream read as the options say (read here, once).
-spec unpacker(term()) -> unpacker() | bad_option().
unpacker(_Options) ->
    ?NIF_NOT_LOADED.

%% The next piece of the stream, in one call: the scan of the value the unpacker holds the
%% beginning of, the join of its pieces once it ends, the decode of the values that lie wholly
%% in the piece and the scan of the tail, a budget's bytes per slice on the caller's scheduler.
%% quillon:feed/2's answers, or not_an_unpacker for a state the natives did not make (else
%% not_iodata for bytes that are no binary).
-spec feed(term(), term()) ->
    {ok, [quillon:msgpack_term()], unpacker()}
    | {error, {quillon:feed_error(), non_neg_integer()}, [quillon:msgpack_term()]}
    | not_an_unpacker | not_iodata | handed_over().
feed(_Unpacker, _Binary) ->
    ?NIF_NOT_LOADED.

%% The bytes an unpacker holds of a value not yet whole, or not_an_unpacker.
-spec buffered(term()) -> non_neg_integer() | not_an_unpacker.
buffered(_Unpacker) ->
    ?NIF_NOT_LOADED.

%% The natives' table of options, a row each in its order: the name, what it takes, and its
%% default in each family of calls it concerns (every call takes every option all the same).
%% What quillon's option() type and the command-line tool's flags are held against.
-spec options() -> [{atom(), option_kind(), [{family(), atom() | non_neg_integer()}]}].
options() ->
    ?NIF_NOT_LOADED.
