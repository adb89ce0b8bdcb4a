// Test-only library, loaded by test/quillon_test_nif.erl and never shipped: the module's
// own code plus entries that reach paths no well-formed call can reach.

#include <cstddef>

#include <erl_nif.h>

static ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#define QUILLON_MODULE quillon_test_nif
#define QUILLON_EXTRA_FUNCS {"pack_limited", 2, test_pack_limited, 0},

#include "quillon_nif.cpp"

// pack/1 with a sink that refuses to hold more than Limit bytes, as a sink does whose
// memory has run out.
static ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 limit = 0;
    if (!enif_get_uint64(env, argv[1], &limit)) return enif_make_badarg(env);
    output_sink sink(static_cast<std::size_t>(limit));
    return pack_into(env, argv[0], sink);
}
