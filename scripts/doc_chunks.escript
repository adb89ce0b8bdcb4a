#!/usr/bin/env escript
%% -*- erlang -*-
%%! -noshell -noinput
%% The build's last step (a rebar3 post-compile hook, run in the app's directory): turns the
%% modules' edoc comments into EEP-48 doc chunks and puts each into its beam as a "Docs"
%% chunk, so that h(quillon, pack) in the shell and h :quillon.pack in iex show them wherever
%% the beams go (_build, a release, a mix project's deps), with no doc/ directory beside them.
%%
%% The docs are an extra: whatever goes wrong here, the build stays good. The hook prints
%% nothing when it works; otherwise one warning on standard error, after what edoc said,
%% and the beams as they were. A beam is replaced by renaming a whole new file over it, so
%% no reader ever sees half of one.
-mode(compile).

main(_) ->
    try
        Ebin = ebin(),
        Sources = filelib:wildcard("src/*.erl"),
        Chunks = doc_chunks(Sources),
        lists:foreach(fun({Mod, Doc}) -> embed(Ebin, Mod, Doc) end, Chunks)
    catch
        throw:{skip, Why} -> warn(Why);
        Class:Reason:Stack -> warn(io_lib:format("~0tp:~0tp ~0tp", [Class, Reason, Stack]))
    end,
    halt(0).

%% Where the compiler put this app's beams. mix compiles a rebar3 dependency with `rebar3 bare
%% compile' and names the output in REBAR_BARE_COMPILER_OUTPUT_DIR; rebar3 itself builds the
%% app (the project or a dependency) into REBAR_BUILD_DIR/lib/APP, the profile's directory;
%% a dependency compiled in place has ebin/ in its own directory.
ebin() ->
    App = app_name(),
    Candidates =
        [filename:join(Dir, "ebin") || Dir <- env("REBAR_BARE_COMPILER_OUTPUT_DIR")]
        ++ [filename:join([Dir, "lib", App, "ebin"]) || Dir <- env("REBAR_BUILD_DIR")]
        ++ ["ebin"],
    case [D || D <- Candidates, filelib:is_regular(filename:join(D, App ++ ".app"))] of
        [Ebin | _] -> Ebin;
        [] -> throw({skip, io_lib:format("no ~ts.app in any of ~0tp", [App, Candidates])})
    end.

app_name() ->
    case filelib:wildcard("src/*.app.src") of
        [Src] -> filename:basename(Src, ".app.src");
        Other -> throw({skip, io_lib:format("not one src/*.app.src in ~ts: ~0tp", [cwd(), Other])})
    end.

env(Name) ->
    case os:getenv(Name) of
        false -> [];
        "" -> [];
        Dir -> [Dir]
    end.

cwd() ->
    {ok, Dir} = file:get_cwd(),
    Dir.

%% edoc writes one chunk file a module into a directory of its own; what it prints (warnings
%% on a doc comment) is kept and shown only if it fails.
doc_chunks(Sources) ->
    code:which(edoc) =/= non_existing orelse
        throw({skip, "edoc is not installed (Debian: erlang-edoc), so the beams carry no docs"}),
    Tmp = tmp_dir(),
    try
        Dir = filename:join(Tmp, "out"),
        {Result, Said} = quietly(fun() ->
                                         edoc:files(Sources, [{doclet, edoc_doclet_chunks},
                                                              {layout, edoc_layout_chunks},
                                                              {dir, Dir}])
                                 end),
        Result =:= ok orelse begin
                                 io:put_chars(standard_error, Said),
                                 throw({skip, io_lib:format("edoc failed: ~0tp", [Result])})
                             end,
        [{list_to_atom(filename:basename(F, ".chunk")), read(F)}
         || F <- filelib:wildcard(filename:join([Dir, "chunks", "*.chunk"]))]
    after
        _ = file:del_dir_r(Tmp)
    end.

tmp_dir() ->
    Base = case os:getenv("TMPDIR") of
               false -> "/tmp";
               "" -> "/tmp";
               T -> T
           end,
    Dir = filename:join(Base, "quillon-docs-" ++ os:getpid() ++ "-"
                        ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = file:make_dir(Dir),
    Dir.

%% Runs Fun with its output captured: {Fun's result (or the error it raised), the output}.
quietly(Fun) ->
    Sink = spawn_link(fun() -> sink([]) end),
    Old = group_leader(),
    group_leader(Sink, self()),
    Result = try Fun() catch Class:Reason -> {Class, Reason} after group_leader(Old, self()) end,
    Sink ! {done, self()},
    receive {said, Said} -> {Result, Said} end.

sink(Acc) ->
    receive
        {io_request, From, Ref, Req} ->
            From ! {io_reply, Ref, ok},
            sink([request_text(Req) | Acc]);
        {done, Pid} ->
            Pid ! {said, lists:reverse(Acc)}
    end.

request_text({put_chars, _Enc, Chars}) -> Chars;
request_text({put_chars, _Enc, M, F, A}) -> apply(M, F, A);
request_text(_) -> [].

read(File) ->
    {ok, Bin} = file:read_file(File),
    Bin.

%% Puts the docs into the module's beam as its "Docs" chunk. edoc lists every function of
%% the module, local ones too, which h/2 would show as having no documentation: only the
%% exported ones are kept. A beam whose chunk is that already is left untouched, so a build
%% with nothing new changes no file.
embed(Ebin, Mod, Chunk) ->
    Beam = filename:join(Ebin, atom_to_list(Mod) ++ ".beam"),
    case filelib:is_regular(Beam) of
        false -> ok;
        true ->
            {ok, Mod, Chunks} = beam_lib:all_chunks(Beam),
            {ok, {Mod, [{exports, Exports}]}} = beam_lib:chunks(Beam, [exports]),
            {docs_v1, Anno, Lang, Format, ModDoc, Meta, Entries} = binary_to_term(Chunk),
            Kept = [signature(E) || {{Kind, Name, Arity}, _, _, _, _} = E <- Entries,
                                    Kind =/= function orelse lists:member({Name, Arity}, Exports)],
            Doc = term_to_binary({docs_v1, Anno, Lang, Format, ModDoc, Meta, Kept}, [compressed]),
            case lists:keyfind("Docs", 1, Chunks) of
                {"Docs", Doc} -> ok;
                _ ->
                    {ok, New} = beam_lib:build_module(lists:keystore("Docs", 1, Chunks, {"Docs", Doc})),
                    replace(Beam, New)
            end
    end.

%% edoc cuts a signature at its spaces, and each piece would read as a signature of its own
%% (iex shows pack(Term, Options) on two lines): the pieces are one signature.
signature({Key, Anno, Sig, Doc, Meta}) when is_list(Sig), Sig =/= [] ->
    {Key, Anno, [iolist_to_binary(lists:join(<<" ">>, Sig))], Doc, Meta};
signature(Entry) ->
    Entry.

replace(File, Bin) ->
    Tmp = File ++ ".docs-" ++ os:getpid(),
    case file:write_file(Tmp, Bin, [raw]) of
        ok ->
            case file:rename(Tmp, File) of
                ok -> ok;
                {error, Reason} ->
                    _ = file:delete(Tmp),
                    throw({skip, io_lib:format("~ts: ~ts", [File, file:format_error(Reason)])})
            end;
        {error, Reason} ->
            _ = file:delete(Tmp),
            throw({skip, io_lib:format("~ts: ~ts", [Tmp, file:format_error(Reason)])})
    end.

warn(Why) ->
    io:format(standard_error, "quillon: no docs in the beams (h/2 in the shell will say so): ~ts~n",
              [Why]).
