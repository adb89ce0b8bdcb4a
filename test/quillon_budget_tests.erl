%% The budget decides only when a call gives the scheduler back, never what it answers. Checked
%% on every input the API suites use: they run here once more, quietly, while every call of
%% pack/2, unpack/2, unpack_all/2, unpacker/1 and feed/2 is traced with its answer; then each
%% recorded call is made again with {budget, 0} and {budget, 1} put first in its options (the
%% first setting of an option counts) and with its own options, and the three answers, and the
%% one the suite saw, must be the same term. unpack/1 and unpack_all/1 are traced through the
%% /2 forms they call.
%%
%% An unpacker is opaque, so a chain of feeds is followed by the unpacker terms themselves:
%% unpacker(Options) gives U0, and feed(U, Bytes) giving {ok, _, U1} makes U1 the chain of U
%% with one piece more. To replay a feed, the unpacker is made again from the chain's options
%% with each budget and fed the same pieces in order; each answer's values or error, and the
%% bytes the unpackers hold, must be the same.
%%
%% This module is also the inner run's EUnit listener (start/1 and the callbacks below), which
%% keeps the suites' report off the console and counts what passed.
-module(quillon_budget_tests).

-behaviour(eunit_listener).

-include_lib("eunit/include/eunit.hrl").

-export([start/1, init/1, handle_begin/3, handle_end/3, handle_cancel/3, terminate/2]).

%% How the tracer finds an unpacker again by its term: small ones by a hash, bigger ones by
%% comparison with the last few met (where a feed's unpacker comes from).
-define(SMALL_WORDS, 256).
-define(RECENT, 64).
%% An unpacker holding thousands of pieces (a 10 MB value fed in 1460-byte pieces) would be
%% copied into thousands of trace messages, each a little bigger, which the tracer cannot keep
%% up with; such chains are not followed past that size (the feeds on them are counted).
-define(BIG_WORDS, 16000).

%% The suites whose calls are replayed: every one that calls the /2 API in this VM. Left out:
%% the schedule, soak and concurrency suites (their many big calls, in many processes and some
%% killed on purpose, would take minutes here and check the budget themselves), and the suites
%% of pack/1, unpack_stream/1, the command-line tool and the docs, which make no /2 call of
%% their own in this VM.
%%
%% Tracing copies each call's arguments and answer, and an unpacker holds every piece of the
%% value not yet whole, so a value fed in thousands of pieces costs the square of that in
%% copies. Left out for that: the property of quillon_unpacker_tests (values of tens of KB in
%% pieces of 1 to 8 bytes: some 40 GB of copies) and its 10 MB value in 1,460-byte pieces;
%% the other streams of that suite are cut into pieces of every size all the same.
suites() ->
    [quillon_unpack_opts_tests, quillon_pack_opts_tests, quillon_api_tests,
     {quillon_unpacker_tests, [property_test_, linear_work_test_]},
     quillon_non_finite_tests, quillon_prop_tests, quillon_current_peer_tests,
     quillon_options_tests, quillon_struct_tests, quillon_max_elements_tests].

%% A suite as EUnit takes it: the module, or its tests but the ones left out.
tests({M, Out}) ->
    [case lists:suffix("_test_", atom_to_list(F)) of
         true -> {generator, M, F};
         false -> {M, F}
     end || {F, 0} <- M:module_info(exports), not lists:member(F, Out),
            lists:suffix("_test", atom_to_list(F)) orelse lists:suffix("_test_", atom_to_list(F))];
tests(M) ->
    M.

traced() -> [{pack, 2}, {unpack, 2}, {unpack_all, 2}, {unpacker, 1}, {feed, 2}].

%% The budgets put in front of each call's options; `as_recorded' is the call as the suite made it.
variants() -> [{budget, 0}, {budget, 1}, as_recorded].

%% A stop after every element costs about a microsecond, so a multi-megabyte input of the
%% schedule-sized calls would take seconds a replay at budget 0: past ?BIG_INPUT (words, or
%% bytes of a binary) an input is replayed with budgets that still stop thousands of times in
%% it. The stop after every element is the fuzzers' and the small inputs' to check.
-define(BIG_INPUT, 65536).

variants(Input) ->
    Size = case is_binary(Input) of
               true -> byte_size(Input);
               false -> erts_debug:flat_size(Input)
           end,
    case Size > ?BIG_INPUT of
        true -> [{budget, 61}, {budget, 1021}, as_recorded];
        false -> variants()
    end.

%% Not in the sanitizers' run (QUILLON_SANITIZED), which runs the suites themselves already and
%% would take several times as long again for this.
budget_never_changes_an_answer_test_() ->
    case os:getenv("QUILLON_SANITIZED") of
        false -> {timeout, 600, fun check/0};
        _ -> []
    end.

check() ->
    {Calls, Parents, Conflicts, Capped, Made, Inner} = record(suites()),
    Unanswered = [Call || {Call, unanswered} <- Calls],
    report("quillon_budget_tests: the suites ran again with tracing: ~s~n", [Inner]),
    report("quillon_budget_tests: calls made: ~s~n",
           [lists:join(", ", [io_lib:format("~s/~b ~b", [F, A, maps:get(F, Made, 0)])
                              || {F, A} <- traced()])]),
    report("quillon_budget_tests: distinct calls recorded: ~s~n", [counts(Calls)]),
    {Diffs, Unchained} = replay(Calls, Parents),
    report("quillon_budget_tests: replayed each with {budget, 0}, {budget, 1} and as recorded "
           "(an input past ~b words or bytes with {budget, 61} and {budget, 1021}): ~b differ~n",
           [?BIG_INPUT, length(Diffs)]),
    %% Nothing here is expected; what is there must be seen, not dropped.
    [report("quillon_budget_tests: NOT COMPARED: ~b call(s) ~s~n", [N, Why])
     || {N, Why} <- [{length(Conflicts), "gave two different answers in the suites (the test fails)"},
                     {length(Unanswered), "never returned in the suites (replayed all the same)"},
                     {Unchained, "of feed/2 were on a term that no traced unpacker/1 or feed/2 "
                                 "gave, or on an unpacker fed from one (the first kind replayed "
                                 "as recorded only)"}],
        N > 0],
    Capped > 0 andalso
        report("quillon_budget_tests: not replayed: ~b call(s) of feed/2 on an unpacker of over "
               "~b words (a value fed in thousands of pieces)~n", [Capped, ?BIG_WORDS]),
    case {Diffs, Conflicts} of
        {[], []} ->
            ok;
        {[], [{{F, Args}, One, Other} | _]} ->
            %% the same call answered two ways in the suites: no budget to blame, but no answer
            %% to hold the replays to either
            Text = describe_diff({{F, Args}, [{as_recorded, view({F, Args}, Other)}], One}, Parents),
            report("quillon_budget_tests: FIRST OF THE CALLS ANSWERED TWO WAYS:~n~s~n", [Text]),
            erlang:error({answered_two_ways, length(Conflicts), lists:flatten(Text)});
        {[First | _], _} ->
            Text = describe_diff(First, Parents),
            report("quillon_budget_tests: FIRST DIFFERENCE (of ~b):~n~s~n", [length(Diffs), Text]),
            erlang:error({budget_changes_the_answer, length(Diffs), lists:flatten(Text)})
    end.

report(Format, Args) ->
    io:format(user, Format, Args).

counts(Calls) ->
    Count = fun(F, A) -> length([x || {{Fn, Args}, _} <- Calls, Fn =:= F, length(Args) =:= A]) end,
    Raised = length([x || {_, {raised, _, _}} <- Calls]),
    lists:flatten(
      [lists:join(", ", [io_lib:format("~s/~b ~b", [F, A, Count(F, A)]) || {F, A} <- traced()]),
       io_lib:format(" (~b of them raised)", [Raised])]).

%% ---- recording -----------------------------------------------------------------------------

%% Runs the suites with the traced functions' calls and answers going to a tracer process.
%% Gives the distinct calls in the order of their first answer, as {{Function, Args}, Answer}
%% with Answer {returned, Value}, {raised, Class, Reason} or `unanswered' (the call never
%% returned); where each unpacker came from (see tracer/1); the calls that got two different
%% answers; and a line saying how the suites fared.
record(Suites) ->
    {module, quillon} = code:ensure_loaded(quillon),
    %% The tracer keeps up with the suites' processes, or its queue of big unpackers would grow.
    Tracer = spawn_opt(fun() -> tracer(#{pending => #{}, seen => #{}, order => [], conflicts => [],
                                         small => #{}, recent => [], parents => #{}, capped => 0,
                                         made => #{}})
                       end,
                       [link, {priority, high}, {message_queue_data, off_heap}]),
    Spec = [{'_', [], [{exception_trace}]}],
    [1 = erlang:trace_pattern({quillon, F, A}, Spec, [local]) || {F, A} <- traced()],
    _ = erlang:trace(all, true, [call, {tracer, Tracer}]),
    Self = self(),
    Inner = try
                _ = quietly(fun() ->
                                    eunit:test([tests(S) || S <- Suites],
                                               [no_tty, {report, {?MODULE, [{parent, Self}]}}])
                            end),
                receive {?MODULE, summary, S} -> S after 60000 -> "no summary from the listener" end
            after
                _ = erlang:trace(all, false, [call]),
                [erlang:trace_pattern({quillon, F, A}, false, [local]) || {F, A} <- traced()]
            end,
    %% every trace message sent before tracing stopped is in the tracer's queue after this
    Ref = erlang:trace_delivered(all),
    receive {trace_delivered, all, Ref} -> ok end,
    Tracer ! {collect, self()},
    receive
        {Tracer, Calls, Parents, Conflicts, Capped, Made} ->
            unlink(Tracer),
            {Calls, Parents, Conflicts, Capped, Made, Inner}
    end.

%% The tracer's state: pending, pid => [Call] of the calls not yet returned, innermost first;
%% seen, Call => [{Call, Answer}] (more than one only for calls that =:= cannot tell apart);
%% order, the distinct calls with their answers, last first; conflicts; made, the calls made
%% of each function; capped, the feeds on unpackers too big to follow.
%%
%% An unpacker stands in the answers as {traced_unpacker, Id, BytesHeld}, and in feed/2's
%% arguments as {unpacker, Id} (or {unknown, Term} for a term not met as an answer, `capped'
%% for one too big), so that a chain of many pieces is not kept once per piece; parents,
%% Id => {made, Options} or {fed, {unpacker, Id} | {unknown, Term}, Bytes}, says where each
%% came from. An unpacker reached two ways is the same value, so either way to it will do; the
%% first is kept. Finding an unpacker again by its term costs a hash of it when it is small
%% (small), and comparisons with the last few bigger ones met (recent), which is where a feed's
%% unpacker comes from.
tracer(#{pending := Pending} = St) ->
    receive
        {trace, Pid, call, {quillon, F, Args}} ->
            Call = {F, case {F, Args} of
                           {feed, [U, Bytes]} -> [find(U, St), Bytes];
                           _ -> Args
                       end},
            #{made := Made} = St,
            tracer(St#{pending := Pending#{Pid => [Call | maps:get(Pid, Pending, [])]},
                       made := Made#{F => maps:get(F, Made, 0) + 1}});
        {trace, Pid, return_from, {quillon, _, _}, Value} ->
            tracer(answered(Pid, {returned, Value}, St));
        {trace, Pid, exception_from, {quillon, _, _}, {Class, Reason}} ->
            tracer(answered(Pid, {raised, Class, Reason}, St));
        {collect, From} ->
            #{order := Order, parents := Parents, conflicts := Conflicts} = St,
            Unanswered = [{Call, unanswered} || Stack <- maps:values(Pending), Call <- Stack],
            From ! {self(), lists:reverse(Order) ++ Unanswered, Parents, lists:reverse(Conflicts),
                    maps:get(capped, St), maps:get(made, St)}
    end.

answered(Pid, Answer0, #{pending := Pending, seen := Seen, order := Order,
                         conflicts := Conflicts} = St0) ->
    [Call | Outer] = maps:get(Pid, Pending),
    St1 = St0#{pending := case Outer of
                              [] -> maps:remove(Pid, Pending);
                              _ -> Pending#{Pid := Outer}
                          end},
    {Answer, St} = unpackers_named(Call, Answer0, St1),
    %% a map finds calls by =:=, for which -0.0 and 0.0 are the same
    Same = maps:get(Call, Seen, []),
    case [A || {C, A} <- Same, exact(C, Call)] of
        _ when element(1, Call) =:= feed, hd(element(2, Call)) =:= capped ->
            St#{capped := maps:get(capped, St) + 1};
        %% an unpacker met again may be named again, when it was too big to be found
        [A | _] -> case exact(view(Call, A), view(Call, Answer)) of
                       true -> St;
                       false -> St#{conflicts := [{Call, A, Answer} | Conflicts]}
                   end;
        [] -> St#{seen := Seen#{Call => [{Call, Answer} | Same]}, order := [{Call, Answer} | Order]}
    end.

unpackers_named({unpacker, [Opts]}, {returned, U}, St) ->
    {Named, St1} = name(U, {made, Opts}, St),
    {{returned, Named}, St1};
unpackers_named({feed, [From, Bytes]}, {returned, {ok, Terms, U}}, St) ->
    {Named, St1} = name(U, {fed, From, Bytes}, St),
    {{returned, {ok, Terms, Named}}, St1};
unpackers_named(_Call, Answer, St) ->
    {Answer, St}.

name(U, Parent, #{parents := Parents, small := Small, recent := Recent} = St) ->
    Named = fun(Id) -> {traced_unpacker, Id, quillon:unpacker_buffered(U)} end,
    case find(U, St) of
        {unpacker, Id} ->
            {Named(Id), St};
        capped ->
            {Named(capped), St};
        {unknown, _} ->
            Id = map_size(Parents),
            St1 = St#{parents := Parents#{Id => Parent}},
            case erts_debug:flat_size(U) =< ?SMALL_WORDS of
                true -> {Named(Id), St1#{small := Small#{U => Id}}};
                false -> {Named(Id), St1#{recent := lists:sublist([{U, Id} | Recent], ?RECENT)}}
            end
    end.

find(U, #{small := Small, recent := Recent}) ->
    Words = erts_debug:flat_size(U),
    Found = if
                Words =< ?SMALL_WORDS -> maps:find(U, Small);
                Words =< ?BIG_WORDS -> [Id || {R, Id} <- Recent, R =:= U];
                true -> capped
            end,
    case Found of
        {ok, Id} -> {unpacker, Id};
        [Id | _] -> {unpacker, Id};
        capped -> capped;
        _ -> {unknown, U}
    end.

%% Runs Fun with what is written to `user' by name (the suites' notes and PropEr's reports,
%% which the console has from the suites' own run) dropped; group leaders hold `user' by its
%% pid, so the console's other output is untouched.
quietly(Fun) ->
    User = whereis(user),
    Sink = spawn_link(fun sink/0),
    true = unregister(user),
    true = register(user, Sink),
    try
        Fun()
    after
        unregister(user),
        register(user, User),
        unlink(Sink),
        exit(Sink, kill)
    end.

sink() ->
    receive
        {io_request, From, ReplyAs, Request} ->
            From ! {io_reply, ReplyAs, case Request of
                                           {put_chars, _, _} -> ok;
                                           {put_chars, _, _, _, _} -> ok;
                                           {put_chars, _} -> ok;
                                           {requests, _} -> ok;
                                           _ -> {error, enotsup}
                                       end},
            sink();
        _ ->
            sink()
    end.

%% The inner run's listener: keeps its report off the console and sends the parent one line.
start(Options) ->
    eunit_listener:start(?MODULE, Options).

init(Options) ->
    #{parent => proplists:get_value(parent, Options), failed => []}.

handle_begin(_Kind, _Data, St) ->
    St.

handle_end(test, Data, St) ->
    case proplists:get_value(status, Data) of
        {error, _} -> St#{failed := [proplists:get_value(source, Data) | maps:get(failed, St)]};
        _ -> St
    end;
handle_end(_Kind, _Data, St) ->
    St.

handle_cancel(_Kind, _Data, St) ->
    St.

terminate({ok, Data}, #{parent := Parent, failed := Failed}) ->
    Get = fun(K) -> proplists:get_value(K, Data, 0) end,
    Line = io_lib:format("~b passed, ~b failed, ~b skipped, ~b cancelled~s",
                         [Get(pass), Get(fail), Get(skip), Get(cancel),
                          [io_lib:format(" (failed, first: ~0tP)", [hd(lists:reverse(Failed)), 8])
                           || Failed =/= []]]),
    Parent ! {?MODULE, summary, lists:flatten(Line)},
    sync_end(ok);
terminate({error, Reason}, #{parent := Parent}) ->
    Parent ! {?MODULE, summary, lists:flatten(io_lib:format("the run failed: ~0tP", [Reason, 12]))},
    sync_end(error).

%% EUnit waits for each listener to answer its stop message.
sync_end(Result) ->
    receive
        {stop, Reference, ReplyTo} ->
            ReplyTo ! {result, Reference, Result},
            ok
    end.

%% ---- replaying -----------------------------------------------------------------------------

%% Replays every call; gives the differences in call order and the count of feeds whose
%% unpacker has no known chain.
replay(Calls, Parents) ->
    {Diffs, _Made, Unchained} =
        lists:foldl(fun(Call, {Diffs, Made, Unchained}) ->
                            case replay_one(Call, Parents, Made) of
                                {same, Made1} -> {Diffs, Made1, Unchained};
                                {unchained, same} -> {Diffs, Made, Unchained + 1};
                                {unchained, Diff} -> {[Diff | Diffs], Made, Unchained + 1};
                                {Diff, Made1} -> {[Diff | Diffs], Made1, Unchained}
                            end
                    end, {[], #{}, 0}, Calls),
    {lists:reverse(Diffs), Unchained}.

%% Made: unpacker Id => the unpackers made again with each variant, in the order of variants(),
%% or `broken' when a variant could not be made or fed along the chain (that call's own replay
%% says how).
replay_one({{feed, [{unknown, U}, Bytes]} = Call, Recorded}, _Parents, _Made) ->
    %% nothing to put a budget into: the call as recorded must give what it gave
    Views = [{as_recorded, feed_view(answer(fun() -> quillon:feed(U, Bytes) end))}],
    case agree(Views, feed_view(Recorded)) of
        true -> {unchained, same};
        false -> {unchained, {Call, Views, Recorded}}
    end;
replay_one({{feed, [{unpacker, Id}, Bytes]} = Call, Recorded}, Parents, Made) ->
    case rebuild(Id, Parents, Made) of
        {Us, Made1} when is_list(Us) ->
            Answers = [answer(fun() -> quillon:feed(Ui, Bytes) end) || Ui <- Us],
            Made2 = case Recorded of
                        {returned, {ok, _, {traced_unpacker, Id1, _}}} when is_integer(Id1) ->
                            Made1#{Id1 => fed(Answers)};
                        _ -> Made1
                    end,
            Views = [{V, feed_view(A)} || {V, A} <- lists:zip(variants(), Answers)],
            verdict(agree(Views, feed_view(Recorded)), Call, Views, Recorded, Made2);
        {broken, Made1} ->
            {same, Made1};
        {unknown, _} ->
            {unchained, same}
    end;
replay_one({{unpacker, [Opts]} = Call, Recorded}, _Parents, Made) ->
    Answers = [answer(fun() -> quillon:unpacker(with(V, Opts)) end) || V <- variants()],
    Made1 = case Recorded of
                {returned, {traced_unpacker, Id, _}} -> Made#{Id => made(Answers)};
                _ -> Made
            end,
    Views = [{V, unpacker_view(A)} || {V, A} <- lists:zip(variants(), Answers)],
    verdict(agree(Views, unpacker_view(Recorded)), Call, Views, Recorded, Made1);
replay_one({{F, [Input, Opts]} = Call, Recorded}, _Parents, Made) ->
    Views = [{V, answer(fun() -> quillon:F(Input, with(V, Opts)) end)} || V <- variants(Input)],
    verdict(agree(Views, Recorded), Call, Views, Recorded, Made).

verdict(true, _Call, _Views, _Recorded, Made) -> {same, Made};
verdict(false, Call, Views, Recorded, Made) -> {{Call, Views, Recorded}, Made}.

%% The variants' answers are one term, and the one the suite saw; a call that never returned
%% in the suites has nothing to match, and its replays must still agree with each other.
agree([{_, First} | _] = Views, Recorded) ->
    lists:all(fun({_, View}) -> exact(View, First) end, Views)
        andalso (Recorded =:= unanswered orelse exact(First, Recorded)).

%% =:= that tells -0.0 from 0.0, as OTP 25's does not: a budget must not turn one into the other.
exact(A, B) ->
    A =:= B andalso same_floats(A, B).

same_floats(A, B) when is_float(A) -> <<A:64/float>> =:= <<B:64/float>>;
same_floats([A | As], [B | Bs]) -> same_floats(A, B) andalso same_floats(As, Bs);
same_floats(A, B) when is_tuple(A) -> same_floats(tuple_to_list(A), tuple_to_list(B));
same_floats(A, B) when is_map(A) ->
    same_floats(lists:sort(maps:to_list(A)), lists:sort(maps:to_list(B)));
same_floats(_, _) -> true.

with({budget, _} = B, Opts) -> [B | Opts];
with(as_recorded, Opts) -> Opts.

%% The unpackers for Id, made again with each variant: from the memo, or along Id's chain.
rebuild(Id, Parents, Made) ->
    case {Made, Parents} of
        {#{Id := Us}, _} ->
            {Us, Made};
        {_, #{Id := {made, Opts}}} ->
            Us = made([answer(fun() -> quillon:unpacker(with(V, Opts)) end) || V <- variants()]),
            {Us, Made#{Id => Us}};
        {_, #{Id := {fed, {unpacker, P}, Bytes}}} ->
            case rebuild(P, Parents, Made) of
                {PUs, Made1} when is_list(PUs) ->
                    Us = fed([answer(fun() -> quillon:feed(Pi, Bytes) end) || Pi <- PUs]),
                    {Us, Made1#{Id => Us}};
                Other ->
                    Other
            end;
        _ ->
            {unknown, Made}
    end.

%% The unpackers that the variants' answers give, or `broken' when one gave none.
made(Answers) -> all_or_broken([U || {returned, U} <- Answers], Answers).

fed(Answers) -> all_or_broken([U || {returned, {ok, _, U}} <- Answers], Answers).

all_or_broken(Us, Answers) when length(Us) =:= length(Answers) -> Us;
all_or_broken(_, _) -> broken.

answer(Fun) ->
    try Fun() of
        Value -> {returned, Value}
    catch
        Class:Reason -> {raised, Class, Reason}
    end.

%% What may be compared of the answers across budgets: an unpacker differs (it holds its
%% budget), the bytes it holds may not.
feed_view({returned, {ok, Terms, U}}) -> {returned, {ok, Terms, {holds, held(U)}}};
feed_view(Other) -> Other.

unpacker_view({returned, U}) -> {returned, {holds, held(U)}};
unpacker_view(Other) -> Other.

view({feed, _}, Answer) -> feed_view(Answer);
view({unpacker, _}, Answer) -> unpacker_view(Answer);
view(_, Answer) -> Answer.

held({traced_unpacker, _Id, Bytes}) -> Bytes;
held(U) -> quillon:unpacker_buffered(U).

%% ---- the failure's text --------------------------------------------------------------------

describe_diff({{F, Args}, Views, Recorded}, Parents) ->
    Seen = [A || {_, A} <- Views] ++ [view({F, Args}, Recorded)],
    [io_lib:format("  quillon:~s(~ts)~n", [F, lists:join(", ", [short(A) || A <- Args])]),
     [io_lib:format("    where ~ts~n", [chain(Id, Parents)])
      || {feed, [{unpacker, Id}, _]} <- [{F, Args}]],
     [io_lib:format("    ~-16s ~ts~n", [variant_name(V), short(A)]) || {V, A} <- Views],
     io_lib:format("    ~-16s ~ts~n", ["in the suite:", short(view({F, Args}, Recorded))]),
     %% the abbreviations may look alike where the answers are not
     io_lib:format("    (sizes in words: ~w; hashes: ~w)~n",
                   [[erts_debug:flat_size(A) || A <- Seen], [erlang:phash2(A) || A <- Seen]])].

%% How the suite came to the unpacker: its options and the pieces fed to it before.
chain(Id, Parents) ->
    chain(Id, Parents, []).

chain(Id, Parents, Pieces) ->
    case Parents of
        #{Id := {made, Opts}} ->
            io_lib:format("{unpacker, ~b} = quillon:unpacker(~ts) fed ~b piece(s) of ~b bytes in "
                          "all, sizes ~ts",
                          [Id, short(Opts), length(Pieces), iolist_size(Pieces),
                           short([iolist_size(P) || P <- Pieces])]);
        #{Id := {fed, {unpacker, P}, Bytes}} ->
            chain(P, Parents, [Bytes | Pieces]);
        _ ->
            "an unpacker of no known chain"
    end.

variant_name({budget, B}) -> lists:flatten(io_lib:format("{budget, ~b}:", [B]));
variant_name(as_recorded) -> "as recorded:".

short(T) ->
    lists:flatten(io_lib:format("~0tP", [T, 9])).
