%% quillon:unpacker/1, feed/2 and unpacker_buffered/1: a stream fed in pieces gives, after
%% every piece, exactly what unpack_all/2 gives for the bytes fed so far (the values, the
%% bytes held of the incomplete one, the error and its offset); the unpacker is a plain value;
%% a state damaged by hand is refused or holds nothing past the cap; and the work stays linear in
%% the bytes fed however many pieces a value spans.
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

%% A join takes the held pieces whether or not they lie end to end in memory: pieces cut from
%% one binary, with every third one copied to a binary of its own, so that runs of adjacent
%% pieces begin and end all along the value, and slices of the copy (budget 0 and 1) end inside
%% pieces. Bytes that differ from their neighbours show any piece put in the wrong place.
join_of_scattered_pieces_test_() ->
    {timeout, 60,
     fun() ->
             Pattern = fun(N) -> << <<(I rem 251)>> || I <- lists:seq(1, N) >> end,
             Value = [Pattern(600000), lists:seq(1, 2000), Pattern(5000), <<"end">>],
             Stream = <<7, (quillon:pack(Value))/binary, 9>>,
             {ok, Want, <<>>} = quillon:unpack_all(Stream),
             Cut = cut(Stream, [1, 5000, 3, 70000, 1460, 2]),
             Scattered = [case I rem 3 of 0 -> binary:copy(P); _ -> P end
                          || {I, P} <- lists:zip(lists:seq(1, length(Cut)), Cut)],
             [?assertEqual({B, Want}, {B, fed_values(B, Scattered)})
              || B <- [[{budget, 0}], [{budget, 1}], []]]
     end}.

%% A value that a join decodes over many slices is built apart from the feeder's heap and
%% handed over with the rest of the feed's answer: that answer is the one unpack_all/2 gives,
%% whatever follows the value in its last piece (nothing, values and the beginning of one, a
%% fault), with a big binary of the value a part of the joined bytes, while another process
%% collects the feeder's garbage every millisecond.
handed_over_join_test_() ->
    {timeout, 60,
     fun() ->
             Value = [lists:seq(1, 30000), {[{<<"k">>, <<"v">>}]}, bytes(400000), <<"end">>],
             Packed = quillon:pack(Value),
             After = [{"nothing", <<>>}, {"values and a tail", <<7, (quillon:pack([1, 2]))/binary, 16#92, 1>>},
                      {"a fault", <<7, 16#c1, 8>>}],
             [begin
                  Stream = <<9, Packed/binary, Rest/binary>>,
                  Pieces = [binary:part(Stream, 0, 1000), binary:part(Stream, 1000, byte_size(Stream) - 1000)],
                  Self = self(),
                  Collector = spawn_link(fun() -> collect_garbage(Self) end),
                  try
                      ?assertEqual({Name, B, ok}, {Name, B, agree(B, Pieces)})
                  after
                      unlink(Collector),
                      exit(Collector, kill)
                  end
              end || {Name, Rest} <- After, B <- [[{budget, 0}], [{budget, 1}], []]]
     end}.

collect_garbage(Pid) ->
    erlang:garbage_collect(Pid),
    receive after 1 -> ok end,
    collect_garbage(Pid).

%% The values of feeding the pieces in turn, all of them fed.
fed_values(Opts, Pieces) ->
    {U, Values} = lists:foldl(fun(P, {U0, Acc}) ->
                                      {ok, Ts, U1} = quillon:feed(U0, P),
                                      {U1, Acc ++ Ts}
                              end, {quillon:unpacker(Opts), []}, Pieces),
    0 = quillon:unpacker_buffered(U),
    Values.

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
     %% what a header says must still come counts as soon as the header is read: an array
     %% 32 of 5 held alone owes 5 bytes, a str 8 of 100 cut after 4 bytes 98, a lone str 8
     %% header 1, whether the bytes held came in one piece or in two
     ?_assertEqual([], [{Cap, Pieces, Got} || {Pieces, Need} <- [{[<<16#dd, 5:32>>], 10},
                                                                {[binary:part(Str, 0, 4)], 102},
                                                                {[<<16#d9>>, binary:part(Str, 1, 3)], 102},
                                                                {[<<16#d9>>], 2}],
                                               {Cap, Want} <- [{Need - 1, {error, {too_large, 0}, []}},
                                                               {Need, held}],
                                               Got <- [Values(Feed([{max_buffer, Cap}], Pieces))],
                                               case {Want, Got} of
                                                   {held, []} -> false;
                                                   _ -> Got =/= Want
                                               end]),
     ?_assertMatch({ok, [], _}, Feed([{max_buffer, infinity}], [binary:part(Str, 0, 4)]))].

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
     ?_assertMatch({ok, [1, [2, 3]], _}, quillon:feed(U, [1, <<16#92>>, [2, [<<3>>]]]))].

%% ---- a state damaged by hand ------------------------------------------------------------

%% The one place the tests know the state's form, to damage it: {Head, Options, Held, Counters},
%% the head a tag with the version (its count of 64-bit words), then the stream's counters and
%% the scan's pause.
head(<<"qun", 5, Fed:64, Held:64, Depth:64, Skip:64, Declared:64, Doomed, Len, Unit:Len/binary>>) ->
    #{fed => Fed, held => Held, depth => Depth, skip => Skip, declared => Declared, doomed => Doomed,
      unit => Unit}.

unhead(#{fed := Fed, held := Held, depth := Depth, skip := Skip, declared := Declared, doomed := Doomed,
         unit := Unit}) ->
    <<"qun", 5, Fed:64, Held:64, Depth:64, Skip:64, Declared:64, Doomed, (byte_size(Unit)), Unit/binary>>.

retagged({<<_:4/binary, Rest/binary>>, O, P, C}, Tag) ->
    {<<Tag/binary, Rest/binary>>, O, P, C}.

forged(U, Changes) ->
    {Head, Options, Held, Counters} = U,
    Parts = maps:merge(#{head => head(Head), options => Options, held => Held, counters => Counters}, Changes),
    #{head := H, options := O, held := P, counters := C} = Parts,
    {unhead(H), O, P, C}.

%% A state damaged where its form shows it is refused with badarg naming the unpacker; one
%% damaged where it does not still holds no more than the cap, and never hangs or crashes. The
%% cap is 1 MiB; the pieces bring whole values, close what the state holds, or pass a body.
forged_state_test_() ->
    Cap = 1 bsl 20,
    U0 = quillon:unpacker([?CUR, {max_buffer, Cap}]),
    {ok, [], Open} = quillon:feed(U0, <<16#92, 1>>),              % an array owing one value
    {ok, [], Deep} = quillon:feed(U0, <<16#91, 16#91, 16#91>>),    % three arrays open
    {ok, [], Body} = quillon:feed(U0, <<16#c6, 200:32, 0>>),       % in a bin's body
    {ok, [], Head} = quillon:feed(U0, <<16#c6, 0>>),               % inside a bin 32 header
    #{held := 2} = head(element(1, Open)),
    Big = binary:copy(<<0>>, 600000),
    Cases =
        [{"not a tuple", [], <<1>>, badarg},
         {"a tuple of three", {a, b, c}, <<1>>, badarg},
         {"head truncated", setelement(1, Open, binary:part(element(1, Open), 0, 20)), <<2>>, badarg},
         {"head with a byte more", setelement(1, Open, <<(element(1, Open))/binary, 0>>), <<2>>, badarg},
         {"wrong tag", retagged(Open, <<"xun", 5>>), <<2>>, badarg},
         {"another version", retagged(Open, <<"qun", 4>>),
          <<2>>, badarg},
         {"held count past the cap", forged(Open, #{head => (head(element(1, Open)))#{held => 1 bsl 40,
                                                                                     fed => 1 bsl 41}}),
          <<2>>, badarg},
         {"more held than fed", forged(Open, #{head => (head(element(1, Open)))#{fed => 1}}), <<2>>, badarg},
         {"fed near wrapping", forged(Open, #{head => (head(element(1, Open)))#{fed => 1 bsl 64 - 1}}), <<2>>,
          badarg},
         {"held, nothing held", forged(U0, #{held => [<<1>>]}), <<2>>, badarg},
         {"nothing held, held", forged(Open, #{held => []}), <<2>>, badarg},
         {"paused with nothing held", forged(U0, #{head => (head(element(1, U0)))#{skip => 5}}), <<2>>, badarg},
         {"deeper than max_depth", forged(Deep, #{head => (head(element(1, Deep)))#{depth => 40}}), <<1>>,
          badarg},
         {"unit and body at once", forged(Head, #{head => (head(element(1, Head)))#{skip => 3}}), <<0>>,
          badarg},
         {"unit too long", forged(Head, #{head => (head(element(1, Head)))#{unit => binary:copy(<<0>>, 18)}}),
          <<0>>, badarg},
         {"doomed not a flag", forged(Body, #{head => (head(element(1, Body)))#{doomed => 2}}), <<0>>, badarg},
         {"options of another form", forged(Open, #{options => [{max_buffer, 10}]}), <<2>>, badarg},
         {"options damaged", forged(Open, #{options => <<"qop1", 0:224>>}), <<2>>, badarg},
         {"held list not binaries", forged(Open, #{held => [foo]}), <<2>>, badarg},
         {"held list improper", forged(Open, #{held => [<<16#92>> | <<1>>]}), <<2>>, badarg},
         {"held pieces fewer bytes than counted", forged(Open, #{held => [<<16#92>>]}), <<2>>, badarg},
         {"held pieces more bytes than counted", forged(Open, #{held => [<<1>>, <<16#92, 1>>]}), <<2>>, badarg},
         {"counters not a list", forged(Deep, #{counters => 1}), <<1>>, badarg},
         {"counters fewer than the depth", forged(Deep, #{counters => []}), <<1, 1>>, badarg},
         {"a counter of 0", forged(Deep, #{counters => [0, 0]}), <<1>>, badarg},
         %% the form is right: what it says is taken, within the cap
         {"a body of 300 MiB said to be passed", forged(Body, #{head => (head(element(1, Body)))#{skip => 300 bsl 20}}),
          Big, held},
         {"counters past any value", forged(Deep, #{counters => [1 bsl 62, 1 bsl 62]}), Big, held},
         {"held bytes changed", forged(Open, #{held => [<<16#92, 16#c1>>]}), <<2>>, {error, {malformed, 0}, []}},
         {"held bytes changed, still a value", forged(Open, #{held => [<<16#92, 7>>]}), <<2>>, {ok, [[7, 2]], 0}}],
    [{Name, ?_assertEqual({Name, Want}, {Name, fed_forged(U, Piece, Cap)})} || {Name, U, Piece, Want} <- Cases].

%% badarg naming the unpacker, or held (the unpacker holds no more than the cap, after each of
%% three more pieces) or the answer, an unpacker as the bytes it holds.
fed_forged(U, Piece, Cap) ->
    try quillon:feed(U, Piece) of
        {ok, Terms, U1} ->
            case {Terms, quillon:unpacker_buffered(U1)} of
                {[], Held} when Held =< Cap ->
                    case quillon:feed(U1, Piece) of
                        {ok, _, U2} ->
                            case quillon:unpacker_buffered(U2) =< Cap of
                                true -> held;
                                false -> {past_cap, quillon:unpacker_buffered(U2)}
                            end;
                        {error, {too_large, _}, _} -> held;
                        Other -> Other
                    end;
                {_, Held} -> {ok, Terms, Held}
            end;
        {error, {too_large, _}, []} -> held;
        Answer -> Answer
    catch
        error:badarg:Stack ->
            [{quillon, feed, [U, Piece], Info} | _] = Stack,
            #{cause := {1, not_an_unpacker}, module := quillon} = proplists:get_value(error_info, Info),
            badarg
    end.

%% The shell's printout of a bad call shows the unpacker as the value it is, with nothing of how
%% an Erlang record would name its parts, and says which argument is wrong.
printed_test() ->
    {ok, [], U} = quillon:feed(quillon:unpacker([]), <<16#92, 1>>),
    Text = try quillon:feed(U, foo)
           catch
               error:badarg:Stack -> lists:flatten(erl_error:format_exception(error, badarg, Stack))
           end,
    ?assertMatch({match, _}, re:run(Text, "argument 2: not iodata")),
    ?assertEqual(nomatch, re:run(Text, "#unpacker|held_size|pause =|options =")).

%% ---- a value in two pieces ------------------------------------------------------------

%% A value cut in two at every byte, then a byte after it, answers as the whole does: a type -1
%% ext with no timestamp form is malformed (once all of it is there), whether the scan of the
%% pieces or the decode of the whole piece meets it.
verdict_in_two_test_() ->
    Values = [{<<16#c7, 5, 16#ff, 1, 2, 3, 4, 5>>, malformed},
              {<<16#d5, 16#ff, 0, 0>>, malformed},
              {<<16#c7, 0, 16#ff>>, malformed},
              {<<16#c9, 0, 0, 0, 12, 16#ff, 1000000000:32, 0:64>>, malformed},
              {<<16#92, 16#c7, 1, 16#ff, 0, 16#c1>>, malformed},
              {<<16#c9, 0, 0, 0, 12, 16#ff, 999999999:32, 0:64>>, {timestamp, 0, 999999999}},
              {<<16#92, 16#c7, 1, 7, 0, 16#cb, 16#7f, 16#f8, 0:48>>, [{ext, 7, <<0>>}, nan]}],
    Opts = [?CUR, timestamps, non_finite_atoms],
    [{lists:flatten(io_lib:format("~w", [V])),
      ?_assertEqual([], [{At, R} || At <- lists:seq(0, byte_size(V)),
                                    R <- [in_two(Opts, <<V/binary, 1>>, At)],
                                    R =/= case Want of
                                              malformed -> {error, {malformed, 0}, []};
                                              _ -> {ok, [Want, 1], 0}
                                          end])}
     || {V, Want} <- Values].

%% The answer of the second feed, with the values of both and the bytes held after them.
in_two(Opts, Bin, At) ->
    {A, B} = split_binary(Bin, At),
    case quillon:feed(quillon:unpacker(Opts), A) of
        {ok, T1, U1} ->
            case quillon:feed(U1, B) of
                {ok, T2, U2} -> {ok, T1 ++ T2, quillon:unpacker_buffered(U2)};
                {error, E, T2} -> {error, E, T1 ++ T2}
            end;
        Error ->
            Error
    end.

%% ---- the work stays linear -----------------------------------------------------------------

%% A 10 MB value fed in 1,460-byte pieces: each piece is one native call, and the value is
%% joined and decoded once, when its last byte comes, so the time spent in the natives is about
%% that of feeding it whole; a scan that started again from the value's first byte each piece,
%% or a state that copied the bytes held into each new one, would take thousands of times that.
%% The runtime's call counters say how many native calls were made and how long they took
%% (rescheduled slices of a call included). Its 1.2 million elements are past an unpacker's
%% default max_elements.
linear_work_test_() ->
    {timeout, 120,
     fun() ->
             Record = fun(I) -> {[{<<"id">>, I}, {<<"name">>, <<"abcdefgh">>}, {<<"v">>, 1.5}]} end,
             Value = [Record(I) || I <- lists:seq(1, 300000)],
             Bin = quillon:pack(Value),
             Size = byte_size(Bin),
             ?assert(Size >= 10000000),
             Pieces = cut(Bin, [1460]),
             {{Terms, U}, Calls, Time} = in_natives(fun() -> feed_pieces(Pieces) end),
             ?assertEqual([Value], lists:append(lists:reverse(Terms))),
             %% the value came with the last piece and not before
             ?assertMatch([[_] | _], Terms),
             ?assertEqual(0, quillon:unpacker_buffered(U)),
             %% unpacker/1's call, and one a piece
             ?assertEqual(length(Pieces) + 1, Calls),
             {{[[Value]], _}, 2, Whole} = in_natives(fun() -> feed_pieces([Bin]) end),
             ?assert(Time =< 10 * Whole + 1000000)
     end}.

feed_pieces(Pieces) ->
    lists:foldl(fun(P, {Acc, U0}) ->
                        {ok, T, U1} = quillon:feed(U0, P),
                        {[T | Acc], U1}
                end, {[], quillon:unpacker([{max_elements, 2000000}])}, Pieces).

%% Fun's result, with the calls it made to quillon_codec's natives and the microseconds spent
%% in them.
in_natives(Fun) ->
    {module, quillon_codec} = code:ensure_loaded(quillon_codec),
    MFA = {quillon_codec, '_', '_'},
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
                                       _ = erlang:trace(self(), true, [call]),
                                       receive go -> Self ! {self(), Fun()} end
                               end),
    erlang:trace_pattern(MFA, true, [call_time]),
    try
        Pid ! go,
        Result = receive {Pid, R} -> R end,
        receive {'DOWN', Ref, process, Pid, _} -> ok end,
        Infos = [erlang:trace_info({quillon_codec, F, A}, call_time)
                 || {F, A} <- quillon_codec:module_info(exports), F =/= module_info],
        Stats = [S || {call_time, L} <- Infos, is_list(L), S <- L],
        {Result, lists:sum([N || {_, N, _, _} <- Stats]),
         lists:sum([S * 1000000 + Us || {_, _, S, Us} <- Stats])}
    after
        erlang:trace_pattern(MFA, false, [call_time])
    end.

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
