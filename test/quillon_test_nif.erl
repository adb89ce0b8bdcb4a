%% Test-only native library: entries that reach failure paths no ordinary call can reach.
%% Built by `make -C c_src test-nif`; never shipped.
-module(quillon_test_nif).

-export([pack_limited/2, stdout_redirect/0, stdout_restore/0, path/0]).

-on_load(init/0).

init() ->
    erlang:load_nif(path(), 0).

path() ->
    case os:getenv("QUILLON_TEST_NIF") of
        false ->
            Root = filename:dirname(filename:dirname(code:which(quillon))),
            filename:join([Root, "c_src", "build", "quillon_test_nif"]);
        Path ->
            Path
    end.

%% pack/1 with an output sink that refuses to hold more than Limit bytes.
pack_limited(_Term, _Limit) -> erlang:nif_error(not_loaded).
%% Points the C library's stdout (where the diagnostic lines go) at memory: ok, or
%% {error, busy} while a capture is open, or {error, enomem}.
stdout_redirect() -> erlang:nif_error(not_loaded).
%% Points stdout back and gives the bytes printed since stdout_redirect/0, or
%% {error, not_redirected}, or {error, enomem}.
stdout_restore() -> erlang:nif_error(not_loaded).
