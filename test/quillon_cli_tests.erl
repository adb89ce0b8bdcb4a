%% The quillon command-line tool (bin/quillon), run as a child process: decode and encode,
%% from a file and from standard input, --hex both ways, and on faulty input the exit
%% status, the message on standard error and the output written before the fault.
-module(quillon_cli_tests).

-include_lib("eunit/include/eunit.hrl").

%% What test/data/make_sample.py packs, as the terms the tool decodes it to: with its
%% defaults (Tagged false), and with --tag-bin --timestamps (Tagged true), where Python's bytes
%% and Timestamps keep their kinds.
sample_terms(Tagged) ->
    Bin = fun(B) when Tagged -> {bin, B}; (B) -> B end,
    Ts = fun(S, NS) when Tagged -> {timestamp, S, NS};
            (S, NS) -> {ext, -1, timestamp_data(S, NS)}
         end,
    [nil, true, false, 0, 127, 128, 65535, 4294967296, 9223372036854775807,
     18446744073709551615, -1, -32, -33, -9223372036854775808, 1.5, -0.25, 0.1, 1.0e300,
     <<"hello">>, <<"grüße"/utf8>>, binary:copy(<<"x">>, 40), binary:copy(<<"y">>, 200),
     binary:copy(<<"z">>, 300), Bin(<<>>), Bin(<<0, 16#c1, 16#ff>>), Bin(<<"abc">>),
     Bin(list_to_binary(lists:seq(0, 255))), [], [1, [2, [3, []]]], {[]},
     {[{<<"name">>, <<"quillon">>}, {<<"tags">>, [<<"msgpack">>, <<"erlang">>]},
       {<<"size">>, 3}]},
     {[{1, nil}, {<<"nested">>, {[{<<"deep">>, [true, false]}]}}]},
     {[{<<"id">>, Bin(<<1, 2>>)},
       {<<"blob">>, {[{<<"raw">>, Bin(binary:copy(<<255>>, 40))}, {<<"text">>, <<"été"/utf8>>}]}}]},
     lists:seq(0, 19), Ts(1700000000, 0), Ts(1700000000, 500000000), Ts(-1, 999999999),
     [Ts(0, 1), Bin(<<128>>), <<"€"/utf8>>]].

%% The smallest of the three timestamp forms that holds the time, as Python's msgpack picks it.
timestamp_data(S, 0) when S >= 0, S < 1 bsl 32 -> <<S:32>>;
timestamp_data(S, NS) when S >= 0, S < 1 bsl 34 -> <<NS:30, S:34>>;
timestamp_data(S, NS) -> <<NS:32, S:64/signed>>.

%% The checkout: the test build's ebin is <root>/_build/test/lib/quillon/ebin.
root() ->
    Ebin = filename:dirname(code:which(quillon)),
    filename:dirname(filename:dirname(filename:dirname(filename:dirname(filename:dirname(Ebin))))).

sample() -> filename:join([root(), "test", "data", "sample.msgpack"]).

%% Runs bin/quillon with Args and Input on its standard input; gives
%% {ExitStatus, Stdout, Stderr}.
run(Args, Input) ->
    Dir = tmp_dir(),
    In = filename:join(Dir, "in"),
    Err = filename:join(Dir, "err"),
    ok = file:write_file(In, Input),
    Tool = filename:join([root(), "bin", "quillon"]),
    Port = open_port({spawn_executable, "/bin/sh"},
                     [{args, ["-c", "exec \"$0\" \"$@\" <\"$QIN\" 2>\"$QERR\"", Tool | Args]},
                      {env, [{"QIN", In}, {"QERR", Err},
                             {"QUILLON_EBIN", filename:dirname(code:which(quillon))}]},
                      binary, exit_status, use_stdio, hide]),
    {Status, Out} = quillon_test_util:collect(Port),
    {ok, ErrText} = file:read_file(Err),
    ok = file:del_dir_r(Dir),
    {Status, Out, ErrText}.

tmp_dir() ->
    Dir = filename:join([root(), "_build", "test", "quillon_cli_tests",
                         integer_to_list(erlang:unique_integer([positive]))]),
    ok = filelib:ensure_path(Dir),
    Dir.

%% Reads decode's output back as terms.
terms(Text) ->
    {ok, Tokens, _} = erl_scan:string(unicode:characters_to_list(Text)),
    [begin {ok, T} = erl_parse:parse_term(Ts), T end || Ts <- split_dots(Tokens, [])].

split_dots([], []) -> [];
split_dots([{dot, _} = Dot | Rest], Acc) -> [lists:reverse(Acc, [Dot]) | split_dots(Rest, [])];
split_dots([Token | Rest], Acc) -> split_dots(Rest, [Token | Acc]).

contains(Text, Part) -> binary:match(Text, Part) =/= nomatch.

%% ---- the peer sample ------------------------------------------------------------------

%% Python's bytes decode to the terms it packed, one a line; with the kinds kept, encoding
%% decode's output gives Python's bytes back.
sample_round_trip_test() ->
    {ok, Sample} = file:read_file(sample()),
    {0, Text, <<>>} = run(["decode", sample()], <<>>),
    ?assertEqual(sample_terms(false), terms(Text)),
    ?assertEqual(length(sample_terms(false)), length(binary:split(Text, <<"\n">>, [global, trim]))),
    {0, Tagged, <<>>} = run(["decode", "--tag-bin", "--timestamps", sample()], <<>>),
    ?assertEqual(sample_terms(true), terms(Tagged)),
    ?assertEqual({0, Sample, <<>>}, run(["encode"], Tagged)).

%% The main job prints the same as decode on the sample.
main_job_test() ->
    Port = open_port({spawn_executable, "/bin/bash"},
                     [{args, [filename:join([root(), "scripts", "run.sh"])]},
                      {env, [{"QUILLON_EBIN", filename:dirname(code:which(quillon))}]},
                      binary, exit_status, use_stdio, hide]),
    {0, Text} = quillon_test_util:collect(Port),
    ?assertEqual(sample_terms(false), terms(Text)).

%% --version prints the vsn of the .app the tool runs with.
version_test() ->
    ok = case application:load(quillon) of
             ok -> ok;
             {error, {already_loaded, quillon}} -> ok
         end,
    {ok, Vsn} = application:get_key(quillon, vsn),
    ?assertEqual({0, iolist_to_binary(["quillon ", Vsn, "\n"]), <<>>}, run(["--version"], <<>>)).

%% ---- conversions that succeed ---------------------------------------------------------

good_test_() ->
    Big = binary:copy(<<"b">>, 200000),
    Stream = iolist_to_binary([quillon:pack(T) || T <- [Big, 1, Big, [Big, 2]]]),
    Rows =
        [{"decode from stdin", ["decode"], <<16#c0, 16#92, 1, 16#a1, $a, 16#a0>>,
          <<"nil.\n[1,<<\"a\">>].\n<<>>.\n">>},
         {"decode -", ["decode", "-"], <<16#93, 104, 105, 16#ff>>, <<"[104,105,-1].\n">>},
         {"decode empty", ["decode"], <<>>, <<>>},
         %% strings with escapes, UTF-8, and bytes that are neither
         {"decode binaries", ["decode"],
          quillon:pack([<<"a\"b\\c\n\t">>, <<"grüße"/utf8>>, <<233>>, <<0, 127>>, <<"x\e">>]),
          <<"[<<\"a\\\"b\\\\c\\n\\t\">>,<<\"grüße\"/utf8>>,<<233>>,<<0,127>>,<<120,27>>].\n"/utf8>>},
         {"decode --hex", ["decode", "--hex"], <<"c0 92 01\n A1 61\n\t81c0 c3 ">>,
          <<"nil.\n[1,<<\"a\">>].\n{[{nil,true}]}.\n">>},
         {"encode", ["encode"], <<"1. <<\"a\">>.\n[nil, {[{-1, 2.5}]}]. % comment\n">>,
          <<1, 16#a1, $a, 16#92, 16#c0, 16#81, 16#ff, 16#cb, 16#40, 16#04, 0:48>>},
         {"encode a term over lines", ["encode"], <<"[1,\n 2\n ].">>, <<16#92, 1, 2>>},
         {"encode --hex", ["encode", "--hex"], <<"1. <<\"ab\">>.\n{[]}.">>,
          <<"01\na26162\n80\n">>},
         {"encode nothing", ["encode"], <<"\n% only a comment\n">>, <<>>},
         %% today's dialect and the options
         {"decode --current", ["decode", "--current", "--maps", "--tag-bin", "--timestamps"],
          <<16#83, 16#a1, $b, 16#c4, 1, 0, 16#a1, $t, 16#d6, 16#ff, 7:32, 16#a1, $x, 16#d4, 5, 1>>,
          <<"#{<<\"b\">> => {bin,<<0>>},<<\"t\">> => {timestamp,7,0},<<\"x\">> => {ext,5,<<1>>}}.\n">>},
         {"decode --current, default terms", ["decode", "--current"], <<16#d9, 1, $a, 16#d6, 16#ff, 7:32>>,
          <<"<<\"a\">>.\n{ext,-1,<<0,0,0,7>>}.\n">>},
         {"encode --current", ["encode", "--current", "--hex"],
          <<"#{<<\"k\">> => <<255>>}. {timestamp, 7, 0}. {bin, <<\"a\">>}.">>,
          <<"81a16bc401ff\nd6ff00000007\nc40161\n">>},
         {"encode --atoms-as-strings", ["encode", "--hex", "--atoms-as-strings"], <<"[a, nil].">>,
          <<"92a161c0\n">>},
         {"encode --binaries bin", ["encode", "--hex", "--current", "--binaries", "bin"], <<"<<\"a\">>.">>,
          <<"c40161\n">>},
         %% today's dialect unless --raw, and the last of two settings counts
         {"decode, today's dialect by default", ["decode"], <<16#c4, 1, 0, 16#d9, 1, $a>>,
          <<"<<0>>.\n<<\"a\">>.\n">>},
         {"encode, today's dialect by default", ["encode", "--hex"], <<"<<255>>. <<\"a\">>.">>,
          <<"c401ff\na161\n">>},
         {"encode --raw", ["encode", "--hex", "--raw"], <<"<<255>>.">>, <<"a1ff\n">>},
         {"--raw then --current", ["decode", "--raw", "--current"], <<16#c4, 1, 0>>, <<"<<0>>.\n">>},
         %% values bigger than a read of the input, cut by reads
         {"decode across reads", ["decode"], Stream,
          iolist_to_binary(io_lib:format("<<\"~s\">>.\n1.\n<<\"~s\">>.\n[<<\"~s\">>,2].\n",
                                         [Big, Big, Big]))}],
    [{Name, ?_assertEqual({0, Want, <<>>}, run(Args, In))} || {Name, Args, In, Want} <- Rows].

%% ---- faults ---------------------------------------------------------------------------

%% {Name, Args, Input, Status, Stdout, parts of Stderr}
faults() ->
    Big = quillon:pack(binary:copy(<<"c">>, 100000)),
    [{"malformed", ["decode"], <<1, 16#92, 2, 16#c1, 3>>, 1, <<"1.\n">>,
      [<<"malformed value at byte 1">>]},
     {"malformed after a read", ["decode"], <<Big/binary, 7, 16#c1>>, 1,
      <<"<<\"", (binary:copy(<<"c">>, 100000))/binary, "\">>.\n7.\n">>,
      [<<"malformed value at byte 100006">>]},
     {"unrepresentable", ["decode"], <<16#c0, 16#cb, 16#7f, 16#f0, 0:48>>, 1, <<"nil.\n">>,
      [<<"unrepresentable">>, <<"at byte 1">>]},
     {"incomplete tail", ["decode"], <<1, 2, 16#92, 1>>, 1, <<"1.\n2.\n">>,
      [<<"incomplete value at byte 2">>]},
     {"bad hex digit", ["decode", "--hex"], <<"01 0g">>, 1, <<>>, [<<"not a hex digit">>]},
     {"odd hex digits", ["decode", "--hex"], <<"01 02 0">>, 1, <<"1.\n2.\n">>,
      [<<"offset 6">>]},
     {"no encoding", ["encode"], <<"1. foo. 2.">>, 1, <<1>>,
      [<<"term 2 has no encoding: foo">>]},
     %% the culprit is named inside the term, and the library prints no line of its own
     {"no encoding inside a list", ["encode"], <<"[1, {a, b}].">>, 1, <<>>,
      [<<"term 1 has no encoding: {a,b} in [1,{a,b}]\n">>]},
     {"too deep", ["encode", "--max-depth", "1"], <<"[[1]].">>, 1, <<>>,
      [<<"term 1 nests containers deeper than --max-depth">>]},
     {"too deep to decode", ["decode", "--max-depth", "1"], <<16#91, 16#91, 1>>, 1, <<>>,
      [<<"malformed value at byte 0">>]},
     {"newer forms in the raw dialect", ["decode", "--raw"], <<16#c4, 1, 0>>, 1, <<>>,
      [<<"malformed value at byte 0">>]},
     {"--current then --raw", ["decode", "--current", "--raw"], <<16#c4, 1, 0>>, 1, <<>>,
      [<<"malformed value at byte 0">>]},
     %% each bad flag named with what it wants
     {"--max-depth not a number", ["decode", "--max-depth", "x"], <<>>, 2, <<>>,
      [<<"--max-depth wants a non-negative integer">>, <<"not \"x\"">>]},
     {"--max-depth negative", ["encode", "--max-depth", "-1", "--hex"], <<>>, 2, <<>>,
      [<<"--max-depth wants a non-negative integer">>, <<"not \"-1\"">>]},
     {"--max-depth with no value", ["decode", "--max-depth"], <<>>, 2, <<>>,
      [<<"--max-depth wants a non-negative integer">>, <<"given none">>]},
     {"--binaries not a form", ["encode", "--binaries", "raw"], <<>>, 2, <<>>,
      [<<"--binaries wants auto, str or bin, not \"raw\"">>]},
     {"--binaries with no value", ["encode", "--binaries"], <<>>, 2, <<>>,
      [<<"--binaries wants auto, str or bin and was given none">>]},
     {"unknown command", ["frob", "x"], <<>>, 2, <<>>, [<<"unknown command frob">>]},
     {"option before the command", ["--maps", "decode"], <<>>, 2, <<>>,
      [<<"unknown option --maps before the command">>]},
     {"syntax error", ["encode", "--hex"], <<"1.\n[1, 2}.">>, 1, <<"01\n">>,
      [<<"term 2, line 2">>, <<"syntax error">>]},
     {"no dot at the end", ["encode"], <<"1. 2">>, 1, <<1>>, [<<"ends before the dot">>]},
     {"not a term", ["encode"], <<"1 + 2.">>, 1, <<>>, [<<"term 1">>]},
     {"no such file", ["decode", "/nonexistent/x"], <<>>, 2, <<>>,
      [<<"/nonexistent/x: no such file">>]},
     {"no command", [], <<>>, 2, <<>>, [<<"usage:">>]},
     {"unknown option", ["decode", "--maps=1"], <<>>, 2, <<>>, [<<"unknown option --maps=1">>]},
     {"two files", ["decode", "a", "b"], <<>>, 2, <<>>, [<<"one input file">>]}].

faults_test_() ->
    [{Name, fun() ->
                    {Status, Out, Err} = run(Args, In),
                    ?assertEqual({Status, Out}, {WantStatus, WantOut}),
                    ?assertEqual([], [P || P <- Parts, not contains(Err, P)])
            end}
     || {Name, Args, In, WantStatus, WantOut, Parts} <- faults()].

%% ---- decode's text --------------------------------------------------------------------

%% Decode writes each term as the tool always has (old_text/1 below is the tool's Erlang
%% writer before its text came from the native library): floats of every size, integers at
%% the edges of their forms, binaries of every kind of byte, maps of any size (their pairs
%% in maps:to_list/1 order), the tags, empty containers, and nesting.
text_test() ->
    Floats = [M * math:pow(10, E) || M <- [1.0, -1.5, 1.2345678901234567, 9.007199254740993],
                                    E <- lists:seq(-25, 25)]
             ++ [F || <<F:64/float>> <- [<<(rand:uniform(1 bsl 62) + (I bsl 62)):64>> || I <- [0, 1, 2], _ <- lists:seq(1, 100)]]
             ++ [0.0, -0.0, 5.0e-324, 1.7976931348623157e308, 9007199254740992.0, 9007199254740991.0, 0.1,
                 100.0, 1.0e-4, 1.0e-5, 123456789012345680.0],
    Ints = [0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296, 18446744073709551615,
            -1, -32, -33, -128, -129, -32768, -32769, -2147483648, -2147483649, -9223372036854775808],
    Bins = [<<>>, <<"plain">>, <<"a\"b\\c\n\t\r">>, <<"grüße"/utf8>>, <<"€ 𝄞"/utf8>>, <<127>>,
            <<16#C2, 16#80>>, <<16#C2, 16#A0>>, <<16#ED, 16#A0, 16#80>>, <<16#EF, 16#BF, 16#BE>>,
            <<16#EF, 16#BF, 16#BF>>, <<16#C0, 16#80>>, <<16#E0, 16#80, 16#80>>, <<16#F4, 16#90, 16#80, 16#80>>,
            <<16#F4, 16#8F, 16#BF, 16#BF>>, <<"ab", 16#C3>>, <<0>>, <<"x\e">>, <<"tab\there">>,
            list_to_binary(lists:seq(0, 255)), binary:copy(<<"long text ">>, 20000),
            binary:copy(<<1, 2, 250>>, 30000)],
    Terms = Floats ++ Ints ++ Bins
            ++ [nil, true, false, nan, infinity, neg_infinity, [], #{}, [[]], [1, [2, [3]]],
                {bin, <<1>>}, {ext, 5, <<"e">>}, {ext, -128, <<>>}, {timestamp, -1, 999999999},
                maps:from_list([{I, I * 2} || I <- lists:seq(1, 40)]),
                maps:from_list([{integer_to_binary(I), [I, #{I => nil}]} || I <- lists:seq(1, 300)]),
                maps:from_list([{I, -I} || I <- lists:seq(1, 5000)]), #{<<"k">> => #{1 => 2.5}}, lists:seq(1, 70000)],
    Input = iolist_to_binary([quillon:pack(T, [non_finite_atoms, {binaries, str}]) || T <- Terms]),
    {0, Text, <<>>} = run(["decode", "--return-maps", "--tag-bin", "--timestamps", "--non-finite-atoms"], Input),
    Want = iolist_to_binary([[old_text(T), ".\n"] || T <- Terms]),
    ?assertEqual([], first_difference(binary:split(Want, <<"\n">>, [global]), binary:split(Text, <<"\n">>, [global]))).

first_difference([Same | Want], [Same | Got]) -> first_difference(Want, Got);
first_difference([], []) -> [];
first_difference(Want, Got) -> [{want, lists:sublist(Want, 1)}, {got, lists:sublist(Got, 1)}].

old_text(Bin) when is_binary(Bin) -> old_binary_text(Bin);
old_text(I) when is_integer(I) -> integer_to_binary(I);
old_text([]) -> <<"[]">>;
old_text(L) when is_list(L) -> [$[, lists:join($,, [old_text(E) || E <- L]), $]];
old_text(F) when is_float(F) -> float_to_binary(F, [short]);
old_text(A) when is_atom(A) -> atom_to_binary(A);
old_text(T) when is_tuple(T) -> [${, lists:join($,, [old_text(E) || E <- tuple_to_list(T)]), $}];
old_text(M) when is_map(M) ->
    [<<"#{">>, lists:join($,, [[old_text(K), <<" => ">>, old_text(V)] || {K, V} <- maps:to_list(M)]), $}].

old_binary_text(<<>>) -> <<"<<>>">>;
old_binary_text(Bin) ->
    case old_printable(Bin, ascii) of
        ascii -> [<<"<<\"">>, old_escape(Bin), <<"\">>">>];
        utf8 -> [<<"<<\"">>, old_escape(Bin), <<"\"/utf8>>">>];
        false -> [<<"<<">>, lists:join($,, [integer_to_binary(B) || <<B>> <= Bin]), <<">>">>]
    end.

old_printable(<<C, Rest/binary>>, Kind) when C >= 32, C =< 126; C =:= $\t; C =:= $\n; C =:= $\r ->
    old_printable(Rest, Kind);
old_printable(<<C/utf8, Rest/binary>>, _Kind) when C >= 160 -> old_printable(Rest, utf8);
old_printable(<<>>, Kind) -> Kind;
old_printable(_, _Kind) -> false.

old_escape(Bin) ->
    << <<(case C of
              $" -> <<"\\\"">>;
              $\\ -> <<"\\\\">>;
              $\t -> <<"\\t">>;
              $\n -> <<"\\n">>;
              $\r -> <<"\\r">>;
              _ -> <<C>>
          end)/binary>> || <<C>> <= Bin >>.

%% Output cut short by its reader ends the tool quietly, with status 2.
closed_output_test() ->
    Input = quillon:pack(lists:seq(1, 3000000)),
    Dir = tmp_dir(),
    In = filename:join(Dir, "in"),
    ok = file:write_file(In, Input),
    Tool = filename:join([root(), "bin", "quillon"]),
    Port = open_port({spawn_executable, "/bin/bash"},
                     [{args, ["-c", "\"$0\" decode \"$1\" 2>&1 | head -c 10; echo \" ${PIPESTATUS[0]}\"", Tool, In]},
                      {env, [{"QUILLON_EBIN", filename:dirname(code:which(quillon))}]},
                      binary, exit_status, use_stdio, hide]),
    {0, Out} = quillon_test_util:collect(Port),
    ok = file:del_dir_r(Dir),
    ?assertEqual(<<"[1,2,3,4,5 2\n">>, Out).

%% SIGTERM ends a conversion as it ends any command: killed by the signal, not reported as a
%% run that converted all of its input (the tool waits here on input that never comes).
sigterm_test_() ->
    {timeout, 60, fun sigterm/0}.

sigterm() ->
    Dir = tmp_dir(),
    Fifo = filename:join(Dir, "in"),
    [] = os:cmd("mkfifo " ++ Fifo),
    Tool = filename:join([root(), "bin", "quillon"]),
    Port = open_port({spawn_executable, Tool},
                     [{args, ["decode", Fifo]}, {env, [{"QUILLON_EBIN", filename:dirname(code:which(quillon))}]},
                      binary, exit_status, use_stdio, hide]),
    {os_pid, Pid} = erlang:port_info(Port, os_pid),
    %% Blocks until the tool opens its input. The input so far is decoded and written back;
    %% then the tool waits for more.
    {ok, In} = file:open(Fifo, [write, raw, binary]),
    ok = file:write(In, binary:copy(<<16#2a>>, 4 * 65536)),
    ?assertEqual(binary:copy(<<"42.\n">>, 4 * 65536), output(Port, 16 * 65536, [])),
    [] = os:cmd("kill -TERM " ++ integer_to_list(Pid)),
    Status = receive {Port, {exit_status, S}} -> S after 30000 -> still_running end,
    ok = file:close(In),
    ok = file:del_dir_r(Dir),
    ?assertEqual(128 + 15, Status).

output(_Port, 0, Acc) ->
    iolist_to_binary(lists:reverse(Acc));
output(Port, Left, Acc) ->
    receive
        {Port, {data, Data}} when byte_size(Data) =< Left -> output(Port, Left - byte_size(Data), [Data | Acc])
    after 30000 -> error({no_output, Left})
    end.

%% ---- encode of big inputs -------------------------------------------------------------

%% A list longer than a run of the reader, a big binary and ~p's text of terms encode as
%% pack/2 encodes the terms.
encode_big_test_() ->
    {timeout, 60,
     fun() ->
             Terms = [lists:seq(-5000, 15000), [lists:seq(1, 9000)], list_to_binary([I rem 256 || I <- lists:seq(1, 300000)]),
                      #{<<"k">> => [1.5, {bin, <<"x">>}]}, binary:copy(<<"text ">>, 50000)],
             Want = iolist_to_binary([quillon:pack(T, []) || T <- Terms]),
             Printed = unicode:characters_to_binary([io_lib:format("~tp.~n", [T]) || T <- Terms]),
             ?assertEqual({0, Want, <<>>}, run(["encode"], Printed)),
             {0, Text, <<>>} = run(["decode", "--tag-bin", "--return-maps"], Want),
             ?assertEqual({0, Want, <<>>}, run(["encode"], Text))
     end}.

%% A fault deep in a big input is placed, and said in a few hundred bytes whatever the size.
big_fault_test_() ->
    Numbers = lists:join(",", [integer_to_list(I) || I <- lists:seq(1, 1000000)]),
    Rows = [{"no encoding", iolist_to_binary(["[", Numbers, ",foo]."]), [<<"term 1 has no encoding: foo in [">>]},
            {"syntax", iolist_to_binary(["1.\n[", Numbers, ",Foo]."]),
             [<<"term 2, line 2, column 6888898: syntax error: a variable is not a term">>, <<"here: \"Foo].\"">>]}],
    [{Name, {timeout, 60,
             fun() ->
                     {1, _, Err} = run(["encode"], In),
                     ?assert(byte_size(Err) < 400),
                     ?assertEqual([], [P || P <- Parts, not contains(Err, P)])
             end}} || {Name, In, Parts} <- Rows].

%% ---- the flags ------------------------------------------------------------------------

%% Every option of quillon's option() type (the options of the natives' table) has a flag, and
%% every flag's options are ones pack/2 and unpack/2 take.
flags_follow_options_test() ->
    {ok, {quillon, [{abstract_code, {raw_abstract_v1, Forms}}]}} =
        beam_lib:chunks(code:which(quillon), [abstract_code]),
    Types = maps:from_list([{Name, Type} || {attribute, _, type, {Name, Type, []}} <- Forms]),
    Names = lists:usort(option_names(maps:get(option, Types), Types)),
    ?assertEqual(Names, lists:usort([Name || {Name, _, _} <- quillon_codec:options()])),
    Flags = quillon_cli:flags(),
    Sample = fun({_, {value, _, count}, _}) -> ["7"];
                ({_, {value, _, count_or_infinity}, _}) -> ["infinity"];
                ({_, {value, _, [First | _]}, _}) -> [atom_to_list(First)];
                (_) -> []
             end,
    Options = lists:append([quillon_cli:codec_options([Flag | Sample(Row)]) || {Flag, _, _} = Row <- Flags]),
    ?assertEqual(Names, lists:usort([case O of {K, _} -> K; K -> K end || O <- Options])),
    [?assertEqual({O, <<1>>}, {O, quillon:pack(1, [O])}) || O <- Options],
    [?assertEqual({O, {ok, 1}}, {O, quillon:unpack(<<1>>, [O])}) || O <- Options],
    %% --help lists every flag
    {0, Help, <<>>} = run(["--help"], <<>>),
    ?assertEqual([], [F || {F, _, _} <- Flags, not contains(Help, list_to_binary(["  ", F, " "]))]).

%% The names in a type of options: bare atoms, the atom first in a pair, and those of the
%% user types it names.
option_names({atom, _, Name}, _Types) -> [Name];
option_names({type, _, tuple, [First, _]}, Types) -> option_names(First, Types);
option_names({type, _, union, Alternatives}, Types) ->
    lists:append([option_names(A, Types) || A <- Alternatives]);
option_names({user_type, _, Name, []}, Types) -> option_names(maps:get(Name, Types), Types).

%% The value flags, in both forms, and what the library options do through them.
flag_forms_test_() ->
    Inf = <<16#cb, 16#7f, 16#f0, 0:48>>,
    Rows = [{"--non-finite-atoms decodes", ["decode", "--non-finite-atoms"], Inf, {0, <<"infinity.\n">>}},
            {"--non-finite-atoms encodes", ["encode", "--hex", "--non-finite-atoms"], <<"neg_infinity.">>,
             {0, <<"cbfff0000000000000\n">>}},
            {"--return-maps", ["decode", "--return-maps"], <<16#81, 1, 2>>, {0, <<"#{1 => 2}.\n">>}},
            {"--max-depth=1", ["decode", "--max-depth=1"], <<16#91, 16#91, 1>>, {1, <<>>}},
            {"--max-depth=2", ["decode", "--max-depth=2"], <<16#91, 16#91, 1>>, {0, <<"[[1]].\n">>}},
            {"--binaries=bin", ["encode", "--hex", "--binaries=bin"], <<"<<\"a\">>.">>, {0, <<"c40161\n">>}},
            {"--budget 1", ["decode", "--budget", "1"], quillon:pack(lists:seq(1, 5000)),
             {0, iolist_to_binary([io_lib:format("~w", [lists:seq(1, 5000)]), ".\n"])}},
            {"--max-buffer 1000", ["decode", "--max-buffer", "1000"], long_bin(), {1, <<"1.\n">>}},
            {"--max-buffer=200000", ["decode", "--max-buffer=200000"], long_bin(), {0, prefix, <<"1.\n<<0,">>}},
            {"--max-buffer=infinity", ["decode", "--max-buffer=infinity"], <<16#c4, 3, 0, 1, 2>>, {0, <<"<<0,1,2>>.\n">>}}],
    [{Name, fun() ->
                    {S, O, _} = run(Args, In),
                    case Want of
                        {WS, prefix, P} -> ?assertEqual({WS, P}, {S, binary:part(O, 0, min(byte_size(P), byte_size(O)))});
                        _ -> ?assertEqual(Want, {S, O})
                    end
            end} || {Name, Args, In, Want} <- Rows].

%% A value longer than a read of the input, after a 1.
long_bin() -> <<1, 16#c6, 100000:32, 0:800000>>.

flag_faults_test_() ->
    Rows = [{["decode", "--max-buffer", "x"], <<"--max-buffer wants a non-negative integer or infinity, not \"x\"">>},
            {["decode", "--max-buffer=-1"], <<"--max-buffer wants a non-negative integer or infinity, not \"-1\"">>},
            {["decode", "--budget"], <<"--budget wants a non-negative integer and was given none">>},
            {["decode", "--budget=infinity"], <<"--budget wants a non-negative integer, not \"infinity\"">>},
            {["decode", "--return-maps=1"], <<"unknown option --return-maps=1">>},
            {["encode", "--binaries=raw"], <<"--binaries wants auto, str or bin, not \"raw\"">>},
            {["decode", "--max-buffer", "1000"], <<"the value at byte 1 is larger than --max-buffer">>}],
    [{lists:flatten(lists:join(" ", Args)),
      fun() ->
              {Status, _, Err} = run(Args, long_bin()),
              ?assert(Status > 0),
              ?assert(contains(Err, Part))
      end} || {Args, Part} <- Rows].
