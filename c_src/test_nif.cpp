// Test-only library, module quillon_test_nif, loaded by test/quillon_test_nif.erl and never
// shipped: entries that reach paths no well-formed call of the shipped modules can reach,
// built from the same encoder and decoder.

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "encoder.hpp"
#include "terms.hpp"

namespace {

// pack/1 with an output buffer that refuses to hold more than Limit bytes, as a buffer does
// whose memory has run out.
ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 limit = 0;
    if (!enif_get_uint64(env, argv[1], &limit)) return enif_make_badarg(env);
    pack_buffer out(static_cast<std::size_t>(limit));
    if (!msgpack_pack_erl_nif_term(&out, env, argv[0])) return quillon_error_with(env, "badarg", argv[0]);
    ERL_NIF_TERM result;
    if (!out.finish(env, &result)) return quillon_error_atom(env, "enomem");
    return result;
}

ErlNifFunc test_funcs[] = {
    {"pack_limited", 2, test_pack_limited, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_test_nif, test_funcs, nullptr, nullptr, nullptr, nullptr)
