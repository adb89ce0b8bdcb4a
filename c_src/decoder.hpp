// MessagePack bytes -> Erlang term, in either dialect.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "scratch.hpp"
#include "wire.hpp"

// How unpack_stream/1 and its siblings read: the seed's limit of 32 open containers.
constexpr std::size_t quillon_default_depth = 32;

struct decode_options {
    wire::dialect dialect = wire::dialect::raw;
    bool return_maps = false;                       // maps as Erlang maps (a repeated key: the later pair wins)
    bool tag_bin = false;                           // bin values as {bin, Binary}
    bool timestamps = false;                        // ext type -1 as {timestamp, Seconds, Nanoseconds}
    bool datetime = false;                          // with timestamps: as Elixir DateTime structs instead
    bool non_finite_atoms = false;                  // NaN, +Inf, -Inf as nan, infinity, neg_infinity
    std::size_t max_depth = quillon_default_depth;  // containers that may be open at once
    // The most elements (an array's, or a map's pairs) one value's containers may declare in
    // all; a header past it is refused before the value's elements are read. UINT64_MAX: no cap.
    std::uint64_t max_elements = UINT64_MAX;
};

enum class decode_status : std::uint8_t {
    complete,         // `end` is the offset past the value, `term` its term
    incomplete,       // the bytes end before the value does
    malformed,        // a byte no value may begin with, a container past max_depth, or a bad timestamp
    unrepresentable,  // a whole value holding a NaN or infinite float (the runtime has no such float),
                      // unless non_finite_atoms
    no_memory,        // a whole value, but memory for its term or the scratch to build it ran out
    too_large,        // a container's header takes the value's elements past max_elements
};

struct decode_result {
    decode_status status;
    std::size_t end;
    ERL_NIF_TERM term;
    std::size_t values;  // the work done, in values read: for the caller's report to the scheduler
};

// Decides whether `data` starts with one whole value, without making any term. The input is
// read in order: a malformed byte met before the bytes run out makes it malformed, a header
// past max_elements too_large, running out first incomplete. On complete, *end is the offset
// past the value (the bytes after it are not looked at); on too_large, the offset of that
// header. Only no_memory apart from those four (for a max_depth past what fits in the object,
// when the counters cannot be had).
[[nodiscard]] decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len,
                                               const decode_options& opts, std::size_t* end);

// Decodes the first value of data[0, len) in one pass straight from the bytes, in one go.
// Outcomes as quillon_scan_value's, plus unrepresentable and no_memory for a whole value
// whose term cannot be made.
[[nodiscard]] decode_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                                 const decode_options& opts);

// ---- a decode that stops between elements and goes on later -----------------------------
// The state of one decode of a binary: one value (unpack/2), or the values laid end to end
// from an offset (unpack_all/2). A run reads at most a budget's bytes and then stops after an
// element, so that its caller can give the scheduler back and run it again from there. The
// state holds no term between runs: the terms it has made wait in the term a run hands back
// (its `keep`), which the caller keeps where the collector sees it and gives to the next run.

// An open array or map: its terms so far wait on the term stack from `base`, in the order they
// came (a map's key, value, key, value ...).
struct decode_open {
    std::size_t base;
    std::size_t full;     // the size of the term stack once all its terms are there
    std::uint32_t count;  // elements, or pairs
    bool is_map;
};

struct decode_job {
    decode_options opts;
    bool values = false;  // the values laid end to end, else exactly one value
    // values: the run that is done gives them newest first, for a caller that puts them in
    // order a budget's worth at a time; else in order.
    bool newest_first_out = false;
    // false once the value being read cannot be made (its count is more than the bytes left
    // could hold, or scratch memory ran out): its bytes are then only judged, for the verdict.
    bool build = true;
    std::size_t pos = 0;          // where the next element begins
    std::size_t value_start = 0;  // where the value being read began
    std::size_t values_read = 0;  // elements read, for the report of work
    std::uint64_t declared = 0;   // elements the containers of the value being read declare
    // A term could not be made (its value is still read, since the bytes after it decide
    // between malformed, incomplete and whole): the reason, given once the value proves whole.
    decode_status failed = decode_status::complete;
    scratch_stack<decode_open, 32> open;
    scratch_stack<ERL_NIF_TERM, 256> terms;
    // The terms below fresh_from were made before the last stop: the keep holds them, in
    // segments that began at saved_starts (oldest first; the keep's list has the newest first).
    std::size_t fresh_from = 0;
    scratch_stack<std::size_t, 8> saved_starts;
    // The innermost array is full and has more elements than the budget: its list is made from
    // its last element to its first, a budget's worth a run, the elements [its base, close_at)
    // still to put in front (the list so far is in the keep).
    bool closing = false;
    std::size_t close_at = 0;
    scratch_stack<std::uint64_t, 64> owed;  // while only judging: values owed to each open container
    // Set once the job is done: the outcome and where it stands (see quillon_job_run).
    bool done = false;
    decode_status status = decode_status::complete;
    std::size_t end = 0;
};

// A fresh job from offset `from` (one value: 0).
void quillon_job_start(decode_job* job, const decode_options& opts, bool values, std::size_t from);

// Moves a job's state (left fresh) into another, say from a call's own stack into the state of
// the call that goes on.
void quillon_job_move(decode_job* to, decode_job* from);

struct job_run {
    // Not done: the terms to hand to the next run. Done and complete: the value, or the values
    // in order (values; newest first with newest_first_out; status complete also when the bytes
    // end inside a value, whose first byte is then `end`).
    ERL_NIF_TERM term;
    std::size_t bytes;  // bytes read in this run, and elements put in lists, for the report of work
};

// Goes on with the job over data[0, len), the same bytes on every run (the pointer may
// differ): reads until the job is done or more than `budget` bytes have been read in this run
// (at least one element is read; SIZE_MAX: to the end). `keep` is what the last run gave, 0 on
// the first. When done: job->status is the outcome, job->end the offset past the value or
// values (complete), the header's for too_large, or where the value that failed began;
// job->values_read the work.
// `input`, unless 0, is the binary term whose bytes these are, of which a str or bin of at
// least half of them is made a part rather than a copy (so it keeps at most twice its size
// alive): for bytes the caller gathered into a binary of its own. The terms are made in
// `env`; `home`, unless nullptr (then env), is the env of the call itself, whose library's
// atoms the terms use, for an env of the job's own.
[[nodiscard]] job_run quillon_job_run(decode_job* job, ErlNifEnv* env, const std::uint8_t* data,
                                      std::size_t len, std::size_t budget, ERL_NIF_TERM keep,
                                      ERL_NIF_TERM input = 0, ErlNifEnv* home = nullptr);

// ---- a scan that pauses where its bytes run out ----------------------------------------
// For values that arrive in pieces: each piece is scanned once, and the scan stops at the end
// of the piece with what it takes to go on with the next one.

// The most bytes the scan must see together: an ext 32 header, its type byte and the 12
// bytes of a timestamp's data.
constexpr std::size_t quillon_scan_unit_max = 1 + 4 + 1 + 12;

// Where a paused scan stands inside the element it was reading.
struct scan_pause {
    std::uint64_t skip = 0;    // bytes of a str, bin or ext body still to pass
    bool doomed = false;       // that body is a type -1 ext's with no timestamp form: malformed once passed
    std::size_t unit_len = 0;  // bytes kept of a header (with an ext's type, a timestamp's data) begun earlier
    std::uint8_t unit[quillon_scan_unit_max] = {};
    std::uint64_t declared = 0;  // elements the value's containers declare so far, for max_elements
};

// The values still owed to the open containers. The innermost counters are here; those below
// them stay with the caller (an Erlang list, say) and are fetched one by one only when the
// scan closes its way down to them, so that resuming costs nothing for the depth.
struct scan_counters {
    scratch_stack<std::uint64_t, 64> loaded;  // innermost last
    std::size_t saved = 0;                    // counters the caller still holds below `loaded`
    // Gives the innermost counter the caller holds and drops it there; false when it cannot
    // (the caller's record of the paused scan is damaged).
    bool (*fetch)(void* ctx, std::uint64_t* counter) = nullptr;
    void* ctx = nullptr;
};

// Goes on with a scan paused at the end of earlier bytes (a fresh pause and no counters for a
// value that begins at data[0]), reading data[0, len) once. complete: the value ends at *end,
// and the pause and counters are as fresh. incomplete: all of data is read, and the pause and
// counters say where the scan stands. malformed, too_large, no_memory: as quillon_scan_value's
// on the bytes of the value laid end to end, which these answers always match (malformed too
// when fetch fails); for too_large *end is the offset past the header, which is
// pause->unit_len bytes long, so that it may have begun in earlier bytes.
[[nodiscard]] decode_status quillon_scan_resume(const std::uint8_t* data, std::size_t len,
                                                const decode_options& opts, scan_pause* pause,
                                                scan_counters* owed, std::size_t* end);
