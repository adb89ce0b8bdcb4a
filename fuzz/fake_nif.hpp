// A stand-in for the runtime's term functions, so that the codec can run outside the VM.
// Terms are handles to nodes kept here until fake_nif::reset(); binaries come from malloc, so
// the sanitizers see every byte written to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

namespace fake_nif {

enum class kind : std::uint8_t {
    atom,
    integer,
    real,
    binary,
    empty_list,
    cons,
    tuple,
    map,
    exception,
    bitstring,
    other
};

enum class atom_name : std::uint8_t { nil, true_, false_, other };

struct node {
    kind k;
    atom_name atom;
    bool is_unsigned;  // integer: u holds the value, else i
    bool is_big;       // integer: beyond 64 bits (u tells one such integer from another)
    bool utf8_only;    // atom: name is UTF-8 text with characters past Latin-1
    const char* name;  // atom: Latin-1 text, or UTF-8 text when utf8_only
    std::int64_t i;
    std::uint64_t u;
    double d;
    const std::uint8_t* bytes;  // binary
    std::size_t size;           // binary: bytes; tuple: arity; map: pairs
    ERL_NIF_TERM head, tail;    // cons
    std::size_t first;          // tuple, map: index of the first element in the element store
};

// An environment to pass; the stand-ins do not look at it.
ErlNifEnv* env();

// The node behind a term; a handle that no stand-in gave out ends the run.
const node& get(ERL_NIF_TERM t);

// Element i of a tuple node; the reference stays good until the next tuple or map is made.
ERL_NIF_TERM element(const node& tuple, std::size_t i);
const ERL_NIF_TERM& element_ref(const node& tuple, std::size_t i);

// Pair i of a map node, in maps:to_list/1's order (here: the order the keys were first put).
ERL_NIF_TERM map_key(const node& map, std::size_t i);
ERL_NIF_TERM map_value(const node& map, std::size_t i);

// Exact equality (=:=) of two terms; floats by their bits, so 0.0 and -0.0 are two keys.
bool equal(ERL_NIF_TERM a, ERL_NIF_TERM b);

// Map iterators made and not yet destroyed.
std::size_t open_iterators();

// Drops every node, frees every binary and every resource (running its destructor).
void reset();

// The answer of a native call that may have rescheduled itself (enif_schedule_nif): the calls
// it scheduled are made in turn until one answers, as the runtime would; *slices, unless
// nullptr, counts them.
ERL_NIF_TERM finish(ErlNifEnv* env, ERL_NIF_TERM answer, std::size_t* slices = nullptr);
// As finish, but the caller is killed once `most` scheduled calls are made: a call scheduled
// then is dropped unmade, its arguments with it, and the answer is still the scheduled one.
// What the dropped call held goes at reset, as a killed process's resources go when the
// collector finds no term referring to them.
ERL_NIF_TERM finish_some(ErlNifEnv* env, ERL_NIF_TERM answer, std::size_t most, std::size_t* slices = nullptr);
bool is_scheduled(ERL_NIF_TERM t);
// The arguments of the call scheduled and not yet made (none: empty).
const ERL_NIF_TERM* scheduled_args(std::size_t* count);

// Terms for an input, made as the runtime would have them.
ERL_NIF_TERM atom(const char* name);       // Latin-1 text (a string literal)
ERL_NIF_TERM utf8_atom(const char* name);  // UTF-8 text with a character past Latin-1
ERL_NIF_TERM integer(std::int64_t i);
ERL_NIF_TERM uinteger(std::uint64_t u);
ERL_NIF_TERM big_integer();  // an integer no 64-bit type holds
ERL_NIF_TERM real(double d);
ERL_NIF_TERM binary(const std::uint8_t* bytes, std::size_t size);
ERL_NIF_TERM bitstring();  // a bitstring whose size is not a whole number of bytes
ERL_NIF_TERM list(const ERL_NIF_TERM* items, std::size_t count, ERL_NIF_TERM tail);
ERL_NIF_TERM empty_list();
ERL_NIF_TERM tuple(const ERL_NIF_TERM* items, std::size_t count);
// A map of the pairs, put one by one: a repeated key keeps its first place and its last value.
ERL_NIF_TERM map(const ERL_NIF_TERM* keys, const ERL_NIF_TERM* values, std::size_t count);
ERL_NIF_TERM other();  // a pid, say

}  // namespace fake_nif
