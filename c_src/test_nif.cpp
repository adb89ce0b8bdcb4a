// Test-only library, loaded by test/quillon_test_nif.erl and never shipped: the module's
// own code plus entries that reach paths no well-formed call can reach.

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>
#include <msgpack.h>

static ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
static ERL_NIF_TERM test_convert_bad_kind(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#define QUILLON_MODULE quillon_test_nif
#define QUILLON_EXTRA_FUNCS \
    {"pack_limited", 2, test_pack_limited, 0}, {"convert_bad_kind", 0, test_convert_bad_kind, 0},

#include "quillon_nif.cpp"

// pack/1 with a sink that refuses to hold more than Limit bytes, as a sink does whose
// memory has run out.
static ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 limit = 0;
    if (!enif_get_uint64(env, argv[1], &limit)) return enif_make_badarg(env);
    output_sink sink(static_cast<std::size_t>(limit));
    return pack_into(env, argv[0], sink);
}

// Converts the array [1, 2, <an ext object, a kind with no term>, 4].
static ERL_NIF_TERM test_convert_bad_kind(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM* /*argv*/) {
    msgpack_object elems[4];
    for (std::uint64_t i = 0; i < 4; ++i) {
        elems[i].type = MSGPACK_OBJECT_POSITIVE_INTEGER;
        elems[i].via.u64 = i + 1;
    }
    elems[2].type = MSGPACK_OBJECT_EXT;
    msgpack_object array;
    array.type = MSGPACK_OBJECT_ARRAY;
    array.via.array.size = 4;
    array.via.array.ptr = elems;
    return msgpack_object2erlang_term(env, &array);
}
