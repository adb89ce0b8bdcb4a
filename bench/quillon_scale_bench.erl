%% How a decode scales with the size of its value, beside binary_to_term/1 on the same terms:
%% each call is made in a fresh process (as a reader that gets one big message), the time per
%% record from 5,000 to 320,000 map records, the peak memory of a decode of 16M empty arrays,
%% the binary memory that decoded short strings keep alive once stored in ETS, and a big decode
%% over the older dialect's unpack_stream/1. Rows 9a-9e of the targets' table.
-module(quillon_scale_bench).

-export([main/1]).

-define(CUR, {dialect, current}).
-define(ROUNDS, 5).

main([Dir]) ->
    main(Dir);
main(Dir) ->
    ok = filelib:ensure_path(Dir),
    Growth = growth(),
    Memory = peak_memory(),
    Kept = kept_strings(),
    Stream = over_unpack_stream(),
    Rows = Growth ++ [Memory, Kept, Stream],
    io:format("~nhow a decode scales (each call in a fresh process; median of ~b rounds)~n", [?ROUNDS]),
    [io:format("  ~-4s ~-72s ~8.3f  (~.3f to ~.3f)~n",
               [maps:get(id, R), maps:get(what, R), float(maps:get(value, R)),
                float(lists:min(maps:get(values, R))), float(lists:max(maps:get(values, R)))])
     || R <- Rows],
    quillon_bench:write_targets(Dir, ?MODULE, Rows).

%% ---- time per record, 5,000 -> 320,000 ---------------------------------------------------

growth() ->
    Small = records(5000),
    Big = lists:append(lists:duplicate(64, Small)),
    Opts = [?CUR, return_maps],
    [{PS, ES}, {PB, EB}] = [{quillon:pack(R, [?CUR]), term_to_binary(R)} || R <- [Small, Big]],
    {ok, Small} = quillon:unpack(PS, Opts),
    Rounds = [[fresh(fun() -> quillon:unpack(PS, Opts) end), fresh(fun() -> binary_to_term(ES) end),
               fresh(fun() -> quillon:unpack(PB, Opts) end), fresh(fun() -> binary_to_term(EB) end)]
              || _ <- lists:seq(1, ?ROUNDS)],
    [QS, BS, QB, BB] = quillon_bench:transpose(Rounds),
    Growths = [(Q2 / Q1) / (B2 / B1) || {Q1, B1, Q2, B2} <- zip4(QS, BS, QB, BB)],
    Speeds = [B / Q || {B, Q} <- lists:zip(BB, QB)],
    [quillon_bench:target_row("9a", "unpack/2 return_maps, time per map record at 320,000 over at 5,000, "
                              "over binary_to_term/1's", 'binary_to_term/1',
                              {ms, quillon_bench:median(BB) / 1000}, {ms, quillon_bench:median(QB) / 1000},
                              ratio, Growths, {'=<', 1.25}, "the figures: one call at 320,000 records"),
     quillon_bench:target_row("9b", "unpack/2 return_maps, 320,000 map records (fresh process)",
                              'binary_to_term/1', {ms, quillon_bench:median(BB) / 1000},
                              {ms, quillon_bench:median(QB) / 1000}, ratio, Speeds, {'>=', 1.0}, "")].

records(N) ->
    rand:seed(exsss, {7, 8, 9}),
    [quillon_dialect_bench:map_record() || _ <- lists:seq(1, N)].

zip4([A | As], [B | Bs], [C | Cs], [D | Ds]) -> [{A, B, C, D} | zip4(As, Bs, Cs, Ds)];
zip4([], [], [], []) -> [].

%% The wall time (us) of F in a process of its own, which exits with the result unseen.
fresh(F) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
                                       T0 = erlang:monotonic_time(microsecond),
                                       _ = F(),
                                       Self ! {self(), erlang:monotonic_time(microsecond) - T0}
                               end),
    receive {Pid, T} -> receive {'DOWN', Ref, process, Pid, _} -> T end end.

%% ---- peak memory ---------------------------------------------------------------------------

%% The peak resident memory a decode of 16M empty arrays (16 MB in) adds to a VM that has
%% just read its input: each call in a VM of its own (so that memory an earlier call left
%% cached cannot hide a later one's), its peak (VmHWM) over its size before the call.
peak_memory() ->
    N = 16 * 1024 * 1024,
    Dir = filename:join(os:getenv("TMPDIR", "/tmp"), "quillon_scale_bench." ++ os:getpid()),
    ok = filelib:ensure_path(Dir),
    Packed = filename:join(Dir, "packed"),
    Ext = filename:join(Dir, "ext"),
    ok = file:write_file(Packed, <<16#dd, N:32, (binary:copy(<<16#90>>, N))/binary>>),
    ok = file:write_file(Ext, term_to_binary(lists:duplicate(N, []))),
    Rounds = [{child_peak("binary_to_term(In)", Ext), child_peak("quillon:unpack(In, [{dialect, current}])", Packed)}
              || _ <- lists:seq(1, 3)],
    ok = file:del_dir_r(Dir),
    {Ref, Q} = lists:unzip(Rounds),
    quillon_bench:target_row("9c", "peak memory, unpack/2 of 16M empty arrays (16 MB in)", 'binary_to_term/1',
                             {mb, quillon_bench:median(Ref)}, {mb, quillon_bench:median(Q)}, ratio,
                             [B / A || {A, B} <- Rounds], {'=<', 1.5}, "peak resident memory added by the call").

%% The MB that Call (an expression of In, the file's bytes) adds to a fresh VM's resident size
%% at its peak.
child_peak(Call, File) ->
    Ebin = filename:dirname(code:which(quillon)),
    Eval = "{ok, In} = file:read_file(\"" ++ File ++ "\"), erlang:garbage_collect(), "
           "Kb = fun(Key) -> {ok, S} = file:read_file(\"/proc/self/status\"), "
           "[V] = [binary_to_integer(hd(binary:split(string:trim(R), <<\" \">>))) || "
           "<<K:(byte_size(Key))/binary, \":\", R/binary>> <- binary:split(S, <<\"\\n\">>, [global]), K =:= Key], V end, "
           "Before = Kb(<<\"VmRSS\">>), Self = self(), "
           "spawn(fun() -> _ = " ++ Call ++ ", Self ! done end), receive done -> ok end, "
           "io:format(\"~b~n\", [Kb(<<\"VmHWM\">>) - Before]), halt().",
    Out = os:cmd("erl -noshell -pa '" ++ Ebin ++ "' -eval '" ++ Eval ++ "'"),
    list_to_integer(string:trim(lists:last(string:lexemes(Out, "\n")))) / 1000.

%% ---- short strings kept ------------------------------------------------------------------

%% 100,000 records fed in 64 KiB pieces; the name of each is kept as an ETS key, and the
%% decoding process is gone. The binary memory then held, over the names' own bytes.
kept_strings() ->
    Records = [#{<<"id">> => I, <<"name">> => <<"user-", (integer_to_binary(I))/binary>>, <<"ok">> => true}
               || I <- lists:seq(1, 100000)],
    Stream = iolist_to_binary([quillon:pack(R, [?CUR]) || R <- Records]),
    Own = lists:sum([byte_size(maps:get(<<"name">>, R)) || R <- Records]),
    Ratios = [kept_round(Stream, Own) || _ <- lists:seq(1, 3)],
    quillon_bench:target_row("9d", "decoded short strings kept in ETS: binary memory over their own bytes",
                             '-', none, none, ratio, Ratios, {'=<', 1.5},
                             "names of 100,000 records fed in 64 KiB pieces").

kept_round(Stream, Own) ->
    Tab = ets:new(kept, [set, public]),
    erlang:garbage_collect(),
    Before = erlang:memory(binary),
    _ = fresh(fun() -> feed_into(Tab, quillon:unpacker([?CUR, return_maps]), Stream) end),
    erlang:garbage_collect(),
    Held = erlang:memory(binary) - Before,
    100000 = ets:info(Tab, size),
    ets:delete(Tab),
    max(Held, 0) / Own.

feed_into(Tab, U, <<Piece:65536/binary, Rest/binary>>) ->
    feed_into(Tab, keep(Tab, quillon:feed(U, Piece)), Rest);
feed_into(Tab, U, Last) ->
    _ = keep(Tab, quillon:feed(U, Last)),
    ok.

keep(Tab, {ok, Terms, U}) ->
    true = ets:insert(Tab, [{maps:get(<<"name">>, T)} || T <- Terms]),
    U.

%% ---- over unpack_stream/1 ------------------------------------------------------------------

%% 10 MB of records: unpack/2 of them (today's dialect, the default budget) over unpack_stream/1
%% of the same bytes in the older dialect (no str 8), each in a fresh process.
over_unpack_stream() ->
    Records = [quillon_bench:record() || _ <- lists:seq(1, 80000)],
    Raw = quillon:pack(Records),
    Cur = quillon:pack(Records, [?CUR]),
    Rounds = [{fresh(fun() -> quillon:unpack_stream(Raw) end), fresh(fun() -> quillon:unpack(Cur, [?CUR]) end)}
              || _ <- lists:seq(1, ?ROUNDS)],
    {S, U} = lists:unzip(Rounds),
    What = lists:flatten(io_lib:format("unpack/2 of ~.1f MB of records over unpack_stream/1 (time)",
                                       [byte_size(Cur) / 1.0e6])),
    quillon_bench:time_target("9e", What, 'unpack_stream/1', S, U, {ratio, 1.3}, "").
