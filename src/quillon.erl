%% @doc MessagePack for Erlang terms: today's MessagePack by default, and the older
%% raw-string dialect.
%%
%% The term model: the atoms `nil', `true' and `false' stand for MessagePack nil and
%% booleans; integers and floats for numbers; binaries for byte strings; lists for arrays;
%% and `{[{Key, Value}, ...]}' (or, with the right options, Erlang maps) for maps. Today's
%% dialect adds `{bin, Binary}', `{ext, Type, Data}' and `{timestamp, Seconds, Nanoseconds}'.
%%
%% {@link pack/1} and {@link unpack_stream/1} are the older dialect's native functions, and
%% print a diagnostic line on the OS process's standard output on some failures.
%% {@link pack/2}, {@link unpack/2} and {@link unpack_all/2} take options (see
%% {@link option()} and the README's table), speak today's dialect unless given
%% `{dialect, raw}', and never print; {@link unpack/1} and {@link unpack_all/1}
%% are their cases with no options. {@link unpacker/1} and {@link feed/2} decode values that
%% arrive in pieces (from a socket, a port, a file read in blocks).
-module(quillon).

-export([pack/1, unpack_stream/1]).
-export([pack/2, unpack/1, unpack/2, unpack_all/1, unpack_all/2]).
-export([unpacker/1, feed/2, unpacker_buffered/1]).
-export([format_error/2]).
-export_type([msgpack_term/0, msgpack_map/0, unpack_error/0]).
-export_type([unpacker/0]).
-export_type([datetime/0, decode_error/0, feed_error/0, option/0, pack_error/0]).

-type msgpack_map() :: {[{msgpack_term(), msgpack_term()}]} | #{msgpack_term() => msgpack_term()}.
%% A MessagePack map: `{[{Key, Value}, ...]}', its pairs in order (what the decoders give
%% unless `return_maps'), or an Erlang map (what they give with `return_maps', a key that
%% repeats keeping its later value).
-type msgpack_term() ::
    nil | boolean() | integer() | float() | binary() | [msgpack_term()] | msgpack_map()
    | {bin, binary()} | {ext, -128..127, binary()} | {timestamp, integer(), 0..999999999}
    | nan | infinity | neg_infinity | datetime().
%% A term with a MessagePack encoding, and what the decoders give: `nil', booleans,
%% integers (-2^63 to 2^64-1), floats, binaries (str, or bin unless `tag_bin'), lists
%% (arrays) and maps; in today's dialect also `{bin, Binary}' (a bin, with `tag_bin'),
%% `{ext, Type, Data}', `{timestamp, Seconds, Nanoseconds}' (with `timestamps'), an Elixir
%% `DateTime' (with `{timestamps, datetime}'), and `nan', `infinity' and `neg_infinity'
%% (with `non_finite_atoms').
-type datetime() :: #{'__struct__' := 'Elixir.DateTime', calendar := 'Elixir.Calendar.ISO', atom() => term()}.
%% An Elixir `DateTime' struct: a timestamp with `timestamps' in pack/2, and what a timestamp
%% decodes as with `{timestamps, datetime}' (in UTC, to the microsecond).
-type unpack_error() :: {error, incomplete | badarg | enomem | {badarg, term()}}.
%% What {@link unpack_stream/1} answers when it has no value to give.
-type decode_error() :: malformed | unrepresentable | enomem.
%% Why {@link unpack/2} or {@link unpack_all/2} stopped at a value: `malformed' input,
%% a value with no term (`unrepresentable': a NaN or infinite float, unless
%% `non_finite_atoms'), or no memory for the result (`enomem'). They give `too_large' too,
%% apart from these, at the offset of a container's header that takes the elements the value
%% declares past `max_elements'.
-type feed_error() :: decode_error() | too_large.
%% Why {@link feed/2} stopped at a value: as {@link unpack_all/2}, or `too_large' also when
%% the unpacker would hold more than `max_buffer' bytes of it (at the value's offset).
-type pack_error() :: {error, {badarg, term()} | {too_deep, term()} | enomem}.
%% Why {@link pack/2} gave no binary: the first term met that has no encoding, the first
%% container that would open past `max_depth', or no memory for the encoding.
-type flag() :: atoms_as_strings | return_maps | tag_bin | timestamps | non_finite_atoms | structs_as_maps.
%% The options that are on or off (see {@link option()}).
-type option() ::
    {dialect, raw | current} | {max_depth, non_neg_integer()} | {binaries, auto | str | bin}
    | {budget, non_neg_integer()} | {max_buffer, non_neg_integer() | infinity}
    | {max_elements, non_neg_integer() | infinity}
    | {timestamps, datetime} | flag() | {flag(), boolean()}.
%% The options of every function that takes them (each uses those that concern it, so one
%% list serves both directions; the first setting of an option counts):
%% <ul>
%% <li>`{dialect, current | raw}' (default `current'): today's MessagePack, or the older
%%     raw-string dialect of {@link pack/1} and {@link unpack_stream/1}.</li>
%% <li>`{max_depth, N}' (default 32): containers open at once, in both directions.</li>
%% <li>`{binaries, auto | str | bin}' (default `auto'): how pack/2 writes binaries in
%%     today's dialect; `auto' is str for valid UTF-8, else bin.</li>
%% <li>`atoms_as_strings': pack/2 writes other atoms than `nil', `true' and `false' as
%%     strings.</li>
%% <li>`return_maps': maps decode as Erlang maps.</li>
%% <li>`tag_bin': bin values decode as `{bin, Binary}'.</li>
%% <li>`timestamps': ext type -1 decodes as `{timestamp, Seconds, Nanoseconds}', and pack/2
%%     writes an Elixir `DateTime' (in any zone; its calendar `Calendar.ISO') as the timestamp
%%     of its instant.</li>
%% <li>`{timestamps, datetime}': the same, but ext type -1 decodes as a UTC `DateTime'
%%     struct, to the microsecond (the nanoseconds below it dropped).</li>
%% <li>`structs_as_maps': pack/2 writes an Elixir struct (a map whose `__struct__' is an
%%     atom) as the map of its other keys; without it a struct has no encoding, so that
%%     `{error, {badarg, Struct}}' says so rather than a peer getting its fields.</li>
%% <li>`non_finite_atoms': NaN, +Inf and -Inf decode as `nan', `infinity' and
%%     `neg_infinity', and pack/2 writes those atoms as float 64.</li>
%% <li>`{budget, Bytes}' (default 131072): the work a call does before it gives the
%%     scheduler back.</li>
%% <li>`{max_buffer, Bytes | infinity}' (default 64 MiB): the most an unpacker holds of a
%%     value not yet whole.</li>
%% <li>`{max_elements, N | infinity}' (default `infinity' for unpack/2 and unpack_all/2,
%%     1048576 for an unpacker): the most elements one value's arrays and maps may declare
%%     in all (an array's element or a map's pair counts one); the header that passes it is
%%     refused as `{too_large, Offset}' before any element of the value is made.</li>
%% </ul>
%% A flag may also be written `{Flag, true}' or `{Flag, false}', as in an Elixir keyword
%% list. An unknown or malformed option raises `badarg', and the shell says which one and
%% why (see {@link format_error/2}).

-define(NIF_NOT_LOADED, erlang:nif_error({not_loaded, ?MODULE})).

%% Raises badarg for the call's arguments, with what format_error/2 needs to say which
%% argument is wrong and why; a macro, so that the stack frame is the API function's.
-define(BADARG(Args, Arg, Cause),
        erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, cause => {Arg, Cause}}}])).

-define(NIF_LIBRARY, "quillon").
-include("quillon_nif.hrl").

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
%% encoding (an Elixir struct is one, the struct itself named, unless `structs_as_maps', or
%% a `DateTime' with `timestamps'), `{error, {too_deep, C}}' with `C' the first container that would open while
%% `max_depth' are open, or `{error, enomem}'. Prints nothing. An unknown or malformed
%% option raises `badarg'. Today's MessagePack unless `{dialect, raw}' is given.
-spec pack(term(), [option()]) -> binary() | pack_error().
pack(Term, Options) ->
    %% The binary, the common answer, is tested first and given as it is.
    case quillon_codec:pack(Term, Options) of
        Packed when is_binary(Packed) -> Packed;
        {bad_option, Cause} -> ?BADARG([Term, Options], 2, Cause);
        Answer -> pack_on(Answer)
    end.

%% A big Erlang map's pairs come from maps:to_list/1, which gives the scheduler back as it goes.
pack_on({map_pairs, Map, Job, Saved}) -> pack_on(quillon_codec:pack_pairs(Job, Saved, maps:to_list(Map)));
pack_on(Answer) -> Answer.

%% @equiv unpack(Binary, [])
-spec unpack(term()) ->
    {ok, msgpack_term()}
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()}
              | {too_large, non_neg_integer()} | {badarg, term()}}.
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
%% <li>`{error, {too_large, Offset}}': the container header at `Offset' takes the elements
%%     the value declares past `max_elements' (none of them is made).</li>
%% <li>`{error, unrepresentable}': the value holds a NaN or infinite float (without
%%     `non_finite_atoms', which decodes them as `nan', `infinity' and `neg_infinity').</li>
%% <li>`{error, enomem}': memory for the term ran out.</li>
%% <li>`{error, {badarg, Arg}}': the argument is not a binary.</li>
%% </ul>
%% The value is decoded once. Prints nothing. An unknown or malformed option raises `badarg'.
%% Today's MessagePack unless `{dialect, raw}' is given: `unpack(Binary)' reads what Python,
%% Ruby and JavaScript write with their defaults.
-spec unpack(term(), [option()]) ->
    {ok, msgpack_term()}
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()}
              | {too_large, non_neg_integer()} | {badarg, term()}}.
unpack(Binary, Options) ->
    case quillon_codec:unpack(Binary, Options) of
        {ok, _} = Ok -> Ok;
        {handed_over, Ref} -> handed_over(Ref);
        {bad_option, Cause} -> ?BADARG([Binary, Options], 2, Cause);
        Answer -> Answer
    end.

%% @equiv unpack_all(Binary, [])
-spec unpack_all(term()) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error() | too_large, non_neg_integer()}, [msgpack_term()]}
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
%% values before it; for `too_large', `Offset' is that of the container header that passes
%% `max_elements' (counted for each value on its own). A non-binary argument gives
%% `{error, {badarg, Arg}}'.
%%
%% Past the budget the decode stops between two elements, gives the scheduler back and goes
%% on where it stopped, so other processes run in between. The time taken is linear in the
%% size of `Binary'. Prints nothing.
-spec unpack_all(term(), [option()]) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error() | too_large, non_neg_integer()}, [msgpack_term()]}
    | {error, {badarg, term()}}.
unpack_all(Binary, Options) ->
    case quillon_codec:unpack_all(Binary, Options) of
        {handed_over, Ref} -> handed_over(Ref);
        {bad_option, Cause} -> ?BADARG([Binary, Options], 2, Cause);
        Answer -> Answer
    end.

%% The answer of a decode that stopped on the way, which the natives send to the caller as a
%% message: built outside the caller's heap, it is taken in as it is, not copied again by
%% every collection of the caller while the value grows. The reference is the natives' own,
%% made for this answer, so nothing else in the mailbox matches.
handed_over(Ref) ->
    receive
        {Ref, Answer} -> Answer
    end.

%% @doc Says, for the shell and for iex, what was wrong with the arguments of a call that
%% raised `badarg': which option, and what it wants. As OTP's own modules do, through the
%% `error_info' of the exception.
-spec format_error(term(), erlang:stacktrace()) -> #{pos_integer() | general => string()}.
format_error(_Reason, [{_M, _F, _As, Info} | _]) ->
    ErrorInfo = proplists:get_value(error_info, Info, #{}),
    case maps:get(cause, ErrorInfo, none) of
        {Arg, Cause} when is_integer(Arg) -> #{Arg => describe(Cause)};
        _ -> #{}
    end;
format_error(_Reason, _Stack) ->
    #{}.

describe(not_a_list) -> "not a proper list of options";
describe({Option, unknown}) -> lists:flatten(io_lib:format("unknown option ~0tp", [Option]));
describe({{Name, _} = Option, {wants, What}}) ->
    lists:flatten(io_lib:format("option ~0tp: ~ts wants ~ts", [Option, Name, What]));
describe(not_an_unpacker) -> "not an unpacker (made by quillon:unpacker/1)";
describe(not_iodata) -> "not iodata (a binary or an iolist)".

%% ---- values that arrive in pieces -------------------------------------------------------

%% An unpacker is a plain value, made and read only by the natives (quillon_codec): feeding one
%% gives a new one and leaves it as it was, so it can be kept, copied, sent or dropped. It holds
%% the bytes of the value not yet whole as the pieces they came in, and where the scan of that
%% value paused, so that each byte is scanned once however many pieces a value spans; a piece
%% is one native call.
-opaque unpacker() :: quillon_codec:unpacker().
%% The state of a stream being fed: see {@link unpacker/1}.

%% @doc A new unpacker, for a stream of values decoded as `Options' say (the options of
%% {@link unpack_all/2}, and `{max_buffer, Bytes | infinity}': the most it holds of a value
%% not yet whole, 64 MiB unless said otherwise). Its `max_elements' is 1048576 unless said
%% otherwise: a value that lies in one piece is never held, so max_buffer does not bound it,
%% and a few bytes an element can cost tens of times as much in terms. The options are
%% checked here: an unknown or malformed one raises `badarg'.
-spec unpacker([option()]) -> unpacker().
unpacker(Options) ->
    case quillon_codec:unpacker(Options) of
        {bad_option, Cause} -> ?BADARG([Options], 1, Cause);
        U -> U
    end.

%% @doc Feeds the next bytes of the stream: a binary, or an iolist (joined first).
%%
%% Gives `{ok, Terms, Unpacker1}' with every value whose last byte is among these bytes, in
%% order, and the unpacker for the bytes that follow. When the value that begins at `Offset'
%% cannot be decoded the answer is `{error, {Reason, Offset}, Terms}', with `Reason' as in
%% {@link unpack_all/2}, `Offset' counted from the first byte ever fed to this unpacker and
%% `Terms' the values this call decoded before it; the stream cannot go on. `Reason' is
%% `too_large' when the unpacker would hold more than `max_buffer' bytes (64 MiB unless the
%% options say otherwise) of that value: as soon as a header declares more, or when the
%% bytes held pass it. A value that lies wholly in one piece is never held. `Reason' is
%% `too_large' too, at the offset of the container header, when that header takes the
%% elements the value declares past `max_elements', however the value is cut in pieces.
%%
%% The values are those {@link unpack_all/2} gives for all the bytes fed laid end to end,
%% however they are cut. Each byte is scanned once and a value is decoded once, when its last
%% byte arrives: the work is linear in the bytes fed. Feeding the same unpacker again gives
%% the same answer. Prints nothing. Bytes that are not iodata, or an argument that is not an
%% unpacker, raise `badarg'.
-spec feed(unpacker(), iodata()) ->
    {ok, [msgpack_term()], unpacker()}
    | {error, {feed_error(), non_neg_integer()}, [msgpack_term()]}.
feed(U, Bytes) ->
    %% One native call: it checks the unpacker first, so that it is named when both are wrong.
    %% A binary, the common case, goes as it is, and the common answer is tested first: in
    %% small pieces this function's own steps are a part of each piece's time.
    case quillon_codec:feed(U, if is_binary(Bytes) -> Bytes; true -> iodata_binary(Bytes) end) of
        {ok, _, _} = Ok -> Ok;
        not_an_unpacker -> ?BADARG([U, Bytes], 1, not_an_unpacker);
        not_iodata -> ?BADARG([U, Bytes], 2, not_iodata);
        {handed_over, Ref} -> handed_over(Ref);
        Answer -> Answer
    end.

iodata_binary(Bin) when is_binary(Bin) ->
    Bin;
iodata_binary(List) when is_list(List) ->
    try
        iolist_to_binary(List)
    catch
        error:badarg -> not_iodata
    end;
iodata_binary(_) ->
    not_iodata.

%% @doc The bytes the unpacker holds of a value not yet whole: 0 when the bytes fed end where a
%% value does, so a stream that ends while this is above 0 ends inside a value (which began
%% that many bytes before its end).
-spec unpacker_buffered(unpacker()) -> non_neg_integer().
unpacker_buffered(U) ->
    case quillon_codec:buffered(U) of
        not_an_unpacker -> ?BADARG([U], 1, not_an_unpacker);
        Size -> Size
    end.
