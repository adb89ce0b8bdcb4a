%% unpack/1 and unpack_all/1: their answers, the offsets they report, the tail, the values
%% kept before a fault, that they print nothing, and splitting streams whose values lie
%% across the native calls unpack_all/1 makes.
-module(quillon_api_tests).

-include_lib("eunit/include/eunit.hrl").

-define(NAN64, <<16#cb, 16#7f, 16#f8, 0:48>>).
-define(INF64, <<16#cb, 16#7f, 16#f0, 0:48>>).

-import(quillon_test_util, [capture_stdout/1]).

title(Input) -> lists:flatten(io_lib:format("~P", [Input, 10])).

pack_all(Terms) -> iolist_to_binary([quillon:pack(T) || T <- Terms]).

%% Rows {Input, Answer} of Fun, each checked to print nothing: these functions answer every
%% fault with a term.
table(Fun, Rows) ->
    [{title(In), ?_assertEqual({Want, <<>>}, capture_stdout(fun() -> Fun(In) end))}
     || {In, Want} <- Rows].

%% ---- unpack/1 -------------------------------------------------------------------------

unpack_test_() ->
    Rows =
        [{<<16#c0>>, {ok, nil}},
         {<<16#82, 1, 16#a1, $a, 16#c3, 16#90>>, {ok, {[{1, <<"a">>}, {true, []}]}}},
         {<<16#ca, 16#3f, 16#c0, 0, 0>>, {ok, 1.5}},
         %% incomplete: nothing, a cut header, a cut container
         {<<>>, {error, incomplete}},
         {<<16#cd, 1>>, {error, incomplete}},
         {<<16#92, 1>>, {error, incomplete}},
         {<<16#da, 0, 5, $a, $b>>, {error, incomplete}},
         %% malformed: at the start, inside a container, past the nesting limit
         {<<16#c1>>, {error, malformed}},
         {<<16#92, 1, 16#c1, 0>>, {error, malformed}},
         {<<(binary:copy(<<16#91>>, 33))/binary, 1>>, {error, malformed}},
         %% malformed wins over incomplete when it comes first
         {<<16#93, 16#c1, 1>>, {error, malformed}},
         %% today's dialect unless told otherwise: str 8, bin, ext
         {<<16#92, 1, 16#d9, 0>>, {ok, [1, <<>>]}},
         {<<16#92, 16#c4, 1, 0, 16#d4, 5, 1>>, {ok, [<<0>>, {ext, 5, <<1>>}]}},
         %% trailing bytes, at the offset where the value ends; what follows is not examined
         {<<1, 2>>, {error, {trailing_bytes, 1}}},
         {<<16#a1, $a, 16#c1>>, {error, {trailing_bytes, 2}}},
         {<<16#91, 16#c0, 16#92>>, {error, {trailing_bytes, 2}}},
         %% a value with no term
         {?NAN64, {error, unrepresentable}},
         {<<16#91, ?INF64/binary>>, {error, unrepresentable}},
         %% not a binary
         {foo, {error, {badarg, foo}}},
         {[1], {error, {badarg, [1]}}}],
    table(fun quillon:unpack/1, Rows).

unpack_round_trip_test_() ->
    Terms = [0, -1, 1 bsl 40, -0.5, <<>>, binary:copy(<<"ab">>, 40000), [],
             lists:seq(1, 70000), {[]}, {[{<<"k">>, [nil, true, false]}, {1, {[{2, 3}]}}]}],
    [{title(T), ?_assertEqual({ok, T}, quillon:unpack(quillon:pack(T)))} || T <- Terms].

%% Values longer than the first window unpack/1 tries, with and without bytes after them.
unpack_big_values_test_() ->
    Big = quillon:pack(binary:copy(<<"q">>, 5000)),
    N = byte_size(Big),
    Rows = [{Big, {ok, binary:copy(<<"q">>, 5000)}},
            {<<Big/binary, 1>>, {error, {trailing_bytes, N}}},
            {<<Big/binary, (binary:copy(<<16#c1>>, 3000))/binary>>, {error, {trailing_bytes, N}}},
            {binary:part(Big, 0, N - 1), {error, incomplete}},
            {<<16#92, Big/binary>>, {error, incomplete}},
            {<<16#92, Big/binary, 16#c1>>, {error, malformed}}],
    table(fun quillon:unpack/1, Rows).

%% ---- unpack_all/1 ---------------------------------------------------------------------

unpack_all_test_() ->
    S = pack_all([1, <<"abc">>, [1, 2]]),            % values at offsets 0, 1, 5
    Rows =
        [{<<>>, {ok, [], <<>>}},
         {S, {ok, [1, <<"abc">>, [1, 2]], <<>>}},
         %% the incomplete tail comes back as it is
         {<<S/binary, 16#92, 1>>, {ok, [1, <<"abc">>, [1, 2]], <<16#92, 1>>}},
         {<<16#cb, 1, 2>>, {ok, [], <<16#cb, 1, 2>>}},
         %% a fault: the offset where the value holding it begins, and the values before it
         {<<16#c1, S/binary>>, {error, {malformed, 0}, []}},
         {<<S/binary, 16#c1, S/binary>>, {error, {malformed, 8}, [1, <<"abc">>, [1, 2]]}},
         {<<1, 16#93, 2, 16#c7, 3>>, {ok, [1], <<16#93, 2, 16#c7, 3>>}},
         {<<1, ?NAN64/binary, 2>>, {error, {unrepresentable, 1}, [1]}},
         %% a reserved byte value inside raw bytes is data, so this tail is only incomplete
         {<<1, 16#da, 0, 9, 16#c1>>, {ok, [1], <<16#da, 0, 9, 16#c1>>}},
         %% where an element begins it is malformed, though the container is not complete
         {<<1, 16#92, 2, 16#c1>>, {error, {malformed, 1}, [1]}},
         {foo, {error, {badarg, foo}}}],
    table(fun quillon:unpack_all/1, Rows).

%% The tail is a copy of its own, not a part of the input that would keep it alive.
tail_is_a_copy_test() ->
    Input = <<(pack_all(lists:seq(1, 1000)))/binary, 16#93, 1>>,
    {ok, _, Tail} = quillon:unpack_all(Input),
    ?assertEqual(<<16#93, 1>>, Tail),
    ?assertEqual(2, binary:referenced_byte_size(Tail)).

%% Short strings of every length up to a heap binary's and past it, as values, map keys and
%% ext data, come out whole from each entry, and stay whole in another process once the input
%% and the process that decoded it are gone.
short_strings_across_chunks_test() ->
    Opts = [{dialect, current}, return_maps],
    Strs = [binary:copy(<<($a + I rem 26)>>, I rem 67) || I <- lists:seq(1, 5000)],
    Terms = lists:append([[S, #{S => I}, {ext, 7, S}] || {I, S} <- lists:enumerate(Strs)]),
    Packed = [quillon:pack(T, Opts) || T <- Terms],
    All = iolist_to_binary(Packed),
    One = iolist_to_binary([quillon:pack(Terms, Opts)]),
    {Half, Rest} = lists:split(length(Packed) div 2, Packed),
    Feed = fun() ->
                   {ok, A, U} = quillon:feed(quillon:unpacker(Opts), Half),
                   {ok, B, _} = quillon:feed(U, Rest),
                   A ++ B
           end,
    Self = self(),
    Decoders = [fun() -> {ok, T} = quillon:unpack(One, Opts), T end,
                fun() -> {ok, T, <<>>} = quillon:unpack_all(All, Opts), T end,
                Feed],
    Got = [begin
               Pid = spawn(fun() -> Self ! {self(), D()} end),
               receive {Pid, T} -> T end
           end || D <- Decoders],
    erlang:garbage_collect(),
    ?assertEqual([Terms, Terms, Terms], Got).

%% A decoded short string holds its own bytes and nothing more, as binary_to_term/1's would
%% (a heap binary): not a part of a bigger binary, neither right after the call (in a heap big
%% enough that no collection comes between) nor once kept in ETS, which copies it as it is.
short_strings_hold_their_own_bytes_test() ->
    Opts = [{dialect, current}],
    Strs = [binary:copy(<<($a + I rem 26)>>, 1 + I rem 64) || I <- lists:seq(1, 1500)],
    Values = [Strs, [#{<<"k">> => S, S => 1} || S <- lists:sublist(Strs, 200)], [{ext, 5, S} || S <- lists:sublist(Strs, 50)]],
    Self = self(),
    Check = fun(Got) ->
                    Tab = ets:new(strings, []),
                    true = ets:insert(Tab, {got, Got}),
                    [{got, Kept}] = ets:lookup(Tab, got),
                    ets:delete(Tab),
                    [{byte_size(B), binary:referenced_byte_size(B)} || B <- binaries(Got) ++ binaries(Kept),
                                                                      binary:referenced_byte_size(B) =/= byte_size(B)]
            end,
    Decoders = [fun(P) -> {ok, T} = quillon:unpack(P, Opts), T end,
                fun(P) -> {ok, [T], <<>>} = quillon:unpack_all(P, Opts), T end,
                fun(P) -> {ok, [T], _} = quillon:feed(quillon:unpacker(Opts), P), T end],
    [begin
         Packed = quillon:pack(V, Opts),
         {Pid, Ref} = spawn_opt(fun() -> Self ! {self(), Check(D(Packed))} end,
                                [monitor, {min_heap_size, 1000000}]),
         receive {Pid, Wrong} -> ?assertEqual([], Wrong) end,
         receive {'DOWN', Ref, process, Pid, _} -> ok end
     end || V <- Values, D <- Decoders].

binaries(B) when is_binary(B) -> [B];
binaries(L) when is_list(L) -> lists:append([binaries(E) || E <- L]);
binaries(M) when is_map(M) -> binaries(maps:to_list(M));
binaries(T) when is_tuple(T) -> binaries(tuple_to_list(T));
binaries(_) -> [].

%% Values of many sizes, small ones after big ones and the reverse, so that values begin
%% and end on each side of every window the splitter tries.
mixed_terms() ->
    Sizes = [0, 1, 30, 31, 32, 60, 62, 63, 64, 65, 127, 128, 200, 1000, 5000, 70000, 3, 40000,
             1, 129, 0],
    lists:append([[binary:copy(<<"x">>, N), lists:seq(1, N div 10), N] || N <- Sizes]).

mixed_stream_test() ->
    Terms = mixed_terms(),
    ?assertEqual({ok, Terms, <<>>}, quillon:unpack_all(pack_all(Terms))).

%% Cut a stream at every byte: the answer is the values wholly before the cut, and the
%% bytes from the last boundary to the cut.
every_cut_test() ->
    Terms = [1, <<"abc">>, [1, 2, {[{nil, -1.5}]}], binary:copy(<<"y">>, 100), -300,
             lists:seq(1, 40), <<>>, {[]}, 70000],
    Encodings = [quillon:pack(T) || T <- Terms],
    Stream = iolist_to_binary(Encodings),
    Ends = lists:foldl(fun(E, [Last | _] = Acc) -> [Last + byte_size(E) | Acc] end,
                       [0], Encodings),
    Bounds = lists:reverse(Ends),                    % 0 and the end offset of every value
    Check =
        fun(Cut) ->
                Whole = length([B || B <- tl(Bounds), B =< Cut]),
                Last = lists:nth(Whole + 1, Bounds),
                Want = {ok, lists:sublist(Terms, Whole), binary:part(Stream, Last, Cut - Last)},
                {Cut, Want} =:= {Cut, quillon:unpack_all(binary:part(Stream, 0, Cut))}
        end,
    ?assertEqual([], [Cut || Cut <- lists:seq(0, byte_size(Stream)), not Check(Cut)]).

%% A malformed byte put at each boundary of a stream is reported at that boundary, with
%% every value before it, and prints nothing.
malformed_at_each_boundary_test() ->
    Terms = mixed_terms(),
    Encodings = [quillon:pack(T) || T <- Terms],
    Cuts = lists:seq(0, length(Terms)),
    {Answers, Printed} =
        capture_stdout(fun() ->
                               [quillon:unpack_all(iolist_to_binary([lists:sublist(Encodings, I),
                                                                     16#c1,
                                                                     lists:nthtail(I, Encodings)]))
                                || I <- Cuts]
                       end),
    Want = [{error, {malformed, iolist_size(lists:sublist(Encodings, I))},
             lists:sublist(Terms, I)}
            || I <- Cuts],
    ?assertEqual(Want, Answers),
    ?assertEqual(<<>>, Printed).

%% Only pack/1 and unpack_stream/1 print: the functions with options, and unpack/1 and
%% unpack_all/1 built on them, answer every fault with a term and print nothing.
new_functions_print_nothing_test() ->
    Expr = "Cur = [{dialect, current}],"
           "{error, malformed} = quillon:unpack(<<16#92, 1, 16#c1>>),"
           "{error, malformed} = quillon:unpack(<<16#c1>>, Cur),"
           "{error, {badarg, foo}} = quillon:unpack(foo),"
           "{error, {badarg, foo}} = quillon:unpack(foo, Cur),"
           "{error, {malformed, 1}, [1]} = quillon:unpack_all(<<1, 16#c1>>),"
           "{error, {malformed, 1}, [1]} = quillon:unpack_all(<<1, 16#c1>>, Cur),"
           "{error, {badarg, foo}} = quillon:unpack_all(foo)",
    ?assertEqual(<<>>, quillon_child:stdout(Expr)).
