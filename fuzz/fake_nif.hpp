// A stand-in for the runtime's term functions, so that the decoder can run outside the VM.
// Terms are handles to nodes kept here until fake_nif::reset(); binaries come from malloc, so
// the sanitizers see every byte written to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

namespace fake_nif {

enum class kind : std::uint8_t { atom, integer, real, binary, empty_list, cons, tuple, exception };

enum class atom_name : std::uint8_t { nil, true_, false_, other };

struct node {
    kind k;
    atom_name atom;
    bool is_unsigned;  // integer: u holds the value, else i
    std::int64_t i;
    std::uint64_t u;
    double d;
    const std::uint8_t* bytes;  // binary
    std::size_t size;           // binary: bytes; tuple: arity
    ERL_NIF_TERM head, tail;    // cons
    std::size_t first;          // tuple: index of the first element in the element store
};

// An environment to pass; the stand-ins do not look at it.
ErlNifEnv* env();

// The node behind a term; a handle that no stand-in gave out ends the run.
const node& get(ERL_NIF_TERM t);

// Element i of a tuple node.
ERL_NIF_TERM element(const node& tuple, std::size_t i);

// Drops every node and frees every binary.
void reset();

}  // namespace fake_nif
