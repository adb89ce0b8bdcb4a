%% unpack_stream/1 and its term conversion: the whole first-byte table, the edge cases,
%% the nesting limit, the order rule, huge declared counts, Rest, non-binary arguments and
%% the diagnostic lines: each table row checks the line its call prints (caught in this VM),
%% and the lines as the OS process's standard output carries them are read from child VMs.
-module(quillon_unpack_tests).

-include_lib("eunit/include/eunit.hrl").

-define(MAX64, 9223372036854775807).
-define(MIN64, -9223372036854775808).
-define(MAXU64, 18446744073709551615).

-import(quillon_test_util, [nest/2, capture_stdout/1]).

%% The thirteen first bytes that are malformed where a value begins.
-define(MALFORMED, [16#c1, 16#c4, 16#c5, 16#c6, 16#c7, 16#c8, 16#c9,
                    16#d4, 16#d5, 16#d6, 16#d7, 16#d8, 16#d9]).

-define(INCOMPLETE, {error, incomplete}).
-define(BADARG, {error, badarg}).

unpack(Bin) -> quillon:unpack_stream(Bin).

bytes(N, Byte) -> binary:copy(<<Byte>>, N).

seq0(N) -> lists:seq(0, N - 1).

title(Input) -> lists:flatten(io_lib:format("~P", [Input, 12])).

%% unpack_stream/1's answer (raised_badarg when it raises badarg) and what it printed.
printed(In) ->
    capture_stdout(fun() -> try unpack(In) catch error:badarg -> raised_badarg end end).

%% The line a call that answers Want prints: one for malformed input and one for an
%% argument that is not a binary, none otherwise.
line(?BADARG) -> <<"bad 300\n">>;
line({error, {badarg, _}}) -> <<"bad 262\n">>;
line(_) -> <<>>.

%% ?assertEqual matches the answer exactly, so an integer row also fails on a float of the
%% same value and a float row on an integer.
table(Rows) ->
    [{title(In), ?_assertEqual({Want, line(Want)}, printed(In))} || {In, Want} <- Rows].

%% ---- the first-byte table -----------------------------------------------------------------

%% One row for every first byte: a whole value that the byte begins, and its answer.
first_byte_rows() ->
    [first_byte_row(B) || B <- lists:seq(0, 255)].

first_byte_row(B) when B =< 16#7f ->
    {<<B>>, {B, <<>>}};
first_byte_row(B) when B =< 16#8f ->
    N = B - 16#80,
    {<<B, (<< <<I, (16#a1), $v>> || I <- seq0(N) >>)/binary>>,
     {{[{I, <<$v>>} || I <- seq0(N)]}, <<>>}};
first_byte_row(B) when B =< 16#9f ->
    N = B - 16#90,
    {<<B, (<< <<(16#e0 + I)>> || I <- seq0(N) >>)/binary>>, {[I - 32 || I <- seq0(N)], <<>>}};
first_byte_row(B) when B =< 16#bf ->
    N = B - 16#a0,
    {<<B, (bytes(N, 16#c1))/binary>>, {bytes(N, 16#c1), <<>>}};
first_byte_row(B) when B >= 16#e0 ->
    {<<B>>, {B - 256, <<>>}};
first_byte_row(B) ->
    {B, In, Want} = lists:keyfind(B, 1, fixed_rows()),
    {In, Want}.

%% 0xc0 to 0xdf, one by one. The malformed ones carry what the newer dialect would read as
%% a whole value, so that only the first byte makes them malformed.
fixed_rows() ->
    [{16#c0, <<16#c0>>, {nil, <<>>}},
     {16#c1, <<16#c1>>, ?BADARG},
     {16#c2, <<16#c2>>, {false, <<>>}},
     {16#c3, <<16#c3>>, {true, <<>>}},
     {16#c4, <<16#c4, 1, $a>>, ?BADARG},                           % bin 8
     {16#c5, <<16#c5, 0, 1, $a>>, ?BADARG},                        % bin 16
     {16#c6, <<16#c6, 0, 0, 0, 1, $a>>, ?BADARG},                  % bin 32
     {16#c7, <<16#c7, 1, 5, $a>>, ?BADARG},                        % ext 8
     {16#c8, <<16#c8, 0, 1, 5, $a>>, ?BADARG},                     % ext 16
     {16#c9, <<16#c9, 0, 0, 0, 1, 5, $a>>, ?BADARG},               % ext 32
     {16#ca, <<16#ca, 16#3f, 16#c0, 0, 0>>, {1.5, <<>>}},          % float 32
     {16#cb, <<16#cb, 16#40, 16#09, 16#21, 16#fb, 16#54, 16#44, 16#2d, 16#18>>,
      {3.141592653589793, <<>>}},                                  % float 64
     {16#cc, <<16#cc, 200>>, {200, <<>>}},
     {16#cd, <<16#cd, 16#12, 16#34>>, {16#1234, <<>>}},
     {16#ce, <<16#ce, 16#12, 16#34, 16#56, 16#78>>, {16#12345678, <<>>}},
     {16#cf, <<16#cf, 16#12, 16#34, 16#56, 16#78, 16#9a, 16#bc, 16#de, 16#f0>>,
      {16#123456789abcdef0, <<>>}},
     {16#d0, <<16#d0, 16#9c>>, {-100, <<>>}},
     {16#d1, <<16#d1, 16#fc, 16#18>>, {-1000, <<>>}},
     {16#d2, <<16#d2, 16#ff, 16#fe, 16#79, 16#60>>, {-100000, <<>>}},
     {16#d3, <<16#d3, 16#ff, 16#ff, 16#ff, 0, 0, 0, 0, 0>>, {-(1 bsl 40), <<>>}},
     {16#d4, <<16#d4, 5, $a>>, ?BADARG},                           % fixext 1
     {16#d5, <<16#d5, 5, $a, $b>>, ?BADARG},                       % fixext 2
     {16#d6, <<16#d6, 5, 0:32>>, ?BADARG},                         % fixext 4
     {16#d7, <<16#d7, 5, 0:64>>, ?BADARG},                         % fixext 8
     {16#d8, <<16#d8, 5, 0:128>>, ?BADARG},                        % fixext 16
     {16#d9, <<16#d9, 1, $a>>, ?BADARG},                           % str 8
     {16#da, <<16#da, 0, 2, $h, $i>>, {<<"hi">>, <<>>}},
     {16#db, <<16#db, 0, 0, 0, 2, $h, $i>>, {<<"hi">>, <<>>}},
     {16#dc, <<16#dc, 0, 2, 1, 2>>, {[1, 2], <<>>}},
     {16#dd, <<16#dd, 0, 0, 0, 2, 1, 2>>, {[1, 2], <<>>}},
     {16#de, <<16#de, 0, 1, 1, 2>>, {{[{1, 2}]}, <<>>}},
     {16#df, <<16#df, 0, 0, 0, 1, 1, 2>>, {{[{1, 2}]}, <<>>}}].

first_byte_table_test_() ->
    table(first_byte_rows()).

first_byte_table_covers_every_byte_once_test() ->
    Firsts = [B || {<<B, _/binary>>, _} <- first_byte_rows()],
    ?assertEqual(lists:seq(0, 255), Firsts),
    ?assertEqual(?MALFORMED, [B || {<<B, _/binary>>, ?BADARG} <- first_byte_rows()]).

%% Each malformed byte alone, and with any bytes after it; bin 8 and str 8 of no bytes.
malformed_first_byte_test_() ->
    table([{<<B>>, ?BADARG} || B <- ?MALFORMED] ++
          [{<<B, 0:64, 16#c0>>, ?BADARG} || B <- ?MALFORMED] ++
          [{<<16#c4, 0>>, ?BADARG}, {<<16#d9, 0>>, ?BADARG}]).

%% Every proper prefix of a whole value is incomplete, unless a malformed byte came first.
truncated_rows_test_() ->
    table([{binary:part(In, 0, N), ?INCOMPLETE}
           || {In, {_, <<>>}} <- first_byte_rows(), N <- lists:seq(0, byte_size(In) - 1)]).

%% Decoding stops at the end of the first value: the bytes after it come back in Rest
%% unexamined, even when they are malformed or incomplete.
rows_with_bytes_after_test_() ->
    After = <<16#c1, 16#dd, 255, 255, 255, 255>>,
    table([{<<In/binary, After/binary>>, {T, After}} || {In, {T, <<>>}} <- first_byte_rows()]).

%% The same forms where a value begins inside a container: an element, a map key, a map
%% value.
rows_inside_containers_test_() ->
    Rows = first_byte_rows(),
    table([{<<16#93, 1, In/binary, 3>>, inside(Want, fun(T) -> [1, T, 3] end)}
           || {In, Want} <- Rows] ++
          [{<<16#81, In/binary, 16#c0>>, inside(Want, fun(T) -> {[{T, nil}]} end)}
           || {In, Want} <- Rows] ++
          [{<<16#81, 16#c0, In/binary>>, inside(Want, fun(T) -> {[{nil, T}]} end)}
           || {In, Want} <- Rows]).

inside({T, <<>>}, Wrap) -> {Wrap(T), <<>>};
inside(?BADARG, _) -> ?BADARG.

%% Inside raw bytes and number payloads the malformed byte values are ordinary data.
malformed_bytes_as_data_test_() ->
    table(lists:append(
        [[{<<16#a1, B>>, {<<B>>, <<>>}},
          {<<16#a3, B, B, B>>, {<<B, B, B>>, <<>>}},
          {<<16#da, 0, 1, B>>, {<<B>>, <<>>}},
          {<<16#db, 0, 0, 0, 1, B>>, {<<B>>, <<>>}},
          {<<16#cc, B>>, {B, <<>>}},
          {<<16#d0, B>>, {B - 256, <<>>}},
          {<<16#cd, B, B>>, {B * 257, <<>>}},
          {<<16#ce, B, B, B, B>>, {B * 16#01010101, <<>>}},
          {<<16#cf, B, 0:56>>, {B bsl 56, <<>>}},
          {<<16#d3, B, 0:56>>, {(B - 256) bsl 56, <<>>}},
          {<<16#ca, B, B, B, B>>, {float32(<<B, B, B, B>>), <<>>}},
          {<<16#cb, B, B, B, B, B, B, B, B>>, {float64(bytes(8, B)), <<>>}},
          %% as a length byte
          {<<16#da, 0, B, (bytes(B, 0))/binary>>, {bytes(B, 0), <<>>}},
          %% raw bytes as a map key
          {<<16#81, 16#a1, B, B>>, ?BADARG},
          {<<16#81, 16#a1, B, 1>>, {{[{<<B>>, 1}]}, <<>>}}]
         || B <- ?MALFORMED])).

float32(<<F:32/float>>) -> F.
float64(<<F:64/float>>) -> F.

%% ---- integers: every width and its boundaries; the kind follows the value ---------------

integers_test_() ->
    table(integer_rows()).

integer_rows() ->
    [%% fixnums
     {<<0>>, {0, <<>>}}, {<<16#7f>>, {127, <<>>}}, {<<16#ff>>, {-1, <<>>}},
     {<<16#e0>>, {-32, <<>>}},
     %% unsigned forms
     {<<16#cc, 0>>, {0, <<>>}}, {<<16#cc, 16#7f>>, {127, <<>>}},
     {<<16#cc, 16#80>>, {128, <<>>}}, {<<16#cc, 255>>, {255, <<>>}},
     {<<16#cd, 0, 0>>, {0, <<>>}}, {<<16#cd, 1, 0>>, {256, <<>>}},
     {<<16#cd, 255, 255>>, {65535, <<>>}},
     {<<16#ce, 0:32>>, {0, <<>>}}, {<<16#ce, 0, 1, 0, 0>>, {65536, <<>>}},
     {<<16#ce, 255, 255, 255, 255>>, {4294967295, <<>>}},
     {<<16#cf, 0:64>>, {0, <<>>}}, {<<16#cf, 0, 0, 0, 1, 0:32>>, {4294967296, <<>>}},
     {<<16#cf, 16#7f, (bytes(7, 255))/binary>>, {?MAX64, <<>>}},
     {<<16#cf, 16#80, 0:56>>, {?MAX64 + 1, <<>>}},
     {<<16#cf, (bytes(8, 255))/binary>>, {?MAXU64, <<>>}},
     %% signed forms, negative values
     {<<16#d0, 16#ff>>, {-1, <<>>}}, {<<16#d0, 16#df>>, {-33, <<>>}},
     {<<16#d0, 16#80>>, {-128, <<>>}}, {<<16#d0, 16#fb>>, {-5, <<>>}},
     {<<16#d1, 255, 255>>, {-1, <<>>}}, {<<16#d1, 16#ff, 16#7f>>, {-129, <<>>}},
     {<<16#d1, 16#80, 0>>, {-32768, <<>>}},
     {<<16#d2, 255, 255, 255, 255>>, {-1, <<>>}},
     {<<16#d2, 16#ff, 16#ff, 16#7f, 16#ff>>, {-32769, <<>>}},
     {<<16#d2, 16#80, 0, 0, 0>>, {-2147483648, <<>>}},
     {<<16#d3, (bytes(8, 255))/binary>>, {-1, <<>>}},
     {<<16#d3, 255, 255, 255, 255, 16#7f, 255, 255, 255>>, {-2147483649, <<>>}},
     {<<16#d3, 16#80, 0:56>>, {?MIN64, <<>>}},
     %% signed forms holding values of 0 and more, as other writers may send them
     {<<16#d0, 0>>, {0, <<>>}}, {<<16#d0, 5>>, {5, <<>>}}, {<<16#d0, 16#7f>>, {127, <<>>}},
     {<<16#d1, 0, 5>>, {5, <<>>}}, {<<16#d1, 16#7f, 255>>, {32767, <<>>}},
     {<<16#d2, 0, 0, 0, 5>>, {5, <<>>}}, {<<16#d2, 16#7f, 255, 255, 255>>, {2147483647, <<>>}},
     {<<16#d3, 0:56, 5>>, {5, <<>>}}, {<<16#d3, 16#7f, (bytes(7, 255))/binary>>, {?MAX64, <<>>}},
     %% unsigned forms holding small values
     {<<16#cd, 0, 5>>, {5, <<>>}}, {<<16#ce, 0, 0, 0, 5>>, {5, <<>>}},
     {<<16#cf, 0:56, 5>>, {5, <<>>}},
     %% truncated
     {<<16#cd, 1>>, ?INCOMPLETE}].

%% ---- floats ------------------------------------------------------------------------------

floats_test_() ->
    table(
      [{<<16#ca, 16#3f, 16#c0, 0, 0>>, {1.5, <<>>}},
       {<<16#ca, 16#3f, 16#80, 0, 0>>, {1.0, <<>>}},
       {<<16#ca, 16#bf, 16#80, 0, 0>>, {-1.0, <<>>}},
       {<<16#ca, 0:32>>, {0.0, <<>>}},
       %% widened exactly: 0.1 as a single is not 0.1 as a double
       {<<16#ca, 16#3d, 16#cc, 16#cc, 16#cd>>, {0.10000000149011612, <<>>}},
       %% the largest finite single, the smallest normal and the smallest subnormal
       {<<16#ca, 16#7f, 16#7f, 16#ff, 16#ff>>, {3.4028234663852886e38, <<>>}},
       {<<16#ca, 16#00, 16#80, 0, 0>>, {1.1754943508222875e-38, <<>>}},
       {<<16#ca, 0, 0, 0, 1>>, {1.401298464324817e-45, <<>>}},
       {<<16#cb, 16#3f, 16#f0, 0:48>>, {1.0, <<>>}},
       {<<16#cb, 16#7f, 16#ef, (bytes(6, 255))/binary>>, {1.7976931348623157e308, <<>>}},
       {<<16#cb, 0:56, 1>>, {5.0e-324, <<>>}},
       {<<16#cb, 16#bf, 16#f8, 0:48>>, {-1.5, <<>>}},
       %% truncated payloads
       {<<16#ca, 16#3f, 16#c0, 0>>, ?INCOMPLETE},
       {<<16#cb, 16#3f, 16#f0, 0:40>>, ?INCOMPLETE}]).

negative_zero_keeps_its_sign_test() ->
    {F32, <<>>} = unpack(<<16#ca, 16#80, 0, 0, 0>>),
    {F64, <<>>} = unpack(<<16#cb, 16#80, 0:56>>),
    ?assertEqual(<<16#80, 0:56>>, <<F32:64/float>>),
    ?assertEqual(<<16#80, 0:56>>, <<F64:64/float>>).

%% The runtime has no NaN or infinite float: converting one raises badarg (the README
%% documents it), with no line printed. Malformed input met first still
%% answers {error, badarg}, and running out first {error, incomplete}.
non_finite_floats_test_() ->
    NonFinite = [<<16#ca, 16#7f, 16#80, 0, 0>>, <<16#ca, 16#ff, 16#80, 0, 0>>,
                 <<16#ca, 16#7f, 16#c0, 0, 0>>, <<16#cb, 16#7f, 16#f0, 0:48>>,
                 <<16#cb, 16#ff, 16#f0, 0:48>>, <<16#cb, 16#7f, 16#f8, 0:48>>],
    table([{F, raised_badarg} || F <- NonFinite] ++
          [{<<16#93, 1, 2, F/binary>>, raised_badarg} || F <- NonFinite] ++
          [{<<16#81, 1, F/binary, 16#c1>>, raised_badarg} || F <- NonFinite] ++
          [{<<16#93, F/binary, 16#c1>>, ?BADARG} || F <- NonFinite] ++
          [{<<16#93, F/binary>>, ?INCOMPLETE} || F <- NonFinite]).

%% ---- raw bytes ---------------------------------------------------------------------------

raws_test_() ->
    All = << <<B>> || B <- lists:seq(0, 255) >>,
    table(
      [{<<16#a0>>, {<<>>, <<>>}},
       {<<16#bf, (bytes(31, $x))/binary>>, {bytes(31, $x), <<>>}},
       {<<16#da, 0, 0>>, {<<>>, <<>>}},
       {<<16#db, 0:32>>, {<<>>, <<>>}},
       {<<16#da, 1, 0, All/binary>>, {All, <<>>}},
       {<<16#da, 255, 255, (bytes(65535, 7))/binary>>, {bytes(65535, 7), <<>>}},
       {<<16#db, 0, 1, 0, 0, (bytes(65536, 7))/binary>>, {bytes(65536, 7), <<>>}},
       %% raw 16 and raw 32 of short lengths are accepted too
       {<<16#da, 0, 3, "abc">>, {<<"abc">>, <<>>}},
       {<<16#db, 0, 0, 0, 3, "abc", 1>>, {<<"abc">>, <<1>>}},
       %% truncated
       {<<16#a2, $a>>, ?INCOMPLETE},
       {<<16#da, 0>>, ?INCOMPLETE},
       {<<16#da, 0, 3, "ab">>, ?INCOMPLETE},
       {<<16#db, 0, 0, 0>>, ?INCOMPLETE},
       {<<16#db, 0, 1, 0, 0, (bytes(65535, 7))/binary>>, ?INCOMPLETE}]).

raw_is_a_copy_of_its_own_test() ->
    Big = bytes(100000, 3),
    {T, <<>>} = unpack(<<16#db, 100000:32, Big/binary>>),
    ?assertEqual(Big, T),
    ?assertEqual(100000, binary:referenced_byte_size(T)).

%% ---- arrays and maps ---------------------------------------------------------------------

containers_test_() ->
    Nils = fun(N) -> bytes(N, 16#c0) end,
    Pairs = fun(N) -> << <<16#cd, I:16, 16#c3>> || I <- seq0(N) >> end,
    table(
      [{<<16#90>>, {[], <<>>}},
       {<<16#dc, 0, 0>>, {[], <<>>}},
       {<<16#dd, 0:32>>, {[], <<>>}},
       {<<16#80>>, {{[]}, <<>>}},
       {<<16#de, 0, 0>>, {{[]}, <<>>}},
       {<<16#df, 0:32>>, {{[]}, <<>>}},
       {<<16#9f, (Nils(15))/binary>>, {lists:duplicate(15, nil), <<>>}},
       {<<16#dc, 0, 16, (Nils(16))/binary>>, {lists:duplicate(16, nil), <<>>}},
       {<<16#dc, 255, 255, (Nils(65535))/binary>>, {lists:duplicate(65535, nil), <<>>}},
       {<<16#dd, 0, 1, 0, 0, (Nils(65536))/binary>>, {lists:duplicate(65536, nil), <<>>}},
       {<<16#8f, (Pairs(15))/binary>>, {{[{I, true} || I <- seq0(15)]}, <<>>}},
       {<<16#de, 0, 16, (Pairs(16))/binary>>, {{[{I, true} || I <- seq0(16)]}, <<>>}},
       {<<16#df, 0, 1, 0, 0, (Pairs(65536))/binary>>,
        {{[{I, true} || I <- seq0(65536)]}, <<>>}},
       %% arrays of small integers (strings, to Erlang), and near misses
       {<<16#94, 1, 2, 3, 4>>, {[1, 2, 3, 4], <<>>}},
       {<<16#dc, 0, 5, "hello", 16#c1>>, {"hello", <<16#c1>>}},
       {<<16#94, 0, 16#7f, 16#7f, 0>>, {[0, 127, 127, 0], <<>>}},
       {<<16#94, 1, 2, 16#80, 3>>, {[1, 2, {[]}, 3], <<>>}},
       {<<16#94, 1, 2, 16#90, 3>>, {[1, 2, [], 3], <<>>}},
       {<<16#94, 1, 2, 16#a0, 3>>, {[1, 2, <<>>, 3], <<>>}},
       {<<16#94, 1, 2, 3, 16#ff>>, {[1, 2, 3, -1], <<>>}},
       {<<16#94, 1, 2, 16#cc, 3, 4>>, {[1, 2, 3, 4], <<>>}},
       {<<16#94, 1, 2, 16#c1, 4>>, ?BADARG},
       {<<16#94, 1, 2, 3>>, ?INCOMPLETE},
       {<<16#94, 1, 2, 16#c1>>, ?BADARG},
       {<<16#94, 1, 2, 16#cd, 3, 4>>, ?INCOMPLETE},
       %% an array inside an array, an array as a map key
       {<<16#93, 16#01, 16#92, 2, 3, 16#a1, 97>>, {[1, [2, 3], <<97>>], <<>>}},
       {<<16#81, 16#92, 1, 2, 3>>, {{[{[1, 2], 3}]}, <<>>}},
       %% keys of any kind, pairs in stream order, duplicates kept
       {<<16#84, 16#c0, 1, 16#80, 2, 16#c0, 3, 16#cb, 16#3f, 16#f0, 0:48, 16#a0>>,
        {{[{nil, 1}, {{[]}, 2}, {nil, 3}, {1.0, <<>>}]}, <<>>}},
       {<<16#82, 1, 16#a1, 97, 1, 16#a1, 98>>, {{[{1, <<97>>}, {1, <<98>>}]}, <<>>}},
       %% truncated
       {<<16#dc, 0>>, ?INCOMPLETE},
       {<<16#dc, 0, 2, 1>>, ?INCOMPLETE},
       {<<16#de, 0, 1, 1>>, ?INCOMPLETE},
       {<<16#81, 1>>, ?INCOMPLETE},
       {<<16#df, 0, 0>>, ?INCOMPLETE}]).

%% ---- nesting limit: at most 32 open containers ------------------------------------------

%% The deepest value that may be decoded is exactly 32 containers deep.
nesting_limit_test_() ->
    Arrays = fun(N) -> bytes(N, 16#91) end,
    %% one-pair maps whose key is the next map
    Maps = fun(N) -> bytes(N, 16#81) end,
    Chain31 = <<(Arrays(31))/binary, 1>>,
    table(
      [{<<(Arrays(32))/binary, 1>>, {nest(32, 1), <<>>}},
       {<<(Arrays(33))/binary, 1>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#90>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#80>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#dc, 0, 0>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#dd, 0:32>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#de, 0, 0>>, ?BADARG},
       {<<(Arrays(32))/binary, 16#df, 0:32>>, ?BADARG},
       {<<(Arrays(31))/binary, 16#90>>, {nest(31, []), <<>>}},
       {<<(Arrays(31))/binary, 16#80>>, {nest(31, {[]}), <<>>}},
       {<<(Arrays(32))/binary>>, ?INCOMPLETE},
       {<<(Arrays(33))/binary>>, ?BADARG},
       %% the 33rd header is met before the input runs out
       {<<(Arrays(40))/binary>>, ?BADARG},
       %% the limit is on open containers, not on containers seen: siblings close
       {<<16#92, Chain31/binary, Chain31/binary>>, {[nest(31, 1), nest(31, 1)], <<>>}},
       {<<16#92, Chain31/binary, (Arrays(31))/binary, 16#90>>, ?BADARG},
       {<<(Arrays(32))/binary, 1, 16#c1>>, {nest(32, 1), <<16#c1>>}},
       {<<(Arrays(32))/binary, 1, (Arrays(40))/binary>>, {nest(32, 1), Arrays(40)}},
       %% maps count as open containers, in key and value position alike
       {<<(Arrays(31))/binary, 16#81, 1, 2>>, {nest(31, {[{1, 2}]}), <<>>}},
       {<<(Arrays(31))/binary, 16#81, 16#90, 1>>, ?BADARG},
       {<<(Arrays(31))/binary, 16#81, 1, 16#90>>, ?BADARG},
       {<<(Maps(32))/binary>>, ?INCOMPLETE},
       {<<(Maps(33))/binary>>, ?BADARG},
       {<<(Maps(31))/binary, 16#81, 1, 2, (bytes(31, 3))/binary>>,
        {lists:foldl(fun(_, Acc) -> {[{Acc, 3}]} end, {[{1, 2}]}, lists:seq(1, 31)), <<>>}},
       %% wide containers at the limit
       {<<(Arrays(31))/binary, 16#dc, 0, 3, 1, 2, 3>>, {nest(31, [1, 2, 3]), <<>>}},
       {<<(Arrays(31))/binary, 16#dc, 0, 3, 1, 16#91, 3>>, ?BADARG}]).

%% ---- the order rule ----------------------------------------------------------------------

%% Inside the first value the input is read in order: a malformed byte met before the input
%% runs out is malformed; running out first is incomplete.
order_rule_test_() ->
    table(
      [{<<16#92, 16#c1>>, ?BADARG},
       {<<16#92, 1>>, ?INCOMPLETE},
       {<<16#93, 1, 16#c1>>, ?BADARG},
       {<<16#93, 1, 2, 16#c1>>, ?BADARG},
       {<<16#92, 16#92, 1, 16#c1>>, ?BADARG},
       %% a truncated raw or number payload holding malformed byte values is only truncated
       {<<16#92, 16#a3, 16#c1, 16#c1>>, ?INCOMPLETE},
       {<<16#92, 16#cd, 16#c1>>, ?INCOMPLETE},
       {<<16#92, 16#cb, 16#c1, 16#c1>>, ?INCOMPLETE},
       {<<16#92, 1, 16#da, 0, 5, 16#c1>>, ?INCOMPLETE},
       %% a truncated raw after which nothing else could be read
       {<<16#92, 16#db, 255, 255, 255, 255, 16#c1>>, ?INCOMPLETE},
       %% huge declared counts: the malformed byte is still met before the input runs out
       {<<16#dd, 255, 255, 255, 255>>, ?INCOMPLETE},
       {<<16#dd, 255, 255, 255, 255, 16#c1>>, ?BADARG},
       {<<16#dd, 255, 255, 255, 255, 1, 2, 3, 16#c1>>, ?BADARG},
       {<<16#dd, 255, 255, 255, 255, 1, 2, 3>>, ?INCOMPLETE},
       {<<16#df, 255, 255, 255, 255>>, ?INCOMPLETE},
       {<<16#df, 255, 255, 255, 255, 16#c1>>, ?BADARG},
       {<<16#df, 255, 255, 255, 255, 1, 16#c1>>, ?BADARG},
       {<<16#df, 255, 255, 255, 255, 1, 2, 3>>, ?INCOMPLETE},
       %% the first malformed byte decides, whatever follows
       {<<16#92, 16#c1, 16#dd, 255, 255, 255, 255>>, ?BADARG},
       {<<16#92, 16#d9, 255>>, ?BADARG},
       {<<16#91, 16#c4>>, ?BADARG}]).

%% ---- huge declared counts ----------------------------------------------------------------

%% A few bytes declaring billions of entries ask for nothing: they are incomplete until the
%% entries arrive (the memory side is checked in quillon_concurrency_tests).
huge_declared_counts_test_() ->
    Max32 = <<255, 255, 255, 255>>,
    table(
      [{<<16#dd, Max32/binary>>, ?INCOMPLETE},
       {<<16#df, Max32/binary>>, ?INCOMPLETE},
       {<<16#db, Max32/binary>>, ?INCOMPLETE},
       {<<16#dc, 255, 255>>, ?INCOMPLETE},
       {<<16#de, 255, 255>>, ?INCOMPLETE},
       {<<16#da, 255, 255>>, ?INCOMPLETE},
       {<<16#dd, 16#10, 0, 0, 0>>, ?INCOMPLETE},
       %% 2^31 pairs owe 2^32 values: a count that must not wrap to an empty map
       {<<16#df, 16#80, 0, 0, 0>>, ?INCOMPLETE},
       {<<16#df, 16#80, 0, 0, 0, 16#c0, 16#c0>>, ?INCOMPLETE},
       {<<16#91, 16#df, 16#80, 0, 0, 0, 16#c0>>, ?INCOMPLETE},
       {<<16#de, 16#80, 0, 16#c0>>, ?INCOMPLETE},
       {<<16#df, 16#10, 0, 0, 0, 1, 2>>, ?INCOMPLETE},
       {<<16#db, Max32/binary, (bytes(1000, 0))/binary>>, ?INCOMPLETE},
       {<<16#dd, Max32/binary, (bytes(1000, 16#c0))/binary>>, ?INCOMPLETE},
       {<<16#df, Max32/binary, (bytes(1000, 16#c0))/binary>>, ?INCOMPLETE},
       {<<16#91, 16#dd, Max32/binary>>, ?INCOMPLETE},
       {<<16#dd, Max32/binary, 16#dd, Max32/binary>>, ?INCOMPLETE},
       %% 32 of them inside each other are still within the limit; a 33rd is not
       {binary:copy(<<16#dd, Max32/binary>>, 32), ?INCOMPLETE},
       {binary:copy(<<16#df, Max32/binary>>, 32), ?INCOMPLETE},
       {binary:copy(<<16#dd, Max32/binary>>, 33), ?BADARG},
       {binary:copy(<<16#df, Max32/binary>>, 33), ?BADARG},
       {<<16#dd, Max32/binary, 16#c1>>, ?BADARG},
       {<<16#df, Max32/binary, 16#c1>>, ?BADARG},
       {<<16#df, Max32/binary, 16#c0, 16#c1>>, ?BADARG},
       {<<16#dd, Max32/binary, (bytes(1000, 16#c0))/binary, 16#d9>>, ?BADARG}]).

%% ---- Rest --------------------------------------------------------------------------------

rest_test_() ->
    table(
      [{<<1, 2>>, {1, <<2>>}},
       {<<1, 16#c1>>, {1, <<16#c1>>}},
       {<<16#c3, 1, 2>>, {true, <<1, 2>>}},
       {<<16#c0, 16#c0, 16#c0>>, {nil, <<16#c0, 16#c0>>}},
       {<<16#a1, $a, 16#c1>>, {<<"a">>, <<16#c1>>}},
       {<<16#90, 16#92>>, {[], <<16#92>>}},
       {<<16#80, 16#dd, 255, 255, 255, 255>>, {{[]}, <<16#dd, 255, 255, 255, 255>>}},
       {<<16#92, 1, 2, 3, 4, 5>>, {[1, 2], <<3, 4, 5>>}},
       {<<16#cd, 1, 0, 16#cd, 1>>, {256, <<16#cd, 1>>}}]).

%% Rest is a new binary of its own, not a share of the argument.
rest_is_a_fresh_binary_test() ->
    Tail = bytes(1 bsl 20, 9),
    Input = <<16#c0, Tail/binary>>,
    {nil, Rest} = unpack(Input),
    ?assertEqual(Tail, Rest),
    ?assertEqual(byte_size(Tail), binary:referenced_byte_size(Rest)),
    {nil, Empty} = unpack(<<16#c0>>),
    ?assertEqual(<<>>, Empty).

%% A sub-binary argument (an offset into a larger binary) decodes from its own first byte.
sub_binary_argument_test() ->
    Big = <<16#c1, 16#92, 1, 16#a1, $z, 16#c3, 16#c1>>,
    <<_, Sub:5/binary, _/binary>> = Big,
    ?assertEqual({[1, <<"z">>], <<16#c3>>}, unpack(Sub)).

%% A caller walks a stream of values by calling again on Rest, and after incomplete by
%% calling again on a longer binary.
stream_walk_test() ->
    Terms = [nil, 1, -1, <<"abc">>, [1, [2]], {[{<<"k">>, 1.5}]}, 1 bsl 40, [], {[]}],
    Stream = iolist_to_binary([quillon:pack(T) || T <- Terms]),
    ?assertEqual({Terms, <<>>, end_of_input}, quillon_test_util:walk(Stream)),
    %% fed in pieces of 3 bytes
    ?assertEqual(Terms, feed(Stream, 3, <<>>)).

feed(<<>>, _, <<>>) -> [];
feed(In, Step, Buf) ->
    case unpack(Buf) of
        ?INCOMPLETE ->
            N = min(Step, byte_size(In)),
            <<Chunk:N/binary, More/binary>> = In,
            N > 0 orelse error({stuck, Buf}),
            feed(More, Step, <<Buf/binary, Chunk/binary>>);
        {T, Rest} ->
            [T | feed(In, Step, Rest)]
    end.

%% ---- arguments that are not binaries -----------------------------------------------------

not_a_binary_test_() ->
    Pid = self(),
    Ref = make_ref(),
    Args = [foo, 1, 1.5, [], [1, 2], "abc", {}, {<<16#c0>>}, #{}, Pid, Ref,
            <<1:3>>, <<16#c0, 1:1>>, fun() -> ok end, [<<16#c0>>]],
    table([{A, {error, {badarg, A}}} || A <- Args]).

%% The argument comes back as itself, not a copy of it.
not_a_binary_gives_the_argument_test() ->
    Arg = [<<"x">>, {y}],
    {{error, {badarg, Got}}, <<"bad 262\n">>} = printed(Arg),
    ?assert(erts_debug:same(Got, Arg)).

%% ---- diagnostic lines, read from a child VM's standard output ----------------------------

%% {Argument as Erlang source, pattern the answer must match, standard output}.
diag_rows() ->
    Src = fun(T) -> lists:flatten(io_lib:format("~w", [T])) end,
    Same = fun(Bin, Want) -> {Src(Bin), Src(Want), ""} end,
    Bad = fun(Bin) -> {Src(Bin), "{error,badarg}", "bad 300\n"} end,
    [%% successes and incomplete input print nothing
     Same(<<>>, ?INCOMPLETE),
     Same(<<16#c0>>, {nil, <<>>}),
     Same(<<16#c3, 1, 2>>, {true, <<1, 2>>}),
     Same(<<16#01, 16#c1>>, {1, <<16#c1>>}),
     Same(<<16#a1, 16#c1>>, {<<16#c1>>, <<>>}),
     Same(<<16#92, 16#01>>, ?INCOMPLETE),
     Same(<<16#cd, 16#01>>, ?INCOMPLETE),
     Same(<<(bytes(32, 16#91))/binary, 1>>, {nest(32, 1), <<>>}),
     Same(bytes(32, 16#91), ?INCOMPLETE),
     Same(<<16#dd, 255, 255, 255, 255>>, ?INCOMPLETE),
     Same(<<16#df, 255, 255, 255, 255>>, ?INCOMPLETE),
     Same(<<16#82, 1, 16#a1, 97, 1, 16#a1, 98>>, {{[{1, <<97>>}, {1, <<98>>}]}, <<>>}),
     Same(<<16#cf, (bytes(8, 255))/binary>>, {?MAXU64, <<>>}),
     %% malformed input prints the line for 300
     Bad(<<16#c1>>), Bad(<<16#c4, 0>>), Bad(<<16#d9, 0>>), Bad(<<16#92, 16#c1>>),
     Bad(<<(bytes(33, 16#91))/binary, 1>>), Bad(<<(bytes(32, 16#91))/binary, 16#90>>),
     Bad(<<16#dd, 255, 255, 255, 255, 16#c1>>), Bad(<<16#df, 255, 255, 255, 255, 16#c1>>)] ++
    [Bad(<<B>>) || B <- ?MALFORMED] ++
    [%% not a binary: the line for 262
     {"foo", "{error,{badarg,foo}}", "bad 262\n"},
     {"[1,2]", "{error,{badarg,[1,2]}}", "bad 262\n"},
     {"<<1:3>>", "{error,{badarg,<<1:3>>}}", "bad 262\n"},
     {"self()", "{error,{badarg,P}} when is_pid(P)", "bad 262\n"},
     %% a non-finite float raises badarg without a line of its own
     {Src(<<16#ca, 16#7f, 16#80, 0, 0>>), "{'EXIT',{badarg,_}}", ""}].

diagnostic_lines_test_() ->
    {inparallel, 8,
     [{Arg, ?_assertEqual(list_to_binary(Out),
                          child("case catch quillon:unpack_stream(" ++ Arg ++ ") of "
                                ++ Want ++ " -> ok; _ -> erlang:halt(3) end"))}
      || {Arg, Want, Out} <- diag_rows()]}.

%% One line per failing call, each whole.
diagnostic_lines_per_call_test() ->
    Out = child("[{error, badarg} = quillon:unpack_stream(<<16#c1>>) || _ <- lists:seq(1, 5)], "
                "{error, {badarg, x}} = quillon:unpack_stream(x), "
                "{nil, <<>>} = quillon:unpack_stream(<<16#c0>>), "
                "{error, incomplete} = quillon:unpack_stream(<<>>)"),
    ?assertEqual(<<"bad 300\nbad 300\nbad 300\nbad 300\nbad 300\nbad 262\n">>, Out).

child(Expr) ->
    TestDir = filename:dirname(code:which(?MODULE)),
    quillon_child:stdout(Expr, [TestDir]).
