// MessagePack bytes -> Erlang term, in either dialect: the job of one decode, run in slices.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "scan.hpp"
#include "scratch.hpp"

struct decode_result {
    decode_status status;
    std::size_t end;
    ERL_NIF_TERM term;
    std::size_t values;  // the work done, in values read: for the caller's report to the scheduler
};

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
    scan_counters owed;  // while only judging: values owed to each open container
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
