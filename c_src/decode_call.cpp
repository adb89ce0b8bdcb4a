#include "decode_call.hpp"

#include "answers.hpp"
#include "pause.hpp"
#include "scratch.hpp"
#include "terms.hpp"

// What a decode that stops keeps between its calls (decode_call), the resource that owns it
// and the arguments of the call that goes on are pause.cpp's; what is done with them is here.

namespace {

const quillon_answer_atoms& atoms(ErlNifEnv* env) { return quillon_atom_table_of(env).answer; }

// {error, {Reason, At}, Terms}: unpack_all/2's answer as it stands.
ERL_NIF_TERM values_error(ErlNifEnv* env, ERL_NIF_TERM reason, std::size_t at, ERL_NIF_TERM terms) {
    return enif_make_tuple3(env, atoms(env).error, enif_make_tuple2(env, reason, enif_make_uint64(env, at)),
                            terms);
}

// The answer of a decode that is done.
ERL_NIF_TERM decode_answer(ErlNifEnv* env, decode_kind kind, const decode_job& j, ERL_NIF_TERM term,
                           const std::uint8_t* data, std::size_t len) {
    if (kind != decode_kind::values) {
        if (j.status == decode_status::too_large) {
            return quillon_error_with(env, atoms(env).too_large, enif_make_uint64(env, j.end));
        }
        if (j.status != decode_status::complete) {
            return quillon_error_atom(env, quillon_decode_reason_atom(env, j.status));
        }
        if (j.end != len) {
            return quillon_error_with(env, atoms(env).trailing_bytes, enif_make_uint64(env, j.end));
        }
        return enif_make_tuple2(env, atoms(env).ok, term);
    }
    if (j.status != decode_status::complete && j.status != decode_status::incomplete) {
        return values_error(env, quillon_decode_reason_atom(env, j.status), j.end, term);
    }
    // The tail: the bytes of an incomplete last value, copied, or nothing.
    ERL_NIF_TERM tail;
    if (!quillon_binary(env, len - j.end, data + j.end, &tail)) {
        return values_error(env, atoms(env).enomem, j.end, term);
    }
    return enif_make_tuple3(env, atoms(env).ok, term, tail);
}

ERL_NIF_TERM decode_go_on(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// How many times the bytes its first run read a decode must have left to build in its own env.
constexpr std::size_t own_env_factor = 4;

// Sends Answer, made in `own`, to the caller as {Ref, Answer} and sets *said to
// {handed_over, Ref}; false when it cannot be sent (no process to send to). Either way `own` is
// the caller's to free.
bool send_answer(ErlNifEnv* env, ErlNifEnv* own, ERL_NIF_TERM answer, ERL_NIF_TERM* said) {
    ErlNifPid self;
    if (enif_self(env, &self) == nullptr) return false;
    const ERL_NIF_TERM ref = enif_make_ref(env);
    if (!enif_send(env, &self, own, enif_make_tuple2(own, enif_make_copy(own, ref), answer))) return false;
    *said = enif_make_tuple2(env, atoms(env).handed_over, ref);
    return true;
}

// The answer of a decode whose terms wait in call->env: a whole value (or the values and their
// tail) is sent to the caller as {Ref, Answer}, and {handed_over, Ref} said; another outcome,
// whose terms are few, is copied into the caller's heap and answered as always.
ERL_NIF_TERM hand_over(ErlNifEnv* env, decode_kind kind, decode_call* call, ERL_NIF_TERM term,
                       const ErlNifBinary& bytes) {
    const decode_job& j = call->job;
    ErlNifEnv* own = call->env;
    ERL_NIF_TERM answer = 0;
    if (kind != decode_kind::values) {
        if (j.status == decode_status::complete && j.end == bytes.size) {
            answer = enif_make_tuple2(own, atoms(env).ok, term);
        }
    } else if (j.status == decode_status::complete || j.status == decode_status::incomplete) {
        ERL_NIF_TERM tail;
        if (quillon_binary(own, bytes.size - j.end, bytes.data + j.end, &tail)) {
            answer = enif_make_tuple3(own, atoms(env).ok, term, tail);
        }
    }
    ERL_NIF_TERM said;
    const bool sent = answer != 0 && send_answer(env, own, answer, &said);
    const ERL_NIF_TERM mine = sent || term == 0 ? 0 : enif_make_copy(env, term);
    enif_free_env(own);
    call->env = nullptr;
    call->keep = 0;
    return sent ? said : decode_answer(env, kind, j, mine, bytes.data, bytes.size);
}

// A then-decode that built in its own env is done: `then` is given the call's term in place of
// the value, which stays in the env (see quillon_decode_owned). An outcome other than a value
// has nothing to wait there, and lets the env go at once.
ERL_NIF_TERM owned_then(ErlNifEnv* env, decode_call* call, ERL_NIF_TERM call_term, ERL_NIF_TERM term,
                        const ErlNifBinary& bytes, ERL_NIF_TERM input, ERL_NIF_TERM ctx) {
    call->share = 0;
    if (call->job.status == decode_status::complete) {
        call->keep = term;
    } else {
        enif_free_env(call->env);
        call->env = nullptr;
        call->keep = 0;
    }
    return call->then(env, call->job, call_term, bytes, input, ctx);
}

// Moves at most `most` values from the front of *left (newest first) to the front of *ordered;
// true when none is left. *moved counts them. They are put in front in runs, a run's cells
// made together (quillon_list_onto).
bool order_some(ErlNifEnv* env, ERL_NIF_TERM* left, ERL_NIF_TERM* ordered, std::size_t most,
                std::size_t* moved) {
    // A first run of the stack's own 512 values; then, while more are left, runs eight times
    // longer up to 64K, in the fewest heap fragments (a stream of a few values allocates nothing).
    constexpr std::size_t first_run = 512;
    constexpr std::size_t big_run = 65536;
    scratch_stack<ERL_NIF_TERM, first_run> room;
    (void)room.open(first_run);
    std::size_t run = first_run;
    ERL_NIF_TERM* taken = room.at(0);
    ERL_NIF_TERM head;
    ERL_NIF_TERM tail;
    while (*moved < most) {
        // The run fills from its end: the newest value goes last.
        std::size_t k = run;
        while (k > 0 && *moved < most && enif_get_list_cell(env, *left, &head, &tail)) {
            taken[--k] = head;
            *left = tail;
            ++*moved;
        }
        *ordered = quillon_list_onto(env, taken + k, run - k, *ordered);
        if (k != 0) break;
        // More are left: a longer run, up to 64K, once the shorter one has been filled.
        if (run < big_run && most - *moved > run && !enif_is_empty_list(env, *left)) {
            const std::size_t longer = run * 8 < big_run ? run * 8 : big_run;
            room.close(0);
            if (room.open(longer) != SIZE_MAX) {
                run = longer;
            } else {
                (void)room.open(run);
            }
            taken = room.at(0);
        }
    }
    return enif_is_empty_list(env, *left);
}

// The values of unpack_all/2's done job go in order a budget's worth a call, so that a stream of
// millions of values is not reversed in one go on the normal scheduler; then the answer as
// always. `left` and `ordered` are in the call's own env when it has one, else in the caller's.
ERL_NIF_TERM order_values(ErlNifEnv* env, decode_job* job, decode_call* call, ERL_NIF_TERM call_term,
                          ERL_NIF_TERM input, const ErlNifBinary& bytes, std::size_t budget, ERL_NIF_TERM left,
                          ERL_NIF_TERM ordered, ERL_NIF_TERM ctx) {
    const bool own = call != nullptr && call->env != nullptr;
    ErlNifEnv* terms_env = own ? call->env : env;
    std::size_t moved = 0;
    const std::size_t most = budget == SIZE_MAX ? SIZE_MAX : budget + 1;
    bool all = order_some(terms_env, &left, &ordered, most, &moved);
    if (!all && call == nullptr) {
        call = quillon_decode_call_new(env, &call_term);
        if (call == nullptr) {
            // Without the resource the rest goes in order in this call.
            all = order_some(terms_env, &left, &ordered, SIZE_MAX, &moved);
        } else {
            quillon_job_move(&call->job, job);
            job = &call->job;
        }
    }
    // Without a resource all of them went in order.
    if (all || call == nullptr) {
        if (call != nullptr) call->ordering = false;
        if (own) return hand_over(env, decode_kind::values, call, ordered, bytes);
        return decode_answer(env, decode_kind::values, *job, ordered, bytes.data, bytes.size);
    }
    call->ordering = true;
    ERL_NIF_TERM keep;
    if (own) {
        call->keep = enif_make_tuple2(call->env, left, ordered);
        keep = enif_make_list(env, 0);
    } else {
        keep = enif_make_tuple2(env, left, ordered);
    }
    quillon_slice_done(env, moved);
    ERL_NIF_TERM args[quillon_decode_arity];
    quillon_decode_args(env, call_term, decode_kind::values, input, keep, budget, ctx, args);
    return enif_schedule_nif(env, "decode", 0, decode_go_on, quillon_decode_arity, args);
}

// One call's share of a decode: runs the job for a budget's bytes; then answers (or goes on
// with `then`), or stops and schedules decode_go_on with (Call, Kind, Input, Keep, Budget, Ctx).
// `call` is the job's resource (`call_term` its term), or nullptr while the job is still the
// caller's own (it moves into one only when it has to stop: a value made in one call is made
// in the caller's heap). Keep is the last run's terms when they wait in the caller's heap.
ERL_NIF_TERM decode_slice(ErlNifEnv* env, decode_kind kind, decode_job* job, decode_then then,
                          decode_call* call, ERL_NIF_TERM call_term, ERL_NIF_TERM input,
                          const ErlNifBinary& bytes, std::size_t budget, ERL_NIF_TERM keep, ERL_NIF_TERM ctx) {
    const ERL_NIF_TERM share = kind == decode_kind::join ? input : 0;
    const bool own = call != nullptr && call->env != nullptr;
    job_run r =
        own ? quillon_job_run(job, call->env, bytes.data, bytes.size, budget, call->keep, call->share, env)
            : quillon_job_run(job, env, bytes.data, bytes.size, budget, keep, share);
    if (job->done) {
        (void)quillon_report_work(env, job->values_read, r.bytes);
        if (own && then != nullptr) return owned_then(env, call, call_term, r.term, bytes, input, ctx);
        if (job->newest_first_out) {
            return order_values(env, job, call, call_term, input, bytes, budget, r.term,
                                enif_make_list(own ? call->env : env, 0), ctx);
        }
        if (own) return hand_over(env, kind, call, r.term, bytes);
        if (then != nullptr) return then(env, *job, r.term, bytes, input, ctx);
        return decode_answer(env, kind, *job, r.term, bytes.data, bytes.size);
    }
    if (call == nullptr) {
        call = quillon_decode_call_new(env, &call_term);
        if (call == nullptr) {
            if (then != nullptr) {
                job->done = true;
                job->status = decode_status::no_memory;
                job->end = job->value_start;
                return then(env, *job, enif_make_list(env, 0), bytes, input, ctx);
            }
            if (kind != decode_kind::values) return quillon_error_atom(env, atoms(env).enomem);
            return values_error(env, atoms(env).enomem, job->value_start, enif_make_list(env, 0));
        }
        quillon_job_move(&call->job, job);
        call->then = then;
        // The terms of the first run move to the call's own env (their one copy there), when
        // what is left of the value is several times what that run read: a value of a few
        // slices would pay the copy for little gain, and keeps its terms in the caller's heap.
        // A feed's join builds there too: its value is one term, which the feed's answer takes
        // whole (the values of a piece are spliced into a list, and stay in the caller's heap).
        const bool may_own = then == nullptr || kind == decode_kind::join;
        if (may_own && bytes.size - call->job.pos >= own_env_factor * (call->job.pos + 1)) {
            call->env = enif_alloc_env();
            if (call->env != nullptr) {
                call->keep = enif_make_copy(call->env, r.term);
                if (share != 0) call->share = enif_make_copy(call->env, share);
                r.term = enif_make_list(env, 0);
            }
        }
    } else if (call->env != nullptr) {
        call->keep = r.term;
        r.term = enif_make_list(env, 0);
    }
    quillon_slice_done(env, r.bytes);
    ERL_NIF_TERM args[quillon_decode_arity];
    quillon_decode_args(env, call_term, kind, input, r.term, budget, ctx, args);
    return enif_schedule_nif(env, "decode", 0, decode_go_on, quillon_decode_arity, args);
}

// decode_go_on(Call, Kind, Input, Keep, Budget, Ctx): the next share of a decode that stopped.
ERL_NIF_TERM decode_go_on(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    decode_resume r;
    if (!quillon_decode_args_read(env, argv, &r)) return enif_make_badarg(env);
    decode_call* call = r.call;
    if (call->ordering) {
        ErlNifEnv* terms_env = call->env != nullptr ? call->env : env;
        int arity = 0;
        const ERL_NIF_TERM* kept = nullptr;
        if (!enif_get_tuple(terms_env, call->env != nullptr ? call->keep : argv[3], &arity, &kept) ||
            arity != 2) {
            return enif_make_badarg(env);
        }
        return order_values(env, &call->job, call, argv[0], argv[2], r.bytes, r.budget, kept[0], kept[1],
                            argv[5]);
    }
    return decode_slice(env, r.kind, &call->job, call->then, call, argv[0], argv[2], r.bytes, r.budget, argv[3],
                        argv[5]);
}

}  // namespace

bool quillon_decode_owned(ErlNifEnv* env, ERL_NIF_TERM term, ErlNifEnv** own, ERL_NIF_TERM* value) {
    const decode_call* call = quillon_decode_call_of(env, term);
    if (call == nullptr || !call->job.done || call->then == nullptr || call->env == nullptr) {
        return false;
    }
    *own = call->env;
    *value = call->keep;
    return true;
}

ERL_NIF_TERM quillon_decode_hand_over_owned(ErlNifEnv* env, ERL_NIF_TERM term, ERL_NIF_TERM answer) {
    decode_call* call = quillon_decode_call_of(env, term);
    if (call == nullptr || call->env == nullptr) {
        return enif_make_badarg(env);
    }
    ErlNifEnv* own = call->env;
    call->env = nullptr;
    call->keep = 0;
    ERL_NIF_TERM out;
    if (!send_answer(env, own, answer, &out)) out = enif_make_copy(env, answer);
    enif_free_env(own);
    return out;
}

ERL_NIF_TERM quillon_decode(ErlNifEnv* env, decode_kind kind, ERL_NIF_TERM input, std::size_t from,
                            const decode_options& opts, std::size_t budget, decode_then then,
                            ERL_NIF_TERM ctx) {
    ErlNifBinary bytes;
    if (!enif_inspect_binary(env, input, &bytes) || from > bytes.size) return enif_make_badarg(env);
    decode_job job;
    quillon_job_start(&job, opts, kind == decode_kind::values, from);
    // An unpacker's values go on to `then` in order, made so in one go: they are the values of
    // one piece.
    job.newest_first_out = kind == decode_kind::values && then == nullptr;
    return decode_slice(env, kind, &job, then, nullptr, 0, input, bytes, budget, 0, ctx);
}
