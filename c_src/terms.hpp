// Term makers shared by both directions and by every entry: the fixed atoms, the binary
// maker, the error terms and the report of work to the scheduler.
#pragma once

#include <cstddef>
#include <cstring>

#include <erl_nif.h>

#include "atoms.hpp"

// The atoms of values, from the library's table (atoms.hpp).
inline const quillon_atoms& quillon_value_atoms(ErlNifEnv* env) { return quillon_atom_table_of(env).value; }

// A new binary holding a copy of the s bytes at `bytes` (none for s = 0); false, with nothing
// made, when the runtime has no memory for it. Small ones go on the process heap; larger ones
// are allocated, so that a shortage is an answer rather than the end of the VM.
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

// ---- error terms ------------------------------------------------------------------------

// {error, Reason}.
inline ERL_NIF_TERM quillon_error(ErlNifEnv* env, ERL_NIF_TERM reason) {
    return enif_make_tuple2(env, quillon_atom_table_of(env).answer.error, reason);
}

// {error, Atom}.
inline ERL_NIF_TERM quillon_error_atom(ErlNifEnv* env, ERL_NIF_TERM atom) { return quillon_error(env, atom); }

// {error, {Atom, Term}}: {badarg, Term}, {too_deep, Term}, {trailing_bytes, Offset}.
inline ERL_NIF_TERM quillon_error_with(ErlNifEnv* env, ERL_NIF_TERM atom, ERL_NIF_TERM term) {
    return quillon_error(env, enif_make_tuple2(env, atom, term));
}

// ---- work ---------------------------------------------------------------------------------

// Tells the scheduler how much of a timeslice a call took: about 1% for every 256 terms or
// 64 KiB of bytes. Gives what enif_consume_timeslice gives: 1 once the slice is used up.
// (Its callers on a dirty scheduler may call it all the same: it charges nothing there.)
inline int quillon_report_work(ErlNifEnv* env, std::size_t terms, std::size_t bytes) {
    const std::size_t percent = terms / 256 + bytes / 65536;
    // A dirty scheduler has no timeslice to charge.
    if (percent == 0 || enif_thread_type() != ERL_NIF_THR_NORMAL_SCHEDULER) return 0;
    return enif_consume_timeslice(env, percent > 100 ? 100 : static_cast<int>(percent));
}

// About a timeslice of work, in bytes read or written: the default budget.
constexpr std::size_t quillon_timeslice_bytes = 131072;

// A call that stops past its budget charges its slice's `work` (bytes, or elements made) against
// the timeslice, a default budget's worth being all of it and any slice at least 1%, so that the
// runtime runs other processes before the call goes on once the timeslice is spent, however small
// the slices (a budget of 0 stops after every element).
inline void quillon_slice_done(ErlNifEnv* env, std::size_t work) {
    const std::size_t percent = work / (quillon_timeslice_bytes / 100);
    (void)enif_consume_timeslice(env, percent < 1 ? 1 : percent > 100 ? 100 : static_cast<int>(percent));
}

// The type of a resource that holds a call's state between its slices, opened at load and
// taken over at upgrade; nullptr when the runtime refuses.
inline ErlNifResourceType* quillon_resource_type(ErlNifEnv* env, const char* name, ErlNifResourceDtor* dtor) {
    const auto flags = static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);
    return enif_open_resource_type(env, nullptr, name, dtor, flags, nullptr);
}

// ---- diagnostic lines -----------------------------------------------------------------
// The codes of the lines pack/1 and unpack_stream/1 print on standard output; nothing else
// in the library prints.

constexpr int diag_list_element = 103;  // "bad 103 I": element I of a list has no encoding
constexpr int diag_not_binary = 262;    // unpack_stream/1: the argument is not a binary
constexpr int diag_no_bytes = 267;      // unpack_stream/1: the binary's bytes cannot be had
constexpr int diag_malformed = 300;     // unpack_stream/1: malformed input, or no memory to decode
