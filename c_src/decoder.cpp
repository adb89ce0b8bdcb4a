#include "decoder.hpp"

#include "build.hpp"

using build::builder;

void quillon_job_start(decode_job* job, const decode_options& opts, bool values, std::size_t from) {
    job->opts = opts;
    job->values = values;
    job->newest_first_out = false;
    job->build = true;
    job->pos = from;
    job->value_start = from;
    job->values_read = 0;
    job->declared = 0;
    job->failed = decode_status::complete;
    job->open.close(0);
    job->terms.close(0);
    job->fresh_from = 0;
    job->saved_starts.close(0);
    job->closing = false;
    job->close_at = 0;
    job->owed.loaded.close(0);
    job->done = false;
    job->status = decode_status::complete;
    job->end = 0;
}

void quillon_job_move(decode_job* to, decode_job* from) {
    to->opts = from->opts;
    to->values = from->values;
    to->newest_first_out = from->newest_first_out;
    to->build = from->build;
    to->pos = from->pos;
    to->value_start = from->value_start;
    to->values_read = from->values_read;
    to->declared = from->declared;
    to->failed = from->failed;
    to->open.take(from->open);
    to->terms.take(from->terms);
    to->fresh_from = from->fresh_from;
    to->saved_starts.take(from->saved_starts);
    to->closing = from->closing;
    to->close_at = from->close_at;
    to->owed.loaded.take(from->owed.loaded);
    to->done = from->done;
    to->status = from->status;
    to->end = from->end;
}

job_run quillon_job_run(decode_job* job, ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                        std::size_t budget, ERL_NIF_TERM keep, ERL_NIF_TERM input, ErlNifEnv* home) {
    builder b(env, home == nullptr ? env : home, *job, data, len);
    b.input = input;
    decode_job& j = *job;
    if (keep != 0) {
        int arity = 0;
        const ERL_NIF_TERM* kept = nullptr;
        (void)enif_get_tuple(env, keep, &arity, &kept);
        b.segments = kept[0];
        b.newest_first = kept[1];
        b.partial = kept[2];
    } else {
        b.segments = b.nil_list;
        b.newest_first = b.nil_list;
    }
    // In an env of the call's own, terms stay where they are made till the answer is handed
    // over, so the stack's terms need no segments: those of the runs before the move come back
    // once, and no stop saves them again (a long array's stack kept twice was a third of the
    // decode's peak).
    const bool own = home != nullptr;
    if (own && j.fresh_from > 0) build::restore(b, 0);
    const std::uint8_t* const from = b.at.p;
    // At least one element a run, however small the budget.
    const std::uint8_t* const stop_at = budget >= len - j.pos ? b.at.end : b.at.p + budget + 1;
    // A run that can stop makes no list of more elements than its budget in one go, the last
    // run of a long array's bytes too: its list is then still made in runs of its own.
    b.room = budget == SIZE_MAX ? SIZE_MAX : budget + 1;
    ERL_NIF_TERM result = 0;
    build::run(b, stop_at, &result);
    build::put_run_values(b);
    job_run r{result, static_cast<std::size_t>(b.at.p - from) + b.closed};
    j.pos = static_cast<std::size_t>(b.at.p - data);
    if (!j.done && j.closing) {
        // The elements already in the list are done with.
        j.terms.close(j.close_at);
        if (j.fresh_from > j.close_at) j.fresh_from = j.close_at;
    }
    if (!j.done && !own && !build::save(b)) {
        j.status = decode_status::no_memory;
        build::finish(b);
    }
    if (!j.done) {
        r.term = enif_make_tuple3(env, b.segments, b.newest_first, j.closing ? b.partial : b.nil_list);
    } else if (j.values && j.newest_first_out) {
        r.term = b.newest_first;
    } else if (j.values) {
        // The values in order: all of them, or those before the one that failed.
        enif_make_reverse_list(env, b.newest_first, &r.term);
    }
    return r;
}

decode_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                   const decode_options& opts) {
    decode_job j;
    quillon_job_start(&j, opts, false, 0);
    const job_run r = quillon_job_run(&j, env, data, len, SIZE_MAX, 0);
    return decode_result{j.status, j.status == decode_status::incomplete ? 0 : j.end,
                         j.status == decode_status::complete ? r.term : 0, j.values_read};
}
