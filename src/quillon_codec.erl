%% @private
%% @doc The native half of quillon's pack/2, unpack/2 and unpack_all/2: quillon checks the
%% options and calls these with them packed into flags, a depth limit and a budget.
-module(quillon_codec).

-export([pack/4, unpack/4, split/5]).

-on_load(init/0).

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

init() ->
    Path = quillon:nif_path("quillon_codec"),
    case filelib:is_regular(Path ++ ".so") of
        true -> erlang:load_nif(Path, 0);
        false -> {error, {quillon_nif_missing, Path ++ ".so"}}
    end.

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
