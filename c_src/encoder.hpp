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
    // The bytes a slice writes before the walk pauses at the next element boundary (0: after
    // every element), so that its caller can give the scheduler back and resume later.
    // SIZE_MAX: never pauses, as in legacy mode.
    std::size_t budget = SIZE_MAX;
    // An Elixir struct (a map whose '__struct__' is an atom) has no encoding unless this, which
    // writes it as the map of its other keys; an Elixir DateTime is a timestamp with `timestamps`.
    bool structs_as_maps = false;
    bool timestamps = false;
    // In a walk that pauses, an Erlang map of more pairs than this is not copied out in one
    // go: the walk pauses with wants_pairs, for its caller to make the list of its pairs
    // (maps:to_list/1, which gives the scheduler back as it goes) and hand it to the resume.
    std::size_t map_pairs_most = 16384;
};

enum class encode_status : std::uint8_t { ok, no_encoding, too_deep, no_memory, paused, wants_pairs };

struct encode_result {
    encode_status status;
    // no_encoding: the first term met that has no encoding; too_deep: the container that
    // would have opened past max_depth; wants_pairs: the map whose pairs the walk goes on
    // with. Unset for ok, no_memory and paused.
    ERL_NIF_TERM culprit;
};

// Writes the encoding of `term` into `out`, never pausing (opts.budget is not looked at).
// On anything but ok, what was written must be dropped. Only legacy mode prints, and only
// its diagnostic lines.
[[nodiscard]] encode_result quillon_encode(pack_buffer& out, ErlNifEnv* env, ERL_NIF_TERM term,
                                           const encode_options& opts);

// ---- a walk that pauses -----------------------------------------------------------------
//
// A paused walk is an encode_job: its frames, the output so far and its counters, in native
// memory that holds no term and no pointer into one. The terms it still needs (the tails of
// the open lists, the pairs of the open maps not yet written, the term it stopped before) are
// handed to the caller as one term, to be kept where the collector sees it (the argv of the
// rescheduled call) and given back on resume. A pause saves only what changed since the last
// one (the frames opened or moved on), so it costs what the slice did, not the depth; a map
// that spans pauses is turned into a term once, and a big one comes back as a list its caller
// makes.

struct encode_job;

// Memory for a job of `size` bytes, owned by the caller (a resource), or nullptr; ctx is
// the caller's, passed through.
using encode_job_memory = void* (*)(void* ctx, std::size_t size);

// Runs the first slice of the walk of `term` (opts.budget bytes, never in legacy mode). On
// paused, the walk's state has moved out of `out` into a job made in memory from `place`
// (*job, made with `ctx`), and *saved holds the terms the job needs; anything else is the walk's answer, its
// bytes in `out`. A small call allocates nothing.
[[nodiscard]] encode_result quillon_encode_start(pack_buffer& out, ErlNifEnv* env, ERL_NIF_TERM term,
                                                 const encode_options& opts, encode_job_memory place, void* ctx,
                                                 encode_job** job, ERL_NIF_TERM* saved);

// Runs the next slice of a paused walk from the terms its last slice saved. On paused (and
// wants_pairs), *saved holds the terms for the next one; anything else is the walk's answer,
// its bytes in quillon_encode_output(job). `pairs`: after wants_pairs, the list of the map's
// pairs [{K, V}, ...] in maps:to_list/1's order; else 0.
[[nodiscard]] encode_result quillon_encode_resume(encode_job& job, ErlNifEnv* env, ERL_NIF_TERM saved_in,
                                                  ERL_NIF_TERM* saved, ERL_NIF_TERM pairs = 0);

pack_buffer& quillon_encode_output(encode_job& job);

// Frees what the job holds (its output too); its memory stays the caller's to free.
void quillon_encode_job_release(encode_job& job);
