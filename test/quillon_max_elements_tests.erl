%% {max_elements, N | infinity}: the elements one value's arrays and maps declare in all (an
%% array's element or a map's pair counting one) are capped, and the header that passes the
%% cap is refused at its own offset before anything of the value is made: by unpack/2,
%% unpack_all/2 (each value counted on its own) and an unpacker, however the bytes are cut.
-module(quillon_max_elements_tests).

-include_lib("eunit/include/eunit.hrl").

-define(F64(X), 16#cb, X:64/float).

%% {Name, Bytes, Cap, Answer of unpack/2}. The cases use only forms both dialects have, and
%% each runs in both.
cases() ->
    [{"at the cap", <<16#93, 1, 2, 3>>, 3, {ok, [1, 2, 3]}},
     {"one under it", <<16#92, 1, 2>>, 3, {ok, [1, 2]}},
     {"one over it", <<16#94, 1, 2, 3, 4>>, 3, {error, {too_large, 0}}},
     {"nested arrays add up", <<16#92, 16#91, 1, 16#91, 2>>, 4, {ok, [[1], [2]]}},
     {"the inner header that passes it", <<16#92, 16#91, 1, 16#91, 2>>, 3, {error, {too_large, 3}}},
     {"a map counts its pairs", <<16#82, 1, 2, 3, 4>>, 2, {ok, {[{1, 2}, {3, 4}]}}},
     {"a map past it", <<16#82, 1, 2, 3, 4>>, 1, {error, {too_large, 0}}},
     {"a map's values add up", <<16#81, 1, 16#92, 2, 3>>, 2, {error, {too_large, 2}}},
     {"empty containers count nothing", <<16#93, 16#90, 16#80, 16#90>>, 3, {ok, [[], {[]}, []]}},
     {"cap 0: empty ones only", <<16#91, 16#90>>, 0, {error, {too_large, 0}}},
     {"cap 0, a scalar", <<16#a1, "a">>, 0, {ok, <<"a">>}},
     %% before the value is known to be whole: past the bytes left, or ending early
     {"a 32-bit count past the bytes", <<16#dd, 255, 255, 255, 255, 1>>, 1000, {error, {too_large, 0}}},
     {"past it after building stopped", <<16#dc, 0, 5, 16#92, 1, 2>>, 6, {error, {too_large, 3}}},
     {"the same, no cap: incomplete", <<16#dc, 0, 5, 16#92, 1, 2>>, infinity, {error, incomplete}},
     %% the lists made at once from the bytes
     {"a fixint array", <<16#94, 1, 2, 3, 4>>, 4, {ok, [1, 2, 3, 4]}},
     {"a fixint array past it", <<16#92, 16#91, 0, 16#94, 1, 2, 3, 4>>, 6, {error, {too_large, 3}}},
     {"a float array past it", <<16#94, ?F64(1.0), ?F64(2.0), ?F64(3.0), ?F64(4.0)>>, 3, {error, {too_large, 0}}},
     %% in reading order: what comes before the header decides first, the header before what
     %% comes after it
     {"malformed before it", <<16#92, 16#c1, 16#93, 1, 2, 3>>, 3, {error, malformed}},
     {"malformed after it", <<16#93, 16#c1, 1, 2>>, 2, {error, {too_large, 0}}},
     {"trailing bytes after it", <<16#92, 1, 2, 3>>, 1, {error, {too_large, 0}}},
     {"trailing bytes, under it", <<16#92, 1, 2, 3>>, 2, {error, {trailing_bytes, 3}}}].

unpack_test_() ->
    [{Name ++ " " ++ atom_to_list(D),
      ?_assertEqual(Want, quillon:unpack(Bytes, [{dialect, D}, {max_elements, Cap}]))}
     || {Name, Bytes, Cap, Want} <- cases(), D <- [current, raw]].

%% Each value counts its own elements, and the values before the refused one are given.
unpack_all_test_() ->
    Two = <<16#92, 1, 2>>,
    [?_assertEqual({ok, [[1, 2], [1, 2], [1, 2]], <<>>},
                   quillon:unpack_all(<<Two/binary, Two/binary, Two/binary>>, [{max_elements, 2}])),
     ?_assertEqual({error, {too_large, 7}, [1, [1, 2]]},
                   quillon:unpack_all(<<1, Two/binary, 16#92, 16#91, 1, 16#91, 2>>, [{max_elements, 3}])),
     %% an incomplete last value is refused at its header rather than given as the tail
     ?_assertEqual({error, {too_large, 1}, [1]},
                   quillon:unpack_all(<<1, 16#dd, 255, 255, 255, 255>>, [{max_elements, 100}])),
     ?_assertEqual({ok, [1], <<16#dd, 255, 255, 255, 255>>},
                   quillon:unpack_all(<<1, 16#dd, 255, 255, 255, 255>>, []))].

%% Fed in pieces, cut at every byte and one byte a piece, the stream gives the values and the
%% refusal unpack_all/2 gives for all of it: the count of a value goes on across the pieces it
%% spans (the refused value's first two elements come before the header that passes the cap),
%% and the value is refused at that header, not once it is whole (it never is).
feed_test_() ->
    Stream = <<16#93, 1, 2, 3,                % 3: at the cap
               16#92, 16#91, 1, 16#80,        % 2 + 1
               16#82, 1, 16#91, 2, 3, 4,      % 2 pairs + 1
               16#92, 1, 16#dc, 0, 2, 5>>,    % 2 + 2: refused at the dc header
    Opts = [{max_elements, 3}],
    Want = quillon:unpack_all(Stream, Opts),
    Split = [[A, B] || At <- lists:seq(1, byte_size(Stream) - 1), {A, B} <- [split_binary(Stream, At)]],
    Bytewise = [<<X>> || <<X>> <= Stream],
    [?_assertMatch({error, {too_large, 16}, [_, _, _]}, Want),
     [?_assertEqual({Pieces, Want}, {Pieces, feed_all(Opts, Pieces)}) || Pieces <- [Bytewise | Split]]].

%% An unpacker's default refuses a 16 MB piece of an array of 16 million empty arrays at its
%% header (decoded, it would cost more than a gigabyte), whether the header comes first in the
%% piece, after a value or begun in the piece before; unpack/2 and unpack_all/2 have no cap.
default_test_() ->
    Huge = <<16#dd, 16000000:32, (binary:copy(<<16#90>>, 16000000))/binary>>,
    Over = <<16#dd, 1048577:32, (binary:copy(<<1>>, 1048577))/binary>>,
    At = <<16#dd, 1048576:32, (binary:copy(<<1>>, 1048576))/binary>>,
    {timeout, 60,
     [?_assertEqual({error, {too_large, 0}, []}, quillon:feed(quillon:unpacker([]), Huge)),
      ?_assertEqual({error, {too_large, 1}, [7]}, quillon:feed(quillon:unpacker([]), <<7, Huge/binary>>)),
      ?_assertEqual({error, {too_large, 1}, [7]}, feed_all([], [<<7, 16#dd, 0>>, Huge])),
      ?_assertEqual({error, {too_large, 0}, []}, feed_all([], [Over])),
      ?_assertMatch({ok, [L], _} when length(L) =:= 1048576, quillon:feed(quillon:unpacker([]), At)),
      ?_assertMatch({ok, [L], _} when length(L) =:= 1048577,
                    quillon:feed(quillon:unpacker([{max_elements, infinity}]), Over)),
      ?_assertMatch({ok, L} when length(L) =:= 1048577, quillon:unpack(Over)),
      ?_assertMatch({ok, [L], <<>>} when length(L) =:= 1048577, quillon:unpack_all(Over, []))]}.

%% The first setting counts, and a cap past 64 bits is none.
settings_test_() ->
    [?_assertEqual({ok, [1, 2]}, quillon:unpack(<<16#92, 1, 2>>, [{max_elements, 2}, {max_elements, 1}])),
     ?_assertEqual({error, {too_large, 0}}, quillon:unpack(<<16#92, 1, 2>>, [{max_elements, 1}, {max_elements, 2}])),
     ?_assertEqual({ok, [1, 2]}, quillon:unpack(<<16#92, 1, 2>>, [{max_elements, 1 bsl 70}])),
     ?_assertEqual({error, {too_large, 0}, []},
                   feed_all([{max_elements, 1}, {max_elements, infinity}], [<<16#92, 1, 2>>]))].

%% Feeds the pieces in turn: {ok, Values, BytesHeld} with the values of every feed, or the
%% error with the values before it, as unpack_all/2 gives them for the pieces laid end to end.
feed_all(Opts, Pieces) ->
    feed_all(quillon:unpacker(Opts), Pieces, []).

feed_all(U, [], Got) ->
    {ok, Got, quillon:unpacker_buffered(U)};
feed_all(U, [P | Ps], Got) ->
    case quillon:feed(U, P) of
        {ok, Ts, U1} -> feed_all(U1, Ps, Got ++ Ts);
        {error, Reason, Ts} -> {error, Reason, Got ++ Ts}
    end.
