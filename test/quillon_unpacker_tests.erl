%% quillon:unpacker/1, feed/2 and unpacker_buffered/1: a stream fed in pieces gives, after
%% every piece, exactly what unpack_all/2 gives for the bytes fed so far (the values, the
%% bytes held of the incomplete one, the error and its offset); the unpacker is a plain value;
%% and the work stays linear in the bytes fed however many pieces a value spans.
-module(quillon_unpacker_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([prop_cut_stream/0]).

-define(CUR, {dialect, current}).

%% ---- the checker ---------------------------------------------------------------------------

%% Feeds the pieces in turn. After each one, the values given so far and the bytes held must
%% be unpack_all/2's values and tail for the bytes fed so far; once unpack_all/2 answers an
%% error, feed/2 must answer the same error with the values before it that it had not given
%% yet, and the walk stops there. Gives ok or the first difference.
agree(Opts, Pieces) ->
    agree(quillon:unpacker(Opts), Opts, Pieces, <<>>, []).

agree(_U, _Opts, [], _Fed, _Given) ->
    ok;
agree(U, Opts, [Piece | Pieces], Fed0, Given) ->
    Fed = <<Fed0/binary, Piece/binary>>,
    case {quillon:unpack_all(Fed, Opts), quillon:feed(U, Piece)} of
        {{ok, Want, Tail}, {ok, Terms, U1}} ->
            Got = Given ++ Terms,
            case {Got, quillon:unpacker_buffered(U1)} of
                {Want, Held} when Held =:= byte_size(Tail) -> agree(U1, Opts, Pieces, Fed, Got);
                Other -> {after_byte, byte_size(Fed), {Want, byte_size(Tail)}, Other}
            end;
        {{error, Error, Want}, {error, Error, Terms}} = Both ->
            case Given ++ Terms of
                Want -> ok;
                _ -> {after_byte, byte_size(Fed), Both}
            end;
        {Want, Got} ->
            {after_byte, byte_size(Fed), Want, Got}
    end.

%% The bytes in pieces of the given sizes, taken in turn and over again.
cut(Bin, Sizes) ->
    cut(Bin, Sizes, Sizes).

cut(<<>>, _, _) -> [];
cut(Bin, [], All) -> cut(Bin, All, All);
cut(Bin, [N | Ns], All) ->
    L = min(N, byte_size(Bin)),
    <<Piece:L/binary, Rest/binary>> = Bin,
    [Piece | cut(Rest, Ns, All)].

%% Piece sizes of 1, 2, 3 and 7 bytes, and three runs of random sizes (from a fixed seed).
cuttings(Bin) ->
    rand:seed(exsss, {3, 14, 15}),
    Random = [[rand:uniform(Max) || _ <- lists:seq(1, 64)] || Max <- [5, 40, 300]],
    [{N, cut(Bin, [N])} || N <- [1, 2, 3, 7]] ++ [{random, cut(Bin, R)} || R <- Random].

%% Every point at which the bytes can be cut in two.
halves(Bin) ->
    [[binary:part(Bin, 0, I), binary:part(Bin, I, byte_size(Bin) - I)]
     || I <- lists:seq(0, byte_size(Bin))].

%% ---- streams -------------------------------------------------------------------------------

bytes(N) -> binary:copy(<<"q">>, N).

nested(0, Inner) -> Inner;
nested(N, Inner) -> [nested(N - 1, Inner)].

%% Values of every form of the older dialect, packed by pack/1 or written out where pack/1
%% does not write the form (float 32, raw 32, array 32, map 32 of few entries).
raw_stream() ->
    Packed = [0, 127, -32, 128, -129, 65536, -(1 bsl 40), (1 bsl 63) - 1, 1.5, nil, true, false,
              <<>>, <<"abc">>, bytes(31), bytes(32), bytes(300), [], [1, 2, 3], lists:seq(1, 20),
              [1.5, 2.5, 3.5, 4.5], [<<"a">>, -1, 300], {[]},
              {[{<<"k">>, [1, {[{nil, <<"v">>}]}]}, {<<"k">>, 2}]}, nested(6, 1),
              [nested(3, []), {[{[1, 2], {[{3, 4}]}}]}, 5]],
    iolist_to_binary([[quillon:pack(T) || T <- Packed],
                      <<16#ca, 16#3f, 16#c0, 0, 0>>,
                      <<16#db, 0, 0, 0, 3, "abc">>,
                      <<16#dd, 0, 0, 0, 2, 1, 16#91, 2>>,
                      <<16#df, 0, 0, 0, 1, 16#a1, "k", 16#dc, 0, 1, 7>>]).

%% The older dialect's values and those of today's only: str 8, bin, ext and timestamps.
current_stream() ->
    iolist_to_binary([raw_stream(),
                      <<16#d9, 3, "abc">>,
                      <<16#c4, 2, 1, 2>>, <<16#c5, 1, 0, (bytes(256))/binary>>,
                      <<16#c6, 0, 0, 0, 3, "xyz">>,
                      <<16#d4, 5, 1>>, <<16#d5, 16#80, 1, 2>>, <<16#d6, 127, 1:32>>,
                      <<16#d7, 1, 1:64>>, <<16#d8, 1, 1:128>>,
                      <<16#c7, 0, 3>>, <<16#c8, 1, 0, 3, (bytes(256))/binary>>,
                      <<16#c9, 0, 0, 0, 3, 3, "abc">>,
                      <<16#d6, 16#ff, 0, 0, 0, 7>>, <<16#d7, 16#ff, (1 bsl 34 + 5):64>>,
                      <<16#c7, 12, 16#ff, 999999999:32, -1:64/signed>>,
                      <<16#c9, 0, 0, 0, 12, 16#ff, 1:32, 2:64>>,
                      <<16#82, 16#c4, 1, 0, 16#c0, 16#a1, "k", 16#d6, 16#ff, 0, 0, 0, 1>>,
                      <<16#82, 1, 2, 1, 3>>]).

%% Streams whose bytes go wrong somewhere after good values, with the options they are read with.
faulty_streams() ->
    Good = quillon:pack([1, <<"two">>, {[{3, 4}]}]),
    [{"0xc1 where a value begins", [], <<Good/binary, 7, 16#c1, Good/binary>>},
     {"0xc1 inside an array", [], <<Good/binary, 16#93, 1, 16#c1, 2>>},
     {"bin 8 in the older dialect", [], <<Good/binary, 16#c4, 1, 0>>},
     {"NaN float inside a value", [], <<Good/binary, 16#92, 1, 16#cb, 16#7f, 16#f8, 0:48, Good/binary>>},
     {"infinite float 32", [?CUR], <<Good/binary, 16#ca, 16#7f, 16#80, 0, 0, 1>>},
     {"past max_depth", [{max_depth, 3}], <<Good/binary, (quillon:pack(nested(4, 1)))/binary>>},
     {"type -1 ext of no timestamp length", [?CUR], <<Good/binary, 16#c7, 5, 16#ff, 1, 2, 3, 4, 5, 1>>},
     {"type -1 ext of 12 bytes, nanoseconds too big", [?CUR],
      <<Good/binary, 16#c9, 0, 0, 0, 12, 16#ff, 1000000000:32, 0:64>>},
     {"type -1 fixext 2", [?CUR], <<Good/binary, 16#d5, 16#ff, 0, 0>>},
     {"empty type -1 ext", [?CUR], <<Good/binary, 16#c7, 0, 16#ff>>}].

option_sets() ->
    [{"raw", [], raw_stream()},
     {"current", [?CUR], current_stream()},
     {"current, return_maps tag_bin timestamps", [?CUR, return_maps, tag_bin, timestamps],
      current_stream()},
     {"max_depth 6", [{max_depth, 6}], raw_stream()},
     {"max_depth 7", [{max_depth, 7}], raw_stream()},
     {"1,000 levels deep", [{max_depth, 1000}],
      iolist_to_binary([quillon:pack([nested(998, 1), 2]), quillon:pack(nested(600, [])), 3])}].

%% ---- cut anywhere, in any pieces -------------------------------------------------------------

%% Both dialects and the options pass through to the values; max_depth 6 makes one value of the
%% raw stream malformed.
every_cut_test_() ->
    [{Name, ?_assertEqual([], disagreements(Opts, halves(Bin)))} || {Name, Opts, Bin} <- option_sets()].

%% The cuttings that feed/2 and unpack_all/2 disagree on.
disagreements(Opts, Cuttings) ->
    [R || Pieces <- Cuttings, R <- [agree(Opts, Pieces)], R =/= ok].

pieces_test_() ->
    [{lists:flatten(io_lib:format("~s, pieces ~p", [Name, How])), ?_assertEqual(ok, agree(Opts, Pieces))}
     || {Name, Opts, Bin} <- option_sets() ++ faulty_streams(), {How, Pieces} <- cuttings(Bin)].

faulty_cut_test_() ->
    [{Name, ?_assertEqual([], disagreements(Opts, halves(Bin)))} || {Name, Opts, Bin} <- faulty_streams()].

%% Values of 16 and 32-bit forms, bigger than a piece, among small ones.
big_values_test_() ->
    Bin = iolist_to_binary([quillon:pack(bytes(70000)), 1, quillon:pack(lists:seq(1, 70000)),
                            <<16#c6, 70000:32, (bytes(70000))/binary>>, quillon:pack(bytes(300)),
                            <<16#c9, 70000:32, 9, (bytes(70000))/binary>>]),
    [?_assertEqual(ok, agree([?CUR], cut(Bin, Sizes))) || Sizes <- [[1460], [65536], [7, 5000, 3, 100000]]].

%% A piece far past the budget that goes on with a value begun earlier is scanned, and the
%% pieces copied at join, a budget's bytes at a time, each slice rescheduling itself: budget
%% 0, 1 and the default answer alike, and as unpack_all/2 does, after every piece. The huge
%% piece passes a 3 MB body, a few thousand small values, ends the value, holds whole values
%% and begins one more; or ends inside the value; or holds a fault past its first megabyte.
huge_piece_test_() ->
    {timeout, 120,
     fun() ->
             Big = bytes(3000000),
             Value = [Big, lists:seq(1, 3000), {[{<<"k">>, Big}]}, <<"end">>],
             Packed = quillon:pack(Value),
             Tail = <<8, (quillon:pack(lists:seq(1, 100)))/binary, 16#92, 1>>,
             Stream = <<7, Packed/binary, Tail/binary>>,
             Len = byte_size(Stream),
             Body = <<16#c6, 5000000:32, (bytes(5000000))/binary, 9>>,
             Bad = <<7, (binary:part(Packed, 0, 2000000))/binary, 16#c1, 1>>,
             Cases = [{"value ends in the huge piece", [], [binary:part(Stream, 0, 10), binary:part(Stream, 10, Len - 10)]},
                      {"value goes on past it", [],
                       [binary:part(Stream, 0, 10), binary:part(Stream, 10, Len - 1000), binary:part(Stream, Len - 990, 990)]},
                      {"header in two pieces", [],
                       [binary:part(Stream, 0, 3), binary:part(Stream, 3, Len - 3)]},
                      {"one bin, tagged", [?CUR, tag_bin], [binary:part(Body, 0, 3), binary:part(Body, 3, byte_size(Body) - 3)]},
                      {"one bin, past three pieces", [?CUR], cut(Body, [100, 4000000])},
                      {"malformed past a megabyte", [], [binary:part(Bad, 0, 5), binary:part(Bad, 5, byte_size(Bad) - 5)]}],
             Budgets = [[{budget, 0}], [{budget, 1}], []],
             [begin
                  Answers = [begin
                                 ?assertEqual({Name, B, ok}, {Name, B, agree(Opts ++ B, Pieces)}),
                                 fed_answers(Opts ++ B, Pieces)
                             end || B <- Budgets],
                  ?assertEqual({Name, 1}, {Name, length(lists:usort(Answers))})
              end || {Name, Opts, Pieces} <- Cases],
             %% the cap is checked once the huge piece is scanned
             Capped = [binary:part(Stream, 0, 10), binary:part(Stream, 10, Len - 1000)],
             [?assertEqual({B, [{ok, [7], 9}, {error, {too_large, 1}, []}]},
                           {B, fed_answers([{max_buffer, 4000000} | B], Capped)}) || B <- Budgets]
     end}.

%% Every answer of feeding the pieces in turn, the unpackers as what they hold.
fed_answers(Opts, Pieces) ->
    {_, Answers} = lists:foldl(fun(_, {stopped, Acc}) -> {stopped, Acc};
                                  (P, {U, Acc}) ->
                                       case quillon:feed(U, P) of
                                           {ok, Ts, U1} -> {U1, [{ok, Ts, quillon:unpacker_buffered(U1)} | Acc]};
                                           Error -> {stopped, [Error | Acc]}
                                       end
                               end, {quillon:unpacker(Opts), []}, Pieces),
    lists:reverse(Answers).

%% ---- the offsets and values of an error ----------------------------------------------------------

%% The offset counts from the first byte ever fed; the values are those of the failing feed.
errors_test_() ->
    U0 = quillon:unpacker([]),
    {ok, [1, 2], U1} = quillon:feed(U0, <<1, 2, 16#92, 3>>),
    {ok, [], U2} = quillon:feed(U1, <<>>),
    NaN = <<16#cb, 16#7f, 16#f8, 0:48>>,
    [?_assertEqual({error, {malformed, 2}, []}, quillon:feed(U2, <<16#c1>>)),
     ?_assertEqual({error, {malformed, 6}, [[3, 4], 5]}, quillon:feed(U1, <<4, 5, 16#c1>>)),
     ?_assertEqual({error, {unrepresentable, 2}, []}, quillon:feed(U1, NaN)),
     ?_assertEqual({error, {unrepresentable, 5}, [[3, 4]]}, quillon:feed(U1, <<4, NaN/binary>>)),
     ?_assertEqual({error, {malformed, 0}, []}, quillon:feed(quillon:unpacker([{max_depth, 0}]), <<16#91>>)),
     %% a type -1 ext with no timestamp form is only malformed once all of it is there
     ?_assertMatch({ok, [], _}, quillon:feed(quillon:unpacker([?CUR]), <<16#c7, 3, 16#ff, 1, 2>>)),
     ?_assertEqual({error, {malformed, 0}, []}, quillon:feed(quillon:unpacker([?CUR]), <<16#c7, 3, 16#ff, 1, 2, 3>>))].

%% ---- headers across pieces ---------------------------------------------------------------

%% A value whose header (with an ext's type byte and a timestamp's data) is cut at every byte,
%% after a value that lies wholly in the first piece.
split_header_test_() ->
    Values = [{"array 32", [], <<16#dd, 0, 0, 0, 3, 1, 2, 3>>, [1, 2, 3]},
              {"map 32", [], <<16#df, 0, 0, 0, 1, 1, 2>>, {[{1, 2}]}},
              {"str 32", [], <<16#db, 0, 0, 0, 5, "hello">>, <<"hello">>},
              {"bin 32", [?CUR, tag_bin], <<16#c6, 0, 0, 0, 2, 7, 8>>, {bin, <<7, 8>>}},
              {"ext 32", [?CUR], <<16#c9, 0, 0, 0, 2, 42, 7, 8>>, {ext, 42, <<7, 8>>}},
              {"timestamp in ext 32", [?CUR, timestamps], <<16#c9, 0, 0, 0, 12, 16#ff, 5:32, -7:64>>,
               {timestamp, -7, 5}},
              {"int 64", [], <<16#d3, -2:64>>, -2}],
    [{Name, [?_assertEqual({[9], Cut, [Term], 0}, two_feeds(Opts, <<9, Bin/binary>>, Cut + 1))
             || Cut <- lists:seq(1, byte_size(Bin) - 1)]}
     || {Name, Opts, Bin, Term} <- Values].

two_feeds(Opts, Bin, At) ->
    {A, B} = split_binary(Bin, At),
    {ok, T1, U1} = quillon:feed(quillon:unpacker(Opts), A),
    {ok, T2, U2} = quillon:feed(U1, B),
    {T1, quillon:unpacker_buffered(U1), T2, quillon:unpacker_buffered(U2)}.

%% A header declaring 4 GiB of bytes or entries holds its own bytes and nothing more, and
%% takes the bytes that come after it without answering.
huge_header_test_() ->
    Heads = [<<16#c6, 255, 255, 255, 255>>, <<16#db, 255, 255, 255, 255>>,
             <<16#c9, 255, 255, 255, 255, 1>>, <<16#dd, 255, 255, 255, 255>>,
             <<16#df, 255, 255, 255, 255>>],
    [{lists:flatten(io_lib:format("~w", [H])),
      fun() ->
              %% past the cap on what an unpacker holds: refused at once, at the value's offset,
              %% whether the header comes alone, after values or in two pieces (the cap on
              %% elements lifted, which would refuse the containers' headers by itself)
              Held = quillon:unpacker([{max_elements, infinity}]),
              ?assertEqual({error, {too_large, 0}, []}, quillon:feed(Held, H)),
              ?assertEqual({error, {too_large, 2}, [1, 2]}, quillon:feed(Held, <<1, 2, H/binary>>)),
              {ok, [7], U3} = quillon:feed(Held, <<7, (binary:part(H, 0, 3))/binary>>),
              ?assertEqual({error, {too_large, 1}, []},
                           quillon:feed(U3, binary:part(H, 3, byte_size(H) - 3))),
              %% with no cap the bytes are only held until they come
              {ok, [], U} = quillon:feed(quillon:unpacker([?CUR, {max_buffer, infinity}, {max_elements, infinity}]), H),
              ?assertEqual(byte_size(H), quillon:unpacker_buffered(U)),
              %% the whole unpacker, off-heap binaries included, is a few dozen bytes
              ?assert(byte_size(term_to_binary(U)) < 200),
              {ok, [], U1} = quillon:feed(U, binary:copy(<<1>>, 100000)),
              ?assertEqual(byte_size(H) + 100000, quillon:unpacker_buffered(U1))
      end} || H <- Heads].

%% The cap counts the bytes held of one value not yet whole, and what its headers say must
%% still come: an unpacker that would hold more answers too_large at the offset where that
%% value begins, with the values before it. A value wholly inside a piece is never held, so
%% the cap does not bound it, and unpack_all/2 has none.
max_buffer_test_() ->
    Str = quillon:pack(bytes(100), []),                         % 102 bytes: d9 64, then the body
    Nested = quillon:pack([lists:seq(1, 50), lists:seq(1, 50)], []),   % 107 bytes, no header says so
    Feed = fun(Opts, Pieces) ->
                   lists:foldl(fun(P, {ok, Got, U}) ->
                                       case quillon:feed(U, P) of
                                           {ok, Ts, U1} -> {ok, Got ++ Ts, U1};
                                           Error -> Error
                                       end;
                                  (_, Error) -> Error
                               end, {ok, [], quillon:unpacker(Opts)}, Pieces)
           end,
    Values = fun({ok, Ts, _}) -> Ts; (Error) -> Error end,
    [?_assertEqual([1, bytes(100)], Values(Feed([{max_buffer, 102}], [<<1>> | cut(Str, [50])]))),
     ?_assertEqual({error, {too_large, 1}, [1]}, Feed([{max_buffer, 101}], [<<1, (binary:part(Str, 0, 50))/binary>>])),
     ?_assertEqual({error, {too_large, 3}, []},
                   Feed([{max_buffer, 60}], [<<1, 2, 3>> | cut(Nested, [10])])),
     ?_assertEqual([1, 2, 3, [lists:seq(1, 50), lists:seq(1, 50)]],
                   Values(Feed([{max_buffer, 107}], [<<1, 2, 3>> | cut(Nested, [10])]))),
     ?_assertEqual([bytes(100), 5], Values(Feed([{max_buffer, 10}], [<<Str/binary, 5>>]))),
     ?_assertEqual({ok, [bytes(100)], <<>>}, quillon:unpack_all(Str, [{max_buffer, 10}])),
     %% the scan says how many bytes, at the least, the value still needs
     ?_assertMatch({incomplete, _, 5, _}, quillon_codec:scan(<<16#dd, 5:32>>, start, 0, 0, native([]))),
     ?_assertMatch({incomplete, _, 98, _}, quillon_codec:scan(binary:part(Str, 0, 4), start, 0, 0, native([]))),
     ?_assertMatch({incomplete, _, 1, _}, quillon_codec:scan(<<16#d9>>, start, 0, 0, native([]))),
     %% and answers too_large once what it holds and what must still come pass the cap
     ?_assertEqual({error, too_large},
                   quillon_codec:scan(binary:part(Str, 0, 4), start, 0, 0, native([{max_buffer, 101}]))),
     ?_assertEqual({error, too_large},
                   quillon_codec:scan(binary:part(Str, 0, 4), start, 0, 1, native([{max_buffer, 102}]))),
     ?_assertMatch({incomplete, _, 98, _},
                   quillon_codec:scan(binary:part(Str, 0, 4), start, 0, 1 bsl 63, native([{max_buffer, infinity}])))].

%% The options in the natives' own form, as an unpacker keeps them.
native(Opts) -> quillon_codec:options(Opts).

%% ---- a plain value ---------------------------------------------------------------------------

%% The same unpacker fed twice, and fed two different continuations, answers each as if it
%% were the only one.
same_unpacker_twice_test() ->
    {ok, [1], U} = quillon:feed(quillon:unpacker([]), <<1, 16#93, 2>>),
    A = quillon:feed(U, <<3, 4, 5>>),
    ?assertEqual(A, quillon:feed(U, <<3, 4, 5>>)),
    ?assertMatch({ok, [[2, 3, 4], 5], _}, A),
    ?assertMatch({ok, [[2, <<"x">>, nil]], _}, quillon:feed(U, <<16#a1, "x", 16#c0>>)),
    ?assertEqual({error, {malformed, 1}, []}, quillon:feed(U, <<16#c1>>)),
    ?assertEqual(A, quillon:feed(U, <<3, 4, 5>>)).

%% An unpacker holding half a value goes on in another process, and through the external
%% term format, as it would here.
other_process_test() ->
    Bin = quillon:pack([bytes(5000), {[{<<"k">>, lists:seq(1, 100)}]}]),
    {A, B} = split_binary(Bin, 3000),
    {ok, [], U} = quillon:feed(quillon:unpacker([return_maps]), A),
    Here = quillon:feed(U, B),
    ?assertMatch({ok, [[_, #{<<"k">> := _}]], _}, Here),
    Self = self(),
    Pid = spawn(fun() -> receive {feed, U1, Bytes} -> Self ! {fed, quillon:feed(U1, Bytes)} end end),
    Pid ! {feed, U, B},
    ?assertEqual(Here, receive {fed, R} -> R after 5000 -> timeout end),
    ?assertEqual(Here, quillon:feed(binary_to_term(term_to_binary(U)), B)).

%% ---- arguments ---------------------------------------------------------------------------

arguments_test_() ->
    U = quillon:unpacker([?CUR]),
    [?_assertError(badarg, quillon:unpacker([bogus])),
     ?_assertError(badarg, quillon:unpacker([{max_depth, -1}])),
     ?_assertError(badarg, quillon:unpacker(not_a_list)),
     ?_assertError(badarg, quillon:feed(U, foo)),
     ?_assertError(badarg, quillon:feed(U, [<<1>>, foo])),
     ?_assertError(badarg, quillon:feed(U, <<1:3>>)),
     ?_assertError(badarg, quillon:feed({unpacker, 0}, <<1>>)),
     ?_assertMatch({ok, [1, [2, 3]], _}, quillon:feed(U, [1, <<16#92>>, [2, [<<3>>]]])),
     %% a pause term the scan did not make (its counters shorter than its depth says)
     ?_assertError(badarg, quillon_codec:scan(<<1>>, {0, 0, <<>>, 2, [1]}, 0, 0, native([{dialect, raw}]))),
     ?_assertError(badarg, quillon_codec:scan(<<1>>, {0, 0, binary:copy(<<1>>, 40), 0, []}, 0, 0,
                                              native([{dialect, raw}]))),
     %% options in a form the natives did not make
     ?_assertError(badarg, quillon_codec:scan(<<1>>, start, 0, 0, [])),
     ?_assertError(badarg, quillon_codec:split(<<1>>, 0, binary:copy(<<0>>, 32))),
     ?_assertError(badarg, quillon_codec:join([<<1>>], <<"qop1">>))].

%% ---- the scan on its own ---------------------------------------------------------------

%% The native scan's verdict on a value cut in two at every byte is its verdict on the whole
%% value, and that of the scan of contiguous bytes: a type -1 ext with no timestamp form is
%% malformed (once all of it is there) although feed/2 would learn it from the decoder too.
scan_verdict_test_() ->
    Cur = native([{dialect, current}]),
    Values = [{<<16#c7, 5, 16#ff, 1, 2, 3, 4, 5>>, {error, malformed}},
              {<<16#d5, 16#ff, 0, 0>>, {error, malformed}},
              {<<16#c7, 0, 16#ff>>, {error, malformed}},
              {<<16#c9, 0, 0, 0, 12, 16#ff, 1000000000:32, 0:64>>, {error, malformed}},
              {<<16#92, 16#c7, 1, 16#ff, 0, 16#c1>>, {error, malformed}},
              {<<16#c9, 0, 0, 0, 12, 16#ff, 999999999:32, 0:64, 1>>, {complete, 18}},
              {<<16#92, 16#c7, 1, 7, 0, 16#cb, 16#7f, 16#f8, 0:48, 1>>, {complete, 14}}],
    [{lists:flatten(io_lib:format("~w", [V])),
      ?_assertEqual([], [{At, R} || At <- lists:seq(0, byte_size(V)),
                                    R <- [scan_in_two(V, At, Cur)], R =/= Want])}
     || {V, Want} <- Values].

scan_in_two(V, At, Native) ->
    {A, B} = split_binary(V, At),
    case quillon_codec:scan(A, start, 0, 0, Native) of
        {incomplete, P, _, _} ->
            case quillon_codec:scan(B, P, 0, At, Native) of
                {complete, End} -> {complete, At + End};  % End counts from the piece's start
                Verdict -> Verdict
            end;
        Verdict ->
            Verdict
    end.

%% ---- the work stays linear -----------------------------------------------------------------

%% A 10 MB value fed in 1,460-byte pieces: each piece goes to the scan once, and the value is
%% joined and decoded once, so the native calls are about one a piece and the bytes they are
%% given about twice the value's size (with the first piece's bytes once more); a scan that
%% started again from the value's first byte would be given thousands of times as many. Its
%% 1.2 million elements are past an unpacker's default max_elements.
linear_work_test_() ->
    {timeout, 120,
     fun() ->
             Record = fun(I) -> {[{<<"id">>, I}, {<<"name">>, <<"abcdefgh">>}, {<<"v">>, 1.5}]} end,
             Value = [Record(I) || I <- lists:seq(1, 300000)],
             Bin = quillon:pack(Value),
             Size = byte_size(Bin),
             ?assert(Size >= 10000000),
             Pieces = cut(Bin, [1460]),
             {Terms, U} = lists:foldl(fun(P, {Acc, U0}) ->
                                              {ok, T, U1} = quillon:feed(U0, P),
                                              {[T | Acc], U1}
                                      end, {[], quillon:unpacker([{max_elements, 2000000}])}, Pieces),
             ?assertEqual([Value], lists:append(lists:reverse(Terms))),
             %% the value came with the last piece and not before
             ?assertMatch([[_] | _], Terms),
             ?assertEqual(0, quillon:unpacker_buffered(U)),
             {Calls, Bytes} = quillon:unpacker_work(U),
             ?assert(Calls =< length(Pieces) + 2),
             ?assert(Bytes =< 2 * Size + 1460)
     end}.

%% ---- property ------------------------------------------------------------------------------

prop_cut_stream() ->
    ?FORALL({Ts, Sizes, Keep}, {list(resize(12, quillon_prop_tests:canonical())),
                                non_empty(list(frequency([{3, range(1, 8)}, {1, range(9, 2000)}]))),
                                range(0, 100)},
            begin
                Stream = iolist_to_binary([quillon:pack(T) || T <- Ts]),
                %% the whole stream, and a prefix of it that may end inside a value
                Prefix = binary:part(Stream, 0, byte_size(Stream) * Keep div 100),
                {ok, Want, Tail} = quillon:unpack_all(Prefix),
                ?WHENFAIL(io:format(user, "~P~n~w~n", [Ts, 20, Sizes]),
                          fed(Stream, Sizes) =:= {Ts, 0}
                          andalso fed(Prefix, Sizes) =:= {Want, byte_size(Tail)})
            end).

fed(Bin, Sizes) ->
    {Terms, U} = lists:foldl(fun(P, {Acc, U0}) ->
                                     {ok, T, U1} = quillon:feed(U0, P),
                                     {[T | Acc], U1}
                             end, {[], quillon:unpacker([])}, cut(Bin, Sizes)),
    {lists:append(lists:reverse(Terms)), quillon:unpacker_buffered(U)}.

property_test_() ->
    {timeout, 120,
     ?_assertEqual(true, proper:quickcheck(prop_cut_stream(),
                                           [{numtests, 500}, {max_size, 30},
                                            {on_output, fun(".", []) -> ok;
                                                           (F, A) -> io:format(user, F, A)
                                                        end}]))}.
