%% @doc MessagePack, in its older raw-string dialect, for Erlang terms.
%%
%% The term model: the atoms `nil', `true' and `false' stand for MessagePack nil and
%% booleans; integers (signed 64-bit range) and floats for numbers; binaries for raw
%% bytes; lists for arrays; and `{[{Key, Value}, ...]}' for maps.
-module(quillon).

-export([pack/1, unpack_stream/1]).
-export_type([msgpack_term/0, msgpack_map/0, unpack_error/0]).

-on_load(init/0).

-type msgpack_map() :: {[{msgpack_term(), msgpack_term()}]}.
-type msgpack_term() ::
    nil | boolean() | integer() | float() | binary() | [msgpack_term()] | msgpack_map().
-type unpack_error() :: {error, incomplete | badarg | enomem | {badarg, term()}}.

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

init() ->
    Path = nif_path(),
    case filelib:is_regular(Path ++ ".so") of
        true -> erlang:load_nif(Path, 0);
        false -> {error, {quillon_nif_missing, Path ++ ".so"}}
    end.

nif_path() ->
    Dir = case code:priv_dir(quillon) of
              {error, bad_name} ->
                  filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv");
              PrivDir ->
                  PrivDir
          end,
    filename:join(Dir, "quillon").

%% @doc Encodes `Term'. Gives `{error, {badarg, Term}}' with the whole argument when it,
%% or any term inside it, has no encoding, and `{error, enomem}' when memory for the
%% encoding runs out.
-spec pack(term()) -> binary() | {error, {badarg, term()}} | {error, enomem}.
pack(_Term) ->
    ?NIF_NOT_LOADED.

%% @doc Decodes the first value of `Binary' and gives it with the bytes after it.
-spec unpack_stream(term()) -> {msgpack_term(), binary()} | unpack_error().
unpack_stream(_Binary) ->
    ?NIF_NOT_LOADED.
