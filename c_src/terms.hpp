// Small term makers shared by both directions.
#pragma once

#include <cstddef>
#include <cstring>

#include <erl_nif.h>

// The atoms nil, true and false, and the tags of the current dialect's tagged terms
// ({bin, B}, {ext, Type, Data}, {timestamp, S, NS}). Atoms are never collected and their
// terms are the same in every environment, so they are made once, on first use (the
// initialisation of a function-local static is thread-safe), and then compared or handed
// out as terms.
struct quillon_atoms {
    ERL_NIF_TERM nil, true_, false_;
    ERL_NIF_TERM bin, ext, timestamp;
};

inline const quillon_atoms& quillon_value_atoms(ErlNifEnv* env) {
    static const quillon_atoms a = {enif_make_atom(env, "nil"),   enif_make_atom(env, "true"),
                                    enif_make_atom(env, "false"), enif_make_atom(env, "bin"),
                                    enif_make_atom(env, "ext"),   enif_make_atom(env, "timestamp")};
    return a;
}

// pack/1's diagnostic line "bad 103 I": element I of a list had no encoding.
constexpr int diag_list_element = 103;

// Tells the scheduler how much of a timeslice a call took: about 1% for every 256 units
// (terms or values) or 64 KiB of bytes, at most all of it. The call still runs to completion.
inline void quillon_report_work(ErlNifEnv* env, std::size_t units, std::size_t bytes) {
    const std::size_t percent = units / 256 + bytes / 65536;
    if (percent != 0) enif_consume_timeslice(env, percent > 100 ? 100 : static_cast<int>(percent));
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
