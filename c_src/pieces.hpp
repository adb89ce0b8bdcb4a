// The unpacker's native half: the scan of a value that arrives in pieces, and the join of its
// pieces once the last one has come. Both take a piece of any size a budget's bytes at a time,
// rescheduling themselves on the same normal scheduler in between.
#pragma once

#include <erl_nif.h>

// Opens the join's resource type; from the library's load and upgrade. False when it cannot.
[[nodiscard]] bool quillon_pieces_load(ErlNifEnv* env);

// scan(Binary, Pause, Passed, Held, Options): goes on with the scan of a value from Pause
// (start for a value that begins at Binary's first byte; else what an earlier scan answered, a
// term only this file reads), reading each byte of Binary once; Passed is the bytes of the
// body the pause was passing that the unpacker passed since without a call (fewer than that
// body), Held the bytes it holds of the value before Binary, Options the native form. Answers
// {complete, End} when the value ends at offset End of Binary, {incomplete, Pause1, Owed, Pass}
// when Binary ends first (at least Owed more bytes must come, the next Pass of them a body that
// need not be read), or {error, Reason}: malformed or enomem, as unpack_all/2 would for the
// value's bytes laid end to end, or too_large when the bytes held with Binary's and those still
// owed would pass the options' max_buffer.
ERL_NIF_TERM quillon_scan_piece(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// join(Pieces, Options): decodes the one value whose bytes are the binaries of Pieces (oldest
// first) laid end to end, as unpack/2 would decode their concatenation: {ok, Term} or
// {error, Reason}. The pieces are copied once, into one buffer (or, for a value that is one
// str or bin, into its binary).
ERL_NIF_TERM quillon_join_pieces(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
