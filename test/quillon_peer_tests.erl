%% Real peers, both directions: Debian's python3-msgpack (test/peers/peer.py) and
%% ruby-msgpack (test/peers/peer.rb).
%%
%% Peer to quillon: each peer writes its own values (every integer width and boundary,
%% float 64 and float 32, raw 16 and 32, array and map 16 and 32, nesting) in the older
%% raw-string dialect, and quillon must decode each to the value the peer describes; what
%% the peer writes in the newer dialect (bin, str 8, ext) must answer {error, badarg}.
%%
%% quillon to peer: quillon packs terms, the peer decodes them, describes what it decoded
%% and packs it again; the description must be the term's and the peer's bytes quillon's.
%%
%% A description, the same on both sides: nil, true, false; i<decimal>; f<the 16 hex
%% digits of the IEEE 754 double>; r<hex of the bytes>; [a,b,...]; {k=v,...}.
-module(quillon_peer_tests).

-include_lib("eunit/include/eunit.hrl").

-define(MAX64, 9223372036854775807).
-define(MIN64, -9223372036854775808).

-import(quillon_test_util, [nest/2]).

%% ---- the peers ---------------------------------------------------------------------------

peer(python) -> {"/usr/bin/python3", "peer.py"};
peer(ruby) -> {os:find_executable("ruby"), "peer.rb"}.

%% Runs the peer and gives its standard output as lines, each split at its spaces.
run(Peer, Args) ->
    {Exe, Script} = peer(Peer),
    is_list(Exe) andalso filelib:is_regular(Exe) orelse error({peer_missing, Peer, Exe}),
    Port = open_port({spawn_executable, Exe},
                     [{args, [filename:join(quillon_test_util:peers_dir(), Script) | Args]},
                      binary, exit_status, use_stdio, hide]),
    Out = case quillon_test_util:collect(Port) of
              {0, Text} -> Text;
              {N, Text} -> error({peer_failed, N, Text})
          end,
    [binary:split(L, <<" ">>, [global]) || L <- binary:split(Out, <<"\n">>, [global, trim_all])].

%% ---- descriptions ------------------------------------------------------------------------

describe(T) -> quillon_test_util:describe(T, "r").

hex(B) -> quillon_test_util:hex(B).

unhex(H) -> binary:decode_hex(H).

%% ---- peer to quillon ---------------------------------------------------------------------

python_writes_test_() -> writes(python).
ruby_writes_test_() -> writes(ruby).

writes(Peer) ->
    {timeout, 120,
     {setup, fun() -> run(Peer, ["emit"]) end,
      fun(Lines) ->
              [{binary_to_list(Name), ?_test(decodes(Hex, Want))} || [Name, Hex, Want] <- Lines]
              ++ [{"peer wrote every case", ?_assert(length(Lines) > 100)},
                  {"peer's values as one stream", {timeout, 60, ?_test(walks(Lines))}}]
      end}}.

decodes(Hex, <<"badarg">>) ->
    ?assertEqual({{error, badarg}, <<"bad 300\n">>},
                 quillon_test_util:capture_stdout(fun() -> quillon:unpack_stream(unhex(Hex)) end));
decodes(Hex, Want) ->
    {T, Rest} = quillon:unpack_stream(unhex(Hex)),
    ?assertEqual(<<>>, Rest),
    ?assertEqual(Want, describe(T)).

%% Everything the peer wrote in the older dialect, laid end to end, walks value by value.
walks(Lines) ->
    Good = [{unhex(Hex), Want} || [_, Hex, Want] <- Lines, Want =/= <<"badarg">>],
    Stream = iolist_to_binary([B || {B, _} <- Good]),
    {Terms, Left, How} = quillon_test_util:walk(Stream),
    ?assertEqual({[W || {_, W} <- Good], <<>>, end_of_input},
                 {[describe(T) || T <- Terms], Left, How}).

%% ---- quillon to peer ---------------------------------------------------------------------

python_reads_test_() -> reads(python).
ruby_reads_test_() -> reads(ruby).

reads(Peer) ->
    Cases = [{Name, T, Canon} || {Name, T, Canon, Peers} <- terms(), lists:member(Peer, Peers)],
    {timeout, 120,
     {setup,
      fun() ->
              File = temp_file(Peer),
              ok = file:write_file(File, [[Name, " ", hex(quillon:pack(T)), "\n"]
                                          || {Name, T, _} <- Cases]),
              Lines = try run(Peer, ["check", File]) after file:delete(File) end,
              maps:from_list([{binary_to_list(N), {D, H}} || [N, D, H] <- Lines])
      end,
      fun(Got) ->
              [{Name, ?_assertEqual({describe(Canon), hex(quillon:pack(T))},
                                    maps:get(Name, Got, missing))}
               || {Name, T, Canon} <- Cases]
      end}}.

temp_file(Peer) ->
    Dir = case os:getenv("TMPDIR") of false -> "/tmp"; D -> D end,
    filename:join(Dir, io_lib:format("quillon_peer_~s_~s_~p.txt",
                                     [Peer, os:getpid(), erlang:unique_integer([positive])])).

%% {Name, Term, the term it decodes back as, the peers that keep it}.
terms() ->
    Both = [python, ruby],
    AllBytes = << <<B>> || B <- lists:seq(0, 255) >>,
    Raw = fun(N) -> binary:part(binary:copy(AllBytes, N div 256 + 1), 0, N) end,
    Ints = [0, 1, 5, 31, 32, 127, 128, 200, 255, 256, 1000, 65535, 65536, 2147483647,
            2147483648, 4294967295, 4294967296, (1 bsl 53) + 1, ?MAX64,
            -1, -5, -31, -32, -33, -100, -127, -128, -129, -1000, -32767, -32768, -32769,
            -2147483647, -2147483648, -2147483649, -(1 bsl 53) - 1, ?MIN64 + 1, ?MIN64],
    Floats = [0.0, -0.0, 1.0, -1.5, 0.1, 3.141592653589793, 1.0e300, -1.0e-300,
              1.7976931348623157e308, 5.0e-324, 2.2250738585072014e-308, 123456789.125],
    Plain =
        [{"int_" ++ integer_to_list(I), I} || I <- Ints] ++
        [{"float_" ++ float_to_list(F, [short]), F} || F <- Floats] ++
        [{"raw_" ++ integer_to_list(N), Raw(N)} || N <- [0, 1, 31, 32, 255, 256, 65535, 65536, 70000]] ++
        [{"array_" ++ integer_to_list(N), [I rem 200 - 100 || I <- lists:seq(0, N - 1)]}
         || N <- [0, 1, 15, 16, 65535, 65536]] ++
        [{"map_" ++ integer_to_list(N), {[{I, I rem 3 =:= 0} || I <- lists:seq(0, N - 1)]}}
         || N <- [0, 1, 15, 16, 65535, 65536]] ++
        [{"string", "abc"},
         {"atoms", [nil, true, false]},
         {"mixed", {[{<<"list">>, [1, -2, 3.5, nil, true, <<"x">>]},
                     {<<"map">>, {[{<<"k">>, {[{<<"k2">>, []}]}}]}},
                     {7, {[]}}, {[1, 2], {[{[], nil}]}}]}},
         {"nest_32", nest(32, 1)},
         {"nest_32_map", nest(30, {[{<<"k">>, [1, 2]}]})},
         {"nest_32_keys", lists:foldl(fun(_, Acc) -> {[{Acc, 1}]} end, 1, lists:seq(1, 32))}],
    [{Name, T, T, Both} || {Name, T} <- Plain] ++
    [%% packed as the empty map
     {"tuple_not_a_list", {foo}, {[]}, Both},
     {"tuple_improper", {[{nil, 1} | foo]}, {[]}, Both},
     %% a map with equal keys: both pairs, in order (a Ruby Hash keeps only one)
     {"duplicate_keys", {[{1, <<"a">>}, {1, <<"b">>}]}, {[{1, <<"a">>}, {1, <<"b">>}]}, [python]}].
