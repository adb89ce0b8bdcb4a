%% Properties of pack/1 and unpack_stream/1, run by PropEr from EUnit:
%% - round trip: every encodable term in canonical form, nested at most 32 containers deep,
%%   comes back from unpack_stream(pack(T)) as {T, <<>>};
%% - whatever follows a value comes back unchanged as Rest, and streams walk;
%% - every proper prefix of an encoding is incomplete; deeper than 32 containers is malformed;
%% - random and mutated byte strings never crash the call and always answer one of the
%%   result forms: exactly the answer of a small reference decoder written from the
%%   accepted-input rules, with the line `bad 300' printed for malformed input and nothing
%%   for any other answer.
-module(quillon_prop_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([model/1, canonical/0]).
-export([prop_round_trip/0, prop_round_trip_deep/0, prop_round_trip_wide/0, prop_rest/0,
         prop_stream/0, prop_prefixes_incomplete/0, prop_too_deep/0, prop_random_bytes/0,
         prop_biased_bytes/0, prop_mutated/0]).

-define(MAX_DEPTH, 32).

%% ---- EUnit entry -------------------------------------------------------------------------

check(Prop, NumTests) ->
    {timeout, 120,
     ?_assertEqual(true, proper:quickcheck(Prop, [{numtests, NumTests}, {max_size, 30},
                                                  {on_output, fun report/2}]))}.

%% PropEr 1.2 cannot report an exception raised inside a property on this OTP (it calls
%% the removed erlang:get_stacktrace/0), so each property body reports its own and fails.
safely(Body) ->
    try Body()
    catch Class:Reason:Stack ->
        io:format(user, "raised ~p:~p~n~p~n", [Class, Reason, Stack]),
        false
    end.

%% PropEr's report without its one dot per test.
report(".", []) -> ok;
report(Format, Args) -> io:format(user, Format, Args).

properties_test_() ->
    [{"round trip", check(prop_round_trip(), 3000)},
     {"round trip of deep terms", check(prop_round_trip_deep(), 1000)},
     {"round trip of wide terms", check(prop_round_trip_wide(), 300)},
     {"bytes after a value are Rest", check(prop_rest(), 1000)},
     {"a stream of values walks", check(prop_stream(), 300)},
     {"every proper prefix is incomplete", check(prop_prefixes_incomplete(), 500)},
     {"more than 32 containers deep is malformed", check(prop_too_deep(), 500)},
     {"random bytes answer as the reference decoder", check(prop_random_bytes(), 3000)},
     {"biased random bytes answer as the reference decoder", check(prop_biased_bytes(), 3000)},
     {"mutated encodings answer as the reference decoder", check(prop_mutated(), 2000)}].

%% The reference decoder agrees with the hand-written tables on the documented examples.
model_sanity_test_() ->
    [?_assertEqual(Want, model(In))
     || {In, Want} <- [{<<>>, {error, incomplete}}, {<<16#c3, 1, 2>>, {true, <<1, 2>>}},
                       {<<16#92, 16#c1>>, {error, badarg}},
                       {<<16#dd, 255, 255, 255, 255>>, {error, incomplete}},
                       {<<16#dd, 255, 255, 255, 255, 16#c1>>, {error, badarg}},
                       {<<(binary:copy(<<16#91>>, 32))/binary, 16#90>>, {error, badarg}},
                       {<<16#ca, 16#7f, 16#80, 0, 0>>, raises_badarg}]].

%% Encodable terms that are not in canonical form come back in it: a one-element tuple
%% whose element is no proper list is packed as the empty map.
non_canonical_terms_test_() ->
    [?_assertEqual({Want, <<>>}, quillon:unpack_stream(quillon:pack(T)))
     || {T, Want} <- [{{foo}, {[]}}, {{42}, {[]}}, {{[{nil, 1} | foo]}, {[]}},
                      {[{foo}, {<<"x">>}], [{[]}, {[]}]},
                      {{[{{bar}, 1}]}, {[{{[]}, 1}]}}]].

%% ---- generators: encodable terms in canonical form ---------------------------------------

int64() ->
    oneof([integer(),
           integer(-(1 bsl 63), (1 bsl 63) - 1),
           elements([0, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296,
                     (1 bsl 63) - 1, -1, -32, -33, -128, -129, -32768, -32769,
                     -2147483648, -2147483649, -(1 bsl 63)])]).

finite_float() ->
    oneof([float(),
           elements([0.0, -0.0, 1.0, -1.5, 1.7976931348623157e308, -1.7976931348623157e308,
                     5.0e-324, 2.2250738585072014e-308, 3.4028234663852886e38, 0.1])]).

raw() ->
    frequency([{40, binary()},
               {1, ?LET({N, B}, {elements([31, 32, 255, 256, 65535, 65536, 70000]), byte()},
                        binary:copy(<<B>>, N))}]).

leaf() ->
    frequency([{1, elements([nil, true, false])}, {3, int64()}, {2, finite_float()},
               {3, raw()}]).

%% A term with at most Depth containers on any path from the root.
term(Depth) ->
    ?SIZED(Size, term(Size, Depth)).

term(Size, Depth) when Size =< 1; Depth =:= 0 ->
    leaf();
term(Size, Depth) ->
    Inner = fun() -> term(Size div 4, Depth - 1) end,
    frequency([{4, leaf()},
               {2, ?LAZY(list(Inner()))},
               {2, ?LAZY({list({Inner(), Inner()})})}]).

canonical() ->
    term(?MAX_DEPTH).

%% Wraps a term in Levels containers: arrays (as first, middle or last element) and maps
%% (in key or value position).
wrapped(Levels, Inner) ->
    ?LET(Shells, vector(Levels, shell()),
         lists:foldl(fun(Shell, Acc) -> Shell(Acc) end, Inner, Shells)).

shell() ->
    ?LET({Kind, Other}, {elements([alone, first, last, key, value]), leaf()},
         case Kind of
             alone -> fun(T) -> [T] end;
             first -> fun(T) -> [T, Other] end;
             last -> fun(T) -> [Other, Other, T] end;
             key -> fun(T) -> {[{Other, nil}, {T, Other}]} end;
             value -> fun(T) -> {[{Other, T}]} end
         end).

%% Terms whose deepest path has exactly 32 containers, or close to it.
deep() ->
    ?LET(Levels, range(24, ?MAX_DEPTH),
         ?LET(Inner, resize(6, term(?MAX_DEPTH - Levels)), wrapped(Levels, Inner))).

%% Arrays and maps wide enough for the 16-bit count forms.
wide() ->
    oneof([?LET(N, range(16, 300), vector(N, leaf())),
           ?LET(N, range(16, 300), {vector(N, {leaf(), leaf()})})]).

%% ---- properties --------------------------------------------------------------------------

prop_round_trip() ->
    ?FORALL(T, canonical(), safely(fun() -> round_trips(T) end)).

prop_round_trip_deep() ->
    ?FORALL(T, deep(), safely(fun() -> round_trips(T) end)).

prop_round_trip_wide() ->
    ?FORALL(T, wide(), safely(fun() -> round_trips(T) end)).

round_trips(T) ->
    Bin = quillon:pack(T),
    ?WHENFAIL(io:format(user, "~P~n~P~n", [T, 20, Bin, 20]),
              is_binary(Bin) andalso quillon:unpack_stream(Bin) =:= {T, <<>>}).

prop_rest() ->
    ?FORALL({T, Extra}, {resize(20, canonical()), binary()},
            safely(fun() ->
                           quillon:unpack_stream(<<(quillon:pack(T))/binary, Extra/binary>>)
                               =:= {T, Extra}
                   end)).

prop_stream() ->
    ?FORALL(Ts, list(resize(15, canonical())),
            safely(fun() ->
                           Stream = iolist_to_binary([quillon:pack(T) || T <- Ts]),
                           quillon_test_util:walk(Stream) =:= {Ts, <<>>, end_of_input}
                   end)).

prop_prefixes_incomplete() ->
    ?FORALL(T, resize(20, canonical()),
            safely(fun() ->
                           Bin = quillon:pack(T),
                           lists:all(fun(N) ->
                                             quillon:unpack_stream(binary:part(Bin, 0, N))
                                                 =:= {error, incomplete}
                                     end, cuts(byte_size(Bin)))
                   end)).

%% Every proper prefix length of a short encoding; a sample of them for a long one.
cuts(Size) when Size =< 200 -> lists:seq(0, Size - 1);
cuts(Size) -> lists:usort([0, Size - 1 | [rand:uniform(Size) - 1 || _ <- lists:seq(1, 150)]]).

prop_too_deep() ->
    ?FORALL(T, ?LET(Levels, range(?MAX_DEPTH + 1, ?MAX_DEPTH + 8),
                    ?LET(Inner, leaf(), wrapped(Levels, Inner))),
            safely(fun() ->
                           Bin = quillon:pack(T),
                           is_binary(Bin) andalso
                               quillon_test_util:capture_stdout(
                                 fun() -> quillon:unpack_stream(Bin) end)
                               =:= {{error, badarg}, <<"bad 300\n">>}
                   end)).

prop_random_bytes() ->
    ?FORALL(Bin, resize(64, binary()), safely(fun() -> agrees_with_model(Bin) end)).

%% Bytes drawn towards the interesting ones: headers, the malformed codes, huge counts.
prop_biased_bytes() ->
    ?FORALL(Parts, list(frequency([{4, byte()},
                                   {3, elements([16#91, 16#92, 16#81, 16#a2, 16#c0, 16#ca,
                                                 16#cb, 16#cd, 16#da, 16#db, 16#dc, 16#dd,
                                                 16#de, 16#df, 16#c1, 16#c4, 16#d9, 16#d4])},
                                   {1, elements([<<16#dd, 255, 255, 255, 255>>,
                                                 <<16#df, 255, 255, 255, 255>>,
                                                 <<16#db, 0, 0, 0, 3>>, <<16#dc, 0, 2>>,
                                                 <<16#7f, 16#80, 0, 0>>,
                                                 binary:copy(<<16#91>>, 31)])}])),
            safely(fun() -> agrees_with_model(iolist_to_binary(Parts)) end)).

prop_mutated() ->
    ?FORALL({T, Muts}, {resize(15, canonical()), non_empty(list(mutation()))},
            safely(fun() -> agrees_with_model(mutate(quillon:pack(T), Muts)) end)).

mutation() ->
    oneof([{flip, nat(), byte()}, {insert, nat(), byte()}, {delete, nat()},
           {truncate, nat()}, {append, binary()}]).

mutate(Bin, []) -> Bin;
mutate(Bin, [M | Ms]) -> mutate(mutate1(Bin, M), Ms).

mutate1(<<>>, {append, Extra}) -> Extra;
mutate1(<<>>, {insert, _, B}) -> <<B>>;
mutate1(<<>>, _) -> <<>>;
mutate1(Bin, {flip, P, B}) ->
    N = P rem byte_size(Bin),
    <<Before:N/binary, _, After/binary>> = Bin,
    <<Before/binary, B, After/binary>>;
mutate1(Bin, {insert, P, B}) ->
    N = P rem (byte_size(Bin) + 1),
    <<Before:N/binary, After/binary>> = Bin,
    <<Before/binary, B, After/binary>>;
mutate1(Bin, {delete, P}) ->
    N = P rem byte_size(Bin),
    <<Before:N/binary, _, After/binary>> = Bin,
    <<Before/binary, After/binary>>;
mutate1(Bin, {truncate, P}) ->
    binary:part(Bin, 0, P rem byte_size(Bin));
mutate1(Bin, {append, Extra}) ->
    <<Bin/binary, Extra/binary>>.

agrees_with_model(Bin) ->
    {Got, Printed} =
        quillon_test_util:capture_stdout(
          fun() -> try quillon:unpack_stream(Bin) catch error:badarg -> raises_badarg end end),
    Want = model(Bin),
    ?WHENFAIL(io:format(user, "input ~w~ngot   ~P ~p~nwant ~P~n",
                        [Bin, Got, 20, Printed, Want, 20]),
              result_form(Got) andalso Got =:= Want andalso Printed =:= line(Want)).

line({error, badarg}) -> <<"bad 300\n">>;
line(_) -> <<>>.

%% The answers unpack_stream/1 may give for a binary.
result_form({error, incomplete}) -> true;
result_form({error, badarg}) -> true;
result_form(raises_badarg) -> true;
result_form({_Term, Rest}) -> is_binary(Rest);
result_form(_) -> false.

%% ---- reference decoder (the accepted input, read in order) ------------------------------------

%% The answer unpack_stream/1 must give: {Term, Rest}, {error, incomplete}, {error, badarg},
%% or raises_badarg for a whole value holding a float the runtime has no term for.
-spec model(binary()) -> {term(), binary()} | {error, incomplete | badarg} | raises_badarg.
model(Bin) ->
    case value(Bin, 0) of
        incomplete -> {error, incomplete};
        malformed -> {error, badarg};
        {ok, T, Rest} ->
            case has_non_finite(T) of
                true -> raises_badarg;
                false -> {T, Rest}
            end
    end.

%% Open is the number of containers open around the value that starts Bin.
value(<<>>, _) -> incomplete;
value(<<B, R/binary>>, _) when B =< 16#7f -> {ok, B, R};
value(<<B, R/binary>>, Open) when B =< 16#8f -> map(B band 16#0f, R, Open);
value(<<B, R/binary>>, Open) when B =< 16#9f -> array(B band 16#0f, R, Open);
value(<<B, R/binary>>, _) when B =< 16#bf -> raw(B band 16#1f, R);
value(<<16#c0, R/binary>>, _) -> {ok, nil, R};
value(<<16#c2, R/binary>>, _) -> {ok, false, R};
value(<<16#c3, R/binary>>, _) -> {ok, true, R};
value(<<16#ca, R/binary>>, _) -> payload(4, R, fun(<<F:32/float>>) -> F; (_) -> non_finite end);
value(<<16#cb, R/binary>>, _) -> payload(8, R, fun(<<F:64/float>>) -> F; (_) -> non_finite end);
value(<<16#cc, R/binary>>, _) -> payload(1, R, fun(<<I:8>>) -> I end);
value(<<16#cd, R/binary>>, _) -> payload(2, R, fun(<<I:16>>) -> I end);
value(<<16#ce, R/binary>>, _) -> payload(4, R, fun(<<I:32>>) -> I end);
value(<<16#cf, R/binary>>, _) -> payload(8, R, fun(<<I:64>>) -> I end);
value(<<16#d0, R/binary>>, _) -> payload(1, R, fun(<<I:8/signed>>) -> I end);
value(<<16#d1, R/binary>>, _) -> payload(2, R, fun(<<I:16/signed>>) -> I end);
value(<<16#d2, R/binary>>, _) -> payload(4, R, fun(<<I:32/signed>>) -> I end);
value(<<16#d3, R/binary>>, _) -> payload(8, R, fun(<<I:64/signed>>) -> I end);
value(<<16#da, N:16, R/binary>>, _) -> raw(N, R);
value(<<16#db, N:32, R/binary>>, _) -> raw(N, R);
value(<<16#dc, N:16, R/binary>>, Open) -> array(N, R, Open);
value(<<16#dd, N:32, R/binary>>, Open) -> array(N, R, Open);
value(<<16#de, N:16, R/binary>>, Open) -> map(N, R, Open);
value(<<16#df, N:32, R/binary>>, Open) -> map(N, R, Open);
value(<<B, R/binary>>, _) when B >= 16#e0 -> {ok, B - 256, R};
value(<<B, _/binary>>, _) when B >= 16#da, B =< 16#df -> incomplete;  % count cut short
value(<<_, _/binary>>, _) -> malformed.

payload(N, Bin, Read) ->
    case Bin of
        <<P:N/binary, R/binary>> -> {ok, Read(P), R};
        _ -> incomplete
    end.

raw(N, Bin) ->
    case Bin of
        <<P:N/binary, R/binary>> -> {ok, P, R};
        _ -> incomplete
    end.

array(_, _, ?MAX_DEPTH) -> malformed;
array(N, Bin, Open) ->
    case values(N, Bin, Open + 1, []) of
        {ok, Ts, R} -> {ok, Ts, R};
        Other -> Other
    end.

map(_, _, ?MAX_DEPTH) -> malformed;
map(N, Bin, Open) ->
    case values(2 * N, Bin, Open + 1, []) of
        {ok, Ts, R} -> {ok, {pairs(Ts)}, R};
        Other -> Other
    end.

%% Each value takes at least one byte, so a huge count stops at the end of the input.
values(0, Bin, _, Acc) -> {ok, lists:reverse(Acc), Bin};
values(N, Bin, Open, Acc) ->
    case value(Bin, Open) of
        {ok, T, R} -> values(N - 1, R, Open, [T | Acc]);
        Other -> Other
    end.

pairs([]) -> [];
pairs([K, V | More]) -> [{K, V} | pairs(More)].

has_non_finite(non_finite) -> true;
has_non_finite(L) when is_list(L) -> lists:any(fun has_non_finite/1, L);
has_non_finite({L}) -> has_non_finite(L);
has_non_finite({K, V}) -> has_non_finite(K) orelse has_non_finite(V);
has_non_finite(_) -> false.
