// The builder of terms: the sink of the scan's verdicts while a decode makes its value. It never
// decides what the bytes are; it makes the terms of what the scan found, keeps them across the
// stops of a job in segments, and puts each whole value in its container.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "atoms.hpp"
#include "decoder.hpp"

namespace build {

// ---- terms straight from the bytes ------------------------------------------------------

// The short map keys met so far in this run, by their bytes: records decoded one after another
// carry the same keys, and each key's binary is then made once and shared (terms are immutable,
// so sharing one is the same as making it again). Direct-mapped; a slot is in use when its bit
// in `used` is set.
struct key_slot {
    const std::uint8_t* bytes;
    std::size_t size;
    ERL_NIF_TERM term;
};

constexpr std::size_t key_slots = 64;
constexpr std::size_t key_max = 24;

// A short string is a binary of its own, as binary_to_term/1 makes it (a heap binary: a header
// and its bytes on the process heap), holding nothing else alive: not a part of a copy of the
// input shared with other strings, which one string kept in ETS keeps whole.
constexpr std::size_t short_string_max = 64;

// The runtime keeps a map of up to shape_max keys as its keys in order, and sorts the keys it
// is given by inserting each in turn: in order, that is one comparison a key. The records of a
// stream carry the same keys in the same order, and the key cache makes them the same terms,
// so the order that sorts them is found once, for the first record, and the keys of the next
// ones are handed over already sorted.
constexpr std::size_t shape_max = 32;

struct map_shape {
    std::size_t n = 0;  // 0: no shape yet; the arrays are read only up to n, so not cleared
    ERL_NIF_TERM keys[shape_max];
    std::uint8_t order[shape_max];  // order[i]: the place among the keys of the i-th smallest
};

struct builder;
inline void refresh(builder& b);

// One run of a job: what holds only while the call lasts (the bytes' address, the caches of
// terms) beside the job that outlives it.
struct builder {
    ErlNifEnv* env;
    decode_job& j;
    const std::uint8_t* data;
    scan::cursor at;  // where the scan stands in data (its p, its end), the value's declared count
    const decode_options& opts;
    const wire::head_table& heads;
    const quillon_atom_table& table;
    quillon_atoms atoms;
    const quillon_elixir_atoms& elixir;
    ERL_NIF_TERM nil_list;  // [], made once a run
    // The innermost open container's `full`, 0 with none open: the test of every element placed,
    // kept here rather than read through the stack of open containers each time (see refresh).
    std::size_t full = 0;
    // Where the innermost open map's terms begin, SIZE_MAX when the innermost container is an
    // array or none is open: whether a string is a key, without the stack (see refresh).
    std::size_t map_base = SIZE_MAX;
    // Where the next short string's bytes would begin if it followed the last one in the same
    // heap area, and whether the last one began an area of its own (see make_binary).
    std::uintptr_t next_short = 0;
    bool lone_short = false;
    std::size_t short_at = SIZE_MAX;  // the element (j.values_read) that string was
    ERL_NIF_TERM segments = 0;        // the keep's terms of earlier runs, newest segment first
    ERL_NIF_TERM newest_first = 0;    // values: the whole values so far, newest first
    // values: those of this run, oldest first, not yet put in front of newest_first (see
    // value_done): their cells are made in one block when the run ends.
    scratch_stack<ERL_NIF_TERM, 64> run_values;
    ERL_NIF_TERM input = 0;                         // the bytes' own binary term, when big strings may share it
    ERL_NIF_TERM partial = 0;                       // a closing array's list so far
    std::size_t room = SIZE_MAX;                    // the elements a closing array may still take in this run
    std::size_t closed = 0;                         // the elements put in a closing array's list in this run
    scratch_stack<ERL_NIF_TERM, 32> values_of_map;  // a closing map's values, apart from its keys
    map_shape shape;
    std::uint64_t used = 0;
    key_slot keys[key_slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): keys, see above
    builder(ErlNifEnv* e, ErlNifEnv* home, decode_job& job, const std::uint8_t* bytes, std::size_t len)
        : env(e),
          j(job),
          data(bytes),
          at{bytes + job.pos, bytes + len, bytes + len, &job.declared},
          opts(job.opts),
          heads(wire::heads(job.opts.dialect)),
          table(quillon_atom_table_of(home)),
          atoms(table.value),
          elixir(table.elixir),
          nil_list(enif_make_list(e, 0)) {
        refresh(*this);
    }
};

// The stack of open containers changed: b.full follows it.
inline void refresh(builder& b) {
    const std::size_t n = b.j.open.size();
    const decode_open* top = n == 0 ? nullptr : b.j.open.at(n - 1);
    b.full = top == nullptr ? 0 : top->full;
    b.map_base = top != nullptr && top->is_map ? top->base : SIZE_MAX;
}

// The terms at [base, fresh_from) come back from the segments (see build.cpp).
void restore(builder& b, std::size_t base);
// The terms made in this run become the newest segment; false without memory.
bool save(builder& b);
// The job is done, its status set.
void finish(builder& b);
// The values of the run go in front of newest_first, newest first, their cells in one block.
void put_run_values(builder& b);
// The loop of a run, until the job is done or the bytes up to stop_at (at most the end) are
// read; a whole value of one value's job in *result.
void run(builder& b, const std::uint8_t* stop_at, ERL_NIF_TERM* result);

}  // namespace build
