// The one place where each outcome of the codec becomes its answer term, for every entry
// that packs or unpacks. Printing, where an entry prints, stays with that entry.
#pragma once

#include <erl_nif.h>

#include "decoder.hpp"
#include "encoder.hpp"
#include "pack_buffer.hpp"
#include "terms.hpp"

// The answer of a pack call: the binary the encoding went into, {error, {badarg, Culprit}},
// {error, {too_deep, Container}} or {error, enomem}.
inline ERL_NIF_TERM quillon_pack_answer(ErlNifEnv* env, pack_buffer& out, const encode_result& r) {
    const quillon_answer_atoms& a = quillon_atom_table_of(env).answer;
    switch (r.status) {
    case encode_status::ok: {
        ERL_NIF_TERM result;
        if (!out.finish(env, &result)) break;
        return result;
    }
    case encode_status::no_encoding:
        return quillon_error_with(env, a.badarg, r.culprit);
    case encode_status::too_deep:
        return quillon_error_with(env, a.too_deep, r.culprit);
    case encode_status::no_memory:
    case encode_status::paused:  // the caller goes on in another slice; never answered as such
    case encode_status::wants_pairs:
        break;
    }
    return quillon_error_atom(env, a.enomem);
}

// pack/1's own ways, in the raw dialect and with no limit of depth: no pack/2 option reaches it.
constexpr encode_options quillon_legacy_options = {
    wire::dialect::raw, binary_form::automatic, false, false, true, SIZE_MAX, SIZE_MAX};

// pack/1 into `out`: its errors name the whole argument, not the term inside it that failed.
inline ERL_NIF_TERM quillon_pack_legacy(ErlNifEnv* env, ERL_NIF_TERM term, pack_buffer& out) {
    encode_result r = quillon_encode(out, env, term, quillon_legacy_options);
    if (r.status == encode_status::no_encoding) r.culprit = term;
    return quillon_pack_answer(env, out, r);
}

// The reason a value cannot be given, as unpack/2 and unpack_all/2 name it.
inline const char* quillon_decode_reason(decode_status s) {
    switch (s) {
    case decode_status::incomplete:
        return "incomplete";
    case decode_status::malformed:
        return "malformed";
    case decode_status::unrepresentable:
        return "unrepresentable";
    case decode_status::no_memory:
        return "enomem";
    case decode_status::too_large:
        return "too_large";
    case decode_status::complete:
        break;
    }
    return "complete";
}

// The same reason as its atom, from the library's table.
inline ERL_NIF_TERM quillon_decode_reason_atom(ErlNifEnv* env, decode_status s) {
    const quillon_answer_atoms& a = quillon_atom_table_of(env).answer;
    switch (s) {
    case decode_status::incomplete:
        return a.incomplete;
    case decode_status::malformed:
        return a.malformed;
    case decode_status::unrepresentable:
        return a.unrepresentable;
    case decode_status::no_memory:
        return a.enomem;
    case decode_status::too_large:
        return a.too_large;
    case decode_status::complete:
        break;
    }
    return a.complete;
}
