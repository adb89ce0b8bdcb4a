// The options of pack/2, unpack/2, unpack_all/2 and the unpacker, read in one place: an
// Erlang option list becomes one struct, and every default is the one written here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "decoder.hpp"
#include "encoder.hpp"
#include "terms.hpp"

// Every function takes every option, so one list serves both directions: each side reads the
// part that concerns it.
struct codec_options {
    decode_options decode;
    encode_options encode;
    // Bytes a call reads or writes on a normal scheduler before it gives the scheduler back.
    std::size_t budget;
    // The most an unpacker holds of a value not yet whole; UINT64_MAX for no cap.
    std::uint64_t max_buffer;
    // Whether the list set max_elements (decode.max_elements): an unpacker's default is not
    // unpack/2's.
    bool max_elements_given;
};

// An unpacker's max_elements unless its options say otherwise. A value wholly inside one piece
// is never held, so max_buffer does not bound it, while an element of a byte costs some 60
// bytes at the peak of its decode (its term, its list cell, the scratch that builds it): a
// 16 MB piece of one array of empty arrays peaks at 1.26 GB. At this cap a value's containers
// cost at most some 64 MB, as much as max_buffer lets an unpacker hold.
constexpr std::uint64_t quillon_unpacker_max_elements = std::uint64_t{1} << 20;

// The defaults, each defined once and named: what an empty list says.
// About a millisecond of work: a call much bigger than that gives the scheduler back.
constexpr std::size_t quillon_default_budget = quillon_timeslice_bytes;
constexpr std::uint64_t quillon_default_max_buffer = std::uint64_t{64} * 1024 * 1024;

constexpr codec_options quillon_make_defaults() {
    codec_options o{};
    o.decode.dialect = wire::dialect::current;
    o.encode.dialect = wire::dialect::current;
    o.decode.max_depth = quillon_default_depth;
    o.encode.max_depth = quillon_default_depth;
    o.budget = quillon_default_budget;
    o.max_buffer = quillon_default_max_buffer;
    return o;
}

inline constexpr codec_options quillon_defaults = quillon_make_defaults();

// pack/2's encode options for an empty list, its budget in them.
constexpr encode_options quillon_make_default_encode() {
    encode_options e = quillon_defaults.encode;
    e.budget = quillon_default_budget;
    return e;
}

inline constexpr encode_options quillon_default_encode = quillon_make_default_encode();

[[nodiscard]] inline codec_options quillon_default_options() { return quillon_defaults; }

// Reads an option list, as proplists read it: the first setting of an option counts, a flag
// is `Flag`, `{Flag, true}` or `{Flag, false}`, and limits past 64 bits are as good as none.
// False for a list with a bad option, *cause then being what quillon:describe/1 takes:
// {Option, unknown}, {Option, {wants, Text}} or not_a_list (for the first bad one met).
[[nodiscard]] bool quillon_read_options(ErlNifEnv* env, ERL_NIF_TERM list, codec_options* out,
                                        ERL_NIF_TERM* cause);

// {bad_option, Cause}: the answer of an entry given a bad list, which quillon raises.
[[nodiscard]] ERL_NIF_TERM quillon_bad_option(ErlNifEnv* env, ERL_NIF_TERM cause);

// Options already read, as a term that outlives the call: a small binary that a paused call
// or an unpacker keeps and gives back, so the list is read once. It survives the external
// term format (an unpacker may be sent to another node) and is checked whenever it is read:
// false for a term this file did not make.
[[nodiscard]] bool quillon_make_native_options(ErlNifEnv* env, const codec_options& opts, ERL_NIF_TERM* out);
[[nodiscard]] bool quillon_native_options(ErlNifEnv* env, ERL_NIF_TERM term, codec_options* out);
