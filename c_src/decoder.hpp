// MessagePack bytes -> Erlang term, in either dialect.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "wire.hpp"

// How unpack_stream/1 and its siblings read: the seed's limit of 32 open containers.
constexpr std::size_t quillon_default_depth = 32;

struct decode_options {
    wire::dialect dialect = wire::dialect::raw;
    bool return_maps = false;                       // maps as Erlang maps (a repeated key: the later pair wins)
    bool tag_bin = false;                           // bin values as {bin, Binary}
    bool timestamps = false;                        // ext type -1 as {timestamp, Seconds, Nanoseconds}
    std::size_t max_depth = quillon_default_depth;  // containers that may be open at once
};

enum class decode_status : std::uint8_t {
    complete,         // `end` is the offset past the value, `term` its term
    incomplete,       // the bytes end before the value does
    malformed,        // a byte no value may begin with, a container past max_depth, or a bad timestamp
    unrepresentable,  // a whole value holding a NaN or infinite float (the runtime has no such float)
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

// Decodes the first value of data[0, len) in one pass straight from the bytes. Outcomes as
// quillon_scan_value's, plus unrepresentable and no_memory for a whole value whose term cannot be made.
[[nodiscard]] decode_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                                 const decode_options& opts);
