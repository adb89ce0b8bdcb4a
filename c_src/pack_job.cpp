#include "pack_job.hpp"

#include <cstddef>

#include "answers.hpp"

namespace {

// A paused pack call: the job, once made, until its answer is given or the resource is
// collected (its caller killed between slices, say), whichever comes first.
struct pack_slot {
    bool held;
    encode_job* job;
    std::size_t budget;  // what a slice does: counting a long list's cells writes nothing
};

ErlNifResourceType* pack_job_type = nullptr;

// The job's memory follows the slot in the resource, aligned as a malloc block would be.
constexpr std::size_t job_offset =
    (sizeof(pack_slot) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

void release(pack_slot& slot) {
    if (!slot.held) return;
    slot.held = false;
    quillon_encode_job_release(*slot.job);
}

void pack_job_destructor(ErlNifEnv* /*env*/, void* obj) { release(*static_cast<pack_slot*>(obj)); }

// The resource of a job being paused, made only then, so that a call within the budget
// allocates nothing. ctx: where to put the slot.
void* job_memory(void* ctx, std::size_t size) {
    void* obj = enif_alloc_resource(pack_job_type, job_offset + size);
    if (obj == nullptr) return nullptr;
    auto* slot = static_cast<pack_slot*>(obj);
    slot->held = false;
    slot->job = nullptr;
    *static_cast<pack_slot**>(ctx) = slot;
    return static_cast<char*>(obj) + job_offset;
}

ERL_NIF_TERM pack_continue(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Gives the scheduler back: the next slice runs in a call of its own, with the resource and
// the terms the walk saved as its arguments, where the collector sees them.
ERL_NIF_TERM go_on_later(ErlNifEnv* env, pack_slot& slot, ERL_NIF_TERM resource, ERL_NIF_TERM saved) {
    const ERL_NIF_TERM args[2] = {resource, saved};
    quillon_slice_done(env, slot.budget);
    return enif_schedule_nif(env, "pack", 0, pack_continue, 2, args);
}

// The walk goes on with the pairs of a big map, which the caller makes in Erlang (where
// making them gives the scheduler back as it goes): {map_pairs, Map, Job, Saved}, for
// pack_pairs(Job, Saved, maps:to_list(Map)).
ERL_NIF_TERM ask_for_pairs(ErlNifEnv* env, pack_slot& slot, ERL_NIF_TERM resource, ERL_NIF_TERM saved,
                           ERL_NIF_TERM map) {
    quillon_slice_done(env, slot.budget);
    return enif_make_tuple4(env, quillon_atom_table_of(env).answer.map_pairs, map, resource, saved);
}

// The answer of a walk that ended in a later slice; its output and stacks go at once rather
// than when the collector gets to the resource.
ERL_NIF_TERM finish(ErlNifEnv* env, pack_slot& slot, const encode_result& r) {
    const ERL_NIF_TERM answer = quillon_pack_answer(env, quillon_encode_output(*slot.job), r);
    release(slot);
    return answer;
}

// The next slice, from the resource and the terms the last one saved, and the pairs of the
// map the walk asked for (0 for none).
ERL_NIF_TERM go_on(ErlNifEnv* env, ERL_NIF_TERM resource, ERL_NIF_TERM saved_in, ERL_NIF_TERM pairs) {
    void* obj = nullptr;
    if (!enif_get_resource(env, resource, pack_job_type, &obj)) return enif_make_badarg(env);
    auto& slot = *static_cast<pack_slot*>(obj);
    if (!slot.held) return enif_make_badarg(env);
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

bool quillon_pack_job_open(ErlNifEnv* env) {
    pack_job_type = quillon_resource_type(env, "quillon_pack_job", pack_job_destructor);
    return pack_job_type != nullptr;
}

ERL_NIF_TERM quillon_pack_job_run(ErlNifEnv* env, ERL_NIF_TERM term, const encode_options& opts) {
    pack_buffer out;
    pack_slot* slot = nullptr;
    encode_job* job = nullptr;
    ERL_NIF_TERM saved = 0;
    const encode_result r = quillon_encode_start(out, env, term, opts, job_memory, &slot, &job, &saved);
    if (r.status != encode_status::paused && r.status != encode_status::wants_pairs) {
        return quillon_pack_answer(env, out, r);
    }
    slot->held = true;
    slot->job = job;
    slot->budget = opts.budget;
    // The term owns the resource from here: the collector frees it (and the destructor the
    // job) once no slice's arguments refer to it.
    const ERL_NIF_TERM resource = enif_make_resource(env, slot);
    enif_release_resource(slot);
    if (r.status == encode_status::wants_pairs) return ask_for_pairs(env, *slot, resource, saved, r.culprit);
    return go_on_later(env, *slot, resource, saved);
}

ERL_NIF_TERM quillon_pack_job_pairs(ErlNifEnv* env, ERL_NIF_TERM job, ERL_NIF_TERM saved, ERL_NIF_TERM pairs) {
    if (!enif_is_list(env, pairs)) return enif_make_badarg(env);
    return go_on(env, job, saved, pairs);
}
