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

// The answer of a walk that ended in a later slice; its output and stacks go at once rather
// than when the collector gets to the resource.
ERL_NIF_TERM finish(ErlNifEnv* env, pack_slot& slot, const encode_result& r) {
    const ERL_NIF_TERM answer = quillon_pack_answer(env, quillon_encode_output(*slot.job), r);
    release(slot);
    return answer;
}

ERL_NIF_TERM pack_continue(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    void* obj = nullptr;
    if (!enif_get_resource(env, argv[0], pack_job_type, &obj)) return enif_make_badarg(env);
    auto& slot = *static_cast<pack_slot*>(obj);
    if (!slot.held) return enif_make_badarg(env);
    ERL_NIF_TERM saved = 0;
    const encode_result r = quillon_encode_resume(*slot.job, env, argv[1], &saved);
    if (r.status == encode_status::paused) return go_on_later(env, slot, argv[0], saved);
    return finish(env, slot, r);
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
    if (r.status != encode_status::paused) return quillon_pack_answer(env, out, r);
    slot->held = true;
    slot->job = job;
    slot->budget = opts.budget;
    // The term owns the resource from here: the collector frees it (and the destructor the
    // job) once no slice's arguments refer to it.
    const ERL_NIF_TERM resource = enif_make_resource(env, slot);
    enif_release_resource(slot);
    return go_on_later(env, *slot, resource, saved);
}
