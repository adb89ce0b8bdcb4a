// Decodes that give the scheduler back: unpack/2, unpack_all/2 and the unpacker's decodes run
// here. A decode reads at most a budget's bytes in one native call; then it stops between two
// elements, moves its state into a resource, hands the terms it has made to a call of itself
// scheduled on a normal scheduler (enif_schedule_nif, flags 0) and gives up the rest of the
// timeslice; that call goes on where it stopped, so nothing is decoded twice. A decode within
// the budget, the common case, is one plain call that allocates nothing of the kind.
#pragma once

#include <cstddef>

#include <erl_nif.h>

#include "decoder.hpp"

// What a decode answers.
enum class decode_kind : std::uint8_t {
    value,   // one value, all of the input: {ok, Term} or {error, Reason} (unpack/2's)
    values,  // the values laid end to end from an offset: {ok, Terms, Tail} or
             // {error, Reason, Offset, Terms}, Terms in stream order and Tail the copied bytes of
             // an incomplete last value
    join,    // as value, for bytes the unpacker gathered into a binary of its own: a big str or
             // bin of the value is a part of that binary rather than a copy
};

// What a decode goes on with once done, in place of its answer (an unpacker's feed, whose piece
// may hold more work after the decode): given the finished job (its status and end), the term
// it made (the value, or the values in order; an empty list when memory ran out), the input's
// bytes and term, and the context the decode was started with. Its answer is the call's.
using decode_then = ERL_NIF_TERM (*)(ErlNifEnv* env, const decode_job& job, ERL_NIF_TERM made,
                                     const ErlNifBinary& bytes, ERL_NIF_TERM input, ERL_NIF_TERM ctx);

// Decodes the binary term `input` from offset `from` (at most its size) as `kind` says: the
// answer, or, past the budget, the rescheduled call that goes on (whose answer is the same).
// With `then`, the decode ends in then(..., ctx) rather than in its answer; ctx is kept where
// the collector sees it across the decode's slices.
[[nodiscard]] ERL_NIF_TERM quillon_decode(ErlNifEnv* env, decode_kind kind, ERL_NIF_TERM input,
                                          std::size_t from, const decode_options& opts, std::size_t budget,
                                          decode_then then = nullptr, ERL_NIF_TERM ctx = 0);

// A join's decode that stopped on the way builds its value in an env of its own and gives
// `then` a term in place of it (the decode's own, which keeps it alive): whether `term` is one,
// and if so the env and the value in it. The answer that takes the value is made in that env
// too (terms of the caller's copied in) and handed over with quillon_decode_hand_over_owned.
[[nodiscard]] bool quillon_decode_owned(ErlNifEnv* env, ERL_NIF_TERM term, ErlNifEnv** own,
                                        ERL_NIF_TERM* value);

// Sends `answer`, made in the env that `term` (as quillon_decode_owned found it) stands for, to
// the caller as {Ref, Answer} and gives {handed_over, Ref}; should the send fail, the answer
// copied into env. The env is let go either way: the value is handed over once.
[[nodiscard]] ERL_NIF_TERM quillon_decode_hand_over_owned(ErlNifEnv* env, ERL_NIF_TERM term,
                                                          ERL_NIF_TERM answer);
