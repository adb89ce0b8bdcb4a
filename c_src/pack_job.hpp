// pack/2 in slices: a walk that pauses at its budget goes on in a call the runtime makes
// later on a normal scheduler, with the output so far kept in a resource.
#pragma once

#include <cstddef>

#include <erl_nif.h>

#include "encoder.hpp"

// pack/2 of `term`: the answer, or, when the walk pauses, the call rescheduled to go on.
ERL_NIF_TERM quillon_pack_job_run(ErlNifEnv* env, ERL_NIF_TERM term, const encode_options& opts);

// pack_pairs(Job, Saved, Pairs): goes on with a walk that answered {map_pairs, Map, Job, Saved},
// Pairs being maps:to_list(Map).
ERL_NIF_TERM quillon_pack_job_pairs(ErlNifEnv* env, ERL_NIF_TERM job, ERL_NIF_TERM saved, ERL_NIF_TERM pairs);
