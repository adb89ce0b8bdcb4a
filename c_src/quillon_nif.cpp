// The native half of module quillon: registration, the two entry functions and the
// terms they answer with.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <erl_nif.h>
#include <msgpack.h>

#include "decoder.hpp"
#include "encoder.hpp"
#include "terms.hpp"

namespace {

// ---- result terms ---------------------------------------------------------------------

inline ERL_NIF_TERM msgpack_error_reason(ErlNifEnv* env, ERL_NIF_TERM reason) {
    ERL_NIF_TERM error;
    // error exists in every running system, so the lookup cannot miss.
    enif_make_existing_atom(env, "error", &error, ERL_NIF_LATIN1);
    return enif_make_tuple2(env, error, reason);
}

inline ERL_NIF_TERM msgpack_error_tuple(ErlNifEnv* env, const char* atom) {
    return msgpack_error_reason(env, enif_make_atom(env, atom));
}

inline ERL_NIF_TERM msgpack_make_badarg(ErlNifEnv* env, ERL_NIF_TERM badarg) {
    return msgpack_error_reason(env, enif_make_tuple2(env, enif_make_atom(env, "badarg"), badarg));
}

// The binary makers give false when the runtime has no memory for the binary; nothing is
// copied then, and the caller answers {error, enomem}.
[[nodiscard]] inline bool quillon_empty_binary(ErlNifEnv* env, ERL_NIF_TERM* out) {
    return enif_make_new_binary(env, 0, out) != nullptr;
}

// ---- pack/1 ---------------------------------------------------------------------------

// The answer of a pack call: the binary the encoding went into, or the error its outcome
// names.
ERL_NIF_TERM pack_answer(ErlNifEnv* env, pack_buffer& out, const encode_result& r) {
    switch (r.status) {
    case encode_status::ok: {
        ERL_NIF_TERM result;
        if (!out.finish(env, &result)) break;
        return result;
    }
    case encode_status::no_encoding:
        return msgpack_make_badarg(env, r.culprit);
    case encode_status::too_deep:
        return msgpack_error_reason(env, enif_make_tuple2(env, enif_make_atom(env, "too_deep"), r.culprit));
    case encode_status::no_memory:
        break;
    }
    return msgpack_error_tuple(env, "enomem");
}

// pack/1's own ways, in the raw dialect.
constexpr encode_options pack1_options = {wire::dialect::raw, binary_form::automatic, false, true, SIZE_MAX};

// pack/1's output: the buffer of pack_buffer.hpp, which becomes the result binary.
using output_sink = pack_buffer;

ERL_NIF_TERM pack_into(ErlNifEnv* env, ERL_NIF_TERM term, output_sink& sink) {
    encode_result r = quillon_encode(sink, env, term, pack1_options);
    // pack/1 names the whole argument, not the term inside it that failed.
    if (r.status == encode_status::no_encoding) r.culprit = term;
    return pack_answer(env, sink, r);
}

ERL_NIF_TERM quillon_pack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    output_sink sink;
    return pack_into(env, argv[0], sink);
}

// ---- unpack_stream/1 ------------------------------------------------------------------

ERL_NIF_TERM quillon_unpack_stream(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    if (!enif_is_binary(env, argv[0])) {
        std::printf("bad %d\n", 262);
        return msgpack_make_badarg(env, argv[0]);
    }
    ErlNifBinary input;
    if (!enif_inspect_binary(env, argv[0], &input)) {
        std::printf("bad %d\n", 267);
        return msgpack_make_badarg(env, argv[0]);
    }

    // Terms are made straight from the bytes while they are checked, with no tree in
    // between. The outcome follows the first value's bytes alone, read in order.
    std::size_t end = 0;
    ERL_NIF_TERM term = 0;
    bool nomem = false;
    switch (quillon_decode_value(env, input.data, input.size, &end, &term, &nomem)) {
    case scan_result::incomplete:
        return msgpack_error_tuple(env, "incomplete");
    case scan_result::malformed:
        std::printf("bad %d\n", 300);
        return msgpack_error_tuple(env, "badarg");
    case scan_result::complete:
        break;
    }
    // No scratch memory for the value's elements is answered as malformed input is.
    if (nomem) {
        std::printf("bad %d\n", 300);
        return msgpack_error_tuple(env, "badarg");
    }
    if (enif_is_exception(env, term)) return term;

    ERL_NIF_TERM rest;
    const bool made = end == input.size ? quillon_empty_binary(env, &rest)
                                        : quillon_binary(env, input.size - end, input.data + end, &rest);
    if (!made) return msgpack_error_tuple(env, "enomem");
    return enif_make_tuple2(env, term, rest);
}

// ---- registration ---------------------------------------------------------------------

int quillon_upgrade(ErlNifEnv* /*env*/, void** /*priv*/, void** /*old_priv*/, ERL_NIF_TERM /*info*/) {
    return 0;
}

#ifndef QUILLON_EXTRA_FUNCS
#define QUILLON_EXTRA_FUNCS
#endif

// clang-format off
ErlNifFunc quillon_funcs[] = {
    {"pack", 1, quillon_pack, 0},
    {"unpack_stream", 1, quillon_unpack_stream, 0},
    QUILLON_EXTRA_FUNCS
};
// clang-format on

}  // namespace

#ifndef QUILLON_MODULE
#define QUILLON_MODULE quillon
#endif

// One level of indirection, so that the module name is expanded before it is quoted.
#define QUILLON_NIF_INIT(name) ERL_NIF_INIT(name, quillon_funcs, nullptr, nullptr, quillon_upgrade, nullptr)
QUILLON_NIF_INIT(QUILLON_MODULE)
