// The unpacker's native half: its state, and feed/2 as one native call a piece. A piece of any
// size is scanned, joined to the pieces held before it and decoded a budget's bytes at a time,
// the call rescheduling itself on the same normal scheduler in between.
#pragma once

#include <erl_nif.h>

// unpacker(Options): a fresh state, or {bad_option, Cause}.
ERL_NIF_TERM quillon_unpacker_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// feed(State, Binary): {ok, Terms, State1} with the values whose last byte is in Binary, or
// {error, {Reason, Offset}, Terms} (quillon:feed/2's answers); not_an_unpacker for a state
// pause.cpp did not make, or that was damaged where its form shows it.
ERL_NIF_TERM quillon_feed(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// buffered(State): the bytes the state holds of a value not yet whole, or not_an_unpacker.
ERL_NIF_TERM quillon_unpacker_buffered(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
