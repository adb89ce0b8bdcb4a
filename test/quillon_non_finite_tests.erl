%% The non_finite_atoms option: NaN, +Inf and -Inf (float 32 and 64) decode as the atoms nan,
%% infinity and neg_infinity wherever a value can be, by unpack/2, unpack_all/2 and feed/2
%% alike, and pack/2 writes those atoms as float 64 (NaN as the quiet NaN that Python and
%% JavaScript write). Without the option the old answers stay: unrepresentable at the same
%% offsets, and no encoding for the atoms. Python's and JavaScript's own NaN and infinities
%% are read and written back (test/peers/peer_current.py and peer_current.js).
-module(quillon_non_finite_tests).

-include_lib("eunit/include/eunit.hrl").

-define(OPT, non_finite_atoms).
-define(DIALECTS, [{dialect, raw}, {dialect, current}]).

f64(Bits) -> <<16#cb, Bits:64>>.
f32(Bits) -> <<16#ca, Bits:32>>.
f64d(D) -> <<16#cb, D:64/float>>.

-define(NAN64, f64(16#7ff8000000000000)).
-define(INF64, f64(16#7ff0000000000000)).
-define(NINF64, f64(16#fff0000000000000)).

title(T) -> lists:flatten(io_lib:format("~P", [T, 10])).

%% ---- decoding --------------------------------------------------------------------------------

%% {Bytes, the term with the option, extra options}
decodes() ->
    [%% every NaN is nan: quiet or signalling, any payload, either sign, both widths
     {?NAN64, nan, []},
     {f64(16#7ff0000000000001), nan, []},
     {f64(16#7ff4000000000000), nan, []},
     {f64(16#fff8000000000000), nan, []},
     {f64(16#ffffffffffffffff), nan, []},
     {f64(16#7ff00000deadbeef), nan, []},
     {f32(16#7fc00000), nan, []},
     {f32(16#7f800001), nan, []},
     {f32(16#ffc00001), nan, []},
     {f32(16#ffffffff), nan, []},
     %% the infinities, both widths
     {?INF64, infinity, []},
     {?NINF64, neg_infinity, []},
     {f32(16#7f800000), infinity, []},
     {f32(16#ff800000), neg_infinity, []},
     %% finite floats next to them are as ever: the largest, the smallest, -0.0
     {f64(16#7fefffffffffffff), 1.7976931348623157e308, []},
     {f64(16#ffefffffffffffff), -1.7976931348623157e308, []},
     {f64(1), 5.0e-324, []},
     {f64d(-0.0), -0.0, []},
     {f32(16#7f7fffff), 3.4028234663852886e38, []},
     %% inside arrays, map keys and values, nested
     {<<16#93, 1, (?NAN64)/binary, 2>>, [1, nan, 2], []},
     {<<16#92, (f32(16#7f800000))/binary, (?NINF64)/binary>>, [infinity, neg_infinity], []},
     {<<16#81, (?NAN64)/binary, 1>>, {[{nan, 1}]}, []},
     {<<16#82, 16#a1, "k", (?INF64)/binary, (?NINF64)/binary, 16#c0>>,
      {[{<<"k">>, infinity}, {neg_infinity, nil}]}, []},
     {<<16#82, 16#a1, "k", (?INF64)/binary, (?NINF64)/binary, 16#c0>>,
      #{<<"k">> => infinity, neg_infinity => nil}, [return_maps]},
     %% two NaNs with other bits are one key: the later pair wins
     {<<16#82, (?NAN64)/binary, 1, (f32(16#ffc00001))/binary, 2>>, #{nan => 2}, [return_maps]},
     {<<16#91, 16#91, 16#81, 1, 16#91, (f32(16#7fc00000))/binary>>, [[{[{1, [nan]}]}]], []},
     %% the all-float64 array, made from its last element to its first
     {<<16#94, (f64d(1.5))/binary, (?NAN64)/binary, (?INF64)/binary, (?NINF64)/binary>>,
      [1.5, nan, infinity, neg_infinity], []},
     {<<16#dc, 20:16, (binary:copy(<<(f64d(0.25))/binary, (f64(16#fff8000000000001))/binary>>, 10))/binary>>,
      lists:append(lists:duplicate(10, [0.25, nan])), []},
     {<<16#94, (binary:copy(?INF64, 4))/binary>>, [infinity, infinity, infinity, infinity], []}].

decode_test_() ->
    [{title({D, Extra, B}),
      [?_assertEqual({ok, Want}, quillon:unpack(B, [D, ?OPT | Extra])),
       ?_assertEqual({error, unrepresentable}, quillon:unpack(B, [D | Extra]))]}
     || {B, Want, Extra} <- decodes(), not is_float(Want), D <- ?DIALECTS]
    ++ [{title({D, B}),
         [?_assertEqual({ok, Want}, quillon:unpack(B, [D, ?OPT])),
          ?_assertEqual({ok, Want}, quillon:unpack(B, [D]))]}
        || {B, Want, _} <- decodes(), is_float(Want), D <- ?DIALECTS].

%% The option changes only the floats: a non-finite one behind a malformed or incomplete value
%% still makes it malformed or incomplete, and a value that is not whole is never a term.
verdicts_test_() ->
    Cases = [{<<16#92, (?NAN64)/binary, 16#c1>>, {error, malformed}},
             {<<16#92, (?NAN64)/binary>>, {error, incomplete}},
             {binary:part(?NAN64, 0, 5), {error, incomplete}},
             {<<(?NAN64)/binary, 1>>, {error, {trailing_bytes, 9}}},
             {<<16#91, 16#91, (?INF64)/binary>>, {ok, [[infinity]]}}],
    [?_assertEqual(Want, quillon:unpack(B, [D, ?OPT, {max_depth, 2}])) || {B, Want} <- Cases, D <- ?DIALECTS]
    ++ [?_assertEqual({error, malformed},
                      quillon:unpack(<<16#91, 16#91, (?INF64)/binary>>, [D, ?OPT, {max_depth, 1}]))
        || D <- ?DIALECTS].

%% ---- streams: unpack_all/2 and feed/2 ----------------------------------------------------

%% Values after a NaN or an infinity are still given. The same values, laid end to end, held
%% in a container in the middle and with a fixstr key, so that feeding in pieces takes every
%% path: values wholly inside a piece, and values whose bytes span pieces (joined once whole).
stream() ->
    iolist_to_binary([1, ?NAN64, 2, <<16#92>>, ?INF64, f32(16#ff800000), <<16#81, 16#a1, "n">>,
                      f32(16#7fc00001), <<16#94>>, binary:copy(?NINF64, 4), 3]).

stream_terms() ->
    [1, nan, 2, [infinity, neg_infinity], {[{<<"n">>, nan}]}, lists:duplicate(4, neg_infinity), 3].

unpack_all_test_() ->
    [{title(D),
      [?_assertEqual({ok, stream_terms(), <<>>}, quillon:unpack_all(stream(), [D, ?OPT])),
       ?_assertEqual({ok, stream_terms(), <<16#92, 1>>},
                     quillon:unpack_all(<<(stream())/binary, 16#92, 1>>, [D, ?OPT])),
       %% without the option: stopped at the NaN, with the value before it
       ?_assertEqual({error, {unrepresentable, 1}, [1]}, quillon:unpack_all(stream(), [D]))]}
     || D <- ?DIALECTS].

%% Past the budget the values are decoded in slices, the stand-ins for the floats among the
%% terms kept from one slice to the next.
unpack_all_sliced_test() ->
    Many = binary:copy(stream(), 2000),
    Want = lists:append(lists:duplicate(2000, stream_terms())),
    ?assertEqual({ok, Want, <<>>}, quillon:unpack_all(Many, [{dialect, current}, ?OPT, {budget, 1024}])),
    ?assertEqual({ok, Want, <<>>}, quillon:unpack_all(Many, [{dialect, current}, ?OPT])).

%% Feeds the pieces in turn: the values given and the first error, if any.
feed_all(Opts, Pieces) ->
    feed_all(quillon:unpacker(Opts), Pieces, []).

feed_all(_U, [], Got) ->
    {ok, Got};
feed_all(U, [P | Ps], Got) ->
    case quillon:feed(U, P) of
        {ok, Terms, U1} -> feed_all(U1, Ps, Got ++ Terms);
        {error, Error, Terms} -> {error, Error, Got ++ Terms}
    end.

pieces(Bin, N) when byte_size(Bin) =< N -> [Bin];
pieces(Bin, N) ->
    <<P:N/binary, Rest/binary>> = Bin,
    [P | pieces(Rest, N)].

feed_test_() ->
    Bin = stream(),
    Cuttings = [{N, pieces(Bin, N)} || N <- [1, 2, 3, 5, 8, 9, 10, 17, byte_size(Bin)]]
        ++ [{{halves, K}, [binary:part(Bin, 0, K), binary:part(Bin, K, byte_size(Bin) - K)]}
            || K <- lists:seq(1, byte_size(Bin) - 1)],
    [{title({D, How}),
      [?_assertEqual({ok, stream_terms()}, feed_all([D, ?OPT], Pieces)),
       ?_assertEqual({error, {unrepresentable, 1}, [1]}, feed_all([D], Pieces))]}
     || D <- ?DIALECTS, {How, Pieces} <- Cuttings].

%% A value that is one float, cut inside its nine bytes, is joined from the pieces.
feed_split_float_test_() ->
    [?_assertEqual({ok, [nan, 7]}, feed_all([D, ?OPT], [Head, <<Tail/binary, 7>>]))
     || K <- lists:seq(1, 8), <<Head:K/binary, Tail/binary>> <- [?NAN64], D <- ?DIALECTS].

%% ---- encoding ------------------------------------------------------------------------------

%% {Term, extra options, bytes}
packs() ->
    [{nan, [], ?NAN64},
     {infinity, [], ?INF64},
     {neg_infinity, [], ?NINF64},
     {[nan, 1.5, infinity], [], <<16#93, (?NAN64)/binary, (f64d(1.5))/binary, (?INF64)/binary>>},
     {{[{nan, neg_infinity}]}, [], <<16#81, (?NAN64)/binary, (?NINF64)/binary>>},
     {#{<<"k">> => infinity}, [], <<16#81, 16#a1, "k", (?INF64)/binary>>},
     %% before atoms_as_strings for these three; other atoms are still strings
     {[nan, foo, infinity, neg_infinity, 'NaN'], [atoms_as_strings],
      <<16#95, (?NAN64)/binary, 16#a3, "foo", (?INF64)/binary, (?NINF64)/binary, 16#a3, "NaN">>},
     {#{neg_infinity => bar}, [atoms_as_strings], <<16#81, (?NINF64)/binary, 16#a3, "bar">>}].

pack_test_() ->
    [{title({D, T, Extra}), ?_assertEqual(Want, quillon:pack(T, [D, ?OPT | Extra]))}
     || {T, Extra, Want} <- packs(), D <- ?DIALECTS].

%% Without the option the atoms are as before: no encoding, or strings with atoms_as_strings.
pack_without_option_test_() ->
    [[?_assertEqual({error, {badarg, A}}, quillon:pack([1, A], [D])),
      ?_assertEqual(<<16#91, (16#a0 bor byte_size(Text)), Text/binary>>,
                    quillon:pack([A], [D, atoms_as_strings]))]
     || A <- [nan, infinity, neg_infinity], Text <- [atom_to_binary(A)], D <- ?DIALECTS].

%% Other atoms still have no encoding with the option alone.
pack_other_atom_test_() ->
    [?_assertEqual({error, {badarg, 'Infinity'}}, quillon:pack([nan, 'Infinity'], [D, ?OPT]))
     || D <- ?DIALECTS].

round_trip_test_() ->
    Terms = [nan, [infinity, -0.0, neg_infinity, 2.5e-300], {[{nan, [nan, 1]}, {<<"i">>, infinity}]},
             lists:duplicate(9, neg_infinity), [0.5, nan, 0.5, infinity]],
    [?_assertEqual({ok, T}, quillon:unpack(quillon:pack(T, [D, ?OPT]), [D, ?OPT]))
     || T <- Terms, D <- ?DIALECTS]
    ++ [?_assertEqual({ok, #{nan => [infinity], neg_infinity => #{}}},
                      quillon:unpack(quillon:pack(#{nan => [infinity], neg_infinity => #{}}, [D, ?OPT]),
                                     [D, ?OPT, return_maps]))
        || D <- ?DIALECTS].

%% ---- the two original functions never change -------------------------------------------------

originals_test_() ->
    [?_assertError(badarg, quillon:unpack_stream(?NAN64)),
     ?_assertError(badarg, quillon:unpack_stream(<<16#91, (?INF64)/binary>>)),
     ?_assertEqual({error, {badarg, nan}}, quillon:pack(nan)),
     ?_assertEqual({error, {badarg, {[{infinity, 1}]}}}, quillon:pack({[{infinity, 1}]}))].

%% ---- peers ---------------------------------------------------------------------------------

%% Python's msgpack.packb and JavaScript's encode write NaN and the infinities by default; with
%% the option each reads back as the atoms, pack/2 writes the peer's very bytes again, and the
%% values laid end to end split. The other way, the peer's reader gets the floats quillon wrote.
python_test_() -> peer(python).
js_test_() -> peer(js).

peer(Peer) ->
    quillon_current_peer_tests:with_runtime(Peer, fun() ->
        {timeout, 120,
         {setup,
          fun() -> peer_round(Peer) end,
          fun({Written, Read}) ->
                  [{Name, ?_test(from_peer(B, Desc))} || {Name, B, Desc} <- Written]
                  ++ [{"the peer's values end to end", ?_test(from_peer_stream(Written))},
                      {"what the peer reads", ?_assertEqual(expected_reads(), Read)}]
          end}}
    end).

opts() -> [{dialect, current}, ?OPT].

peer_round(Peer) ->
    Written = [{binary_to_list(N), binary:decode_hex(H), D}
               || [N, H, D] <- quillon_current_peer_tests:run(Peer, ["write", "non_finite"])],
    ?assertEqual(["nan", "inf", "neg_inf", "array", "map"], [N || {N, _, _} <- Written]),
    File = filename:join(case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
                         io_lib:format("quillon_non_finite_~s_~s_~p.txt",
                                       [Peer, os:getpid(), erlang:unique_integer([positive])])),
    ok = file:write_file(File, [[N, " ", quillon_test_util:hex(quillon:pack(T, opts())), "\n"]
                                || {N, T} <- to_peer()]),
    try
        Read = quillon_current_peer_tests:run(Peer, ["read", "default", File]),
        {Written, [{binary_to_list(N), D} || [N, D] <- Read]}
    after
        file:delete(File)
    end.

from_peer(B, Desc) ->
    Got = quillon:unpack(B, opts()),
    ?assertMatch({ok, _}, Got),
    {ok, T} = Got,
    ?assertEqual(Desc, describe(T)),
    ?assertEqual(B, quillon:pack(T, opts())),
    ?assertEqual({error, unrepresentable}, quillon:unpack(B, [{dialect, current}])).

from_peer_stream(Written) ->
    Stream = iolist_to_binary([B || {_, B, _} <- Written]),
    Got = quillon:unpack_all(Stream, opts()),
    ?assertMatch({ok, _, <<>>}, Got),
    {ok, Terms, <<>>} = Got,
    ?assertEqual([D || {_, _, D} <- Written], [describe(T) || T <- Terms]),
    ?assertEqual({ok, Terms}, feed_all(opts(), pieces(Stream, 4))).

to_peer() ->
    [{"nan", nan}, {"inf", infinity}, {"neg_inf", neg_infinity},
     {"list", [neg_infinity, 0.5, nan]}, {"map", {[{<<"x">>, infinity}, {<<"y">>, [nan]}]}}].

expected_reads() ->
    [{N, describe(T)} || {N, T} <- to_peer()].

describe(T) -> quillon_test_util:describe(T, "s").
