%% Test-only native library: the module's own code plus entries that reach failure paths
%% no ordinary call can reach. Built by `make -C c_src test-nif`; never shipped.
-module(quillon_test_nif).

-export([pack/1, unpack_stream/1, pack_limited/2, convert_bad_kind/0, pack_opts/3, path/0]).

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

pack(_) -> erlang:nif_error(not_loaded).
unpack_stream(_) -> erlang:nif_error(not_loaded).
%% pack/1 with an output sink that refuses to hold more than Limit bytes.
pack_limited(_Term, _Limit) -> erlang:nif_error(not_loaded).
%% Converts the array [1, 2, X, 4] whose third object has a kind with no term.
convert_bad_kind() -> erlang:nif_error(not_loaded).
%% The encoder pack/2 uses. Flags: bit 0 current dialect, bit 1 atoms_as_strings, bits 2-3
%% binaries (0 auto, 1 str, 2 bin); MaxDepth a non-negative integer or infinity.
pack_opts(_Term, _Flags, _MaxDepth) -> erlang:nif_error(not_loaded).
