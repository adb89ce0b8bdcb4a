// Erlang term -> MessagePack bytes, in either dialect, written into a pack_buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "pack_buffer.hpp"
#include "wire.hpp"

// How binaries are written in the current dialect (the raw dialect has only raw).
enum class binary_form : std::uint8_t {
    automatic,  // str when the bytes are valid UTF-8, else bin
    str,
    bin,
};

struct encode_options {
    wire::dialect dialect = wire::dialect::raw;
    binary_form binaries = binary_form::automatic;  // current dialect only
    bool atoms_as_strings = false;
    bool non_finite_atoms = false;  // nan, infinity, neg_infinity as float 64, before atoms_as_strings
    // pack/1's own ways: the "bad 103 I" line printed for every list an element failed in,
    // innermost first; {X} with X not a proper list as the empty map; an atom compared by its
    // Latin-1 text up to a NUL ('nil\0x' is nil); Erlang maps refused; integers only up to
    // 2^63-1; no tagged terms; and the walk goes on into a pair's value after its key failed
    // (so the value's lines still print). Meant with the raw dialect.
    bool legacy = false;
    std::size_t max_depth = SIZE_MAX;  // containers that may be open at once; SIZE_MAX: no limit
    // The most bytes the walk writes before it gives up with over_budget, so that its caller
    // can go on somewhere else (pack/2 starts again on a dirty scheduler). Never in legacy mode.
    std::size_t budget = SIZE_MAX;
};

enum class encode_status : std::uint8_t { ok, no_encoding, too_deep, no_memory, over_budget };

struct encode_result {
    encode_status status;
    // no_encoding: the first term met that has no encoding; too_deep: the container that
    // would have opened past max_depth. Unset for ok and no_memory.
    ERL_NIF_TERM culprit;
};

// Writes the encoding of `term` into `out`. On anything but ok, what was written must be
// dropped. Only legacy mode prints, and only its diagnostic lines.
[[nodiscard]] encode_result quillon_encode(pack_buffer& out, ErlNifEnv* env, ERL_NIF_TERM term,
                                           const encode_options& opts);
