// MessagePack bytes (raw-string dialect) -> Erlang term.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>
#include <msgpack.h>

// Most containers that may be open at once while a value is decoded.
constexpr int quillon_max_depth = 32;

enum class scan_result { complete, incomplete, malformed };

// Checks that `data` starts with one whole value of the accepted profile, within the
// nesting limit, without allocating anything. On `complete`, *end is the offset just
// past that value. The bytes after it are not looked at.
[[nodiscard]] scan_result quillon_scan_value(const std::uint8_t* data, std::size_t len, std::size_t* end);

// Decodes the first value of data[0, len) in one pass, with the outcomes of
// quillon_scan_value. On `complete`, *end is the offset past the value and *term its term,
// or the badarg exception value when a float is NaN or infinite (the runtime has no such
// float) or a binary cannot be allocated; *nomem is set instead when the scratch memory
// for the elements of a container cannot be had.
[[nodiscard]] scan_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                               std::size_t* end, ERL_NIF_TERM* term, bool* nomem);

// Converts a decoded object tree into a term of `env`. Gives the badarg exception value
// (enif_make_badarg) for an object of a kind it does not know.
ERL_NIF_TERM msgpack_object2erlang_term(ErlNifEnv* env, const msgpack_object* obj);
