// Small term makers shared by both directions.
#pragma once

#include <cstddef>
#include <cstring>

#include <erl_nif.h>

// The atoms nil, true and false. Atoms are never collected and their terms are the same in
// every environment, so they are made once, on first use (the initialisation of a
// function-local static is thread-safe), and then compared or handed out as terms.
struct quillon_atoms {
    ERL_NIF_TERM nil, true_, false_;
};

inline const quillon_atoms& quillon_value_atoms(ErlNifEnv* env) {
    static const quillon_atoms a = {enif_make_atom(env, "nil"), enif_make_atom(env, "true"),
                                    enif_make_atom(env, "false")};
    return a;
}

// A new binary holding a copy of the s bytes at `bytes`; false, with nothing made, when the
// runtime has no memory for it. Small ones go on the process heap; larger ones are allocated,
// so that a shortage is an answer rather than the end of the VM.
[[nodiscard]] inline bool quillon_binary(ErlNifEnv* env, std::size_t s, const void* bytes, ERL_NIF_TERM* out) {
    if (s <= 64) {
        unsigned char* p = enif_make_new_binary(env, s, out);
        if (p == nullptr) return false;
        if (s != 0) std::memcpy(p, bytes, s);
        return true;
    }
    ErlNifBinary bin;
    if (!enif_alloc_binary(s, &bin)) return false;
    std::memcpy(bin.data, bytes, s);
    *out = enif_make_binary(env, &bin);
    return true;
}
