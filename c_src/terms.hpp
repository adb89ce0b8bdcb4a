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

// ---- lists made onto a tail ----------------------------------------------------------
// A list made a run at a time onto the list made so far (a long array's, closed from its end a
// budget's worth a call) costs, cell by cell, an allocation per cell; in an env of a call's own,
// each heap fragment then holds a hundred cells, and the caller who takes the answer in walks
// them all. The API has no list made from an array onto a given tail, so the runtime's own one
// is used, whose cells lie in one block in order, and the last cell's tail is set: only where a
// probe at first use shows that layout exactly, and read back through the API; else cell by cell.

namespace quillon_lists {

constexpr ERL_NIF_TERM cell_step = 2 * sizeof(ERL_NIF_TERM);
constexpr ERL_NIF_TERM list_tag = 1;  // a list term is the address of its first cell, plus 1
constexpr unsigned most_in_one = 1u << 28;

inline ERL_NIF_TERM* cells_of(ERL_NIF_TERM list) { return reinterpret_cast<ERL_NIF_TERM*>(list - list_tag); }

inline ERL_NIF_TERM made_onto(ErlNifEnv* env, const ERL_NIF_TERM* items, unsigned n, ERL_NIF_TERM tail) {
    const ERL_NIF_TERM list = enif_make_list_from_array(env, items, n);
    cells_of(list)[2 * std::size_t{n} - 1] = tail;
    return list;
}

// Whether enif_make_list_from_array lays its cells out as above. Every check through the API
// comes before any read of memory, so a runtime with other terms fails before it is touched.
inline bool probe() {
    ErlNifEnv* env = enif_alloc_env();
    if (env == nullptr) return false;
    const ERL_NIF_TERM items[] = {enif_make_int(env, 1), enif_make_int(env, 2), enif_make_int(env, 3)};
    const ERL_NIF_TERM nil = enif_make_list(env, 0);
    const ERL_NIF_TERM list = enif_make_list_from_array(env, items, 3);
    bool ok = (list & 3u) == list_tag;
    ERL_NIF_TERM at = list;
    for (unsigned i = 0; ok && i < 3; ++i) {
        ERL_NIF_TERM head;
        ERL_NIF_TERM tail;
        ok = enif_get_list_cell(env, at, &head, &tail) && head == items[i] &&
             (i < 2 ? tail == at + cell_step : enif_is_empty_list(env, tail));
        at = tail;
    }
    if (ok) {
        const ERL_NIF_TERM* c = cells_of(list);
        ok = c[0] == items[0] && c[1] == list + cell_step && c[2] == items[1] && c[3] == list + 2 * cell_step &&
             c[4] == items[2] && c[5] == nil;
    }
    if (ok) {
        // [1, 2 | [1, 2, 3]], as the runtime reads it.
        const ERL_NIF_TERM spliced = made_onto(env, items, 2, list);
        const ERL_NIF_TERM expected = enif_make_list5(env, items[0], items[1], items[0], items[1], items[2]);
        unsigned length = 0;
        ok = enif_get_list_length(env, spliced, &length) && length == 5 && enif_compare(spliced, expected) == 0;
    }
    enif_free_env(env);
    return ok;
}

inline bool one_block() {
    static const bool ok = probe();
    return ok;
}

}  // namespace quillon_lists

// [items[0], ..., items[n - 1] | tail].
inline ERL_NIF_TERM quillon_list_onto(ErlNifEnv* env, const ERL_NIF_TERM* items, std::size_t n,
                                      ERL_NIF_TERM tail) {
    if (n == 0) return tail;
    if (quillon_lists::one_block()) {
        while (n > quillon_lists::most_in_one) {
            n -= quillon_lists::most_in_one;
            tail = quillon_lists::made_onto(env, items + n, quillon_lists::most_in_one, tail);
        }
        return quillon_lists::made_onto(env, items, static_cast<unsigned>(n), tail);
    }
    for (std::size_t i = n; i-- > 0;) tail = enif_make_list_cell(env, items[i], tail);
    return tail;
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
