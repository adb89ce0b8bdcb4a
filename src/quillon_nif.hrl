%% The load step of a module with native functions, included by each such module so that each
%% finds and loads its own library from the app's priv directory. None calls into another
%% module: in an embedded-mode boot (a release) the modules' load steps run in no set order,
%% and a module cannot be called before its own has run. The including module defines
%% NIF_LIBRARY, the library's name without its extension.

-on_load(init/0).

init() ->
    Dir = case code:priv_dir(quillon) of
              {error, bad_name} ->
                  filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv");
              PrivDir ->
                  PrivDir
          end,
    Path = filename:join(Dir, ?NIF_LIBRARY),
    case filelib:is_regular(Path ++ ".so") of
        true -> erlang:load_nif(Path, 0);
        false -> {error, {quillon_nif_missing, Path ++ ".so"}}
    end.
