%% pack/2: the raw dialect against pack/1, the current dialect's forms byte for byte at their boundaries, tagged terms,
%% Erlang maps, the culprit of a failure, max_depth, and that nothing is printed.
-module(quillon_pack_opts_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

%% The options as flags, so that the tables stay short: or-ed together, they stand for the
%% option lists of options/2.
-define(RAW, 0).
-define(CUR, 1).
-define(ATOMS, 2).
-define(STR, 4).
-define(BIN, 8).
-define(DEPTH, 32).  % pack/2's default max_depth

pack(T, Flags) -> pack_opts(T, Flags, ?DEPTH).

pack_opts(T, Flags, Depth) -> quillon:pack(T, options(Flags, Depth)).

options(Flags, Depth) ->
    [{dialect, if Flags band ?CUR =/= 0 -> current; true -> raw end}]
        ++ [atoms_as_strings || Flags band ?ATOMS =/= 0]
        ++ [{binaries, str} || Flags band ?STR =/= 0]
        ++ [{binaries, bin} || Flags band ?BIN =/= 0]
        ++ [{max_depth, if Depth =:= infinity -> 1 bsl 40; true -> Depth end}].

x(N) -> binary:copy(<<$x>>, N).

nest(0, Inner, _Wrap) -> Inner;
nest(N, Inner, Wrap) -> nest(N - 1, Wrap(Inner), Wrap).

%% ---- the raw dialect is pack/1 -----------------------------------------------------------

raw_is_pack1_test_() ->
    {timeout, 120,
     ?_assert(proper:quickcheck(
                ?FORALL(T, quillon_prop_tests:canonical(),
                        pack_opts(T, ?RAW, infinity) =:= quillon:pack(T)),
                [{numtests, 1000}, {max_size, 30}, quiet]))}.

%% Terms PropEr's canonical terms leave out: the raw forms at their edges, strings, the
%% integer ends, and the binaries option, which the raw dialect ignores.
raw_edges_are_pack1_test_() ->
    Terms = [<<>>, x(31), x(32), x(255), x(256), x(65535), x(65536), <<16#ff, 16#c0>>,
             "abcd", [300, 1], lists:seq(0, 255), 1 bsl 63 - 1, -(1 bsl 63), -33, 2.5,
             {[]}, {[{x(40), [nil, true, false]}]}, lists:duplicate(16, 1)],
    [?_assertEqual(quillon:pack(T), pack(T, F)) || T <- Terms, F <- [?RAW, ?RAW bor ?BIN, ?RAW bor ?STR]].

%% ---- current-dialect strings and binaries --------------------------------------------------

str_forms_test_() ->
    [?_assertEqual(<<Head/binary, (x(N))/binary>>, pack(x(N), F))
     || {N, Head} <- [{0, <<16#a0>>}, {31, <<16#bf>>}, {32, <<16#d9, 32>>}, {255, <<16#d9, 255>>},
                      {256, <<16#da, 1, 0>>}, {65535, <<16#da, 255, 255>>},
                      {65536, <<16#db, 0, 1, 0, 0>>}],
        F <- [?CUR, ?CUR bor ?STR]].

bin_forms_test_() ->
    [?_assertEqual(<<Head/binary, (x(N))/binary>>, pack(T, F))
     || {N, Head} <- [{0, <<16#c4, 0>>}, {255, <<16#c4, 255>>}, {256, <<16#c5, 1, 0>>},
                      {65535, <<16#c5, 255, 255>>}, {65536, <<16#c6, 0, 1, 0, 0>>}],
        {T, F} <- [{x(N), ?CUR bor ?BIN}, {{bin, x(N)}, ?CUR}, {{bin, x(N)}, ?CUR bor ?STR}]].

%% binaries=auto: str exactly when the bytes are UTF-8 (no overlong form, no surrogate,
%% nothing past U+10FFFF, nothing cut short); the long ASCII runs go through the 8-byte scan.
utf8_test_() ->
    Ascii = x(21),
    Valid = [<<"plain">>, <<16#c3, 16#a9>>, <<16#c2, 16#80>>, <<16#df, 16#bf>>, <<16#e2, 16#82, 16#ac>>,
             <<16#e0, 16#a0, 16#80>>, <<16#ed, 16#9f, 16#bf>>, <<16#ee, 16#80, 16#80>>,
             <<16#f0, 16#90, 16#80, 16#80>>, <<16#f0, 16#9f, 16#98, 16#80>>, <<16#f4, 16#8f, 16#bf, 16#bf>>,
             <<Ascii/binary, 16#c3, 16#a9, Ascii/binary>>, <<0, 127>>],
    Invalid = [<<16#c0, 16#80>>, <<16#c1, 16#bf>>, <<16#e0, 16#80, 16#80>>, <<16#e0, 16#9f, 16#bf>>,
               <<16#ed, 16#a0, 16#80>>, <<16#ed, 16#bf, 16#bf>>, <<16#f0, 16#80, 16#80, 16#80>>,
               <<16#f0, 16#8f, 16#bf, 16#bf>>, <<16#f4, 16#90, 16#80, 16#80>>, <<16#f5, 16#80, 16#80, 16#80>>,
               <<16#ff>>, <<16#80>>, <<$a, 16#bf, $b>>, <<16#c3>>, <<16#e2, 16#82>>, <<16#f0, 16#9f, 16#98>>,
               <<16#c3, $a>>, <<16#e2, 16#28, 16#a1>>, <<16#f0, 16#9f, 16#28, 16#80>>,
               <<Ascii/binary, 16#80>>, <<Ascii/binary, 16#e2, 16#82>>, <<Ascii/binary, 16#c3, 16#a9, 16#ff>>],
    Str = fun(B) when byte_size(B) < 32 -> <<(16#a0 bor byte_size(B)), B/binary>>;
             (B) -> <<16#d9, (byte_size(B)), B/binary>>
          end,
    Bin = fun(B) -> <<16#c4, (byte_size(B)), B/binary>> end,
    [?_assertEqual(Str(B), pack(B, ?CUR)) || B <- Valid]
    ++ [?_assertEqual(Bin(B), pack(B, ?CUR)) || B <- Invalid]
    %% binaries=str writes the bytes as they are, valid or not
    ++ [?_assertEqual(Str(B), pack(B, ?CUR bor ?STR)) || B <- Invalid].

%% ASCII is passed over a word at a time, the last word overlapping: a stray continuation
%% byte (bin) or a whole character (str) at every place of every length up to three words and
%% a half, where a word boundary could hide it.
utf8_every_place_test_() ->
    Place = fun(N, I, Bytes) -> <<(x(I))/binary, Bytes/binary, (x(N - I - byte_size(Bytes)))/binary>> end,
    Form = fun(B) when byte_size(B) < 32 -> <<(16#a0 bor byte_size(B))>>; (B) -> <<16#d9, (byte_size(B))>> end,
    [?_test([begin
                 Stray = Place(N, I, <<16#80>>),
                 ?assertEqual(<<16#c4, N, Stray/binary>>, pack(Stray, ?CUR))
             end || N <- lists:seq(1, 40), I <- lists:seq(0, N - 1)]),
     ?_test([begin
                 Char = Place(N, I, <<16#c3, 16#a9>>),
                 ?assertEqual(<<(Form(Char))/binary, Char/binary>>, pack(Char, ?CUR))
             end || N <- lists:seq(2, 40), I <- lists:seq(0, N - 2)])].

%% The same binary term met again keeps its form (the check's answer is remembered).
repeated_binaries_test() ->
    Good = <<"key">>,
    Bad = <<16#ff>>,
    ?assertEqual(<<16#94, 16#a3, "key", 16#c4, 1, 16#ff, 16#a3, "key", 16#c4, 1, 16#ff>>,
                 pack([Good, Bad, Good, Bad], ?CUR)).

%% A binary of up to 255 bytes is copied as a str before its check is done, and one that is
%% not UTF-8 gets the bin header (a fixstr's body moved on by a byte): at every place around
%% the end of the first 512 bytes of output (where the output moves into a binary of its own),
%% a str or a bin of each length class has every byte where it belongs, and the bytes after it.
short_binary_at_output_growth_test_() ->
    Bodies = [{Str, Bad} || N <- [1, 3, 4, 7, 8, 15, 16, 31, 32, 33, 48, 100, 255], Str <- [x(N)],
                            Bad <- [<<16#ff, (x(N - 1))/binary>>, <<(x(N - 1))/binary, 16#c3>>]],
    Form = fun(B) when byte_size(B) < 32 -> <<(16#a0 bor byte_size(B))>>; (B) -> <<16#d9, (byte_size(B))>> end,
    [?_test([begin
                 Filler = x(K),
                 Want = <<16#94, 16#da, K:16, Filler/binary, (Form(Str))/binary, Str/binary,
                          16#c4, (byte_size(Bad)), Bad/binary, 16#a1, "z">>,
                 ?assertEqual(Want, pack([Filler, Str, Bad, <<"z">>], ?CUR))
             end || K <- lists:seq(440, 512)])
     || {Str, Bad} <- Bodies].

%% ---- ext and timestamps ---------------------------------------------------------------------

ext_test_() ->
    D = fun(N) -> binary:copy(<<7>>, N) end,
    [?_assertEqual(<<Head/binary, (D(N))/binary>>, pack({ext, T, D(N)}, ?CUR))
     || {T, N, Head} <- [{5, 1, <<16#d4, 5>>}, {5, 2, <<16#d5, 5>>}, {5, 4, <<16#d6, 5>>},
                         {5, 8, <<16#d7, 5>>}, {5, 16, <<16#d8, 5>>}, {5, 0, <<16#c7, 0, 5>>},
                         {-128, 3, <<16#c7, 3, 16#80>>}, {127, 17, <<16#c7, 17, 127>>},
                         {5, 255, <<16#c7, 255, 5>>}, {5, 256, <<16#c8, 1, 0, 5>>},
                         {5, 65535, <<16#c8, 255, 255, 5>>}, {5, 65536, <<16#c9, 0, 1, 0, 0, 5>>},
                         %% type -1 with data that is a timestamp
                         {-1, 4, <<16#d6, 16#ff>>}]].

timestamp_test_() ->
    [?_assertEqual(Want, pack({timestamp, S, NS}, ?CUR))
     || {S, NS, Want} <- [{0, 0, <<16#d6, 16#ff, 0:32>>},
                          {1 bsl 32 - 1, 0, <<16#d6, 16#ff, 16#ffffffff:32>>},
                          {1 bsl 32, 0, <<16#d7, 16#ff, (1 bsl 32):64>>},
                          {0, 1, <<16#d7, 16#ff, (1 bsl 34):64>>},
                          {1 bsl 34 - 1, 999999999, <<16#d7, 16#ff, 999999999:30, (1 bsl 34 - 1):34>>},
                          {1 bsl 34, 0, <<16#c7, 12, 16#ff, 0:32, (1 bsl 34):64>>},
                          {-1, 0, <<16#c7, 12, 16#ff, 0:32, -1:64/signed>>},
                          {-(1 bsl 63), 5, <<16#c7, 12, 16#ff, 5:32, (-(1 bsl 63)):64/signed>>},
                          {1 bsl 63 - 1, 0, <<16#c7, 12, 16#ff, 0:32, (1 bsl 63 - 1):64>>}]].

%% Tagged terms that do not hold, and all of them in the raw dialect: {badarg, Term}.
bad_tagged_terms_test_() ->
    Bad = [{bin, [1]}, {bin, <<1:4>>}, {bin, a, b},
           {ext, 128, <<1>>}, {ext, -129, <<1>>}, {ext, 1.0, <<1>>}, {ext, 1, [1]}, {ext, 1, <<1:4>>},
           {ext, -1, <<1, 2, 3>>}, {ext, -1, <<1000000000:32, 0:64>>}, {ext, -1, <<1000000000:30, 0:34>>},
           {timestamp, 0, 1000000000}, {timestamp, 0, -1}, {timestamp, 1 bsl 63, 0},
           {timestamp, -(1 bsl 63) - 1, 0}, {timestamp, 0.0, 0}, {timestamp, 0}],
    Good = [{bin, <<"a">>}, {ext, 1, <<1>>}, {timestamp, 1, 2}],
    [?_assertEqual({error, {badarg, T}}, pack(T, ?CUR)) || T <- Bad]
    ++ [?_assertEqual({error, {badarg, T}}, pack(T, F)) || T <- Bad ++ Good, F <- [?RAW, ?RAW bor ?ATOMS]]
    ++ [?_assertEqual({error, {badarg, T}}, quillon:pack(T)) || T <- Good].

%% ---- maps, integers, atoms -----------------------------------------------------------------

erlang_maps_test_() ->
    Small = maps:from_list([{I, I} || I <- lists:seq(1, 16)]),
    Big = maps:from_list([{I, -I} || I <- lists:seq(1, 40)]),  % past 32 keys: a hash map
    %% maps:to_list/1's order, for a hash map too
    Pairs = fun(M) -> << <<(quillon:pack(K))/binary, (quillon:pack(V))/binary>> || {K, V} <- maps:to_list(M) >> end,
    [?_assertEqual(Want, pack(M, F))
     || {M, Want} <- [{#{}, <<16#80>>}, {#{1 => 2}, <<16#81, 1, 2>>},
                      {Small, <<16#de, 0, 16, (Pairs(Small))/binary>>},
                      {Big, <<16#de, 0, 40, (Pairs(Big))/binary>>},
                      {#{[1] => #{}}, <<16#81, 16#91, 1, 16#80>>}],
        F <- [?RAW, ?CUR]]
    ++ [?_assertEqual({error, {badarg, #{}}}, quillon:pack(#{}))].

integers_test_() ->
    [?_assertEqual(<<16#cf, 16#80, 0:56>>, pack(1 bsl 63, ?RAW)),
     ?_assertEqual(<<16#cf, (1 bsl 64 - 1):64>>, pack(1 bsl 64 - 1, ?CUR)),
     ?_assertEqual(<<16#92, 16#cf, (1 bsl 64 - 1):64, 16#cf, (1 bsl 63):64>>,
                   pack([1 bsl 64 - 1, 1 bsl 63], ?RAW)),
     ?_assertEqual({error, {badarg, 1 bsl 64}}, pack([1, 1 bsl 64], ?CUR)),
     ?_assertEqual({error, {badarg, -(1 bsl 63) - 1}}, pack(-(1 bsl 63) - 1, ?RAW)),
     ?_assertEqual({error, {badarg, 1 bsl 63}}, quillon:pack(1 bsl 63))].

atoms_test_() ->
    Long = list_to_atom(lists:duplicate(32, $a)),
    Sun = list_to_atom([16#65e5]),  % beyond Latin-1: its UTF-8 bytes E6 97 A5
    [?_assertEqual(Want, pack(A, F))
     || {A, F, Want} <- [{foo, ?ATOMS, <<16#a3, "foo">>}, {foo, ?ATOMS bor ?CUR, <<16#a3, "foo">>},
                         {foo, ?ATOMS bor ?CUR bor ?BIN, <<16#a3, "foo">>},
                         {'é', ?ATOMS bor ?CUR, <<16#a2, 16#c3, 16#a9>>},
                         {Sun, ?ATOMS bor ?CUR, <<16#a3, 16#e6, 16#97, 16#a5>>},
                         {Long, ?ATOMS bor ?CUR, <<16#d9, 32, (atom_to_binary(Long))/binary>>},
                         {Long, ?ATOMS, <<16#da, 0, 32, (atom_to_binary(Long))/binary>>},
                         {'nil\0x', ?ATOMS, <<16#a5, "nil", 0, "x">>},
                         {[nil, true, false], ?ATOMS bor ?CUR, <<16#93, 16#c0, 16#c3, 16#c2>>}]]
    ++ [?_assertEqual({error, {badarg, A}}, pack(A, F))
        || A <- [foo, 'é', Sun, 'nil\0x', undefined], F <- [?RAW, ?CUR]]
    ++ [?_assertEqual(<<16#c0>>, quillon:pack('nil\0x'))].

%% ---- the culprit ---------------------------------------------------------------------------

culprit_test_() ->
    Pid = self(),
    [?_assertEqual({error, {badarg, Culprit}}, pack(T, F))
     || {T, Culprit} <- [{[1, foo], foo}, {[foo, bar], foo}, {[1 | 2], [1 | 2]},
                         {[1, [2 | 3]], [2 | 3]}, {{foo}, {foo}}, {{[{1, 2} | x]}, {[{1, 2} | x]}},
                         {{[{1, 2}, foo]}, foo}, {{[{1}]}, {1}}, {{[{foo, bar}]}, foo},
                         {{[{1, [bar]}]}, bar}, {#{1 => foo}, foo}, {[#{k => 1}], k},
                         {[1.5, <<1:4>>], <<1:4>>}, {{1, 2}, {1, 2}}, {{}, {}},
                         {[Pid], Pid}, {{[{nil, [1, 2, {3}]}]}, {3}},
                         %% a bad term in a pair comes before a bad pair after it
                         {{[{foo, 1}, bar]}, foo}, {{[{1, [foo]}, {2, 3, 4}]}, foo},
                         {{[{1, 2}, {3, 4, 5}]}, {3, 4, 5}}, {{[{1, 2}, {3, 4} | x]}, {[{1, 2}, {3, 4} | x]}}],
        F <- [?RAW, ?CUR]]
    %% a pairs list of more pairs than are read at once
    ++ [?_assertEqual({error, {badarg, foo}}, pack({[{I, I} || I <- lists:seq(1, 3000)] ++ [{foo, 1}]}, ?CUR))].

%% ---- max_depth -----------------------------------------------------------------------------

%% N containers deep encode under max_depth N; under N - 1 the innermost is the culprit.
max_depth_test_() ->
    Wraps = [fun(T) -> [T] end, fun(T) -> {[{1, T}]} end, fun(T) -> #{1 => T} end,
             fun(T) -> [1, T, 2] end],
    [[?_assertMatch(<<_/binary>>, pack_opts(nest(N, 1, W), ?CUR, N)),
      ?_assertEqual({error, {too_deep, nest(1, 1, W)}},
                    pack_opts(nest(N, 1, W), ?CUR, N - 1))]
     || W <- Wraps, N <- [1, 2, ?DEPTH, 100]].

%% The default depth, as the tests pass it, and the empty containers: opening one counts.
default_and_empty_depth_test_() ->
    List = fun(T) -> [T] end,
    %% nest(N, [], List) is N + 1 containers deep
    [?_assertEqual(<<(binary:copy(<<16#91>>, ?DEPTH - 1))/binary, 16#90>>,
                   pack(nest(?DEPTH - 1, [], List), ?RAW)),
     ?_assertEqual({error, {too_deep, []}}, pack(nest(?DEPTH, [], List), ?RAW))]
    ++ [?_assertEqual({error, {too_deep, T}}, pack_opts(T, ?CUR, 0))
        || T <- [[], #{}, {[]}, "abcd", [1], #{1 => 2}, {[{1, 2}]}, {[{1, 2}, x]}]]
    ++ [?_assertEqual({error, {too_deep, Inner}}, pack_opts([1, Inner], ?CUR, 1))
        || Inner <- [[], #{}, {[]}, "abcd"]]
    ++ [?_assertEqual(Want, pack_opts(T, ?CUR, 0))
        || {T, Want} <- [{1, <<1>>}, {<<"a">>, <<16#a1, $a>>}, {{bin, <<>>}, <<16#c4, 0>>},
                         {{ext, 1, <<1>>}, <<16#d4, 1, 1>>}]]
    ++ [?_assertMatch(<<_/binary>>, pack_opts(nest(100000, 1, fun(T) -> [T] end), ?RAW, infinity))].

%% ---- no output -----------------------------------------------------------------------------

%% Failing calls print nothing; the pack/1 call after them shows the child's output is seen.
prints_nothing_test_() ->
    {timeout, 60,
     ?_assertEqual(<<"bad 103 1\n">>,
                   quillon_child:stdout(
                     "{error, {badarg, foo}} = quillon:pack([1, foo], []),"
                     "{error, {badarg, bar}} = quillon:pack([[[1, bar]]], [{dialect, current}]),"
                     "{error, {badarg, {x}}} = quillon:pack({[{nil, [{x}]}]}, [{dialect, current}]),"
                     "{error, {too_deep, [1]}} = quillon:pack([[[1]]], [{max_depth, 2}]),"
                     "<<_/binary>> = quillon:pack([1, <<255>>, #{a => 1}], [{dialect, current}, atoms_as_strings]),"
                     "{error, {badarg, [1, foo]}} = quillon:pack([1, foo])"))}.

%% ---- a walk in slices ----------------------------------------------------------------------

%% A walk that pauses often (budget 0 after every element, 1, 100, the default) gives the bytes
%% of one that never pauses: containers a hundred thousand deep, whose frames outlive many
%% pauses and come back one by one; bodies around the least a slice copies and around the
%% budget, checked for UTF-8 across pauses (a character cut by a slice's end, a bad byte in the
%% last slice, a character cut by the body's end); maps past the size walked as their list of
%% pairs, nested and beside smaller ones.
sliced_walk_test_() ->
    Big = fun(N) -> maps:from_list([{I, <<I:24>>} || I <- lists:seq(1, N)]) end,
    U = binary:copy(<<"é€😀x"/utf8>>, 20000),
    Bodies = [binary:copy(<<"a">>, N) || N <- [64, 65, 130, 131071, 131072, 131073]]
        ++ [U, <<U/binary, 16#ff>>, binary:part(U, 0, byte_size(U) - 1), <<16#ff, U/binary>>],
    Cases = [{deep_lists, nest(100000, [1, 2], fun(T) -> [T] end), []},
             {deep_mixed, nest(30000, <<"x">>, fun(T) -> [1, #{k => {[{<<"k">>, [T, 2.5]}]}}] end), [atoms_as_strings]},
             {bodies, Bodies, []},
             {bodies_str, Bodies, [{binaries, str}]},
             {bodies_bin, Bodies, [{binaries, bin}]},
             {bodies_raw, Bodies, [{dialect, raw}]},
             {tagged_bodies, [{bin, U}, {ext, 9, U}, {ext, -9, binary:copy(<<7>>, 200)}], []},
             {big_maps, [Big(16384), Big(16385), #{a => Big(40000), <<"b">> => [Big(20000)]}], [atoms_as_strings]},
             %% lists past the cells a slice counts at its room (8,192 at the default budget), whose
             %% count goes on over several slices, one of them among lists just past the cells a
             %% list's walk keeps
             {long_lists, [lists:seq(1, 100000), {[{I, [I]} || I <- lists:seq(1, 30000)]},
                           [lists:seq(1, N) || N <- [4095, 4096, 4097, 12289]]], []},
             {pairs_lists, [{[{I, <<I:24>>} || I <- lists:seq(1, N)]} || N <- [0, 1, 3, 2047, 2048, 2049, 5000]], []}],
    [{lists:flatten(io_lib:format("~s ~w", [Name, B])),
      {timeout, 60, ?_assert(quillon:pack(T, [{max_depth, 1 bsl 40}, {budget, 1 bsl 40} | Opts])
                             =:= quillon:pack(T, [{max_depth, 1 bsl 40} | B ++ Opts]))}}
     || {Name, T, Opts} <- Cases, B <- [[{budget, 0}], [{budget, 1}], [{budget, 100}], []]].

%% The bytes themselves for a few of them, so that the walks above cannot agree on wrong bytes.
sliced_bytes_test_() ->
    U = binary:copy(<<"é"/utf8>>, 100),
    Bad = <<U/binary, 16#c3>>,
    Big = maps:from_list([{I, I} || I <- lists:seq(1, 20000)]),
    Pairs = << <<(quillon:pack(K))/binary, (quillon:pack(V))/binary>> || {K, V} <- maps:to_list(Big) >>,
    [[?_assertEqual(<<16#d9, 200, U/binary>>, quillon:pack(U, B)),
      ?_assertEqual(<<16#c4, 201, Bad/binary>>, quillon:pack(Bad, B)),
      ?_assert(<<16#de, 20000:16, Pairs/binary>> =:= quillon:pack(Big, B)),
      ?_assert(<<16#de, 20000:16, Pairs/binary>> =:= quillon:pack({maps:to_list(Big)}, B)),
      ?_assertEqual(<<(binary:copy(<<16#91>>, 5000))/binary, 16#92, 1, 16#c4, 201, Bad/binary>>,
                    quillon:pack(nest(5000, [1, {bin, Bad}], fun(T) -> [T] end), [{max_depth, 6000} | B]))]
     || B <- [[{budget, 0}], [{budget, 7}], []]].

%% A walk that stops keeps what it needs where the collector sees it: full collections of the
%% caller between its slices, as many as another process can ask for, change nothing. Each call
%% runs in a process holding only its own term, so that a collection costs what that term does,
%% and the collector stops after a bounded number of them, so that how long this takes does not
%% hang on how the schedulers interleave the two processes.
collected_between_slices_test_() ->
    {timeout, 120, fun collected_between_slices/0}.

collected_between_slices() ->
    Big = maps:from_list([{I, -I} || I <- lists:seq(1, 16385)]),
    Deep = [nest(100, #{<<"k">> => [1.5, binary:copy(<<"é"/utf8>>, 200)]}, fun(T) -> [T, <<"x">>] end),
            {ext, 5, binary:copy(<<1>>, 500)}],
    %% a map walked as its list of pairs takes many slices at a small budget: a larger one for it
    %% and a list counted over many slices, its count's place kept between them
    Long = [lists:seq(1, 50000), {[{<<"k">>, lists:seq(1, 9000)}]}],
    Calls = [{Deep, 0}, {Deep, 7}, {[Deep, Big], 20000}, {Long, 1000}],
    Opts = [{max_depth, 1 bsl 40}],
    [?assert(quillon:pack(T, [{budget, 1 bsl 40} | Opts]) =:=
                 quillon_test_util:collected_while(fun() -> quillon:pack(T, [{budget, B} | Opts]) end))
     || {T, B} <- Calls].
