%% The reader of term text behind `quillon encode': each form it reads, what ~p and ~tp write
%% read back equal, text cut into blocks anywhere, long top-level lists in runs, and the place
%% and shortness of its faults.
-module(quillon_text_tests).

-include_lib("eunit/include/eunit.hrl").

%% All the terms of Text, read from blocks of Size bytes (all of it at once for whole).
read_all(Text, Size) ->
    collect(quillon_text:reader(blocks(Text, Size)), []).

collect(R, Acc) ->
    case quillon_text:next(R, fun(Run, A) -> [Run | A] end, []) of
        eof -> {ok, lists:reverse(Acc)};
        {term, T, R1} -> collect(R1, [T | Acc]);
        {list, N, Runs, R1} ->
            L = lists:append(lists:reverse(Runs)),
            N = length(L),
            collect(R1, [L | Acc]);
        {error, Where, Why} -> {error, iolist_to_binary(Where), iolist_to_binary(Why)}
    end.

%% A read function that gives Text in blocks of Size bytes, then eof.
blocks(Text, Size) ->
    Key = make_ref(),
    put(Key, Text),
    fun() ->
            case get(Key) of
                <<>> -> eof;
                Rest when Size =:= whole; byte_size(Rest) =< Size -> put(Key, <<>>), {ok, Rest};
                <<Block:Size/binary, Rest/binary>> -> put(Key, Rest), {ok, Block}
            end
    end.

%% {Text, Term}: each form, written as decode and ~p write it and as people do.
forms() ->
    [{<<"0.">>, 0}, {<<"-17.">>, -17}, {<<"- 17.">>, -17}, {<<"+5.">>, 5},
     {<<"18446744073709551615.">>, 18446744073709551615},
     {<<"-9223372036854775808.">>, -9223372036854775808},
     {<<"123456789012345678901234567890.">>, 123456789012345678901234567890},
     {<<"16#FF.">>, 255}, {<<"16#ff.">>, 255}, {<<"-16#10.">>, -16}, {<<"2#101.">>, 5},
     {<<"36#z.">>, 35}, {<<"$a.">>, $a}, {<<"$\\n.">>, $\n}, {<<"$ .">>, $\s}, {<<"$..">>, $.},
     {<<"$\\\\.">>, $\\}, {<<"$é."/utf8>>, 233},
     {<<"1.5.">>, 1.5}, {<<"-0.0.">>, -0.0}, {<<"1.0e300.">>, 1.0e300}, {<<"1.0e-5.">>, 1.0e-5},
     {<<"2.5E3.">>, 2500.0}, {<<"1.5e+2.">>, 150.0}, {<<"0.1.">>, 0.1},
     {<<"foo.">>, foo}, {<<"nil.">>, nil}, {<<"true.">>, true}, {<<"a_B@9.">>, a_B@9},
     {<<"'Foo bar'.">>, 'Foo bar'}, {<<"'a\\'b'.">>, 'a\'b'}, {<<"'\\n'.">>, '\n'},
     {<<"'and'.">>, 'and'}, {<<"''.">>, ''}, {<<"äpple."/utf8>>, 'äpple'},
     {<<"nan.">>, nan}, {<<"infinity.">>, infinity}, {<<"neg_infinity.">>, neg_infinity},
     {<<"\"\".">>, []}, {<<"\"abc\".">>, "abc"}, {<<"\"a\\\"b\\\\c\\n\\t\".">>, "a\"b\\c\n\t"},
     {<<"\"grüße\"."/utf8>>, "grüße"}, {<<"\"ab\" \"cd\".">>, "abcd"},
     {<<"\"\\x41\\x{263A}\\101\\1\\e\\d\\s\\^A\".">>, [$A, 16#263A, $A, 1, 27, 127, $\s, 1]},
     {<<"<<>>.">>, <<>>}, {<<"<<\"text\">>.">>, <<"text">>},
     {<<"<<\"grüße\"/utf8>>."/utf8>>, <<"grüße"/utf8>>},
     {<<"<<\"é\">>."/utf8>>, <<233>>},
     {<<"<<1,2,3>>.">>, <<1, 2, 3>>}, {<<"<<0,255,10,99>>.">>, <<0, 255, 10, 99>>},
     {<<"<< 1 , 2 >>.">>, <<1, 2>>}, {<<"<<300,1,256>>.">>, <<44, 1, 0>>}, {<<"<<007,1>>.">>, <<7, 1>>},
     {<<"<<1,% a comment\n 2,\t3 ,\n4>>.">>, <<1, 2, 3, 4>>}, {<<"<<1,2,\"ab\",3,4>>.">>, <<1, 2, "ab", 3, 4>>}, {<<"<<\"ab\",1,\"c\",$d>>.">>, <<"ab", 1, "cd">>},
     {<<"<<\"ab\"\n  \"cd\">>.">>, <<"abcd">>}, {<<"<<1,\n  2,\n  3>>.">>, <<1, 2, 3>>},
     {<<"<<\"a\\\"b\\\\c\\n\\t\\r\">>.">>, <<"a\"b\\c\n\t\r">>},
     {<<"[].">>, []}, {<<"[1,[2,[3,[]]]].">>, [1, [2, [3, []]]]}, {<<"[ 1 , -2 ].">>, [1, -2]},
     {<<"[1.5,a,<<\"x\">>].">>, [1.5, a, <<"x">>]},
     {<<"{}.">>, {}}, {<<"{a,b}.">>, {a, b}}, {<<"{ 1 , {2} }.">>, {1, {2}}},
     {<<"#{}.">>, #{}}, {<<"#{a => 1,<<\"k\">> => [1]}.">>, #{a => 1, <<"k">> => [1]}},
     {<<"#{a=>1, a=>2}.">>, #{a => 2}}, {<<"#{#{} => {}}.">>, #{#{} => {}}},
     %% the tags decode writes
     {<<"{bin,<<0>>}.">>, {bin, <<0>>}}, {<<"{ext,5,<<1>>}.">>, {ext, 5, <<1>>}},
     {<<"{ext,-1,<<0,0,0,7>>}.">>, {ext, -1, <<0, 0, 0, 7>>}},
     {<<"{timestamp,7,0}.">>, {timestamp, 7, 0}}, {<<"{[{<<\"a\">>,1}]}.">>, {[{<<"a">>, 1}]}},
     %% white space and comments
     {<<"% a comment\n  1 % another\n .">>, 1}, {<<"\t\r\n[1,\n 2\n ].">>, [1, 2]},
     {<<"'%'.">>, '%'}, {<<"\"a. b\".">>, "a. b"}, {<<"'.'.">>, '.'}].

forms_test_() ->
    [{binary_to_list(Text), ?_assertEqual({ok, [Term]}, read_all(Text, whole))} || {Text, Term} <- forms()].

%% The forms one after another, cut into blocks of every size from 1 byte: a term, a string or
%% an escape split between two blocks reads the same.
blocks_test() ->
    Text = iolist_to_binary([[T, $\n] || {T, _} <- forms()]),
    Terms = [T || {_, T} <- forms()],
    ?assertEqual([], [Size || Size <- lists:seq(1, 17) ++ [64, 1000], read_all(Text, Size) =/= {ok, Terms}]).

%% What ~p and ~tp write, line breaks and all, reads back as the terms written.
printed_test_() ->
    Long = lists:seq(1, 3000),
    Terms = [Long, [-5000000000, 1.0e-7, 3.25, 12345678901234567890], lists:duplicate(300, <<"abc">>),
             list_to_binary(lists:seq(0, 255)), binary:copy(<<"printable text ">>, 200),
             [binary:copy(<<"x">>, 500), "a string that ~p may well cut in pieces on its lines"],
             #{<<"name">> => <<"quillon">>, <<"tags">> => [<<"a">>, <<"b">>], 1 => {[{nil, true}]}},
             maps:from_list([{I, integer_to_binary(I)} || I <- lists:seq(1, 100)]),
             {timestamp, 1700000000, 500000000}, {ext, 5, <<1, 2, 3>>}, {bin, <<255, 0>>},
             ['Quoted atom', 'a\nb', 'and', nil], <<"grüße €"/utf8>>, "grüße €",
             [[[[[[deep]]]]]], {}, #{}, [], <<>>],
    [{Fmt, fun() ->
                   Text = unicode:characters_to_binary([io_lib:format(Fmt, [T]) || T <- Terms]),
                   ?assertEqual({ok, Terms}, read_all(Text, 4096))
           end} || Fmt <- ["~p.~n", "~tp.~n", "~w.~n"]].

%% A list at the top of a term longer than a run comes in runs, in order; shorter lists, and
%% lists further in, come whole.
runs_test() ->
    L = [I * 7 - 3 || I <- lists:seq(1, 10000)],
    Text = iolist_to_binary(io_lib:format("~w. [~w]. [1,2].", [L, L])),
    R0 = quillon_text:reader(blocks(Text, 999)),
    {list, 10000, Runs, R1} = quillon_text:next(R0, fun(Run, A) -> [Run | A] end, []),
    ?assert(length(Runs) > 1),
    ?assertEqual(L, lists:append(lists:reverse(Runs))),
    {term, [L], R2} = quillon_text:next(R1, fun(_, _) -> error(no_run_expected) end, []),
    {term, [1, 2], R3} = quillon_text:next(R2, fun(_, _) -> error(no_run_expected) end, []),
    ?assertEqual(eof, quillon_text:next(R3, fun(_, _) -> error(no_run_expected) end, [])).

%% A big binary, as bytes and as text, in blocks smaller than it.
big_binary_test_() ->
    {timeout, 60, fun big_binary/0}.

big_binary() ->
    Bytes = random_bytes(1000000),
    Text = iolist_to_binary(["<<", lists:join($,, [integer_to_list(B) || <<B>> <= Bytes]), ">>.\n",
                             "<<\"", binary:copy(<<"ab\\\"c">>, 100000), "\">>.\n"]),
    ?assertEqual({ok, [Bytes, binary:copy(<<"ab\"c">>, 100000)]}, read_all(Text, 65536)).

random_bytes(N) ->
    rand:seed(exsss, {1, 2, 3}),
    << <<(rand:uniform(256) - 1)>> || _ <- lists:seq(1, N) >>.

%% {Text, Line, Column, part of the reason}: where the reader stops, and why.
faults() ->
    [{<<"[1, 2}.">>, 1, 6, <<"a comma or ]">>},
     {<<"1.\n2.\n  foo bar.">>, 3, 7, <<"dot">>},
     {<<"X.">>, 1, 1, <<"variable">>},
     {<<"1 + 2.">>, 1, 3, <<"dot">>},
     {<<"{a, b.">>, 1, 6, <<"a comma or }">>},
     {<<"<<\"a\", foo>>.">>, 1, 8, <<"a string or an integer">>},
     {<<"#{a, b}.">>, 1, 4, <<"=>">>},
     {<<"[and].">>, 1, 2, <<"reserved">>},
     {<<"16#GG.">>, 1, 4, <<"not a number in base 16">>},
     {<<"12abc.">>, 1, 3, <<"a number should end">>},
     {<<"\"grüße\" 5."/utf8>>, 1, 9, <<"dot">>},
     {<<"1. 2">>, 1, 5, <<"ends before the dot">>},
     {<<"\"open">>, 1, 6, <<"ends before the dot">>},
     {<<"<<\"", 255, "\">>.">>, 1, 4, <<"not UTF-8">>}].

faults_test_() ->
    [{binary_to_list(Text),
      fun() ->
              {error, Where, Why} = read_all(Text, whole),
              ?assertEqual(iolist_to_binary(io_lib:format("line ~b, column ~b", [Line, Col])), Where),
              ?assertNotEqual(nomatch, binary:match(Why, Part))
      end} || {Text, Line, Col, Part} <- faults()].

%% A fault deep in a big input is placed exactly, and said in a few hundred bytes.
big_fault_test() ->
    Text = iolist_to_binary(["[", lists:join(",\n ", [integer_to_list(I) || I <- lists:seq(1, 300000)]),
                             ",\n Foo, 5]."]),
    {error, Where, Why} = read_all(Text, 65536),
    ?assertEqual(<<"line 300001, column 2">>, Where),
    ?assert(byte_size(Why) < 200),
    ?assertNotEqual(nomatch, binary:match(Why, <<"here: \"Foo, 5].">>)).
