#include "pack_job.hpp"

#include <cstddef>

#include "answers.hpp"
#include "pause.hpp"

// The slot that keeps a paused job, its resource and the arguments of the call that goes on
// are pause.cpp's; what is done with them is here.

namespace {

ERL_NIF_TERM pack_continue(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Gives the scheduler back: the next slice runs in a call of its own, with the resource and
// the terms the walk saved as its arguments, where the collector sees them.
ERL_NIF_TERM go_on_later(ErlNifEnv* env, pack_slot& slot, ERL_NIF_TERM resource, ERL_NIF_TERM saved) {
    ERL_NIF_TERM args[quillon_pack_arity];
    quillon_pack_args(resource, saved, args);
    quillon_slice_done(env, slot.budget);
    return enif_schedule_nif(env, "pack", 0, pack_continue, quillon_pack_arity, args);
}

// The walk goes on with the pairs of a big map, which the caller makes in Erlang (where
// making them gives the scheduler back as it goes): {map_pairs, Map, Job, Saved}, for
// pack_pairs(Job, Saved, maps:to_list(Map)).
ERL_NIF_TERM ask_for_pairs(ErlNifEnv* env, pack_slot& slot, ERL_NIF_TERM resource, ERL_NIF_TERM saved,
                           ERL_NIF_TERM map) {
    quillon_slice_done(env, slot.budget);
    return quillon_pack_pairs_wanted(env, resource, saved, map);
}

// The answer of a walk that ended in a later slice; its output and stacks go at once rather
// than when the collector gets to the resource.
ERL_NIF_TERM finish(ErlNifEnv* env, pack_slot& slot, const encode_result& r) {
    const ERL_NIF_TERM answer = quillon_pack_answer(env, quillon_encode_output(*slot.job), r);
    quillon_pack_slot_release(slot);
    return answer;
}

// The next slice, from the resource and the terms the last one saved, and the pairs of the
// map the walk asked for (0 for none).
ERL_NIF_TERM go_on(ErlNifEnv* env, ERL_NIF_TERM resource, ERL_NIF_TERM saved_in, ERL_NIF_TERM pairs) {
    pack_slot* held = quillon_pack_slot_of(env, resource);
    if (held == nullptr) return enif_make_badarg(env);
    pack_slot& slot = *held;
    ERL_NIF_TERM saved = 0;
    const encode_result r = quillon_encode_resume(*slot.job, env, saved_in, &saved, pairs);
    if (r.status == encode_status::paused) return go_on_later(env, slot, resource, saved);
    if (r.status == encode_status::wants_pairs) return ask_for_pairs(env, slot, resource, saved, r.culprit);
    return finish(env, slot, r);
}

ERL_NIF_TERM pack_continue(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    return go_on(env, argv[0], argv[1], 0);
}

}  // namespace

ERL_NIF_TERM quillon_pack_job_run(ErlNifEnv* env, ERL_NIF_TERM term, const encode_options& opts) {
    pack_buffer out;
    pack_slot* slot = nullptr;
    encode_job* job = nullptr;
    ERL_NIF_TERM saved = 0;
    const encode_result r =
        quillon_encode_start(out, env, term, opts, quillon_pack_slot_memory, &slot, &job, &saved);
    if (r.status != encode_status::paused && r.status != encode_status::wants_pairs) {
        return quillon_pack_answer(env, out, r);
    }
    const ERL_NIF_TERM resource = quillon_pack_slot_term(env, *slot, job, opts.budget);
    if (r.status == encode_status::wants_pairs) return ask_for_pairs(env, *slot, resource, saved, r.culprit);
    return go_on_later(env, *slot, resource, saved);
}

ERL_NIF_TERM quillon_pack_job_pairs(ErlNifEnv* env, ERL_NIF_TERM job, ERL_NIF_TERM saved, ERL_NIF_TERM pairs) {
    if (!enif_is_list(env, pairs)) return enif_make_badarg(env);
    return go_on(env, job, saved, pairs);
}
