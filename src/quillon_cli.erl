%% @doc The `quillon' command-line tool; `bin/quillon' starts a VM that runs {@link main/0}.
%%
%% <pre>
%% quillon decode [OPTION...] [FILE]   MessagePack values end to end -> Erlang terms, `T.' a line
%% quillon encode [OPTION...] [FILE]   Erlang terms, each ending with a dot -> their encoding
%% </pre>
%%
%% Without FILE (or with `-') the input is standard input. `--hex' makes decode read hex
%% digits (white space between them is ignored) and encode write each encoding as a line of
%% hex digits. The other flags are quillon's options, each named as its option is (see
%% flags/0, the one table of them, which --help lists); both commands take all of them, and a
%% value flag is given as `--name VALUE' or `--name=VALUE'. `quillon --version' prints the application's version. Exit
%% status: 0 when all of the input was converted, 1 when the input has a fault (malformed or
%% incomplete value, a term with no encoding, a syntax error), 2 for a usage or file error.
%% Everything converted before a fault is written out first.
%%
%% The converted output goes to file descriptor 3 (through a port, or, for decode's text,
%% written there by the tool's native library, so that it shares the descriptor's file
%% position with whoever else writes to it), which `bin/quillon' points at the caller's
%% standard output; the VM's own standard output, where the library writes
%% its diagnostic lines, goes to the caller's standard error with the tool's messages.
-module(quillon_cli).

-export([main/0]).
%% For the test that holds the flags and the library's options in step.
-export([flags/0, codec_options/1]).

-define(CHUNK, 65536).
%% The budget of the tool's calls into the library, unless --budget says otherwise.
-define(TOOL_BUDGET, 1 bsl 40).
%% The descriptor bin/quillon points at its caller's standard output.
-define(OUT_FD, 3).

-record(hexin, {fd, nibble = none, pos = 0}).
-record(opts, {hex = false, codec = [], files = []}).

%% The flags, one row each: {Flag, What, Help}. What is `hex' (the tool's own), {set, Option}
%% for a flag that stands for one option, or {value, Name, Kind} for one that takes a value
%% (`--flag VALUE' or `--flag=VALUE'), Kind saying which values (see value/2): the kind of the
%% option in the natives' table (quillon_codec:options/0), as is the library's default that a
%% help text names. A flag that stands for a setting of a value option, such as
%% `--name=word', is a {set, Option} row of that whole text.
-spec flags() -> [{string(), hex | {set, term()} | {value, atom(), term()}, string()}].
flags() ->
    Table = quillon_codec:options(),
    [flag(Row, Table) || Row <- flag_rows()].

%% The tool's words for each flag; {value, Name} for a value flag, whose help text may name the
%% library's default as ~ts.
flag_rows() ->
    [{"--hex", hex, "decode reads hex digits, encode writes a line of hex digits a term"},
     {"--current", {set, {dialect, current}}, "today's MessagePack (str 8, bin, ext, timestamps): the default"},
     {"--raw", {set, {dialect, raw}}, "the older raw-string dialect (no str 8, bin, ext)"},
     {"--return-maps", {set, return_maps}, "decode maps as Erlang maps #{K => V}, not {[{K, V}]}"},
     {"--maps", {set, return_maps}, "the same as --return-maps"},
     {"--tag-bin", {set, tag_bin}, "decode bin values as {bin, Binary} (not with --raw)"},
     {"--timestamps", {set, timestamps},
      "decode timestamps as {timestamp, Seconds, Nanoseconds}; encode an Elixir DateTime as one"},
     {"--timestamps=datetime", {set, {timestamps, datetime}},
      "decode timestamps as UTC Elixir DateTime structs; encode a DateTime as one"},
     {"--structs-as-maps", {set, structs_as_maps},
      "encode an Elixir struct as the map of its fields (without it, a struct has no encoding)"},
     {"--non-finite-atoms", {set, non_finite_atoms},
      "decode NaN and infinities as nan, infinity, neg_infinity; encode those atoms as floats"},
     {"--atoms-as-strings", {set, atoms_as_strings}, "encode atoms other than nil, true and false as strings"},
     {"--binaries", {value, binaries},
      "encode binaries as str, bin, or auto: str when UTF-8, else bin (~ts is the default)"},
     {"--max-depth", {value, max_depth}, "containers open at once, both ways (default ~ts)"},
     {"--budget", {value, budget}, "bytes of work a library call does before it yields (the tool's default: 2^40)"},
     {"--max-buffer", {value, max_buffer},
      "the most decode holds of a value not yet whole (the tool's default: infinity)"},
     {"--max-elements", {value, max_elements},
      "the most elements a value's arrays and maps may declare (the tool's default: infinity)"}].

flag({Flag, {value, Name}, Help}, Table) ->
    {Name, Kind, [{_, Default} | _]} = lists:keyfind(Name, 1, Table),
    Values = case Kind of
                 {one_of, Atoms} -> Atoms;
                 _ -> Kind
             end,
    Text = case string:find(Help, "~ts") of
               nomatch -> Help;
               _ -> lists:flatten(io_lib:format(Help, [io_lib:format("~0tp", [Default])]))
           end,
    {Flag, {value, Name, Values}, Text};
flag(Row, _Table) ->
    Row.

%% The library options that Args (flags only) stand for, newest first.
-spec codec_options([string()]) -> [term()].
codec_options(Args) ->
    (options(Args, #opts{}))#opts.codec.

%% @doc Runs the tool on the VM's plain arguments (those after `-extra') and halts the VM.
-spec main() -> no_return().
main() ->
    %% SIGTERM ends the tool at once, killed as any other command would be (the VM's own
    %% handler would stop it gracefully and exit with status 0, as if all had been done).
    ok = os:set_signal(sigterm, default),
    %% The work runs in a process of its own, which traps the exit of the output port.
    {_, Ref} = spawn_monitor(fun worker/0),
    receive
        {'DOWN', Ref, process, _, {status, Status}} -> erlang:halt(Status);
        {'DOWN', Ref, process, _, Reason} ->
            message("internal error: ~0tP", [Reason, 20]),
            erlang:halt(2)
    end.

-spec worker() -> no_return().
worker() ->
    exit({status, status()}).

status() ->
    process_flag(trap_exit, true),
    try run(init:get_plain_arguments()) of
        S -> S
    catch
        throw:{quit, S, Fmt, Args} ->
            message(Fmt, Args),
            S
    end.

run(["--help" | _]) ->
    write(output(), usage_text()),
    0;
run(["--version" | _]) ->
    write(output(), ["quillon ", version(), $\n]),
    0;
run([Command | Args]) when Command =:= "decode"; Command =:= "encode" ->
    #opts{hex = Hex, codec = Codec0, files = Files} = options(Args, #opts{}),
    %% The tool's dialect is its own choice, whatever the library's default may be. It reads
    %% a file or a pipe its user chose, so a value is never too big to hold; and its VM runs
    %% nothing else, so a call need not stop to give the scheduler back (stopping and going on
    %% took a third of decode's time on long arrays, and held the pieces of the list twice).
    %% The user's settings come first, and the first setting of an option counts.
    Codec = Codec0 ++ [{dialect, current}, {max_buffer, infinity},
                       {max_elements, infinity}, {budget, ?TOOL_BUDGET}],
    Path = case Files of
               [] -> "/dev/stdin";
               ["-"] -> "/dev/stdin";
               [File] -> File;
               _ -> quit(2, "one input file at most; see quillon --help", [])
           end,
    In = open(Path, [read, raw, binary, read_ahead]),
    case Command of
        "decode" when Hex -> decode(#hexin{fd = In}, quillon:unpacker(Codec), 0);
        "decode" -> decode(In, quillon:unpacker(Codec), 0);
        "encode" ->
            Read = fun() ->
                           case read(In, ?CHUNK * 16) of
                               {ok, Bytes, _} -> {ok, Bytes};
                               eof -> eof
                           end
                   end,
            encode(quillon_text:reader(Read), output(), {Hex, Codec}, 1)
    end;
run(["-" ++ _ = Opt | _]) ->
    quit(2, "unknown option ~ts before the command; see quillon --help", [Opt]);
run([Command | _]) ->
    quit(2, "unknown command ~ts (decode or encode); see quillon --help", [Command]);
run([]) ->
    usage(),
    2.

%% The vsn of the .app file in the ebin the tool runs from.
version() ->
    _ = application:load(quillon),
    case application:get_key(quillon, vsn) of
        {ok, Vsn} -> Vsn;
        undefined -> quit(2, "no version: quillon.app is not on the code path", [])
    end.

options(["-" | Rest], O) ->
    options(Rest, O#opts{files = ["-" | O#opts.files]});
options(["--" ++ _ = Arg | Rest], O) ->
    case lists:keyfind(Arg, 1, flags()) of
        {_, hex, _} -> options(Rest, O#opts{hex = true});
        {_, {set, Option}, _} -> codec(Rest, O, Option);
        {_, {value, Name, Kind}, _} ->
            case Rest of
                [Value | Rest1] -> codec(Rest1, O, {Name, value(Arg, Kind, Value)});
                [] -> quit(2, "~ts wants ~ts and was given none; see quillon --help", [Arg, wants(Kind)])
            end;
        false ->
            case string:split(Arg, "=") of
                [Flag, Value] ->
                    case lists:keyfind(Flag, 1, flags()) of
                        {_, {value, Name, Kind}, _} -> codec(Rest, O, {Name, value(Flag, Kind, Value)});
                        _ -> unknown(Arg)
                    end;
                _ ->
                    unknown(Arg)
            end
    end;
options(["-" ++ _ = Opt | _], _O) -> unknown(Opt);
options([File | Rest], O) -> options(Rest, O#opts{files = [File | O#opts.files]});
options([], O) -> O#opts{files = lists:reverse(O#opts.files)}.

-spec unknown(string()) -> no_return().
unknown(Opt) -> quit(2, "unknown option ~ts; see quillon --help", [Opt]).

%% The last of two settings of one option counts, as on most command lines: the list is
%% newest first, and the library takes the first setting it finds.
codec(Rest, O, Option) -> options(Rest, O#opts{codec = [Option | O#opts.codec]}).

%% The value of a value flag: a non-negative integer (count), one or infinity
%% (count_or_infinity), or one of a list of atoms.
value(Flag, Kind, Text) ->
    case {Kind, string:to_integer(Text)} of
        {count_or_infinity, _} when Text =:= "infinity" -> infinity;
        {_, {N, ""}} when N >= 0, Kind =:= count; N >= 0, Kind =:= count_or_infinity -> N;
        {Atoms, _} when is_list(Atoms) ->
            case [A || A <- Atoms, atom_to_list(A) =:= Text] of
                [A] -> A;
                [] -> bad_value(Flag, Kind, Text)
            end;
        _ -> bad_value(Flag, Kind, Text)
    end.

-spec bad_value(string(), term(), string()) -> no_return().
bad_value(Flag, Kind, Value) ->
    quit(2, "~ts wants ~ts, not ~0tp; see quillon --help", [Flag, wants(Kind), Value]).

wants(count) -> "a non-negative integer";
wants(count_or_infinity) -> "a non-negative integer or infinity";
wants(Atoms) -> words([atom_to_list(A) || A <- Atoms]).

words([A, B]) -> [A, " or ", B];
words([A | Rest]) -> [A, ", " | words(Rest)].

metavar(count) -> " N";
metavar(count_or_infinity) -> " N|infinity";
metavar(Atoms) -> [$\s | lists:join("|", [atom_to_list(A) || A <- Atoms])].

usage() ->
    io:put_chars(standard_error, usage_text()).

usage_text() ->
    Rows = [{case What of {value, _, Kind} -> [Flag, metavar(Kind)]; _ -> Flag end, Help}
            || {Flag, What, Help} <- flags()],
    Width = lists:max([iolist_size(F) || {F, _} <- Rows]) + 2,
    iolist_to_binary(
      ["usage: quillon decode [OPTION...] [FILE]\n"
       "       quillon encode [OPTION...] [FILE]\n"
       "       quillon --help | --version\n"
       "decode: MessagePack values end to end -> Erlang terms, one a line, each with a dot\n"
       "encode: Erlang terms, each ending with a dot -> their MessagePack encoding\n"
       "FILE:   the input; standard input when absent or -\n"
       "options (a value also as --flag=VALUE):\n"
       | [io_lib:format("  ~-*ts~ts~n", [Width, F, H]) || {F, H} <- Rows]]).

%% ---- decode ---------------------------------------------------------------------------

%% The input is read in blocks and fed to an unpacker, which keeps the bytes of a value that
%% spans blocks without joining them until it is whole, and decodes each value once; each
%% value's text is written as it comes. Fed counts the bytes read so far.
decode(In, U, Fed) ->
    case read(In, ?CHUNK) of
        eof ->
            case quillon:unpacker_buffered(U) of
                0 -> 0;
                K -> quit(1, "incomplete value at byte ~b: the input ends ~b bytes into it", [Fed - K, K])
            end;
        {ok, Bytes, In1} ->
            case quillon:feed(U, Bytes) of
                {ok, Terms, U1} ->
                    write_terms(Terms),
                    decode(In1, U1, Fed + byte_size(Bytes));
                {error, {Reason, Offset}, Terms} ->
                    write_terms(Terms),
                    quit(1, decode_error(Reason), [Offset])
            end
    end.

%% The message for a value that cannot be decoded, given its offset in the input.
decode_error(malformed) -> "malformed value at byte ~b";
decode_error(unrepresentable) -> "unrepresentable (NaN or infinite float) value at byte ~b";
decode_error(too_large) -> "the value at byte ~b is larger than --max-buffer";
decode_error(enomem) -> "out of memory for the value at byte ~b".

%% The text of decoded terms, as Erlang source (UTF-8) that reads back as the same terms,
%% each with a dot and a line of its own (so that the output of decode is input for encode
%% and file:consult/1): lists always element by element (never as strings), tuples ({[{K, V}]}
%% maps, {bin, B}, {ext, Type, Data}, {timestamp, S, NS}) and maps the same way, binaries as
%% strings when they are printable UTF-8 and as bytes otherwise. The native library writes it
%% in blocks as it walks each term, so the text of a big value is never held whole.
write_terms([]) ->
    ok;
write_terms(Terms) ->
    case quillon_text:write_text(?OUT_FD, Terms) of
        ok -> ok;
        {error, epipe} -> throw({quit, 2, "", []});
        {error, {badarg, T}} -> quit(2, "internal error: no text for ~0tP", [T, 10]);
        {error, Text} -> quit(2, "cannot write the output: ~ts", [Text])
    end.

%% Reads up to N bytes of input; from a #hexin{} the bytes come from pairs of hex digits.
read(#hexin{} = In, N) ->
    read_hex(In, N, []);
read(Fd, N) ->
    case file:read(Fd, N) of
        {ok, Bytes} -> {ok, Bytes, Fd};
        eof -> eof;
        {error, Reason} -> quit(2, "cannot read the input: ~ts", [reason(Reason)])
    end.

read_hex(#hexin{fd = Fd, nibble = Nibble, pos = Pos} = In, N, Acc) ->
    case file:read(Fd, 2 * N) of
        {ok, Text} ->
            {Bytes, Nibble1} = unhex(Text, Pos, Nibble, []),
            In1 = In#hexin{nibble = Nibble1, pos = Pos + byte_size(Text)},
            case Bytes of
                <<>> -> read_hex(In1, N, Acc);
                _ -> {ok, iolist_to_binary(lists:reverse(Acc, [Bytes])), In1}
            end;
        eof when Nibble =:= none ->
            eof;
        eof ->
            quit(1, "the hex input ends inside the byte begun at offset ~b", [element(2, Nibble)]);
        {error, Reason} ->
            quit(2, "cannot read the input: ~ts", [reason(Reason)])
    end.

unhex(<<C, Rest/binary>>, Pos, Nibble, Acc) when C =:= $\s; C =:= $\t; C =:= $\n; C =:= $\r ->
    unhex(Rest, Pos + 1, Nibble, Acc);
unhex(<<C, Rest/binary>>, Pos, Nibble, Acc) ->
    D = digit(C, Pos),
    case Nibble of
        none -> unhex(Rest, Pos + 1, {D, Pos}, Acc);
        {High, _} -> unhex(Rest, Pos + 1, none, [High * 16 + D | Acc])
    end;
unhex(<<>>, _Pos, Nibble, Acc) ->
    {list_to_binary(lists:reverse(Acc)), Nibble}.

digit(C, _) when C >= $0, C =< $9 -> C - $0;
digit(C, _) when C >= $a, C =< $f -> C - $a + 10;
digit(C, _) when C >= $A, C =< $F -> C - $A + 10;
digit(C, Pos) -> quit(1, "not a hex digit at offset ~b of the hex input: ~tp", [Pos, <<C>>]).

%% ---- encode ---------------------------------------------------------------------------

%% Reads the terms one by one (quillon_text reads the input in blocks, and holds only the
%% text of the term at hand); N is the number of the next term. The elements of a list at the
%% top of a term are packed in runs as they are read, so that a list of millions of elements
%% is never held whole as terms: its encoding is the array header and the runs' elements.
encode(Reader, Out, How, N) ->
    case quillon_text:next(Reader, fun(Run, Acc) -> [run_encoding(Run, How, N) | Acc] end, []) of
        eof -> 0;
        {term, Term, Reader1} ->
            write(Out, framed(encoding(Term, How, N), How)),
            encode(Reader1, Out, How, N + 1);
        {list, Count, Runs, Reader1} ->
            write(Out, framed([array_header(Count) | lists:reverse(Runs)], How)),
            encode(Reader1, Out, How, N + 1);
        {error, Where, Why} ->
            quit(1, "term ~b, ~ts: syntax error: ~ts", [N, Where, Why])
    end.

%% A run's elements' encodings, without the header pack/2 puts before a list.
run_encoding(Run, How, N) ->
    case encoding(Run, How, N) of
        <<16#dc, _:16, Elements/binary>> -> Elements;
        <<16#dd, _:32, Elements/binary>> -> Elements;
        <<9:4, _:4, Elements/binary>> -> Elements
    end.

array_header(N) when N < 16 -> <<(16#90 + N)>>;
array_header(N) when N < 65536 -> <<16#dc, N:16>>;
array_header(N) -> <<16#dd, N:32>>.

encoding(Term, {_Hex, Codec}, N) ->
    case quillon:pack(Term, Codec) of
        Bin when is_binary(Bin) -> Bin;
        {error, {badarg, Term}} -> quit(1, "term ~b has no encoding: ~0tP", [N, Term, 12]);
        {error, {badarg, Culprit}} -> quit(1, "term ~b has no encoding: ~0tP in ~0tP", [N, Culprit, 12, Term, 12]);
        {error, {too_deep, _}} -> quit(1, "term ~b nests containers deeper than --max-depth", [N]);
        {error, enomem} -> quit(1, "term ~b: out of memory for its encoding", [N])
    end.

%% Hex digits as a binary, not a list of them: a big encoding's list would take 32 bytes of
%% memory a digit.
framed(Encoding, {true, _}) ->
    [<< <<(hex_digit(B bsr 4)), (hex_digit(B band 15))>> || <<B>> <= iolist_to_binary(Encoding) >>, $\n];
framed(Encoding, {false, _}) ->
    Encoding.

hex_digit(D) when D < 10 -> $0 + D;
hex_digit(D) -> $a + D - 10.

%% ---- files and messages ---------------------------------------------------------------

output() ->
    try open_port({fd, 0, 3}, [out, binary])
    catch error:Reason -> quit(2, "cannot write the output (fd 3): ~0tp", [Reason])
    end.

open(Path, Modes) ->
    case file:open(Path, Modes) of
        {ok, Fd} -> Fd;
        {error, Reason} -> quit(2, "~ts: ~ts", [Path, reason(Reason)])
    end.

%% The output is the port on fd 3; the VM flushes what is queued on it when it halts.
write(Out, Data) ->
    receive
        {'EXIT', Out, epipe} -> throw({quit, 2, "", []});
        {'EXIT', Out, Reason} -> quit(2, "cannot write the output: ~0tp", [Reason])
    after 0 ->
        try
            true = port_command(Out, Data),
            ok
        catch
            error:badarg -> quit(2, "cannot write the output", [])
        end
    end.

reason(Reason) -> file:format_error(Reason).

-spec quit(non_neg_integer(), io:format(), [term()]) -> no_return().
quit(Status, Fmt, Args) ->
    throw({quit, Status, Fmt, Args}).

message("", []) ->
    ok;
message(Fmt, Args) ->
    io:put_chars(standard_error, ["quillon: ", io_lib:format(Fmt, Args), $\n]).
