// The options of pack/2, unpack/2, unpack_all/2 and the unpacker, read in one place: an
// Erlang option list becomes one struct. The options are one table in options.cpp, a row
// each, and every default is its row's.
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
    // Bytes a decode reads on a normal scheduler before it gives the scheduler back (a pack's
    // is encode.budget, set with it).
    std::size_t budget;
    // The most an unpacker holds of a value not yet whole; UINT64_MAX for no cap.
    std::uint64_t max_buffer;
};

// The calls whose defaults may differ: a default is per family, and a row says which families
// its option concerns (the others take it all the same and leave it be).
enum class option_family : std::uint8_t { pack, unpack, unpacker };
constexpr std::size_t quillon_option_families = 3;

// The named defaults the table's rows use, apart from max_depth's, which is the seed's
// (quillon_default_depth, decoder.hpp): unpack_stream/1 and the /2 API open as many.
// About a millisecond of work: a call much bigger than that gives the scheduler back.
constexpr std::size_t quillon_default_budget = quillon_timeslice_bytes;
constexpr std::uint64_t quillon_default_max_buffer = std::uint64_t{64} * 1024 * 1024;
// An unpacker's max_elements. A value wholly inside one piece is never held, so max_buffer
// does not bound it, while an element of a byte costs some 60 bytes at the peak of its decode
// (its term, its list cell, the scratch that builds it): a 16 MB piece of one array of empty
// arrays peaks at 1.26 GB. At this cap a value's containers cost at most some 64 MB, as much
// as max_buffer lets an unpacker hold. unpack/2 and unpack_all/2 have no cap: their caller
// holds the whole input already.
constexpr std::uint64_t quillon_unpacker_max_elements = std::uint64_t{1} << 20;

// What an empty list says to each family, made from the table before any call (constant
// initialisation): the common call passes no options and reads these.
extern const codec_options quillon_family_defaults[quillon_option_families];

[[nodiscard]] inline const codec_options& quillon_defaults(option_family f) {
    return quillon_family_defaults[static_cast<std::size_t>(f)];
}

// Reads an option list for a call of family f, as proplists read it: the first setting of an
// option counts, a flag is `Flag`, `{Flag, true}` or `{Flag, false}`, and limits past 64 bits
// are as good as none. False for a list with a bad option, *cause then being what
// quillon:describe/1 takes: {Option, unknown}, {Option, {wants, Text}} or not_a_list (for the
// first bad one met).
[[nodiscard]] bool quillon_read_options(ErlNifEnv* env, ERL_NIF_TERM list, option_family f, codec_options* out,
                                        ERL_NIF_TERM* cause);

// {bad_option, Cause}: the answer of an entry given a bad list, which quillon raises.
[[nodiscard]] ERL_NIF_TERM quillon_bad_option(ErlNifEnv* env, ERL_NIF_TERM cause);

// An unpacker's options already read, as a term that outlives the call: a small binary that
// the unpacker keeps and gives back, so the list is read once. It carries the options that
// concern an unpacker, survives the external term format (an unpacker may be sent to another
// node) and is checked whenever it is read: false for a term this file did not make.
[[nodiscard]] bool quillon_make_native_options(ErlNifEnv* env, const codec_options& opts, ERL_NIF_TERM* out);
[[nodiscard]] bool quillon_native_options(ErlNifEnv* env, ERL_NIF_TERM term, codec_options* out);

// The table as a term, for the Erlang side (the command-line tool's flags, and the test that
// holds them, quillon's option() type and the table in step): a list of
// {Name, Kind, [{Family, Default}]} in the table's order, Kind one of flag, {flag, Values} (a
// flag with values of its own besides true and false), {one_of, Values}, count and
// count_or_infinity, and a default for each family the option concerns.
[[nodiscard]] ERL_NIF_TERM quillon_option_table(ErlNifEnv* env);
