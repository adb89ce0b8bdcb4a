// The unpacker's native half: its state, and feed/2 as one native call a piece. A piece of any
// size is scanned, joined to the pieces held before it and decoded a budget's bytes at a time,
// the call rescheduling itself on the same normal scheduler in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "decoder.hpp"
#include "options.hpp"

// Opens the join's resource type; from the library's load and upgrade. False when it cannot.
[[nodiscard]] bool quillon_pieces_load(ErlNifEnv* env);

// The counters of an unpacker's state and the pause of the scan of the value not yet whole;
// with the options, the pieces held of that value and the counters of its outer containers,
// they make the state term (see pieces.cpp).
struct feed_state {
    std::uint64_t fed = 0;    // bytes fed before: where the next piece begins in the stream
    std::uint64_t held = 0;   // bytes held of the value not yet whole
    std::uint64_t depth = 0;  // counters the state's list holds (the scan's `saved`)
    scan_pause pause;
};

// The state's head: a small binary made and read only here. Writes it to out[0, size) and gives
// its size; out must have room for quillon_state_head_max bytes.
constexpr std::size_t quillon_state_head_max = 4 + 8 * 8 + 2 + quillon_scan_unit_max;
[[nodiscard]] std::size_t quillon_state_head_write(const feed_state& st, std::uint8_t* out);
// Reads a head, checking its form only (the checks against the options are the state's):
// false for bytes this file did not write, of another version included.
[[nodiscard]] bool quillon_state_head_read(const std::uint8_t* p, std::size_t size, feed_state* st);

// unpacker(Options): a fresh state, or {bad_option, Cause}.
ERL_NIF_TERM quillon_unpacker_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// feed(State, Binary): {ok, Terms, State1} with the values whose last byte is in Binary, or
// {error, {Reason, Offset}, Terms} (quillon:feed/2's answers); not_an_unpacker for a state this
// file did not make, or that was damaged where its form shows it.
ERL_NIF_TERM quillon_feed(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// buffered(State): the bytes the state holds of a value not yet whole, or not_an_unpacker.
ERL_NIF_TERM quillon_unpacker_buffered(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
