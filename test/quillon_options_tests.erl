%% How a wrong argument is reported: every function with options raises badarg for the same
%% mistake in the same way, with the error_info that lets the shell (and iex) say which
%% argument is wrong and why, through quillon:format_error/2.
-module(quillon_options_tests).

-include_lib("eunit/include/eunit.hrl").

%% What format_error/2 says of the call's failure, as the shell asks it: a map from argument
%% positions to text.
explain(Fun) ->
    try Fun() of
        Answer -> {no_exception, Answer}
    catch
        error:badarg:Stack ->
            [{quillon, _, Args, Info} | _] = Stack,
            true = is_list(Args),
            #{module := quillon} = proplists:get_value(error_info, Info),
            quillon:format_error(badarg, Stack)
    end.

%% Each bad option list, and what is said of it; the same in each function taking options.
bad_options_test_() ->
    Cases = [{not_a_list, "not a proper list of options"},
             {[return_maps | tag_bin], "not a proper list of options"},
             {[foo], "unknown option foo"},
             {[{return_maps, true, x}], "unknown option {return_maps,true,x}"},
             {[return_maps, {dialect, newer}], "option {dialect,newer}: dialect wants raw or current"},
             {[{binaries, raw}], "option {binaries,raw}: binaries wants auto, str or bin"},
             {[{max_depth, -1}], "option {max_depth,-1}: max_depth wants a non-negative integer"},
             {[{budget, 1.0}], "option {budget,1.0}: budget wants a non-negative integer"},
             {[{max_buffer, none}],
              "option {max_buffer,none}: max_buffer wants a non-negative integer or infinity"},
             {[{max_elements, -1}],
              "option {max_elements,-1}: max_elements wants a non-negative integer or infinity"},
             {[{max_elements, 1.0}],
              "option {max_elements,1.0}: max_elements wants a non-negative integer or infinity"},
             {[{tag_bin, 1}], "option {tag_bin,1}: tag_bin wants true or false"},
             {[{timestamps, utc}], "option {timestamps,utc}: timestamps wants true, false or datetime"},
             {[{structs_as_maps, datetime}],
              "option {structs_as_maps,datetime}: structs_as_maps wants true or false"},
             %% Elixir's keyword list [return_maps: :yes]
             {[{return_maps, yes}], "option {return_maps,yes}: return_maps wants true or false"}],
    Calls = [{"pack/2", 2, fun(O) -> quillon:pack([1], O) end},
             {"unpack/2", 2, fun(O) -> quillon:unpack(<<1>>, O) end},
             {"unpack_all/2", 2, fun(O) -> quillon:unpack_all(<<1>>, O) end},
             %% a wrong first argument does not hide the wrong options
             {"unpack_all/2 of a non-binary", 2, fun(O) -> quillon:unpack_all(foo, O) end},
             {"unpacker/1", 1, fun(O) -> quillon:unpacker(O) end}],
    [{Name ++ " " ++ lists:flatten(io_lib:format("~0p", [Opts])),
      ?_assertEqual(#{Arg => Says}, explain(fun() -> Call(Opts) end))}
     || {Opts, Says} <- Cases, {Name, Arg, Call} <- Calls].

%% The frame of the exception is the function called, with its arguments, as for a BIF.
frame_test() ->
    try quillon:pack(1, [foo]) of
        _ -> ?assert(false)
    catch
        error:badarg:Stack -> ?assertMatch([{quillon, pack, [1, [foo]], _} | _], Stack)
    end.

unpacker_arguments_test_() ->
    U = quillon:unpacker([]),
    [?_assertEqual(#{1 => "not an unpacker (made by quillon:unpacker/1)"},
                   explain(fun() -> quillon:feed(x, <<1>>) end)),
     ?_assertEqual(#{1 => "not an unpacker (made by quillon:unpacker/1)"},
                   explain(fun() -> quillon:unpacker_buffered(x) end)),
     ?_assertEqual(#{2 => "not iodata (a binary or an iolist)"},
                   explain(fun() -> quillon:feed(U, [<<1>>, foo]) end)),
     ?_assertEqual(#{2 => "not iodata (a binary or an iolist)"},
                   explain(fun() -> quillon:feed(U, 7) end))].

%% The shell's own rendering of the exception carries the text.
shell_text_test() ->
    try quillon:unpack(<<1>>, [{dialect, newer}]) of
        _ -> ?assert(false)
    catch
        error:badarg:Stack ->
            Text = lists:flatten(io_lib:format("~ts", [erl_error:format_exception(error, badarg, Stack)])),
            ?assertNotEqual(nomatch, string:find(Text, "*** argument 2: option {dialect,newer}: dialect wants raw or current"))
    end.

%% Options given right: a flag as an atom or as {Flag, Boolean}, as Elixir's keyword lists
%% write them, with the first setting of each counting.
keyword_lists_test_() ->
    Map = <<16#81, 16#a1, "k", 16#c4, 1, 0>>,
    [?_assertEqual({ok, #{<<"k">> => {bin, <<0>>}}},
                   quillon:unpack(Map, [{return_maps, true}, {tag_bin, true}, {dialect, current}])),
     ?_assertEqual({ok, {[{<<"k">>, <<0>>}]}}, quillon:unpack(Map, [{return_maps, false}, {tag_bin, false}])),
     ?_assertEqual({ok, [#{<<"k">> => <<0>>}], <<>>},
                   quillon:unpack_all(Map, [{return_maps, true}, {return_maps, false}])),
     ?_assertEqual(<<16#a3, "foo">>, quillon:pack(foo, [{atoms_as_strings, true}])),
     ?_assertEqual({error, {badarg, foo}}, quillon:pack(foo, [{atoms_as_strings, false}]))].
