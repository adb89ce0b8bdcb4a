%% Elixir structs in pack/2 (refused, or as maps with structs_as_maps), and Elixir's DateTime
%% as a MessagePack timestamp both ways (timestamps, {timestamps, datetime}). The structs are
%% plain Erlang maps here, as Elixir makes them; test/consumers/mix_app checks them from Elixir.
-module(quillon_struct_tests).

-include_lib("eunit/include/eunit.hrl").

-export([datetime/8]).

-define(CUR, {dialect, current}).

%% A DateTime as Elixir makes it: local fields, and its zone's offsets from UTC.
datetime(Y, Mo, D, H, Mi, S, {Us, P}, {UtcOffset, StdOffset}) ->
    #{'__struct__' => 'Elixir.DateTime', calendar => 'Elixir.Calendar.ISO',
      year => Y, month => Mo, day => D, hour => H, minute => Mi, second => S,
      microsecond => {Us, P}, time_zone => <<"Etc/UTC">>, zone_abbr => <<"UTC">>,
      utc_offset => UtcOffset, std_offset => StdOffset}.

utc(Y, Mo, D, H, Mi, S, Us) -> datetime(Y, Mo, D, H, Mi, S, {Us, 6}, {0, 0}).

%% Seconds since 1970 by OTP's calendar (years 0 and on), the oracle of the instants below.
unix({{_, _, _}, {_, _, _}} = DT) ->
    calendar:datetime_to_gregorian_seconds(DT) - calendar:datetime_to_gregorian_seconds({{1970, 1, 1}, {0, 0, 0}}).

%% ---- structs ---------------------------------------------------------------------------

uri() ->
    #{'__struct__' => 'Elixir.URI', scheme => <<"https">>, host => <<"example.org">>, port => 443,
      path => nil}.

%% Refused wherever it is, the struct itself named; a map whose '__struct__' is no atom is a map.
structs_are_refused_test_() ->
    U = uri(),
    Big = maps:from_list([{'__struct__', 'Elixir.Big'} | [{I, I} || I <- lists:seq(1, 40)]]),
    [?_assertEqual({error, {badarg, U}}, quillon:pack(U, [atoms_as_strings])),
     ?_assertEqual({error, {badarg, U}}, quillon:pack([1, #{<<"k">> => [U]}], [atoms_as_strings])),
     ?_assertEqual({error, {badarg, U}}, quillon:pack({[{U, 1}]}, [atoms_as_strings])),
     ?_assertEqual({error, {badarg, U}}, quillon:pack([U], [atoms_as_strings, {dialect, raw}])),
     ?_assertEqual({error, {badarg, Big}}, quillon:pack([Big], [])),
     %% a DateTime is a struct like any other without timestamps
     ?_assertMatch({error, {badarg, #{year := 2000}}}, quillon:pack([utc(2000, 1, 1, 0, 0, 0, 0)], [])),
     ?_assertEqual(<<16#81, 16#aa, "__struct__", 1>>, quillon:pack(#{'__struct__' => 1}, [atoms_as_strings])),
     ?_assertEqual(<<16#81, 16#aa, "__struct__", 16#a1, "x">>,
                   quillon:pack(#{'__struct__' => <<"x">>}, [atoms_as_strings]))].

structs_as_maps_test_() ->
    O = [structs_as_maps, atoms_as_strings, return_maps],
    Back = fun(T) -> {ok, V} = quillon:unpack(quillon:pack(T, O), O), V end,
    Big = maps:from_list([{'__struct__', 'Elixir.Big'} | [{I, I} || I <- lists:seq(1, 40)]]),
    [?_assertEqual(#{<<"scheme">> => <<"https">>, <<"host">> => <<"example.org">>, <<"port">> => 443,
                     <<"path">> => nil}, Back(uri())),
     ?_assertEqual([#{<<"a">> => [#{}]}], Back([#{a => [#{'__struct__' => 'Elixir.Empty'}]}])),
     ?_assertEqual(<<16#80>>, quillon:pack(#{'__struct__' => 'Elixir.Empty'}, O)),
     ?_assertEqual(maps:remove('__struct__', Big), Back(Big)),
     %% the pairs left keep the order of maps:to_list/1
     ?_assertEqual(quillon:pack(maps:remove('__struct__', uri()), O), quillon:pack(uri(), O)),
     ?_assertEqual(quillon:pack(#{a => 1}, [atoms_as_strings, {dialect, raw}]),
                   quillon:pack(#{'__struct__' => 'Elixir.A', a => 1}, [structs_as_maps, atoms_as_strings,
                                                                         {dialect, raw}])),
     %% a DateTime with no timestamps option is one of them: its fields a map, where the
     %% tuple of its microseconds has no encoding
     ?_assertEqual({error, {badarg, {5, 6}}}, quillon:pack(utc(2000, 1, 1, 0, 0, 0, 5), O)),
     ?_assertMatch(#{<<"year">> := 2000, <<"calendar">> := <<"Elixir.Calendar.ISO">>},
                   Back(maps:remove(microsecond, utc(2000, 1, 1, 0, 0, 0, 5))))].

%% A map too big to copy out in one slice is walked from the list of its pairs, but a struct
%% that big is still a struct, at any budget.
huge_struct_test_() ->
    Huge = maps:from_list([{'__struct__', 'Elixir.Huge'} | [{I, I} || I <- lists:seq(1, 20000)]]),
    Plain = maps:remove('__struct__', Huge),
    [?_assertEqual({error, {badarg, Huge}}, quillon:pack([Huge], Budget))
     || Budget <- [[], [{budget, 0}]]] ++
    [?_assertEqual(quillon:pack(Plain, Budget), quillon:pack(Huge, [structs_as_maps | Budget]))
     || Budget <- [[], [{budget, 0}]]].

%% A struct found on the way is still refused at max_depth, as any map is.
structs_at_depth_test_() ->
    U = uri(),
    [?_assertEqual({error, {too_deep, U}},
                   quillon:pack([U], [structs_as_maps, atoms_as_strings, {max_depth, 1}])),
     ?_assertEqual({error, {badarg, U}}, quillon:pack([U], [atoms_as_strings, {max_depth, 1}])),
     %% a DateTime is a scalar there
     ?_assertEqual(<<16#91, 16#d6, 16#ff, 0:32>>,
                   quillon:pack([utc(1970, 1, 1, 0, 0, 0, 0)], [timestamps, {max_depth, 1}]))].

%% ---- DateTime to timestamp ---------------------------------------------------------------

%% Instants at the edges of the three forms, before 1970 and far from it, as {timestamp, S, NS}
%% packs them, in zones east and west: the offsets say how far local time is from UTC.
datetime_packs_as_its_instant_test_() ->
    Cases =
        [{{{1970, 1, 1}, {0, 0, 0}}, 0, {0, 0}, 6},
         {{{2106, 2, 7}, {6, 28, 15}}, 0, {0, 0}, 6},               % 2^32 - 1: the last 32-bit one
         {{{2106, 2, 7}, {6, 28, 15}}, 1, {0, 0}, 10},              % with a microsecond: 64-bit
         {{{2106, 2, 7}, {6, 28, 16}}, 0, {0, 0}, 10},              % 2^32
         {{{2514, 5, 30}, {1, 53, 3}}, 999999, {0, 0}, 10},         % 2^34 - 1
         {{{2514, 5, 30}, {1, 53, 4}}, 0, {0, 0}, 15},              % 2^34: 96-bit
         {{{1969, 12, 31}, {23, 59, 59}}, 500000, {0, 0}, 15},      % -1 s and a half second
         {{{1, 1, 1}, {0, 0, 0}}, 0, {0, 0}, 15},
         {{{0, 2, 29}, {12, 0, 0}}, 7, {0, 0}, 15},                 % year 0, a leap year
         {{{9999, 12, 31}, {23, 59, 59}}, 999999, {0, 0}, 15},
         {{{2100, 3, 1}, {0, 0, 0}}, 0, {0, 0}, 6},
         {{{2020, 1, 1}, {12, 0, 0}}, 123456, {19800, 0}, 10},      % +05:30
         {{{1970, 1, 1}, {0, 30, 0}}, 0, {3600, 0}, 15},            % +01:00: 1969 in UTC
         {{{2021, 7, 1}, {9, 0, 0}}, 0, {-28800, 3600}, 6}],        % PDT: -08:00 and summer time
    [{lists:flatten(io_lib:format("~p ~p", [DT, Off])),
      fun() ->
              {{Y, Mo, D}, {H, Mi, S}} = DT,
              Secs = unix(DT) - element(1, Off) - element(2, Off),
              Want = quillon:pack({timestamp, Secs, Us * 1000}, []),
              ?assertEqual(Size, byte_size(Want)),
              ?assertEqual(Want, quillon:pack(datetime(Y, Mo, D, H, Mi, S, {Us, 6}, Off), [timestamps])),
              ?assertEqual(Want, quillon:pack(datetime(Y, Mo, D, H, Mi, S, {Us, 3}, Off),
                                              [{timestamps, datetime}]))
      end} || {DT, Us, Off, Size} <- Cases].

%% The last instants of the signed 64-bit seconds, and years OTP's calendar has not.
datetime_far_from_1970_test_() ->
    Max = (1 bsl 63) - 1,
    Min = -(1 bsl 63),
    [?_assertEqual(quillon:pack({timestamp, Max, 0}, []),
                   quillon:pack(utc(292277026596, 12, 4, 15, 30, 7, 0), [timestamps])),
     ?_assertEqual(quillon:pack({timestamp, Min, 0}, []),
                   quillon:pack(utc(-292277022657, 1, 27, 8, 29, 52, 0), [timestamps])),
     %% a second past either end has no timestamp
     ?_assertMatch({error, {badarg, _}}, quillon:pack(utc(292277026596, 12, 4, 15, 30, 8, 0), [timestamps])),
     ?_assertMatch({error, {badarg, _}},
                   quillon:pack(datetime(-292277022657, 1, 27, 8, 29, 52, {0, 6}, {1, 0}), [timestamps])),
     ?_assertEqual(quillon:pack({timestamp, -62167219200 - 365 * 86400, 0}, []),
                   quillon:pack(utc(-1, 1, 1, 0, 0, 0, 0), [timestamps]))].

%% What no DateTime of Calendar.ISO is, refused with the struct named.
bad_datetimes_test_() ->
    Good = utc(2000, 1, 1, 0, 0, 0, 0),
    Bad = [Good#{calendar := 'Elixir.Calendar.Julian'}, Good#{month := 13}, Good#{month := 0},
           Good#{month := 2, day := 30}, (utc(1900, 2, 29, 0, 0, 0, 0)), Good#{day := 0}, Good#{hour := 24},
           Good#{minute := 60}, Good#{second := 60}, Good#{microsecond := {1000000, 6}},
           Good#{microsecond := {0, 7}}, Good#{microsecond := 0}, Good#{year := 2000.0},
           Good#{utc_offset := nil}, maps:remove(std_offset, Good), maps:remove(calendar, Good),
           Good#{year := 1 bsl 64}, Good#{utc_offset := 1 bsl 62, std_offset := 1 bsl 62}],
    [?_assertEqual({error, {badarg, DT}}, quillon:pack([DT], [timestamps])) || DT <- Bad]
        ++ [?_assertEqual(quillon:pack({timestamp, 951782400, 0}, []),
                          quillon:pack(utc(2000, 2, 29, 0, 0, 0, 0), [timestamps]))].

%% The raw dialect has no timestamp: a DateTime is a struct there.
datetime_in_raw_dialect_test() ->
    DT = utc(2000, 1, 1, 0, 0, 0, 0),
    ?assertEqual({error, {badarg, DT}}, quillon:pack(DT, [timestamps, {dialect, raw}])).

%% ---- timestamp to DateTime ---------------------------------------------------------------

%% UTC, to the microsecond, the nanoseconds below it dropped, floored before 1970.
timestamp_decodes_as_datetime_test_() ->
    O = [{timestamps, datetime}],
    Cases = [{{0, 0}, utc(1970, 1, 1, 0, 0, 0, 0)},
             {{(1 bsl 32) - 1, 0}, utc(2106, 2, 7, 6, 28, 15, 0)},
             {{1 bsl 32, 999}, utc(2106, 2, 7, 6, 28, 16, 0)},
             {{(1 bsl 34) - 1, 999999999}, utc(2514, 5, 30, 1, 53, 3, 999999)},
             {{1 bsl 34, 1000}, utc(2514, 5, 30, 1, 53, 4, 1)},
             {{-1, 0}, utc(1969, 12, 31, 23, 59, 59, 0)},
             {{-1, 999999999}, utc(1969, 12, 31, 23, 59, 59, 999999)},
             {{-86401, 500000000}, utc(1969, 12, 30, 23, 59, 59, 500000)},
             {{-62135596800, 0}, utc(1, 1, 1, 0, 0, 0, 0)},
             {{253402300799, 999999000}, utc(9999, 12, 31, 23, 59, 59, 999999)},
             {{951782400, 0}, utc(2000, 2, 29, 0, 0, 0, 0)},
             {{(1 bsl 63) - 1, 999999999}, utc(292277026596, 12, 4, 15, 30, 7, 999999)},
             {{-(1 bsl 63), 0}, utc(-292277022657, 1, 27, 8, 29, 52, 0)}],
    [{lists:flatten(io_lib:format("~p", [TS])),
      fun() ->
              Bin = quillon:pack({timestamp, S, NS}, []),
              ?assertEqual({ok, DT}, quillon:unpack(Bin, O)),
              ?assertEqual({ok, DT}, quillon:unpack(Bin, [return_maps | O])),
              %% and back: the same instant to the microsecond
              ?assertEqual(quillon:pack({timestamp, S, NS div 1000 * 1000}, []), quillon:pack(DT, [timestamps]))
      end} || {{S, NS} = TS, DT} <- Cases].

%% Wherever a value may be: map keys and values, arrays, the values of unpack_all/2, an
%% unpacker fed a byte at a time, and decodes stopped after every element.
datetime_everywhere_test_() ->
    T1 = {timestamp, 1700000000, 123456789},
    T2 = {timestamp, -5, 0},
    D1 = utc(2023, 11, 14, 22, 13, 20, 123456),
    D2 = utc(1969, 12, 31, 23, 59, 55, 0),
    Value = [T1, {[{T2, [T1]}, {<<"k">>, T2}]}],
    Bin = quillon:pack(Value, []),
    Want = [D1, {[{D2, [D1]}, {<<"k">>, D2}]}],
    WantMaps = [D1, #{D2 => [D1], <<"k">> => D2}],
    O = [{timestamps, datetime}],
    Feed = fun(Opts) ->
                   U0 = quillon:unpacker(Opts),
                   {Got, _} = lists:foldl(fun(B, {Acc, U}) -> {ok, Ts, U1} = quillon:feed(U, <<B>>),
                                                              {Acc ++ Ts, U1} end,
                                          {[], U0}, binary_to_list(<<Bin/binary, Bin/binary>>)),
                   Got
           end,
    [?_assertEqual({ok, Want}, quillon:unpack(Bin, O)),
     ?_assertEqual({ok, WantMaps}, quillon:unpack(Bin, [return_maps | O])),
     ?_assertEqual({ok, Want}, quillon:unpack(Bin, [{budget, 0} | O])),
     ?_assertEqual({ok, [Want, Want], <<>>}, quillon:unpack_all(<<Bin/binary, Bin/binary>>, [{budget, 0} | O])),
     ?_assertEqual([Want, Want], Feed(O)),
     ?_assertEqual([WantMaps, WantMaps], Feed([return_maps | O])),
     %% `timestamps' keeps Erlang's own form; the first setting counts
     ?_assertEqual({ok, Value}, quillon:unpack(Bin, [timestamps])),
     ?_assertEqual({ok, Value}, quillon:unpack(Bin, [timestamps, {timestamps, datetime}])),
     ?_assertEqual({ok, Want}, quillon:unpack(Bin, [{timestamps, datetime}, timestamps])),
     ?_assertMatch({ok, [{ext, -1, _} | _]}, quillon:unpack(Bin, [{timestamps, false}]))].
