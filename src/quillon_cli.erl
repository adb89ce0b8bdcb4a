%% @doc The `quillon' command-line tool; `bin/quillon' starts a VM that runs {@link main/0}.
%%
%% <pre>
%% quillon decode [OPTION...] [FILE]   MessagePack values end to end -> Erlang terms, `T.' a line
%% quillon encode [OPTION...] [FILE]   Erlang terms, each ending with a dot -> their encoding
%% </pre>
%%
%% Without FILE (or with `-') the input is standard input. `--hex' makes decode read hex
%% digits (white space between them is ignored) and encode write each encoding as a line of
%% hex digits. The other options are quillon's own (see usage_text/0): `--raw' for the
%% older raw-string dialect (`--current', today's, is the default), `--maps', `--tag-bin',
%% `--timestamps', `--binaries auto|str|bin', `--atoms-as-strings' and `--max-depth N'; both
%% commands take all of them. `quillon --version' prints the application's version. Exit
%% status: 0 when all of the input was converted, 1 when the input has a fault (malformed or
%% incomplete value, a term with no encoding, a syntax error), 2 for a usage or file error.
%% Everything converted before a fault is written out first.
%%
%% The converted output goes to file descriptor 3 (through a port, so that it shares the
%% descriptor's file position with whoever else writes to it), which `bin/quillon' points
%% at the caller's standard output; the VM's own standard output, where the library writes
%% its diagnostic lines, goes to the caller's standard error with the tool's messages.
-module(quillon_cli).

-export([main/0]).

-define(CHUNK, 65536).
-define(FLUSH, 65536).

-record(hexin, {fd, nibble = none, pos = 0}).
-record(opts, {hex = false, codec = [], files = []}).

%% @doc Runs the tool on the VM's plain arguments (those after `-extra') and halts the VM.
-spec main() -> no_return().
main() ->
    %% The work runs in a process of its own, which traps the exit of the output port.
    {_, Ref} = spawn_monitor(fun worker/0),
    receive
        {'DOWN', Ref, process, _, {status, Status}} -> erlang:halt(Status);
        {'DOWN', Ref, process, _, Reason} ->
            message("internal error: ~0tp", [Reason]),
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
    %% a file or a pipe its user chose, so a value is never too big to hold.
    Codec = Codec0 ++ [{dialect, current}, {max_buffer, infinity}, {max_elements, infinity}],
    Path = case Files of
               [] -> "/dev/stdin";
               ["-"] -> "/dev/stdin";
               [File] -> File;
               _ -> quit(2, "one input file at most; see quillon --help", [])
           end,
    In = open(Path, [read, raw, binary, read_ahead]),
    Out = output(),
    case Command of
        "decode" when Hex -> decode(#hexin{fd = In}, Out, quillon:unpacker(Codec), 0);
        "decode" -> decode(In, Out, quillon:unpacker(Codec), 0);
        "encode" -> encode(In, Out, {Hex, Codec}, [], {1, 1}, 1)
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

options(["--hex" | Rest], O) -> options(Rest, O#opts{hex = true});
options(["--current" | Rest], O) -> codec(Rest, O, {dialect, current});
options(["--raw" | Rest], O) -> codec(Rest, O, {dialect, raw});
options(["--maps" | Rest], O) -> codec(Rest, O, return_maps);
options(["--tag-bin" | Rest], O) -> codec(Rest, O, tag_bin);
options(["--timestamps" | Rest], O) -> codec(Rest, O, timestamps);
options(["--atoms-as-strings" | Rest], O) -> codec(Rest, O, atoms_as_strings);
options(["--binaries", Form | Rest], O) when Form =:= "auto"; Form =:= "str"; Form =:= "bin" ->
    codec(Rest, O, {binaries, list_to_atom(Form)});
options(["--max-depth", N | Rest], O) ->
    case string:to_integer(N) of
        {D, ""} when D >= 0 -> codec(Rest, O, {max_depth, D});
        _ -> bad_value("--max-depth", N)
    end;
options([Opt], _O) when Opt =:= "--binaries"; Opt =:= "--max-depth" ->
    quit(2, "~ts wants ~ts and was given none; see quillon --help", [Opt, wants(Opt)]);
options(["--binaries", Form | _], _O) ->
    bad_value("--binaries", Form);
options(["-" | Rest], O) -> options(Rest, O#opts{files = ["-" | O#opts.files]});
options(["-" ++ _ = Opt | _], _O) -> quit(2, "unknown option ~ts; see quillon --help", [Opt]);
options([File | Rest], O) -> options(Rest, O#opts{files = [File | O#opts.files]});
options([], O) -> O#opts{files = lists:reverse(O#opts.files)}.

%% The last of two settings of one option counts, as on most command lines: the list is
%% newest first, and the library takes the first setting it finds.
codec(Rest, O, Option) -> options(Rest, O#opts{codec = [Option | O#opts.codec]}).

-spec bad_value(string(), string()) -> no_return().
bad_value(Opt, Value) ->
    quit(2, "~ts wants ~ts, not ~0tp; see quillon --help", [Opt, wants(Opt), Value]).

wants("--binaries") -> "auto, str or bin";
wants("--max-depth") -> "a non-negative integer (containers open at once)".

usage() ->
    io:put_chars(standard_error, usage_text()).

usage_text() ->
    <<"usage: quillon decode [OPTION...] [FILE]\n"
      "       quillon encode [OPTION...] [FILE]\n"
      "       quillon --help | --version\n"
      "decode: MessagePack values end to end -> Erlang terms, one a line, each with a dot\n"
      "encode: Erlang terms, each ending with a dot -> their MessagePack encoding\n"
      "FILE:   the input; standard input when absent or -\n"
      "options:\n"
      "  --hex               decode reads hex digits, encode writes a line of hex digits a term\n"
      "  --current           today's MessagePack (str 8, bin, ext, timestamps): the default\n"
      "  --raw               the older raw-string dialect (no str 8, bin, ext)\n"
      "  --maps              decode maps as Erlang maps #{K => V}, not {[{K, V}]}\n"
      "  --tag-bin           decode bin values as {bin, Binary} (not with --raw)\n"
      "  --timestamps        decode timestamps as {timestamp, Seconds, Nanoseconds} (not with --raw)\n"
      "  --binaries FORM     encode binaries as str, bin, or auto: str when UTF-8, else bin\n"
      "                      (auto is the default; not with --raw)\n"
      "  --atoms-as-strings  encode atoms other than nil, true and false as strings\n"
      "  --max-depth N       containers open at once, both ways (default 32)\n">>.

%% ---- decode ---------------------------------------------------------------------------

%% The input is read in blocks and fed to an unpacker, which keeps the bytes of a value that
%% spans blocks without joining them until it is whole, and decodes each value once; each
%% value's text is written as it comes. Fed counts the bytes read so far.
decode(In, Out, U, Fed) ->
    case read(In, ?CHUNK) of
        eof ->
            case quillon:unpacker_buffered(U) of
                0 -> 0;
                K -> quit(1, "incomplete value at byte ~b: the input ends ~b bytes into it", [Fed - K, K])
            end;
        {ok, Bytes, In1} ->
            case quillon:feed(U, Bytes) of
                {ok, Terms, U1} ->
                    write_terms(Out, Terms),
                    decode(In1, Out, U1, Fed + byte_size(Bytes));
                {error, {Reason, Offset}, Terms} ->
                    write_terms(Out, Terms),
                    quit(1, decode_error(Reason), [Offset])
            end
    end.

%% The message for a value that cannot be decoded, given its offset in the input.
decode_error(malformed) -> "malformed value at byte ~b";
decode_error(unrepresentable) -> "unrepresentable (NaN or infinite float) value at byte ~b";
decode_error(enomem) -> "out of memory for the value at byte ~b".

%% The text of the terms goes out in pieces of about ?FLUSH bytes, written as soon as they
%% are made, and a list's elements are put one by one, so the text of a long list is never
%% held whole: the memory taken is that of the decoded terms and one piece. W is {Pieces
%% (newest first), Bytes}.
write_terms(_Out, []) ->
    ok;
write_terms(Out, Terms) ->
    {Pieces, _} = lists:foldl(fun(T, W) -> put(<<".\n">>, emit(T, W, Out), Out) end, {[], 0}, Terms),
    write(Out, lists:reverse(Pieces)).

put(Data, {Pieces, N}, Out) ->
    case N + iolist_size(Data) of
        Size when Size >= ?FLUSH ->
            write(Out, lists:reverse(Pieces, [Data])),
            {[], 0};
        Size ->
            {[Data | Pieces], Size}
    end.

emit(List, W, Out) when is_list(List) ->
    put(<<"]">>, elements(List, put(<<"[">>, W, Out), Out), Out);
emit(Term, W, Out) ->
    put(text(Term), W, Out).

elements([], W, _Out) -> W;
elements([E], W, Out) -> emit(E, W, Out);
elements([E | Rest], W, Out) -> elements(Rest, put(<<",">>, emit(E, W, Out), Out), Out).

%% A decoded term as Erlang source (UTF-8) that reads back as the same term (the line gets a
%% dot after it, so that the output of decode is input for encode and file:consult/1): lists
%% are always shown element by element (never as strings), tuples ({[{K, V}]} maps, {bin, B},
%% {ext, Type, Data}, {timestamp, S, NS}) and maps the same way, binaries as strings when
%% they are printable UTF-8 and as bytes otherwise. A binary's text is made of parts of the
%% binary itself, so that a big one costs little more than its size.
text(Bin) when is_binary(Bin) -> binary_text(Bin);
text(I) when is_integer(I) -> integer_to_binary(I);
text({K, V}) -> [${, text(K), $,, text(V), $}];
text([]) -> <<"[]">>;
text([E | Rest]) -> [$[, text(E) | rest(Rest, <<"]">>)];
text(F) when is_float(F) -> float_to_binary(F, [short]);
text(A) when is_atom(A) -> atom_to_binary(A);
text(Tuple) when is_tuple(Tuple) ->
    case tuple_to_list(Tuple) of
        [] -> <<"{}">>;
        [E | Rest] -> [${, text(E) | rest(Rest, <<"}">>)]
    end;
text(Map) when is_map(Map) ->
    case maps:to_list(Map) of
        [] -> <<"#{}">>;
        [P | Rest] -> [<<"#{">>, pair(P) | rest_pairs(Rest)]
    end.

%% The elements after the first, each after a comma, then Close.
rest([], Close) -> [Close];
rest([E | Rest], Close) -> [$,, text(E) | rest(Rest, Close)].

pair({K, V}) -> [text(K), <<" => ">> | text(V)].

rest_pairs([]) -> [$}];
rest_pairs([P | Rest]) -> [$,, pair(P) | rest_pairs(Rest)].

binary_text(<<>>) ->
    <<"<<>>">>;
binary_text(Bin) ->
    case plain(Bin) of
        true -> [<<"<<\"">>, Bin, <<"\">>">>];
        false -> escaped_text(Bin)
    end.

%% True when every byte is printable ASCII that needs no escape: the common case, decided in
%% one pass.
plain(<<C, Rest/binary>>) when C >= 32, C =< 126, C =/= $", C =/= $\\ -> plain(Rest);
plain(<<>>) -> true;
plain(_) -> false.

escaped_text(Bin) ->
    case printable(Bin, ascii) of
        ascii -> [<<"<<\"">>, escape(Bin, 0, 0, []), <<"\">>">>];
        utf8 -> [<<"<<\"">>, escape(Bin, 0, 0, []), <<"\"/utf8>>">>];
        false ->
            <<First, Rest/binary>> = Bin,
            [<<"<<">>, integer_to_binary(First),
             << <<$,, (integer_to_binary(B))/binary>> || <<B>> <= Rest >>, <<">>">>]
    end.

%% ascii when every byte is printable ASCII (tab, newline and carriage return included),
%% utf8 when the bytes are UTF-8 of printable characters, some beyond ASCII, else false.
printable(<<C, Rest/binary>>, Kind)
  when C >= 32, C =< 126; C =:= $\t; C =:= $\n; C =:= $\r ->
    printable(Rest, Kind);
printable(<<C/utf8, Rest/binary>>, _Kind) when C >= 160 ->
    printable(Rest, utf8);
printable(<<>>, Kind) ->
    Kind;
printable(_, _Kind) ->
    false.

%% The text of a printable binary inside quotes: runs of plain bytes are parts of the
%% binary, the rest escapes. Start is where the current run began.
escape(Bin, Start, Pos, Acc) when Pos =:= byte_size(Bin) ->
    lists:reverse(Acc, [binary:part(Bin, Start, Pos - Start)]);
escape(Bin, Start, Pos, Acc) ->
    case binary:at(Bin, Pos) of
        C when C =:= $"; C =:= $\\; C =:= $\t; C =:= $\n; C =:= $\r ->
            Run = binary:part(Bin, Start, Pos - Start),
            escape(Bin, Pos + 1, Pos + 1, [escaped(C), Run | Acc]);
        _ ->
            escape(Bin, Start, Pos + 1, Acc)
    end.

escaped($") -> <<"\\\"">>;
escaped($\\) -> <<"\\\\">>;
escaped($\t) -> <<"\\t">>;
escaped($\n) -> <<"\\n">>;
escaped($\r) -> <<"\\r">>.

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

%% Reads the input a line at a time and scans it for terms; Cont is the scanner's state
%% between lines, Loc where scanning stands, N the number of the next term.
encode(In, Out, How, Cont, Loc, N) ->
    case file:read_line(In) of
        {ok, Line} ->
            Chars = case unicode:characters_to_list(Line) of
                        L when is_list(L) -> L;
                        _ -> quit(1, "line ~b: the input is not UTF-8", [element(1, Loc)])
                    end,
            scan(In, Out, How, Cont, Chars, Loc, N);
        eof ->
            scan(In, Out, How, Cont, eof, Loc, N);
        {error, Reason} ->
            quit(2, "cannot read the input: ~ts", [reason(Reason)])
    end.

scan(In, Out, How, Cont, Chars, Loc, N) ->
    case erl_scan:tokens(Cont, Chars, Loc) of
        {more, Cont1} ->
            encode(In, Out, How, Cont1, line_end(Chars, Loc), N);
        {done, {eof, _}, _} ->
            0;
        {done, {error, {ErrLoc, Mod, Info}, _}, _} ->
            quit(1, "~ts: ~ts", [location(ErrLoc), Mod:format_error(Info)]);
        {done, {ok, Tokens, Loc1}, Rest} ->
            case lists:last(Tokens) of
                {dot, _} -> ok;
                _ -> quit(1, "term ~b, ~ts: the input ends before the dot that ends the term",
                          [N, location(Loc1)])
            end,
            write(Out, encoding(Tokens, How, N)),
            scan(In, Out, How, [], Rest, Loc1, N + 1)
    end.

%% Where the scanner stands after a whole line it asked more for: the start of the next
%% line (erl_scan keeps its own location inside a continuation, this is only for errors).
line_end(eof, Loc) -> Loc;
line_end(_Chars, {Line, _}) -> {Line + 1, 1}.

encoding(Tokens, {Hex, Codec}, N) ->
    Term = case erl_parse:parse_term(Tokens) of
               {ok, T} -> T;
               {error, {ErrLoc, Mod, Info}} ->
                   quit(1, "term ~b, ~ts: ~ts", [N, location(ErrLoc), Mod:format_error(Info)])
           end,
    case quillon:pack(Term, Codec) of
        Bin when is_binary(Bin), Hex -> [[hex_digit(B bsr 4), hex_digit(B band 15)] || <<B>> <= Bin] ++ "\n";
        Bin when is_binary(Bin) -> Bin;
        {error, {badarg, Term}} -> quit(1, "term ~b has no encoding: ~0tp", [N, Term]);
        {error, {badarg, Culprit}} -> quit(1, "term ~b has no encoding: ~0tp in ~0tp", [N, Culprit, Term]);
        {error, {too_deep, _}} -> quit(1, "term ~b nests containers deeper than --max-depth", [N]);
        {error, enomem} -> quit(1, "term ~b: out of memory for its encoding", [N])
    end.

hex_digit(D) when D < 10 -> $0 + D;
hex_digit(D) -> $a + D - 10.

location({Line, Col}) -> io_lib:format("line ~b, column ~b", [Line, Col]);
location(Line) -> io_lib:format("line ~b", [Line]).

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
