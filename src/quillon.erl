%% @doc MessagePack for Erlang terms, in the older raw-string dialect and in today's.
%%
%% The term model: the atoms `nil', `true' and `false' stand for MessagePack nil and
%% booleans; integers and floats for numbers; binaries for byte strings; lists for arrays;
%% and `{[{Key, Value}, ...]}' (or, with the right options, Erlang maps) for maps. Today's
%% dialect adds `{bin, Binary}', `{ext, Type, Data}' and `{timestamp, Seconds, Nanoseconds}'.
%%
%% {@link pack/1} and {@link unpack_stream/1} are the older dialect's native functions, and
%% print a diagnostic line on the OS process's standard output on some failures.
%% {@link pack/2}, {@link unpack/2} and {@link unpack_all/2} take options (see the README's
%% table), speak either dialect and never print; {@link unpack/1} and {@link unpack_all/1}
%% are their cases with no options.
-module(quillon).

-export([pack/1, unpack_stream/1]).
-export([pack/2, unpack/1, unpack/2, unpack_all/1, unpack_all/2]).
-export([nif_path/1]).
-export_type([msgpack_term/0, msgpack_map/0, unpack_error/0]).
-export_type([decode_error/0, option/0, pack_error/0]).

-on_load(init/0).

-type msgpack_map() :: {[{msgpack_term(), msgpack_term()}]} | #{msgpack_term() => msgpack_term()}.
-type msgpack_term() ::
    nil | boolean() | integer() | float() | binary() | [msgpack_term()] | msgpack_map()
    | {bin, binary()} | {ext, -128..127, binary()} | {timestamp, integer(), 0..999999999}.
-type unpack_error() :: {error, incomplete | badarg | enomem | {badarg, term()}}.
%% What {@link unpack_stream/1} answers when it has no value to give.
-type decode_error() :: malformed | unrepresentable | enomem.
%% Why {@link unpack/2} or {@link unpack_all/2} stopped at a value: `malformed' input,
%% a value with no term (`unrepresentable': a NaN or infinite float), or no memory for
%% the result (`enomem').
-type pack_error() :: {error, {badarg, term()} | {too_deep, term()} | enomem}.
%% Why {@link pack/2} gave no binary: the first term met that has no encoding, the first
%% container that would open past `max_depth', or no memory for the encoding.
-type option() ::
    {dialect, raw | current} | {max_depth, non_neg_integer()} | {binaries, auto | str | bin}
    | {budget, non_neg_integer()} | atoms_as_strings | return_maps | tag_bin | timestamps.

%% The bits of the flags quillon_codec takes, one option each; binaries takes two.
-define(F_CURRENT, 16#01).
-define(F_ATOMS_AS_STRINGS, 16#02).
-define(F_BIN_STR, 16#04).
-define(F_BIN_BIN, 16#08).
-define(F_RETURN_MAPS, 16#10).
-define(F_TAG_BIN, 16#20).
-define(F_TIMESTAMPS, 16#40).
-define(DEFAULT_DEPTH, 32).
%% Bytes a call reads or writes on a normal scheduler before it moves to a dirty one: about
%% half a millisecond of work.
-define(DEFAULT_BUDGET, 65536).

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

init() ->
    Path = nif_path("quillon"),
    case filelib:is_regular(Path ++ ".so") of
        true -> erlang:load_nif(Path, 0);
        false -> {error, {quillon_nif_missing, Path ++ ".so"}}
    end.

%% @private The path, without its extension, of one of the app's native libraries.
-spec nif_path(string()) -> file:filename().
nif_path(Name) ->
    Dir = case code:priv_dir(quillon) of
              {error, bad_name} ->
                  filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv");
              PrivDir ->
                  PrivDir
          end,
    filename:join(Dir, Name).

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
%% function copies the remainder on every call; {@link unpack_all/2} does not.
-spec unpack_stream(term()) -> {msgpack_term(), binary()} | unpack_error().
unpack_stream(_Binary) ->
    ?NIF_NOT_LOADED.

%% @doc Encodes `Term' as `Options' say (a proplist; see the README's table of options).
%%
%% Gives the binary, or `{error, {badarg, T}}' with `T' the first term met that has no
%% encoding, `{error, {too_deep, C}}' with `C' the first container that would open while
%% `max_depth' are open, or `{error, enomem}'. Prints nothing. An unknown or malformed
%% option raises `badarg'.
-spec pack(term(), [option()]) -> binary() | pack_error().
pack(Term, Options) ->
    {Flags, Depth, Budget} = options(Options),
    quillon_codec:pack(Term, Flags, Depth, Budget).

%% @equiv unpack(Binary, [])
-spec unpack(term()) ->
    {ok, msgpack_term()}
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()} | {badarg, term()}}.
unpack(Binary) ->
    unpack(Binary, []).

%% @doc Decodes a binary that holds exactly one value, as `Options' say.
%%
%% <ul>
%% <li>`{ok, Term}': the binary is one whole value.</li>
%% <li>`{error, incomplete}': the binary ends before the value does (also for `<<>>').</li>
%% <li>`{error, malformed}': the value holds a byte that no value may begin with in the
%%     dialect, a container past `max_depth', or a timestamp with no valid form.</li>
%% <li>`{error, {trailing_bytes, Offset}}': a whole value ends at `Offset' and more bytes
%%     follow it (they are not examined).</li>
%% <li>`{error, unrepresentable}': the value holds a NaN or infinite float.</li>
%% <li>`{error, enomem}': memory for the term ran out.</li>
%% <li>`{error, {badarg, Arg}}': the argument is not a binary.</li>
%% </ul>
%% The value is decoded once. Prints nothing. An unknown or malformed option raises `badarg'.
-spec unpack(term(), [option()]) ->
    {ok, msgpack_term()}
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()} | {badarg, term()}}.
unpack(Binary, Options) ->
    {Flags, Depth, Budget} = options(Options),
    quillon_codec:unpack(Binary, Flags, Depth, Budget).

%% @equiv unpack_all(Binary, [])
-spec unpack_all(term()) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error(), non_neg_integer()}, [msgpack_term()]}
    | {error, {badarg, term()}}.
unpack_all(Binary) ->
    unpack_all(Binary, []).

%% @doc Splits a binary of values laid end to end, as `Options' say.
%%
%% Gives `{ok, Terms, Tail}' with every complete value in order and the bytes of the
%% incomplete value at the end (`<<>>' when the binary ends where a value does); `Tail' is
%% a copy, so it does not keep `Binary' alive.
%%
%% When the value that begins at byte `Offset' cannot be decoded the answer is
%% `{error, {Reason, Offset}, Terms}', with `Reason' as in {@link unpack/2} and `Terms' the
%% values before it. A non-binary argument gives `{error, {badarg, Arg}}'.
%%
%% Each native call decodes as many values as fit in a timeslice, and the calls are looped
%% here, so other processes run in between; past the budget the values are decoded on a
%% dirty scheduler. The time taken is linear in the size of `Binary'. Prints nothing.
-spec unpack_all(term(), [option()]) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error(), non_neg_integer()}, [msgpack_term()]}
    | {error, {badarg, term()}}.
unpack_all(Binary, Options) when is_binary(Binary) ->
    split(Binary, 0, options(Options), []);
unpack_all(Other, Options) ->
    _ = options(Options),
    {error, {badarg, Other}}.

split(Bin, Off, {Flags, Depth, Budget} = Opts, Chunks) ->
    case quillon_codec:split(Bin, Off, Flags, Depth, Budget) of
        {more, Terms, Next} ->
            split(Bin, Next, Opts, [Terms | Chunks]);
        {ok, Terms, Tail} ->
            {ok, lists:append(lists:reverse(Chunks, [Terms])), Tail};
        {error, Reason, At, Terms} ->
            {error, {Reason, At}, lists:append(lists:reverse(Chunks, [Terms]))}
    end.

%% ---- options ------------------------------------------------------------------------------

%% The options as the natives take them: the flags, the depth limit and the budget. As in
%% proplists, the first setting of an option is the one that counts. Every function takes
%% every option, so one list can serve both directions; one that is unknown or malformed
%% raises badarg.
options([]) ->
    {0, ?DEFAULT_DEPTH, ?DEFAULT_BUDGET};
options(Options) when is_list(Options) ->
    try
        lists:foldl(fun option/2, {0, ?DEFAULT_DEPTH, ?DEFAULT_BUDGET}, lists:reverse(Options))
    catch
        error:function_clause -> erlang:error(badarg, [Options])
    end;
options(Options) ->
    erlang:error(badarg, [Options]).

option({dialect, raw}, {F, D, B}) -> {F band bnot ?F_CURRENT, D, B};
option({dialect, current}, {F, D, B}) -> {F bor ?F_CURRENT, D, B};
option({max_depth, N}, {F, _, B}) when is_integer(N), N >= 0 -> {F, N, B};
option({budget, N}, {F, D, _}) when is_integer(N), N >= 0 -> {F, D, N};
option({binaries, auto}, {F, D, B}) -> {F band bnot (?F_BIN_STR bor ?F_BIN_BIN), D, B};
option({binaries, str}, {F, D, B}) -> {(F band bnot ?F_BIN_BIN) bor ?F_BIN_STR, D, B};
option({binaries, bin}, {F, D, B}) -> {(F band bnot ?F_BIN_STR) bor ?F_BIN_BIN, D, B};
option(atoms_as_strings, {F, D, B}) -> {F bor ?F_ATOMS_AS_STRINGS, D, B};
option(return_maps, {F, D, B}) -> {F bor ?F_RETURN_MAPS, D, B};
option(tag_bin, {F, D, B}) -> {F bor ?F_TAG_BIN, D, B};
option(timestamps, {F, D, B}) -> {F bor ?F_TIMESTAMPS, D, B}.
