%% Real peers in today's MessagePack format, both directions, each library with its default
%% settings: Debian's python3-msgpack (test/peers/peer_current.py), ruby-msgpack
%% (peer_current.rb) and @msgpack/msgpack from npm (peer_current.js, installed under
%% test/peers/node_modules by scripts/setup.sh).
%%
%% Peer to quillon: `PEER write` prints NAME HEX DESC for each value of the peer's table. The
%% bytes must decode with quillon:unpack/2 in the current dialect to the value DESC describes,
%% with tag_bin and timestamps (pairs in stream order), and also with return_maps and with no
%% option at all; quillon:pack/2 must write that value back as the peer's very bytes (both
%% choose the shortest forms); the values laid end to end must split with unpack_all/2.
%%
%% quillon to peer: the terms below are packed with quillon:pack/2 in the current dialect and
%% `PEER read MODE FILE` decodes each NAME HEX line, printing NAME DESC, or NAME !Error when
%% the peer's decoder refuses the bytes. DESC must be view/2 of what the term stands for, that
%% is of what quillon:unpack/2 with tag_bin and timestamps gives back for it.
%%
%% DESC, the same in every peer: nil, true, false; i<decimal>; f<16 hex digits of the IEEE
%% 754 double>; s<hex> for a str (its bytes); b<hex> for a bin; x<type>:<hex> for an ext;
%% t<seconds>:<nanoseconds> for a timestamp (tinvalid: a JavaScript Date out of its range);
%% [a,b,...]; {k=v,...} with pairs in the order the decoded value holds them.
-module(quillon_current_peer_tests).

-include_lib("eunit/include/eunit.hrl").

%% The peer runner, for the other peer checks (quillon_non_finite_tests).
-export([with_runtime/2, run/2]).

-define(CURRENT, {dialect, current}).
-define(MAX64, 9223372036854775807).
-define(MIN64, -9223372036854775808).
-define(MAXU64, 18446744073709551615).

%% ---- the peers ---------------------------------------------------------------------------

runtime(python) -> "/usr/bin/python3";
runtime(ruby) -> os:find_executable("ruby");
runtime(js) -> os:find_executable("node").

script(python) -> "peer_current.py";
script(ruby) -> "peer_current.rb";
script(js) -> "peer_current.js".

%% {Peer, read mode, the view/2 of what that reader makes of a value}
readers() ->
    [{python, "default", python}, {python, "raw", python_raw},
     {ruby, "default", ruby}, {ruby, "ext", ruby_ext},
     {js, "default", js}].

%% A peer whose language is not installed is skipped with a note on the console; anything
%% else missing (the peer's library) fails its tests.
with_runtime(Peer, Tests) ->
    Exe = runtime(Peer),
    case is_list(Exe) andalso filelib:is_regular(Exe) of
        true ->
            Tests();
        false ->
            Note = lists:flatten(io_lib:format("SKIPPED: the ~s peer, its runtime is not installed"
                                               " (scripts/setup.sh installs it)", [Peer])),
            {Note, fun() -> io:format(user, "~n*** ~s: ~s~n", [?MODULE, Note]) end}
    end.

%% Runs the peer and gives its standard output as lines, each split at its spaces.
run(Peer, Args) ->
    Dir = quillon_test_util:peers_dir(),
    Peer =/= js orelse
        filelib:is_regular(filename:join([Dir, "node_modules", "@msgpack", "msgpack", "package.json"]))
        orelse error({js_peer_library_missing, "run scripts/setup.sh"}),
    Port = open_port({spawn_executable, runtime(Peer)},
                     [{args, [filename:join(Dir, script(Peer)) | Args]},
                      binary, exit_status, use_stdio, hide]),
    Out = collect(Port, []),
    [binary:split(L, <<" ">>, [global]) || L <- binary:split(Out, <<"\n">>, [global, trim_all])].

collect(Port, Acc) ->
    receive
        {Port, {data, D}} -> collect(Port, [D | Acc]);
        {Port, {exit_status, 0}} -> iolist_to_binary(lists:reverse(Acc));
        {Port, {exit_status, N}} -> error({peer_failed, N})
    after 120000 -> error(peer_timeout)
    end.

temp_file(Peer) ->
    Dir = case os:getenv("TMPDIR") of false -> "/tmp"; D -> D end,
    filename:join(Dir, io_lib:format("quillon_current_peer_~s_~s_~p.txt",
                                     [Peer, os:getpid(), erlang:unique_integer([positive])])).

hex(B) -> quillon_test_util:hex(B).

%% ---- descriptions ------------------------------------------------------------------------

%% Of a term in the form quillon:unpack/2 gives with tag_bin and timestamps (no return_maps).
describe(T) -> quillon_test_util:describe(T, "s").

%% The same value as unpack/2 gives it with return_maps (a repeated key: the later pair wins).
as_maps(L) when is_list(L) -> [as_maps(X) || X <- L];
as_maps({Pairs}) when is_list(Pairs) -> maps:from_list([{as_maps(K), as_maps(V)} || {K, V} <- Pairs]);
as_maps(X) -> X.

%% The same value as unpack/2 gives it with no option: bin as a plain binary, a timestamp as
%% its ext (every peer writes the shortest form).
plain({bin, B}) -> B;
plain({timestamp, S, NS}) -> {ext, -1, ts_data(S, NS)};
plain(L) when is_list(L) -> [plain(X) || X <- L];
plain({Pairs}) when is_list(Pairs) -> {[{plain(K), plain(V)} || {K, V} <- Pairs]};
plain(X) -> X.

ts_data(S, 0) when S >= 0, S < 1 bsl 32 -> <<S:32>>;
ts_data(S, NS) when S >= 0, S < 1 bsl 34 -> <<NS:30, S:34>>;
ts_data(S, NS) -> <<NS:32, S:64/signed>>.

%% ---- peer to quillon ---------------------------------------------------------------------

python_writes_test_() -> writes(python).
ruby_writes_test_() -> writes(ruby).
js_writes_test_() -> writes(js).

writes(Peer) ->
    with_runtime(Peer, fun() ->
        {timeout, 300,
         {setup,
          fun() -> [written(L) || L <- run(Peer, ["write"])] end,
          fun(Cases) ->
                  [{Name, ?_test(decodes(B, Want))} || {Name, B, Want} <- Cases]
                  ++ [{"the peer's values end to end", ?_test(splits(Cases))}]
          end}}
    end).

%% Python's packb(dt, datetime=True) of aware datetimes: an Elixir DateTime of the same local
%% fields and offset packs with `timestamps' as Python's very bytes, and those bytes decode with
%% {timestamps, datetime} as the UTC DateTime Python converts it to. West of UTC the offset is
%% split into utc_offset and a summer time's std_offset, whose sum is the zone's.
python_datetimes_test_() ->
    with_runtime(python, fun() ->
        {timeout, 60,
         {setup,
          fun() -> run(python, ["write", "datetime"]) end,
          fun(Lines) ->
                  [{binary_to_list(Name),
                    ?_test(begin
                               [Y, Mo, D, H, Mi, S, Us, Off] = fields(Local),
                               Offsets = if Off < 0 -> {Off - 3600, 3600}; true -> {Off, 0} end,
                               DT = quillon_struct_tests:datetime(Y, Mo, D, H, Mi, S, {Us, 6}, Offsets),
                               Bytes = binary:decode_hex(Hex),
                               ?assertEqual(Bytes, quillon:pack(DT, [timestamps])),
                               [UY, UMo, UD, UH, UMi, US, UUs] = fields(Utc),
                               ?assertEqual({ok, quillon_struct_tests:datetime(UY, UMo, UD, UH, UMi, US,
                                                                               {UUs, 6}, {0, 0})},
                                            quillon:unpack(Bytes, [{timestamps, datetime}]))
                           end)} || [Name, Hex, Local, Utc] <- Lines]
          end}}
    end).

fields(Text) -> [binary_to_integer(F) || F <- binary:split(Text, <<":">>, [global])].

written([Name, Hex, Want]) -> {binary_to_list(Name), binary:decode_hex(Hex), Want};
written(Line) -> error({bad_peer_line, Line}).

decodes(B, Want) ->
    Full = quillon:unpack(B, [?CURRENT, tag_bin, timestamps]),
    ?assertMatch({ok, _}, Full),
    {ok, T} = Full,
    ?assertEqual(Want, describe(T)),
    ?assertEqual({ok, as_maps(T)}, quillon:unpack(B, [?CURRENT, return_maps, tag_bin, timestamps])),
    ?assertEqual({ok, plain(T)}, quillon:unpack(B, [?CURRENT])),
    %% every peer writes the shortest form, as quillon does, but for float 32
    case B of
        <<16#ca, _/binary>> -> ok;
        _ -> ?assertEqual(B, quillon:pack(T, [?CURRENT]))
    end.

splits(Cases) ->
    Stream = iolist_to_binary([B || {_, B, _} <- Cases]),
    Got = quillon:unpack_all(Stream, [?CURRENT, tag_bin, timestamps]),
    ?assertMatch({ok, _, <<>>}, Got),
    {ok, Terms, <<>>} = Got,
    ?assertEqual([W || {_, _, W} <- Cases], [describe(T) || T <- Terms]).

%% ---- quillon to peer ---------------------------------------------------------------------

python_reads_test_() -> reads(python).
ruby_reads_test_() -> reads(ruby).
js_reads_test_() -> reads(js).

reads(Peer) ->
    Modes = [{Mode, View} || {P, Mode, View} <- readers(), P =:= Peer],
    with_runtime(Peer, fun() ->
        {timeout, 300,
         {setup,
          fun() -> read_all(Peer, Modes) end,
          fun({Packed, Answers}) ->
                  [{Name ++ " (" ++ Mode ++ ")",
                    ?_assertEqual(Want, answer(Name, B, maps:get(Mode, Answers)))}
                   || {Mode, View} <- Modes, {Name, B, Expect} <- Packed,
                      Want <- [view(View, Expect)], Want =/= skip]
          end}}
    end).

read_all(Peer, Modes) ->
    Packed = [{Name, quillon:pack(T, [?CURRENT | Opts]), Expect} || {Name, T, Opts, Expect} <- terms()],
    File = temp_file(Peer),
    ok = file:write_file(File, [[Name, " ", hex(B), "\n"] || {Name, B, _} <- Packed, is_binary(B)]),
    try
        {Packed, maps:from_list([{Mode, answers(run(Peer, ["read", Mode, File]))} || {Mode, _} <- Modes])}
    after
        file:delete(File)
    end.

answers(Lines) ->
    maps:from_list([case L of
                        [Name, Desc] -> {binary_to_list(Name), Desc};
                        _ -> error({bad_peer_line, L})
                    end || L <- Lines]).

answer(Name, B, Answers) when is_binary(B) -> maps:get(Name, Answers, no_answer);
answer(_, Packed, _) -> {not_packed, Packed}.

%% What a reader's defaults make of a value (in unpack/2's tag_bin/timestamps form): its
%% description, <<"!Error">> when that reader refuses it, or skip when the reader cannot show
%% it faithfully (JavaScript's decoder replaces the bytes of a str that is not UTF-8).
view(View, T) ->
    case lists:usort([R || X <- parts(T), R <- [refusal(View, X)], R =/= ok]) of
        [] -> describe(seen(View, T));
        [skip | _] -> skip;
        [Error] -> <<"!", Error/binary>>
    end.

parts(L) when is_list(L) -> [L | lists:append([parts(X) || X <- L])];
parts({Pairs} = M) when is_list(Pairs) -> [M | lists:append([parts(K) ++ parts(V) || {K, V} <- Pairs])];
parts(X) -> [X].

%% Python's unpackb takes only str and bin keys (strict_map_key), makes an ExtType (codes
%% 0..127) of every ext but the timestamp, and decodes every str as strict UTF-8; Ruby's has
%% no ext type registered; JavaScript's takes only string and number keys.
refusal(python, B) when is_binary(B) ->
    case unicode:characters_to_binary(B) of B -> ok; _ -> <<"UnicodeDecodeError">> end;
refusal(P, {Pairs}) when P =:= python; P =:= python_raw ->
    case lists:all(fun({K, _}) -> is_binary(K) orelse is_tuple(K) andalso element(1, K) =:= bin end,
                   Pairs) of
        true -> ok;
        false -> <<"ValueError">>
    end;
refusal(P, {ext, Type, _}) when (P =:= python orelse P =:= python_raw), Type < 0 -> <<"ValueError">>;
refusal(ruby, {ext, _, _}) -> <<"UnknownExtTypeError">>;
refusal(ruby, {timestamp, _, _}) -> <<"UnknownExtTypeError">>;
refusal(js, B) when is_binary(B) ->
    case unicode:characters_to_binary(B) of B -> ok; _ -> skip end;
refusal(js, {Pairs}) when is_list(Pairs) ->
    case lists:all(fun({K, _}) -> is_binary(K) orelse is_number(K) end, Pairs) of
        true -> ok;
        false -> <<"DecodeError">>
    end;
refusal(_, _) -> ok.

%% The value as the reader holds it. Every reader keeps one pair per key (the later value,
%% in the first one's place). raw=True reads str as bytes; allow_unknown_ext shows a
%% timestamp as its ext; JavaScript holds numbers as doubles, keys as strings in property
%% order, and timestamps as Dates of whole milliseconds.
seen(python_raw, B) when is_binary(B) -> {bin, B};
seen(ruby_ext, {timestamp, S, NS}) -> {ext, -1, ts_data(S, NS)};
seen(js, N) when is_number(N) -> js_number(float(N));
seen(js, {timestamp, S, NS}) -> js_date(S, NS);
seen(View, L) when is_list(L) -> [seen(View, X) || X <- L];
seen(View, {Pairs}) when is_list(Pairs) ->
    {order(View, one_per_key([{key(View, seen(View, K)), seen(View, V)} || {K, V} <- Pairs]))};
seen(_, X) -> X.

key(js, K) when is_integer(K) -> integer_to_binary(K);
key(_, K) -> K.

one_per_key(Pairs) ->
    Last = maps:from_list(Pairs),
    {_, Kept} = lists:foldl(fun({K, _}, {Seen, Acc}) ->
                                    case maps:is_key(K, Seen) of
                                        true -> {Seen, Acc};
                                        false -> {Seen#{K => []}, [{K, maps:get(K, Last)} | Acc]}
                                    end
                            end, {#{}, []}, Pairs),
    lists:reverse(Kept).

%% Array-index keys come first, in numeric order.
order(js, Pairs) ->
    {Index, Other} = lists:partition(fun({K, _}) -> js_index(K) end, Pairs),
    lists:sort(fun({A, _}, {B, _}) -> binary_to_integer(A) =< binary_to_integer(B) end, Index)
        ++ Other;
order(_, Pairs) -> Pairs.

js_index(K) ->
    try binary_to_integer(K) of
        N -> N >= 0 andalso N < 16#ffffffff andalso integer_to_binary(N) =:= K
    catch error:badarg -> false
    end.

js_number(F) when F == trunc(F), abs(F) =< 9007199254740991 -> trunc(F);
js_number(F) -> F.

%% new Date(sec * 1e3 + nsec / 1e6), read back through the library's encodeDateToTimeSpec.
js_date(S, NS) ->
    Ms = S * 1.0e3 + NS / 1.0e6,
    case abs(Ms) > 8.64e15 of
        true ->
            invalid_date;
        false ->
            M = trunc(Ms),
            Sec = M div 1000 - (case M rem 1000 < 0 of true -> 1; false -> 0 end),
            {timestamp, Sec, (M - Sec * 1000) * 1000000}
    end.

%% ---- the terms quillon packs -------------------------------------------------------------

%% {Name, Term, pack options, what it stands for: unpack/2's answer with tag_bin and
%% timestamps}; given as {Name, Term} the last two are [] and typed(Term).
terms() ->
    Ints = [0, 1, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296, 9007199254740991,
            9007199254740993, ?MAX64, ?MAX64 + 1, ?MAXU64, -1, -32, -33, -128, -129, -32768,
            -32769, -2147483648, -2147483649, -9007199254740993, ?MIN64],
    Floats = [0.0, -0.0, 1.0, -1.5, 0.1, 9007199254740992.0, 1.0e300, -1.0e-300,
              1.7976931348623157e308, 5.0e-324],
    Exts = [{1, 1}, {2, 2}, {-2, 4}, {127, 8}, {-128, 16}, {0, 0}, {5, 3}, {-7, 255}, {7, 256},
            {8, 65535}, {9, 65536}],
    Stamps = [{0, 0}, {4294967295, 0}, {4294967296, 0}, {1, 1}, {1, 500000000},
              {1700000000, 123456789}, {17179869183, 999999999}, {17179869184, 0}, {-1, 0},
              {-1, 500000000}, {-1, 999999999}, {?MIN64, 0}, {?MAX64, 999999999}],
    Cases =
        [{"nil", nil}, {"true", true}, {"false", false}] ++
        [{"int_" ++ integer_to_list(I), I} || I <- Ints] ++
        [{"float_" ++ float_to_list(F, [short]), F} || F <- Floats] ++
        [{"str_" ++ integer_to_list(N), text(N)} || N <- [0, 31, 32, 255, 256, 65535, 65536]] ++
        [{"bin_" ++ integer_to_list(N), bytes(N)} || N <- [1, 255, 256, 65535, 65536]] ++
        [{"bin_tag_" ++ integer_to_list(N), {bin, text(N)}} || N <- [0, 3, 256, 65536]] ++
        utf8_cases() ++
        [{"binaries_str", <<"abc">>, [{binaries, str}], <<"abc">>},
         {"binaries_str_not_utf8", <<255, 254>>, [{binaries, str}], <<255, 254>>},
         {"binaries_str_bin_tag", {bin, <<"abc">>}, [{binaries, str}], {bin, <<"abc">>}},
         {"binaries_bin", <<"abc">>, [{binaries, bin}], {bin, <<"abc">>}},
         {"binaries_bin_keys", #{<<"k">> => <<"v">>}, [{binaries, bin}],
          {[{{bin, <<"k">>}, {bin, <<"v">>}}]}},
         {"atoms_as_strings", [foo, nil, true, false, 'caf\x{e9}', list_to_atom("\x{441}\x{43d}\x{435}\x{433}"),
                               #{bar => baz}],
          [atoms_as_strings],
          [<<"foo">>, nil, true, false, <<"caf\x{e9}"/utf8>>, <<"\x{441}\x{43d}\x{435}\x{433}"/utf8>>,
           {[{<<"bar">>, <<"baz">>}]}]}] ++
        [{lists:flatten(io_lib:format("ext_~p_~p", [T, N])), {ext, T, bytes(N)}} || {T, N} <- Exts] ++
        [{"ext_-1_" ++ integer_to_list(byte_size(D)), {ext, -1, D}}
         || D <- [<<7:32>>, <<5:30, 7:34>>, <<5:32, -7:64/signed>>]] ++
        [{lists:flatten(io_lib:format("timestamp_~p_~p", [S, NS])), {timestamp, S, NS}}
         || {S, NS} <- Stamps] ++
        [{"map_empty", #{}},
         {"proplist_empty", {[]}},
         {"map_str_keys", #{<<"b">> => 1, <<"a">> => [true, nil], <<"\x{e9}"/utf8>> => <<"x">>,
                            <<>> => {bin, <<0>>}}},
         {"map_int_keys", #{3 => <<"three">>, -1 => <<"minus one">>, 1 bsl 40 => 0.5, 0 => #{}}},
         {"map_int_and_str_keys", #{1 => <<"int">>, <<"1">> => <<"str">>}},
         {"map_other_keys", {[{nil, 1}, {[1, 2], 2}, {#{<<"k">> => 3}, 4}, {1.5, 5},
                              {{bin, <<"x">>}, 6}]}},
         {"map_40_keys", maps:from_list([{<<"k", (integer_to_binary(I))/binary>>, I}
                                         || I <- lists:seq(1, 40)])},
         {"map_65536", maps:from_list([{integer_to_binary(I), I rem 3 =:= 0}
                                       || I <- lists:seq(0, 65535)])},
         {"proplist_order", {[{<<"z">>, 1}, {<<"a">>, 2}, {<<"m">>, 3}]}},
         {"proplist_duplicate_keys", {[{<<"k">>, 1}, {<<"j">>, 2}, {<<"k">>, 3}]}},
         {"proplist_16", {[{text(I + 1), I} || I <- lists:seq(0, 15)]}},
         {"proplist_65536", {[{<<"k", (integer_to_binary(I))/binary>>, I} || I <- lists:seq(0, 65535)]}},
         {"array_0", []},
         {"array_15", lists:seq(1, 15)},
         {"array_16", lists:seq(1, 16)},
         {"array_65536", [I rem 200 - 100 || I <- lists:seq(0, 65535)]},
         {"erlang_string", "abc"},
         {"nested", #{<<"list">> => [1, -2.5, nil, <<"x">>, {bin, <<"y">>}, [[], #{}],
                                     #{<<"k">> => #{<<"k2">> => [3]}}],
                      <<"ext">> => [{ext, 1, <<"abc">>}, {timestamp, 5, 6}],
                      <<"map">> => {[{<<"n">>, [#{}, {[]}]}]}}},
         {"nest_32", lists:foldl(fun(_, X) -> [X] end, <<"deep">>, lists:seq(1, 32))}],
    [case C of
         {Name, T} -> {Name, T, [], typed(T)};
         {_, _, _, _} -> C
     end || C <- Cases].

%% Valid UTF-8 packs as str, anything else as bin, whatever the length.
utf8_cases() ->
    Valid = [{"text", <<"h\x{e9}llo \x{2603} \x{1f600}"/utf8>>},
             {"nul", <<0>>},
             {"max_code_point", <<16#10ffff/utf8>>},
             {"noncharacter", <<16#fffe/utf8>>},
             {"31_bytes_ending_in_two_byte", <<(text(29))/binary, "\x{e9}"/utf8>>},
             {"33_bytes_ending_in_four_byte", <<(text(29))/binary, "\x{1f600}"/utf8>>}],
    Invalid = [{"ff", <<255>>},
               {"lone_continuation", <<"abc", 128>>},
               {"overlong_nul", <<192, 128>>},
               {"overlong_three_byte", <<224, 128, 128>>},
               {"surrogate", <<237, 160, 128>>},
               {"past_max_code_point", <<244, 144, 128, 128>>},
               {"five_byte_form", <<248, 136, 128, 128, 128>>},
               {"truncated_at_end", <<"ok", 240, 159, 152>>},
               {"40_bytes_last_bad", <<(text(39))/binary, 255>>},
               {"70000_bytes_middle_bad", <<(text(35000))/binary, 192, (text(34999))/binary>>}],
    [{"utf8_" ++ N, B, [], B} || {N, B} <- Valid] ++
    [{"not_utf8_" ++ N, B, [], {bin, B}} || {N, B} <- Invalid].

text(N) -> binary:part(binary:copy(<<"abcdefghijklmnopqrstuvwxyz0123456789">>, N div 36 + 1), 0, N).

%% Never UTF-8: the first byte is 0xff.
bytes(N) -> << <<(255 - I rem 256)>> || I <- lists:seq(0, N - 1) >>.

typed(B) when is_binary(B) ->
    case unicode:characters_to_binary(B) of B -> B; _ -> {bin, B} end;
typed({bin, _} = B) -> B;
typed({ext, -1, <<S:32>>}) -> {timestamp, S, 0};
typed({ext, -1, <<NS:30, S:34>>}) -> {timestamp, S, NS};
typed({ext, -1, <<NS:32, S:64/signed>>}) -> {timestamp, S, NS};
typed(L) when is_list(L) -> [typed(X) || X <- L];
typed(M) when is_map(M) -> {[{typed(K), typed(V)} || {K, V} <- maps:to_list(M)]};
typed({Pairs}) when is_list(Pairs) -> {[{typed(K), typed(V)} || {K, V} <- Pairs]};
typed(X) -> X.
