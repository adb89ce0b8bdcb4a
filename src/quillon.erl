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
-export([unpacker_work/1]).
-export_type([msgpack_term/0, msgpack_map/0, unpack_error/0]).
-export_type([unpacker/0]).
-export_type([decode_error/0, feed_error/0, option/0, pack_error/0]).

-type msgpack_map() :: {[{msgpack_term(), msgpack_term()}]} | #{msgpack_term() => msgpack_term()}.
-type msgpack_term() ::
    nil | boolean() | integer() | float() | binary() | [msgpack_term()] | msgpack_map()
    | {bin, binary()} | {ext, -128..127, binary()} | {timestamp, integer(), 0..999999999}
    | nan | infinity | neg_infinity.
-type unpack_error() :: {error, incomplete | badarg | enomem | {badarg, term()}}.
%% What {@link unpack_stream/1} answers when it has no value to give.
-type decode_error() :: malformed | unrepresentable | enomem.
%% Why {@link unpack/2} or {@link unpack_all/2} stopped at a value: `malformed' input,
%% a value with no term (`unrepresentable': a NaN or infinite float, unless
%% `non_finite_atoms'), or no memory for the result (`enomem').
-type feed_error() :: decode_error() | too_large.
%% Why {@link feed/2} stopped at a value: as {@link unpack_all/2}, or `too_large' when the
%% unpacker would hold more than `max_buffer' bytes of it.
-type pack_error() :: {error, {badarg, term()} | {too_deep, term()} | enomem}.
%% Why {@link pack/2} gave no binary: the first term met that has no encoding, the first
%% container that would open past `max_depth', or no memory for the encoding.
-type option() ::
    {dialect, raw | current} | {max_depth, non_neg_integer()} | {binaries, auto | str | bin}
    | {budget, non_neg_integer()} | {max_buffer, non_neg_integer() | infinity}
    | flag() | {flag(), boolean()}.
-type flag() :: atoms_as_strings | return_maps | tag_bin | timestamps | non_finite_atoms.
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
%% <li>`timestamps': ext type -1 decodes as `{timestamp, Seconds, Nanoseconds}'.</li>
%% <li>`non_finite_atoms': NaN, +Inf and -Inf decode as `nan', `infinity' and
%%     `neg_infinity', and pack/2 writes those atoms as float 64.</li>
%% <li>`{budget, Bytes}' (default 131072): the work a call does before it gives the
%%     scheduler back.</li>
%% <li>`{max_buffer, Bytes | infinity}' (default 64 MiB): the most an unpacker holds of a
%%     value not yet whole.</li>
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
%% encoding, `{error, {too_deep, C}}' with `C' the first container that would open while
%% `max_depth' are open, or `{error, enomem}'. Prints nothing. An unknown or malformed
%% option raises `badarg'. Today's MessagePack unless `{dialect, raw}' is given.
-spec pack(term(), [option()]) -> binary() | pack_error().
pack(Term, Options) ->
    case quillon_codec:pack(Term, Options) of
        {bad_option, Cause} -> ?BADARG([Term, Options], 2, Cause);
        Answer -> pack_on(Answer)
    end.

%% A big Erlang map's pairs come from maps:to_list/1, which gives the scheduler back as it goes.
pack_on({map_pairs, Map, Job, Saved}) -> pack_on(quillon_codec:pack_pairs(Job, Saved, maps:to_list(Map)));
pack_on(Answer) -> Answer.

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
    | {error, incomplete | decode_error() | {trailing_bytes, pos_integer()} | {badarg, term()}}.
unpack(Binary, Options) ->
    case quillon_codec:unpack(Binary, Options) of
        {bad_option, Cause} -> ?BADARG([Binary, Options], 2, Cause);
        Answer -> Answer
    end.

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
%% Past the budget the decode stops between two elements, gives the scheduler back and goes
%% on where it stopped, so other processes run in between. The time taken is linear in the
%% size of `Binary'. Prints nothing.
-spec unpack_all(term(), [option()]) ->
    {ok, [msgpack_term()], binary()}
    | {error, {decode_error(), non_neg_integer()}, [msgpack_term()]}
    | {error, {badarg, term()}}.
unpack_all(Binary, Options) ->
    case quillon_codec:unpack_all(Binary, Options) of
        {error, Reason, At, Terms} -> {error, {Reason, At}, Terms};
        {bad_option, Cause} -> ?BADARG([Binary, Options], 2, Cause);
        Answer -> Answer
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

%% An unpacker is a plain value: feeding one gives a new one and leaves it as it was, so it
%% can be kept, copied, sent or dropped.
%%
%% The bytes of the value that is not yet whole are kept as the pieces they came in, and the
%% scan of that value pauses at the end of each piece with where it stands (`pause', made and
%% read by quillon_codec:scan/5), so that each byte is scanned once however many pieces a
%% value spans. When a piece brings a value's last byte, the kept pieces are copied once and
%% the value decoded (quillon_codec:join/2); the values that lie wholly inside a piece are
%% decoded straight from it (quillon_codec:split/3, as unpack_all/2 does). The options are
%% read once, by unpacker/1, into the native form these calls take.
-record(unpacker, {
    options :: quillon_codec:options(),  % read once, by unpacker/1
    fed = 0 :: non_neg_integer(),  % bytes fed before: where the piece at hand begins in the stream
    held = [] :: [binary()],       % the pieces of the incomplete value, newest first
    held_size = 0 :: non_neg_integer(),
    pause = start :: term(),       % where the scan stands: only the natives read it
    %% The bytes of a body the scan was passing when it paused, less those passed since: a
    %% piece shorter than that is all body, and is held without a native call.
    pass = 0 :: non_neg_integer(),
    passed = 0 :: non_neg_integer(),
    %% Native calls made and the bytes given to them, for the tests' check that the work
    %% stays linear in the bytes fed.
    work = {0, 0} :: {non_neg_integer(), non_neg_integer()}
}).

-opaque unpacker() :: #unpacker{}.
%% The state of a stream being fed: see {@link unpacker/1}.

%% @doc A new unpacker, for a stream of values decoded as `Options' say (the options of
%% {@link unpack_all/2}, and `{max_buffer, Bytes | infinity}': the most it holds of a value
%% not yet whole, 64 MiB unless said otherwise). The options are checked here: an unknown or
%% malformed one raises `badarg'.
-spec unpacker([option()]) -> unpacker().
unpacker(Options) ->
    case quillon_codec:options(Options) of
        {bad_option, Cause} -> ?BADARG([Options], 1, Cause);
        Native -> #unpacker{options = Native}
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
%% bytes held pass it. A value that lies wholly in one piece is never held.
%%
%% The values are those {@link unpack_all/2} gives for all the bytes fed laid end to end,
%% however they are cut. Each byte is scanned once and a value is decoded once, when its last
%% byte arrives: the work is linear in the bytes fed. Feeding the same unpacker again gives
%% the same answer. Prints nothing. Bytes that are not iodata, or an argument that is not an
%% unpacker, raise `badarg'.
-spec feed(unpacker(), iodata()) ->
    {ok, [msgpack_term()], unpacker()}
    | {error, {feed_error(), non_neg_integer()}, [msgpack_term()]}.
feed(#unpacker{} = U, Bytes) when is_binary(Bytes) ->
    piece(U, Bytes);
feed(#unpacker{} = U, Bytes) when is_list(Bytes) ->
    try iolist_to_binary(Bytes) of
        Bin -> piece(U, Bin)
    catch
        error:badarg -> ?BADARG([U, Bytes], 2, not_iodata)
    end;
feed(#unpacker{} = U, Bytes) ->
    ?BADARG([U, Bytes], 2, not_iodata);
feed(U, Bytes) ->
    ?BADARG([U, Bytes], 1, not_an_unpacker).

%% @doc The bytes the unpacker holds of a value not yet whole: 0 when the bytes fed end where a
%% value does, so a stream that ends while this is above 0 ends inside a value (which began
%% that many bytes before its end).
-spec unpacker_buffered(unpacker()) -> non_neg_integer().
unpacker_buffered(#unpacker{held_size = Size}) ->
    Size;
unpacker_buffered(U) ->
    ?BADARG([U], 1, not_an_unpacker).

%% @private The native calls an unpacker has made and the bytes given to them, summed over
%% the feeds that led to it.
-spec unpacker_work(unpacker()) -> {non_neg_integer(), non_neg_integer()}.
unpacker_work(#unpacker{work = Work}) ->
    Work.

piece(U, <<>>) ->
    {ok, [], U};
piece(#unpacker{held = []} = U, Bin) ->
    split_piece(U, Bin, 0, []);
piece(U, Bin) ->
    go_on(U, Bin).

%% The piece goes on with the value begun in earlier ones: the native scan takes it from its
%% pause however big the piece, a budget's bytes per slice, unless the piece is all body.
go_on(#unpacker{fed = Fed, held = Held, held_size = HeldSize, pass = Pass, passed = Passed} = U, Bin)
  when byte_size(Bin) < Pass - Passed ->
    Size = byte_size(Bin),
    {ok, [], U#unpacker{fed = Fed + Size, held = [Bin | Held], held_size = HeldSize + Size,
                        passed = Passed + Size}};
go_on(#unpacker{options = O, fed = Fed, held = Held, held_size = HeldSize, pause = P, passed = Passed} = U,
      Bin) ->
    Start = Fed - HeldSize,
    Size = byte_size(Bin),
    case quillon_codec:scan(Bin, P, Passed, HeldSize, O) of
        {incomplete, P1, _, Pass} ->
            {ok, [], U#unpacker{fed = Fed + Size, held = [Bin | Held], held_size = HeldSize + Size,
                                pause = P1, pass = Pass, passed = 0, work = work(U, Size)}};
        {complete, End} ->
            U1 = U#unpacker{held = [], held_size = 0, pause = start, pass = 0, passed = 0,
                            work = work(work(U, End), HeldSize + End)},
            case quillon_codec:join(lists:reverse(Held, [binary:part(Bin, 0, End)]), O) of
                {ok, Term} -> split_piece(U1, Bin, End, [[Term]]);
                {error, Reason} -> {error, {Reason, Start}, []}
            end;
        {error, Reason} ->
            {error, {Reason, Start}, []}
    end.

%% The values from Off on lie in the piece, but perhaps the last one's beginning only.
split_piece(#unpacker{fed = Fed} = U, Bin, Off, Chunks) when Off =:= byte_size(Bin) ->
    {ok, append(Chunks), U#unpacker{fed = Fed + Off}};
split_piece(#unpacker{options = O, fed = Fed} = U, Bin, Off, Chunks) ->
    Size = byte_size(Bin),
    case quillon_codec:split(Bin, Off, O) of
        {ok, Terms, <<>>} ->
            {ok, append([Terms | Chunks]), U#unpacker{fed = Fed + Size, work = work(U, Size - Off)}};
        {ok, Terms, Tail} ->
            %% Tail is a copy, so that the piece need not be kept for a few bytes of it; the
            %% scan reads it now, and the next piece goes on from where it stops.
            TailSize = byte_size(Tail),
            case quillon_codec:scan(Tail, start, 0, 0, O) of
                {incomplete, P, _, Pass} ->
                    {ok, append([Terms | Chunks]),
                     U#unpacker{fed = Fed + Size, held = [Tail], held_size = TailSize, pause = P,
                                pass = Pass, passed = 0,
                                work = work(work(U, Size - Off), TailSize)}};
                {error, Reason} ->
                    {error, {Reason, Fed + Size - TailSize}, append([Terms | Chunks])}
            end;
        {error, Reason, At, Terms} ->
            {error, {Reason, Fed + At}, append([Terms | Chunks])}
    end.

append([Terms]) -> Terms;
append(Chunks) -> lists:append(lists:reverse(Chunks)).

work(#unpacker{work = {Calls, Bytes}}, N) -> {Calls + 1, Bytes + N};
work({Calls, Bytes}, N) -> {Calls + 1, Bytes + N}.
