%% @doc MessagePack, in its older raw-string dialect, for Erlang terms.
%%
%% The term model: the atoms `nil', `true' and `false' stand for MessagePack nil and
%% booleans; integers (signed 64-bit range) and floats for numbers; binaries for raw
%% bytes; lists for arrays; and `{[{Key, Value}, ...]}' for maps.
%%
%% {@link pack/1} and {@link unpack_stream/1} are the native functions. {@link unpack/1}
%% decodes a binary that holds exactly one value, and {@link unpack_all/1} splits a binary
%% of values laid end to end into the list of its values and the incomplete tail, in time
%% linear in its size.
-module(quillon).

-export([pack/1, unpack_stream/1]).
-export([unpack/1, unpack_all/1]).
-export_type([msgpack_term/0, msgpack_map/0, unpack_error/0]).
-export_type([decode_error/0]).

-on_load(init/0).

-type msgpack_map() :: {[{msgpack_term(), msgpack_term()}]}.
-type msgpack_term() ::
    nil | boolean() | integer() | float() | binary() | [msgpack_term()] | msgpack_map().
-type unpack_error() :: {error, incomplete | badarg | enomem | {badarg, term()}}.
%% What {@link unpack_stream/1} answers when it has no value to give.
-type decode_error() :: malformed | unrepresentable | enomem.
%% Why {@link unpack/1} or {@link unpack_all/1} stopped at a value: `malformed' input,
%% a value with no term (`unrepresentable': a NaN or infinite float), or no memory for
%% the result (`enomem').

%% The first window unpack_all/1 hands to unpack_stream/1, in bytes. Small enough that the
%% copy of the window's tail (the Rest of unpack_stream/1) stays a heap binary.
-define(MIN_WINDOW, 64).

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
%%
%% The answer is `{Term, Rest}', with `Rest' a new binary holding every byte after the
%% value (not examined); `{error, incomplete}' when the binary ends before the value does
%% (also for `<<>>'); `{error, badarg}' for malformed input (printing `bad 300' on the OS
%% process's standard output); `{error, enomem}' when memory for the result runs out;
%% `{error, {badarg, Arg}}' when the argument is not a binary. A NaN or infinite float
%% raises `badarg'. Walking a long buffer value by value with this
%% function copies the remainder on every call; {@link unpack_all/1} does not.
-spec unpack_stream(term()) -> {msgpack_term(), binary()} | unpack_error().
unpack_stream(_Binary) ->
    ?NIF_NOT_LOADED.

%% @doc Decodes a binary that holds exactly one value.
%%
%% <ul>
%% <li>`{ok, Term}': the binary is one whole value.</li>
%% <li>`{error, incomplete}': the binary ends before the value does (also for `<<>>').</li>
%% <li>`{error, malformed}': the value holds a byte that no value may begin with, or
%%     nests containers more than 32 deep.</li>
%% <li>`{error, {trailing_bytes, Offset}}': a whole value ends at `Offset' and more bytes
%%     follow it.</li>
%% <li>`{error, unrepresentable}': the value holds a NaN or infinite float.</li>
%% <li>`{error, enomem}': memory for the term ran out.</li>
%% <li>`{error, {badarg, Arg}}': the argument is not a binary.</li>
%% </ul>
%% The diagnostic lines of {@link unpack_stream/1} come out as they do for it.
-spec unpack(term()) ->
    {ok, msgpack_term()}
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()} | {badarg, term()}}.
unpack(Binary) when is_binary(Binary) ->
    Size = byte_size(Binary),
    case next(Binary, 0, Size, ?MIN_WINDOW) of
        {ok, Term, Size} -> {ok, Term};
        {ok, _Term, End} -> {error, {trailing_bytes, End}};
        {error, Reason} -> {error, Reason}
    end;
unpack(Other) ->
    unpack_stream(Other).

%% @doc Splits a binary of values laid end to end.
%%
%% Gives `{ok, Terms, Tail}' with every complete value in order and the bytes of the
%% incomplete value at the end (`<<>>' when the binary ends where a value does); `Tail' is
%% a copy, so it does not keep `Binary' alive. A caller that reads a stream in pieces puts
%% `Tail' in front of the next piece.
%%
%% When the value that begins at byte `Offset' cannot be decoded the answer is
%% `{error, {Reason, Offset}, Terms}', with `Reason' as in {@link unpack/1} and `Terms' the
%% values before it. A non-binary argument gives `{error, {badarg, Arg}}'.
%%
%% The time and memory taken are linear in the size of `Binary'.
-spec unpack_all(term()) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error(), non_neg_integer()}, [msgpack_term()]}
    | {error, {badarg, term()}}.
unpack_all(Binary) when is_binary(Binary) ->
    split(Binary, 0, byte_size(Binary), ?MIN_WINDOW, []);
unpack_all(Other) ->
    unpack_stream(Other).

%% The next window starts at twice the size of the value before it, so a run of similar
%% values seldom needs a second try and a small value after a big one copies no more than
%% the big one took.
split(_Bin, Size, Size, _Window, Acc) ->
    {ok, lists:reverse(Acc), <<>>};
split(Bin, Off, Size, Window, Acc) ->
    case next(Bin, Off, Size, Window) of
        {ok, Term, End} ->
            split(Bin, End, Size, max(?MIN_WINDOW, 2 * (End - Off)), [Term | Acc]);
        {error, incomplete} ->
            {ok, lists:reverse(Acc), binary:copy(binary:part(Bin, Off, Size - Off))};
        {error, Reason} ->
            {error, {Reason, Off}, lists:reverse(Acc)}
    end.

%% Decodes the value that begins at Off (before Size) and gives it with the offset where
%% it ends. unpack_stream/1 copies everything after the value it decodes, so it is never
%% handed the whole remainder: it gets a window of the input (binary:part/3 makes one
%% without a copy) and the copy is at most the window's length. A value's size is not known
%% before it is decoded; when the window ends inside it, the window is doubled and the value
%% decoded again, so a value costs work in proportion to its own size (and the first
%% window's).
next(Bin, Off, Size, Window) ->
    Len = min(Window, Size - Off),
    case decode(binary:part(Bin, Off, Len)) of
        {ok, Term, Rest} -> {ok, Term, Off + Len - byte_size(Rest)};
        {error, incomplete} when Off + Len < Size -> next(Bin, Off, Size, 2 * Len);
        {error, Reason} -> {error, Reason}
    end.

%% unpack_stream/1 on a binary, with its answers named for unpack/1 and unpack_all/1. It
%% raises badarg for a value with no term (a NaN or infinite float); that is an answer
%% here too, so that the values before it are kept.
decode(Bin) ->
    try unpack_stream(Bin) of
        {error, incomplete} -> {error, incomplete};
        {error, badarg} -> {error, malformed};
        {error, enomem} -> {error, enomem};
        {Term, Rest} -> {ok, Term, Rest}
    catch
        error:badarg -> {error, unrepresentable}
    end.
