// The native half of module quillon: its registration record, its two entry functions, and
// the one place where each outcome of the codec becomes their answer (and, for some, their
// diagnostic line).

#include <cstdio>

#include <erl_nif.h>

#include "answers.hpp"
#include "decoder.hpp"
#include "terms.hpp"

namespace {

ERL_NIF_TERM quillon_pack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    pack_buffer out;
    return quillon_pack_legacy(env, argv[0], out);
}

ERL_NIF_TERM quillon_unpack_stream(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    if (!enif_is_binary(env, argv[0])) {
        std::printf("bad %d\n", diag_not_binary);
        return quillon_error_with(env, quillon_atom_table_of(env).answer.badarg, argv[0]);
    }
    ErlNifBinary input;
    if (!enif_inspect_binary(env, argv[0], &input)) {
        std::printf("bad %d\n", diag_no_bytes);
        return quillon_error_with(env, quillon_atom_table_of(env).answer.badarg, argv[0]);
    }
    const decode_result r = quillon_decode_value(env, input.data, input.size, decode_options{});
    (void)quillon_report_work(env, r.values, r.end);
    switch (r.status) {
    case decode_status::complete:
        break;
    case decode_status::incomplete:
        return quillon_error_atom(env, quillon_atom_table_of(env).answer.incomplete);
    case decode_status::malformed:
    case decode_status::no_memory:  // no memory to decode is answered as malformed input is
    case decode_status::too_large:  // never: this decode has no max_elements
        std::printf("bad %d\n", diag_malformed);
        return quillon_error_atom(env, quillon_atom_table_of(env).answer.badarg);
    case decode_status::unrepresentable:  // the runtime itself refuses such a float: badarg
        return enif_make_badarg(env);
    }
    ERL_NIF_TERM rest;
    if (!quillon_binary(env, input.size - r.end, input.data + r.end, &rest)) {
        return quillon_error_atom(env, quillon_atom_table_of(env).answer.enomem);
    }
    return enif_make_tuple2(env, r.term, rest);
}

int quillon_upgrade(ErlNifEnv* /*env*/, void** /*priv*/, void** /*old_priv*/, ERL_NIF_TERM /*info*/) {
    return 0;
}

ErlNifFunc quillon_funcs[] = {
    {"pack", 1, quillon_pack, 0},
    {"unpack_stream", 1, quillon_unpack_stream, 0},
};

}  // namespace

ERL_NIF_INIT(quillon, quillon_funcs, nullptr, nullptr, quillon_upgrade, nullptr)
