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
    bool non_finite_atoms = false;                  // NaN, +Inf, -Inf as nan, infinity, neg_infinity
    std::size_t max_depth = quillon_default_depth;  // containers that may be open at once
    // Short strings as parts of shared copies of the input of up to this many bytes, rather
    // than a binary each; 0 for a binary each (unpack_stream/1's, as it always made them).
    std::size_t string_chunk = 0;
};

// The /2 API's string_chunk: what a short string may keep alive is at most this much.
constexpr std::size_t quillon_string_chunk = std::size_t{64} * 1024;

enum class decode_status : std::uint8_t {
    complete,         // `end` is the offset past the value, `term` its term
    incomplete,       // the bytes end before the value does
    malformed,        // a byte no value may begin with, a container past max_depth, or a bad timestamp
    unrepresentable,  // a whole value holding a NaN or infinite float (the runtime has no such float),
                      // unless non_finite_atoms
    no_memory,        // a whole value, but memory for its term or the scratch to build it ran out
};

struct decode_result {
    decode_status status;
    std::size_t end;
    ERL_NIF_TERM term;
    std::size_t values;  // the work done, in values read: for the caller's report to the scheduler
};

// Decides whether `data` starts with one whole value, without making any term. The input is
// read in order: a malformed byte met before the bytes run out makes it malformed, running
// out first incomplete. On complete, *end is the offset past the value; the bytes after it
// are not looked at. Only no_memory apart from those three (for a max_depth past what fits
// in the object, when the counters cannot be had).
[[nodiscard]] decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len,
                                               const decode_options& opts, std::size_t* end);

// The values laid end to end in data[from, len), decoded one after another until the bytes
// end, a value cannot be given, or the work done passes `work` (values read, plus bytes / 256).
// They share one builder, so the short map keys that repeat from one record to the next are
// made once. On complete, every value up to `end` was whole and `end` is len or where the work
// ran out; otherwise `status` is the outcome of the value that begins at `end`, incomplete
// included. Each whole value is put in front of `newest_first` (a list, newest first), which
// comes back with them: the caller reverses it once, however many calls it took.
struct values_result {
    decode_status status;
    std::size_t end;
    ERL_NIF_TERM newest_first;
    std::size_t values;
};

[[nodiscard]] values_result quillon_decode_values(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                                  std::size_t from, const decode_options& opts,
                                                  std::size_t work, ERL_NIF_TERM newest_first);

// Decodes the first value of data[0, len) in one pass straight from the bytes. Outcomes as
// quillon_scan_value's, plus unrepresentable and no_memory for a whole value whose term cannot be made.
[[nodiscard]] decode_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                                 const decode_options& opts);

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
// counters say where the scan stands. malformed, no_memory: as quillon_scan_value's on the
// bytes of the value laid end to end, which these answers always match (malformed too when
// fetch fails).
[[nodiscard]] decode_status quillon_scan_resume(const std::uint8_t* data, std::size_t len,
                                                const decode_options& opts, scan_pause* pause,
                                                scan_counters* owed, std::size_t* end);
