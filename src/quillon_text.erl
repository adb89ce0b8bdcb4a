%% @doc A reader of Erlang term text, for `quillon encode': the terms that `quillon decode'
%% writes and that `io:format("~p.~n", [T])' (or `~tp') writes for the terms MessagePack has
%% (integers in any base, floats, atoms bare and quoted, strings, binaries of strings and
%% bytes, lists, tuples, maps), each ended by a dot.
%%
%% The input comes in blocks from a read function. The end of a term (a dot followed by white
%% space, a comment or the end of the input, outside strings, quoted atoms and characters)
%% is found with binary searches over the blocks, and the term's text, joined once, is parsed
%% by binary matching: no character list of the input is ever made, so the memory taken is
%% the term's text and the term. Anything else is refused with the line and column where it
%% goes wrong and a short excerpt around that place, whatever the input's size.
-module(quillon_text).

-export([reader/1, next/3]).
-export([write_text/2]).
-export_type([reader/0]).

-define(NIF_LIBRARY, "quillon_text").
-include("quillon_nif.hrl").

-record(rd, {read :: fun(() -> {ok, binary()} | eof), buf = <<>> :: binary(), line = 1 :: pos_integer(),
             col = 1 :: pos_integer()}).
-opaque reader() :: #rd{}.

%% The elements of a list at the top of a term are given to the caller in runs of this many,
%% so that a long list need not be held whole.
-define(RUN, 4096).
%% The bytes of input shown either side of the place of a fault.
-define(EXCERPT, 24).

%% @doc A reader of the text that Read gives block by block (`{ok, Bytes}', then `eof').
-spec reader(fun(() -> {ok, binary()} | eof)) -> reader().
reader(Read) ->
    #rd{read = Read}.

%% @doc The next term. A list at the top of the term longer than a run is given in runs:
%% `Run(Elements, Acc)' is called on each run of its elements in order (from `Acc0'), and the
%% answer is `{list, Count, Acc, Reader}'. Any other term is `{term, Term, Reader}'. `eof'
%% when only white space and comments are left; `{error, Where, Why}' (two short texts) for
%% text that is not a term.
-spec next(reader(), fun((list(), Acc) -> Acc), Acc) ->
    eof | {term, term(), reader()} | {list, pos_integer(), Acc, reader()} | {error, iodata(), iodata()}.
next(#rd{buf = Buf} = R, Run, Acc0) ->
    case find_end(Buf, 0, code, [], R) of
        {eof, Text} ->
            case ws(Text) of
                <<>> -> eof;
                _ -> fault(R, Text, byte_size(Text), "the input ends before the dot that ends the term")
            end;
        {Text, Rest} ->
            R1 = R#rd{buf = Rest},
            try parse(Text, Run, Acc0) of
                {term, T} -> {term, T, advance(R1, R, Text)};
                {list, N, Acc} -> {list, N, Acc, advance(R1, R, Text)}
            catch
                throw:{syntax, At, Why} -> fault(R, Text, byte_size(Text) - byte_size(At), Why)
            end
    end.

%% @doc Writes the text of each of Terms, decoded values, and a dot and a line break after it,
%% on the file descriptor Fd, in blocks as the native library walks each term (so the text of
%% a big value is never held whole): lists element by element (never as strings), tuples and
%% maps with their elements (a map's pairs in maps:to_list/1 order), binaries as strings when
%% they are printable UTF-8 (`/utf8' when some characters are past ASCII) and as bytes
%% otherwise, floats as float_to_binary(F, [short]), integers in decimal, atoms by name.
%% `ok', `{error, epipe}' when the reader has gone, `{error, Text}' for another failure to
%% write, `{error, {badarg, Term}}' for a term that no decode gives.
-spec write_text(integer(), [term()]) -> ok | {error, epipe | string() | {badarg, term()}}.
write_text(_Fd, _Terms) ->
    erlang:nif_error({not_loaded, ?MODULE}).

%% The bytes of the run of small integers at the start of a binary's segments, and the text
%% after it (the native library).
byte_run(_Text) ->
    erlang:nif_error({not_loaded, ?MODULE}).

%% ---- the end of a term ----------------------------------------------------------------

%% Searches Buf from P in state S (code, {quoted, Q} or comment) for the dot that ends the
%% term; Pending holds the blocks before Buf (newest first). Gives {Text, Rest}, Text the
%% term's text up to and with its dot, or {eof, Text} when the input ends first.
find_end(Buf, P, S, Pending, R) ->
    case binary:match(Buf, patterns(S), [{scope, {P, byte_size(Buf) - P}}]) of
        nomatch ->
            case (R#rd.read)() of
                {ok, More} -> find_end(More, 0, S, [Buf | Pending], R);
                eof -> {eof, joined([Buf | Pending])}
            end;
        {At, 1} ->
            C = binary:at(Buf, At),
            Need = lookahead(S, C, Buf, At),
            if
                At + Need < byte_size(Buf) -> step(S, C, Buf, At, Pending, R);
                true ->
                    case (R#rd.read)() of
                        {ok, More} ->
                            <<Before:At/binary, From/binary>> = Buf,
                            find_end(<<From/binary, More/binary>>, 0, S, [Before | Pending], R);
                        eof when C =:= $., S =:= code ->
                            {joined([Buf | Pending]), <<>>};
                        eof ->
                            {eof, joined([Buf | Pending])}
                    end
            end
    end.

patterns(code) -> pattern(code, [<<".">>, <<"\"">>, <<"'">>, <<"$">>, <<"%">>]);
patterns({quoted, Q}) -> pattern(Q, [<<Q>>, <<"\\">>]);
patterns(comment) -> <<"\n">>.

%% A search pattern, compiled once for the VM's life: compiling one at every search would
%% cost more than most searches.
pattern(Name, Parts) ->
    case persistent_term:get({?MODULE, Name}, none) of
        none ->
            P = binary:compile_pattern(Parts),
            persistent_term:put({?MODULE, Name}, P),
            P;
        P -> P
    end.

%% The bytes after the one at At that must be at hand to take the next step.
lookahead(code, $., _, _) -> 1;
lookahead(code, $$, Buf, At) when At + 1 < byte_size(Buf) ->
    case binary:at(Buf, At + 1) of
        $\\ -> 2;
        _ -> 1
    end;
lookahead(code, $$, _, _) -> 1;
lookahead({quoted, _}, $\\, _, _) -> 1;
lookahead(_, _, _, _) -> 0.

step(code, $., Buf, At, Pending, R) ->
    case binary:at(Buf, At + 1) of
        C when C =< 32; C =:= $% ->
            <<Text:(At + 1)/binary, Rest/binary>> = Buf,
            {joined([Text | Pending]), Rest};
        _ ->
            find_end(Buf, At + 1, code, Pending, R)
    end;
step(code, $$, Buf, At, Pending, R) ->
    find_end(Buf, At + 1 + lookahead(code, $$, Buf, At), code, Pending, R);
step(code, $%, Buf, At, Pending, R) -> find_end(Buf, At + 1, comment, Pending, R);
step(code, Q, Buf, At, Pending, R) -> find_end(Buf, At + 1, {quoted, Q}, Pending, R);
step({quoted, _} = S, $\\, Buf, At, Pending, R) -> find_end(Buf, At + 2, S, Pending, R);
step({quoted, _}, _Q, Buf, At, Pending, R) -> find_end(Buf, At + 1, code, Pending, R);
step(comment, _, Buf, At, Pending, R) -> find_end(Buf, At + 1, code, Pending, R).

joined([Bin]) -> Bin;
joined(Pending) -> iolist_to_binary(lists:reverse(Pending)).

%% ---- positions ------------------------------------------------------------------------

%% The reader after Text, with the line and column where the rest begins. Columns count the
%% characters of the term at hand, and the bytes of the terms before it on its line (counting
%% characters there would cost a pass over every term's text).
advance(R1, #rd{line = Line, col = Col}, Text) ->
    Off = byte_size(Text),
    case newlines(Text, Off, 0, -1) of
        {0, _} -> R1#rd{col = Col + Off};
        {N, Last} -> R1#rd{line = Line + N, col = Off - Last}
    end.

%% The line and column of byte Off of Text, which begins at Line, Col.
position(Line, Col, Text, Off) ->
    case newlines(Text, Off, 0, -1) of
        {0, _} -> {Line, Col + chars(binary:part(Text, 0, Off))};
        {N, Last} -> {Line + N, 1 + chars(binary:part(Text, Last + 1, Off - Last - 1))}
    end.

%% The newlines before Off, and where the last of them is.
newlines(Text, Off, N, Last) ->
    case binary:match(Text, <<"\n">>, [{scope, {Last + 1, Off - Last - 1}}]) of
        nomatch -> {N, Last};
        {At, 1} -> newlines(Text, Off, N + 1, At)
    end.

%% The characters of UTF-8 text: its bytes but those that continue a character. A long text
%% is searched for a byte past ASCII first (most have none).
chars(Bin) when byte_size(Bin) < 256 ->
    count_chars(Bin, 0);
chars(Bin) ->
    case binary:match(Bin, high_bytes()) of
        nomatch -> byte_size(Bin);
        {At, _} -> At + count_chars(binary:part(Bin, At, byte_size(Bin) - At), 0)
    end.

%% True when no byte of Bin is past ASCII.
ascii(Bin) when byte_size(Bin) < 256 -> ascii_bytes(Bin);
ascii(Bin) -> binary:match(Bin, high_bytes()) =:= nomatch.

ascii_bytes(<<C, R/binary>>) when C < 128 -> ascii_bytes(R);
ascii_bytes(<<>>) -> true;
ascii_bytes(_) -> false.

count_chars(<<C, R/binary>>, N) when C band 16#C0 =:= 16#80 -> count_chars(R, N);
count_chars(<<_, R/binary>>, N) -> count_chars(R, N + 1);
count_chars(<<>>, N) -> N.

high_bytes() -> pattern(high_bytes, [<<B>> || B <- lists:seq(128, 255)]).

fault(#rd{line = Line, col = Col}, Text, Off, Why) ->
    {L, C} = position(Line, Col, Text, Off),
    Start = max(0, Off - ?EXCERPT),
    Before = excerpt(binary:part(Text, Start, Off - Start)),
    After = excerpt(binary:part(Text, Off, min(?EXCERPT, byte_size(Text) - Off))),
    Where = io_lib:format("line ~b, column ~b", [L, C]),
    Near = case {Before, After} of
               {<<>>, <<>>} -> "";
               _ -> io_lib:format(" (at \"~ts\" here: \"~ts\")",
                                  [[<<"...">> || Start > 0] ++ [Before], After])
           end,
    {error, Where, [Why, Near]}.

%% A short piece of the input as one line of text: cut characters dropped at either end,
%% line breaks and tabs shown as spaces, bytes that are not UTF-8 as '?'.
excerpt(Bin) ->
    << <<(case C of $\n -> $\s; $\r -> $\s; $\t -> $\s; _ -> C end)/utf8>> || <<C/utf8>> <= utf8_part(Bin) >>.

utf8_part(Bin) ->
    case unicode:characters_to_binary(Bin) of
        Good when is_binary(Good) -> Good;
        {_, Good, Bad} -> <<Good/binary, $?, (utf8_part(drop_one(Bad)))/binary>>
    end.

drop_one(<<_, Rest/binary>>) -> Rest;
drop_one(<<>>) -> <<>>.

%% ---- the term -------------------------------------------------------------------------

%% The parser works on the rest of the text; a fault throws {syntax, Rest, Why}, Rest the text
%% from where it goes wrong.
-spec syntax(binary(), iodata()) -> no_return().
syntax(At, Why) -> throw({syntax, At, Why}).

parse(Text, Run, Acc) ->
    case ws(Text) of
        <<"[", R/binary>> ->
            case ws(R) of
                <<"]", R1/binary>> -> {term, dot([], R1)};
                R1 -> top_list(R1, Run, Acc, [], 0, 0)
            end;
        R ->
            {T, R1} = value(R),
            {term, dot(T, R1)}
    end.

%% The dot at the end of the text, after the term.
dot(T, R) ->
    case ws(R) of
        <<".">> -> T;
        R1 -> syntax(R1, "a dot should end the term here")
    end.

%% The elements of a list at the top of the term: Elems the run so far (newest first), Len
%% its length, N the elements before it. An integer element is read in the same pass as the
%% list (integer/4), the common case of a long list; any other term through value/1.
top_list(R, Run, Acc, Elems, Len, N) ->
    {E, R1} = case integer(R) of
                  {_, _} = Int -> Int;
                  other -> value(R)
              end,
    Elems1 = [E | Elems],
    {Acc1, Elems2, Len1, N1} = case Len + 1 of
                                   ?RUN -> {Run(lists:reverse(Elems1), Acc), [], 0, N + ?RUN};
                                   L -> {Acc, Elems1, L, N}
                               end,
    case ws(R1) of
        <<",", R2/binary>> ->
            top_list(ws(R2), Run, Acc1, Elems2, Len1, N1);
        <<"]", R2/binary>> when N1 =:= 0 ->
            {term, dot(lists:reverse(Elems2), R2)};
        <<"]", R2/binary>> ->
            Acc2 = case Elems2 of
                       [] -> Acc1;
                       _ -> Run(lists:reverse(Elems2), Acc1)
                   end,
            _ = dot(ok, R2),
            {list, N1 + Len1, Acc2};
        R2 ->
            syntax(R2, "a comma or ] should be here")
    end.

%% White space and comments.
ws(<<C, R/binary>>) when C =< 32 -> ws(R);
ws(<<$%, R/binary>>) ->
    case binary:match(R, <<"\n">>) of
        nomatch -> <<>>;
        {At, 1} -> ws(binary:part(R, At + 1, byte_size(R) - At - 1))
    end;
ws(R) -> R.

%% A term at the start of R (no white space before it): {Term, Rest}.
value(<<C, _/binary>> = R) when C >= $0, C =< $9 -> number(R, 1);
value(<<"-", R/binary>>) ->
    case ws(R) of
        <<C, _/binary>> = R1 when C >= $0, C =< $9 -> number(R1, -1);
        R1 -> syntax(R1, "a number should follow the minus sign")
    end;
value(<<"+", R/binary>>) ->
    case ws(R) of
        <<C, _/binary>> = R1 when C >= $0, C =< $9 -> number(R1, 1);
        R1 -> syntax(R1, "a number should follow the plus sign")
    end;
value(<<"[", R/binary>>) ->
    case ws(R) of
        <<"]", R1/binary>> -> {[], R1};
        R1 -> elements(R1, $], [])
    end;
value(<<"{", R/binary>>) ->
    case ws(R) of
        <<"}", R1/binary>> -> {{}, R1};
        R1 ->
            {Es, R2} = elements(R1, $}, []),
            {list_to_tuple(Es), R2}
    end;
value(<<"#{", R/binary>>) ->
    case ws(R) of
        <<"}", R1/binary>> -> {#{}, R1};
        R1 -> pairs(R1, [])
    end;
value(<<"<<", R/binary>>) ->
    case ws(R) of
        <<">>", R1/binary>> -> {<<>>, R1};
        R1 -> segments(R1, <<>>)
    end;
value(<<"\"", _/binary>> = R) ->
    {Chars, R1} = strings(R, []),
    {unicode:characters_to_list(Chars), R1};
value(<<"'", R/binary>> = At) ->
    {Chars, R1} = quoted(R, $', []),
    {atom(At, unicode:characters_to_list(Chars)), R1};
value(<<"$", R/binary>>) ->
    char(R);
value(<<C/utf8, _/binary>> = R) when C >= $a, C =< $z; C >= 16#DF, C =< 16#FF, C =/= 16#F7 ->
    bare_atom(R);
value(<<C/utf8, _/binary>> = R) when C >= $A, C =< $Z; C =:= $_ ->
    syntax(R, "a variable is not a term");
value(<<>> = R) ->
    syntax(R, "a term should be here");
value(R) ->
    syntax(R, "not a term").

%% The elements of a list or a tuple up to Close, after its first has begun.
elements(R, Close, Acc) ->
    {E, R1} = case integer(R) of
                  {_, _} = Int -> Int;
                  other -> value(R)
              end,
    case ws(R1) of
        <<",", R2/binary>> -> elements(ws(R2), Close, [E | Acc]);
        <<Close, R2/binary>> -> {lists:reverse(Acc, [E]), R2};
        R2 -> syntax(R2, ["a comma or ", Close, " should be here"])
    end.

pairs(R, Acc) ->
    {K, R1} = value(R),
    case ws(R1) of
        <<"=>", R2/binary>> ->
            {V, R3} = value(ws(R2)),
            case ws(R3) of
                <<",", R4/binary>> -> pairs(ws(R4), [{K, V} | Acc]);
                <<"}", R4/binary>> -> {maps:from_list(lists:reverse(Acc, [{K, V}])), R4};
                R4 -> syntax(R4, "a comma or } should be here")
            end;
        R2 ->
            syntax(R2, "=> should follow a key")
    end.

%% ---- numbers --------------------------------------------------------------------------

%% A decimal integer of at most 18 digits followed by a comma, a closing bracket or white
%% space, in one pass over its bytes: {Integer, Rest}, or other for any other text.
integer(<<"-", D, R/binary>>) when D >= $0, D =< $9 -> integer(R, D - $0, 1, -1);
integer(<<D, R/binary>>) when D >= $0, D =< $9 -> integer(R, D - $0, 1, 1);
integer(_) -> other.

integer(<<D, R/binary>>, I, N, Sign) when D >= $0, D =< $9, N < 18 -> integer(R, I * 10 + D - $0, N + 1, Sign);
integer(<<C, _/binary>> = R, I, _, Sign) when C =:= $,; C =:= $]; C =:= $}; C =< 32 -> {Sign * I, R};
integer(_, _, _, _) -> other.

%% An integer, a float or Base#Digits, of sign Sign, at digits.
number(R, Sign) ->
    N = digits(R, 0),
    <<Digits:N/binary, R1/binary>> = R,
    case R1 of
        <<".", D, _/binary>> when D >= $0, D =< $9 -> float(R, Sign, N + digits(R1, 1));
        <<"#", R2/binary>> ->
            Base = binary_to_integer(Digits),
            M = alnums(R2, 0),
            <<BaseDigits:M/binary, R3/binary>> = R2,
            if
                Base < 2; Base > 36; M =:= 0 -> syntax(R, "not a number");
                true ->
                    try {Sign * binary_to_integer(BaseDigits, Base), R3}
                    catch error:badarg -> syntax(R2, ["not a number in base ", Digits])
                    end
            end;
        <<C, _/binary>> when C >= $a, C =< $z; C >= $A, C =< $Z; C =:= $_ ->
            syntax(R1, "a number should end here");
        _ ->
            {Sign * binary_to_integer(Digits), R1}
    end.

%% Digits.Digits[e[+-]Digits], the first N bytes of R being Digits.Digits.
float(R, Sign, N) ->
    N1 = case R of
             <<_:N/binary, E, S, D, _/binary>> when E =:= $e orelse E =:= $E, S =:= $+ orelse S =:= $-,
                                                    D >= $0, D =< $9 ->
                 digits(R, N + 2);
             <<_:N/binary, E, D, _/binary>> when E =:= $e orelse E =:= $E, D >= $0, D =< $9 ->
                 digits(R, N + 1);
             _ -> N
         end,
    <<Text:N1/binary, R1/binary>> = R,
    try binary_to_float(Text) of
        F when Sign < 0 -> {-F, R1};
        F -> {F, R1}
    catch
        error:badarg -> syntax(R, "not a float")
    end.

%% The number of digits of R from byte At on, plus At.
digits(R, At) ->
    case R of
        <<_:At/binary, D, _/binary>> when D >= $0, D =< $9 -> digits(R, At + 1);
        _ -> At
    end.

alnums(R, At) ->
    case R of
        <<_:At/binary, D, _/binary>> when D >= $0, D =< $9; D >= $a, D =< $z; D >= $A, D =< $Z ->
            alnums(R, At + 1);
        _ -> At
    end.

%% $C: the character's code, an escape's, at the byte after the $.
char(<<"\\", R/binary>>) -> escape(R);
char(<<C/utf8, R/binary>>) -> {C, R};
char(R) -> syntax(R, "a character should follow $").

%% ---- atoms ----------------------------------------------------------------------------

bare_atom(R) ->
    N = name(R, 0),
    <<Name:N/binary, R1/binary>> = R,
    case reserved(Name) of
        true -> syntax(R, ["a reserved word is not an atom (write '", Name, "')"]);
        false -> {atom(R, unicode:characters_to_list(Name)), R1}
    end.

%% The bytes of the name at the start of R: letters, digits, _ and @.
name(R, At) ->
    case R of
        <<_:At/binary, C, _/binary>> when C >= $a, C =< $z; C >= $A, C =< $Z; C >= $0, C =< $9;
                                          C =:= $_; C =:= $@ ->
            name(R, At + 1);
        <<_:At/binary, C/utf8, _/binary>> when C >= 16#C0, C =< 16#FF, C =/= 16#D7, C =/= 16#F7 ->
            name(R, At + byte_size(<<C/utf8>>));
        _ -> At
    end.

reserved(Name) ->
    lists:member(Name, [<<"after">>, <<"and">>, <<"andalso">>, <<"band">>, <<"begin">>, <<"bnot">>,
                        <<"bor">>, <<"bsl">>, <<"bsr">>, <<"bxor">>, <<"case">>, <<"catch">>,
                        <<"cond">>, <<"div">>, <<"end">>, <<"fun">>, <<"if">>, <<"let">>, <<"not">>,
                        <<"of">>, <<"or">>, <<"orelse">>, <<"receive">>, <<"rem">>, <<"try">>,
                        <<"when">>, <<"xor">>]).

atom(At, Chars) ->
    try list_to_atom(Chars)
    catch error:system_limit -> syntax(At, "an atom has at most 255 characters")
    end.

%% ---- strings --------------------------------------------------------------------------

%% One or more string literals next to each other ("ab" "cd" is "abcd"), at the first quote:
%% the UTF-8 of their characters.
strings(<<"\"", R/binary>>, Acc) ->
    {Part, R1} = quoted(R, $", []),
    case ws(R1) of
        <<"\"", _/binary>> = R2 -> strings(R2, [Part | Acc]);
        _ -> {iolist_to_binary(lists:reverse(Acc, [Part])), R1}
    end.

%% The text of a string or quoted atom up to its closing quote Q, after the opening one: its
%% characters as UTF-8 (iodata), runs with no escape taken as they are.
quoted(R, Q, Acc) ->
    case binary:match(R, patterns({quoted, Q})) of
        nomatch ->
            syntax(<<>>, "the text ends inside a quoted string or atom");
        {At, 1} ->
            <<Run:At/binary, C, R1/binary>> = R,
            valid(Run, R),
            case C of
                Q -> {[lists:reverse(Acc), Run], R1};
                $\\ ->
                    {Code, R2} = escape(R1),
                    quoted(R2, Q, [<<Code/utf8>>, Run | Acc])
            end
    end.

valid(Run, At) ->
    case ascii(Run) orelse unicode:characters_to_binary(Run) =:= Run of
        true -> ok;
        false -> syntax(At, "the text is not UTF-8")
    end.

%% The character an escape stands for, at the byte after the backslash.
escape(<<C, R/binary>>) when C >= $0, C =< $7 ->
    octal(R, C - $0, 1);
escape(<<"x{", R/binary>> = At) ->
    N = alnums(R, 0),
    case R of
        <<Hex:N/binary, "}", R1/binary>> when N > 0 -> {code(At, Hex), R1};
        _ -> syntax(At, "a bad \\x{...} escape")
    end;
escape(<<"x", A, B, R/binary>> = At) ->
    {code(At, <<A, B>>), R};
escape(<<"^", C, R/binary>>) ->
    {C band 31, R};
escape(<<C, R/binary>>) when C =:= $b -> {8, R};
escape(<<C, R/binary>>) when C =:= $d -> {127, R};
escape(<<C, R/binary>>) when C =:= $e -> {27, R};
escape(<<C, R/binary>>) when C =:= $f -> {12, R};
escape(<<C, R/binary>>) when C =:= $n -> {10, R};
escape(<<C, R/binary>>) when C =:= $r -> {13, R};
escape(<<C, R/binary>>) when C =:= $s -> {32, R};
escape(<<C, R/binary>>) when C =:= $t -> {9, R};
escape(<<C, R/binary>>) when C =:= $v -> {11, R};
escape(<<C/utf8, R/binary>>) -> {C, R};
escape(R) -> syntax(R, "a bad escape").

octal(<<C, R/binary>>, Code, N) when N < 3, C >= $0, C =< $7 -> octal(R, Code * 8 + C - $0, N + 1);
octal(R, Code, _) -> {Code, R}.

code(At, Hex) ->
    try binary_to_integer(Hex, 16) of
        C when C =< 16#10FFFF, C < 16#D800 orelse C > 16#DFFF -> C;
        _ -> syntax(At, "not a character")
    catch error:badarg -> syntax(At, "a bad \\x escape")
    end.

%% ---- binaries -------------------------------------------------------------------------

%% The segments of a binary up to >>, Acc its bytes so far. Runs of small integers, as
%% decode writes a binary that is not text, are read by the native library.
segments(<<D, _/binary>> = R, Acc) when D >= $0, D =< $9; D =< 32 ->
    case byte_run(R) of
        {<<>>, _} -> segment_then(R, Acc);
        {Bytes, R1} -> segments(R1, <<Acc/binary, Bytes/binary>>)
    end;
segments(R, Acc) ->
    segment_then(R, Acc).

segment_then(R, Acc) ->
    {Bytes, R1} = segment(ws(R)),
    case ws(R1) of
        <<",", R2/binary>> -> segments(ws(R2), <<Acc/binary, Bytes/binary>>);
        <<">>", R2/binary>> -> {<<Acc/binary, Bytes/binary>>, R2};
        R2 -> syntax(R2, "a comma or >> should be here")
    end.

%% One segment: a string (its characters as bytes, or with /utf8 as UTF-8), an integer or a
%% character (a byte).
segment(<<"\"", _/binary>> = R) ->
    {Utf8, R1} = strings(R, []),
    case ws(R1) of
        <<"/utf8", R2/binary>> -> {Utf8, R2};
        _ ->
            case ascii(Utf8) of
                true -> {Utf8, R1};
                false -> {<< <<(C band 255)>> || <<C/utf8>> <= Utf8 >>, R1}
            end
    end;
segment(<<"$", R/binary>>) ->
    {C, R1} = char(R),
    {<<(C band 255)>>, R1};
segment(R) ->
    case value(R) of
        {I, R1} when is_integer(I) -> {<<(I band 255)>>, R1};
        _ -> syntax(R, "a string or an integer should be here")
    end.
