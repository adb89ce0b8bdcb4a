// Erlang term -> MessagePack bytes (raw-string dialect), written through a packer.
#pragma once

#include <erl_nif.h>
#include <msgpack.h>

// Writes the encoding of `term` through `pk`'s callback. Gives false when the term,
// or any term inside it, has no encoding; what was written by then must be dropped.
[[nodiscard]] bool msgpack_pack_erl_nif_term(msgpack_packer* pk, ErlNifEnv* env, ERL_NIF_TERM term);
