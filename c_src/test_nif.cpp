// Test-only library, loaded by test/quillon_test_nif.erl and never shipped: the module's
// own code plus entries that reach paths no well-formed call can reach.

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>
#include <msgpack.h>

static ERL_NIF_TERM test_pack_limited(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
static ERL_NIF_TERM test_convert_bad_kind(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
static ERL_NIF_TERM test_pack_opts(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#define QUILLON_MODULE quillon_test_nif
#define QUILLON_EXTRA_FUNCS                                                                       \
    {"pack_limited", 2, test_pack_limited, 0}, {"convert_bad_kind", 0, test_convert_bad_kind, 0}, \
        {"pack_opts", 3, test_pack_opts, 0},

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

// The encoder's options from an integer bitmask and a depth: bit 0 the current dialect,
// bit 1 atoms_as_strings, bits 2-3 the binaries (0 automatic, 1 str, 2 bin); MaxDepth a
// non-negative integer or infinity. False for anything else.
static bool pack_options_of(ErlNifEnv* env, ERL_NIF_TERM flags_term, ERL_NIF_TERM depth_term,
                            encode_options* opts) {
    unsigned flags = 0;
    if (!enif_get_uint(env, flags_term, &flags) || flags > 0xb || ((flags >> 2) & 3) == 3) return false;
    opts->dialect = (flags & 1) != 0 ? wire::dialect::current : wire::dialect::raw;
    opts->atoms_as_strings = (flags & 2) != 0;
    const unsigned binaries = (flags >> 2) & 3;
    opts->binaries = binaries == 1   ? binary_form::str
                     : binaries == 2 ? binary_form::bin
                                     : binary_form::automatic;
    ErlNifUInt64 depth = 0;
    ERL_NIF_TERM infinity;
    if (enif_make_existing_atom(env, "infinity", &infinity, ERL_NIF_LATIN1) &&
        enif_is_identical(depth_term, infinity)) {
        opts->max_depth = SIZE_MAX;
    } else if (enif_get_uint64(env, depth_term, &depth)) {
        opts->max_depth = depth >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(depth);
    } else {
        return false;
    }
    return true;
}

// pack/2's encoder (not the legacy one) under the options of pack_options_of.
static ERL_NIF_TERM test_pack_opts(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    encode_options opts;
    if (!pack_options_of(env, argv[1], argv[2], &opts)) return enif_make_badarg(env);
    pack_buffer out;
    return pack_answer(env, out, quillon_encode(out, env, argv[0], opts));
}
