// The native half of module quillon_codec, on which quillon's pack/2, unpack/2 and
// unpack_all/2 are built. Nothing here prints: every outcome is an answer term.
//
// Each entry takes the caller's option list and reads it once (options.cpp); a bad list is
// answered {bad_option, Cause}, which quillon raises as badarg. A call that goes on later, on
// another scheduler or in another native call, carries the options in their native form.
//
// The budget keeps a normal scheduler free for other processes: a call whose input is
// larger than the budget's bytes (or, for pack, whose encoding grows past it) goes on on a
// dirty CPU scheduler, where it runs to the end. A call within the budget, the common case,
// is one plain call; what it costs is reported with enif_consume_timeslice.

#include <cstring>
#include <initializer_list>

#include <erl_nif.h>

#include "answers.hpp"
#include "options.hpp"
#include "pieces.hpp"

namespace {

// True on a dirty scheduler, where the call is already off the normal ones.
bool on_dirty() { return enif_thread_type() != ERL_NIF_THR_NORMAL_SCHEDULER; }

// Reads the options of an entry's call: true with *opts set, or false with *answer the
// {bad_option, Cause} to give back.
[[nodiscard]] bool read_list(ErlNifEnv* env, ERL_NIF_TERM list, codec_options* opts, ERL_NIF_TERM* answer) {
    ERL_NIF_TERM cause;
    if (quillon_read_options(env, list, opts, &cause)) return true;
    *answer = quillon_bad_option(env, cause);
    return false;
}

// The call goes on on a dirty scheduler, with argv[1] the options in native form.
ERL_NIF_TERM go_dirty(ErlNifEnv* env, const char* name,
                      ERL_NIF_TERM (*fp)(ErlNifEnv*, int, const ERL_NIF_TERM[]), ERL_NIF_TERM first,
                      const codec_options& opts) {
    ERL_NIF_TERM argv[2] = {first, 0};
    if (!quillon_make_native_options(env, opts, &argv[1])) return quillon_error_atom(env, "enomem");
    return enif_schedule_nif(env, name, ERL_NIF_DIRTY_JOB_CPU_BOUND, fp, 2, argv);
}

ERL_NIF_TERM pack_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// The encoding of term as opts say. An encoding that grows past the budget on a normal
// scheduler is dropped and made again from the start on a dirty one: the work done twice is
// at most the budget's, and nothing of the walk has to outlive the call.
ERL_NIF_TERM pack_with(ErlNifEnv* env, ERL_NIF_TERM term, codec_options& opts) {
    const bool dirty = on_dirty();
    opts.encode.budget = dirty ? SIZE_MAX : opts.budget;
    pack_buffer out;
    const encode_result r = quillon_encode(out, env, term, opts.encode);
    if (r.status == encode_status::over_budget) return go_dirty(env, "pack", pack_dirty, term, opts);
    return quillon_pack_answer(env, out, r);
}

// pack(Term, Options): the binary, or {error, {badarg, Culprit}}, {error, {too_deep,
// Container}} or {error, enomem}.
ERL_NIF_TERM codec_pack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], &opts, &bad)) return bad;
    return pack_with(env, argv[0], opts);
}

ERL_NIF_TERM pack_dirty(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    if (!quillon_native_options(env, argv[1], &opts)) return enif_make_badarg(env);
    return pack_with(env, argv[0], opts);
}

ERL_NIF_TERM ok(ErlNifEnv* env, ERL_NIF_TERM t) { return enif_make_tuple2(env, enif_make_atom(env, "ok"), t); }

ERL_NIF_TERM unpack_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

ERL_NIF_TERM unpack_with(ErlNifEnv* env, ERL_NIF_TERM bin, const codec_options& opts) {
    ErlNifBinary input;
    if (!enif_inspect_binary(env, bin, &input)) return quillon_error_with(env, "badarg", bin);
    if (input.size > opts.budget && !on_dirty()) return go_dirty(env, "unpack", unpack_dirty, bin, opts);
    const decode_result r = quillon_decode_value(env, input.data, input.size, opts.decode);
    (void)quillon_report_work(env, r.values, r.end);
    if (r.status != decode_status::complete) return quillon_error_atom(env, quillon_decode_reason(r.status));
    if (r.end != input.size) return quillon_error_with(env, "trailing_bytes", enif_make_uint64(env, r.end));
    return ok(env, r.term);
}

// unpack(Binary, Options): {ok, Term} or {error, Reason}, Reason one of incomplete,
// malformed, unrepresentable, enomem, {trailing_bytes, Offset} and {badarg, Binary}. The
// value is decoded once; the bytes after it are not looked at.
ERL_NIF_TERM codec_unpack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], &opts, &bad)) return bad;
    return unpack_with(env, argv[0], opts);
}

ERL_NIF_TERM unpack_dirty(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    if (!quillon_native_options(env, argv[1], &opts)) return enif_make_badarg(env);
    return unpack_with(env, argv[0], opts);
}

ERL_NIF_TERM codec_split(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Decodes the values of input laid end to end from offset, as many as fit in a timeslice.
// Answers {more, Terms, Offset1} when the slice ran out first (the caller calls split/3 again
// from Offset1; {more, Terms, Offset1, Options} with the options in native form when `native`
// is unset, for a first call that was given a list), {ok, Terms, Tail} at the end, Tail the
// copied bytes of an incomplete last value, or {error, Reason, Offset1, Terms} for the value
// at Offset1. Terms are in stream order. More bytes than the budget from offset on are
// decoded on a dirty scheduler, in one go.
ERL_NIF_TERM split_with(ErlNifEnv* env, ERL_NIF_TERM bin, const ErlNifBinary& input, std::size_t offset,
                        const codec_options& opts, ERL_NIF_TERM native, bool have_native) {
    const bool dirty = on_dirty();
    if (input.size - offset > opts.budget && !dirty) {
        ERL_NIF_TERM argv[3] = {bin, enif_make_uint64(env, offset), native};
        if (!have_native && !quillon_make_native_options(env, opts, &argv[2])) {
            return quillon_error_atom(env, "enomem");
        }
        return enif_schedule_nif(env, "split", ERL_NIF_DIRTY_JOB_CPU_BOUND, codec_split, 3, argv);
    }
    // On a normal scheduler the values are read a tenth of a slice at a time; once the slice
    // is used up the caller gets the scheduler back before going on.
    std::size_t pos = offset;
    ERL_NIF_TERM newest_first = enif_make_list(env, 0);
    for (;;) {
        const values_result r = quillon_decode_values(env, input.data, input.size, pos, opts.decode,
                                                      dirty ? SIZE_MAX : 2560, newest_first);
        pos = r.end;
        newest_first = r.newest_first;
        ERL_NIF_TERM terms;
        if (r.status == decode_status::complete && pos != input.size &&
            (dirty || enif_consume_timeslice(env, 10) == 0)) {
            continue;
        }
        enif_make_reverse_list(env, newest_first, &terms);
        if (r.status == decode_status::complete && pos != input.size) {
            const ERL_NIF_TERM more = enif_make_atom(env, "more");
            const ERL_NIF_TERM next = enif_make_uint64(env, pos);
            if (have_native) return enif_make_tuple3(env, more, terms, next);
            if (!quillon_make_native_options(env, opts, &native)) return quillon_error_atom(env, "enomem");
            return enif_make_tuple4(env, more, terms, next, native);
        }
        const char* reason = r.status == decode_status::complete ? nullptr : quillon_decode_reason(r.status);
        if (r.status == decode_status::complete || r.status == decode_status::incomplete) {
            // The tail: the bytes of an incomplete last value, copied, or nothing.
            ERL_NIF_TERM tail;
            if (quillon_binary(env, input.size - pos, input.data + pos, &tail)) {
                return enif_make_tuple3(env, enif_make_atom(env, "ok"), terms, tail);
            }
            reason = "enomem";
        }
        return enif_make_tuple4(env, enif_make_atom(env, "error"), enif_make_atom(env, reason),
                                enif_make_uint64(env, pos), terms);
    }
}

// unpack_all(Binary, Options): split's answers from the first byte on, or {error, {badarg,
// Binary}}.
ERL_NIF_TERM codec_unpack_all(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM bad;
    if (!read_list(env, argv[1], &opts, &bad)) return bad;
    ErlNifBinary input;
    if (!enif_inspect_binary(env, argv[0], &input)) return quillon_error_with(env, "badarg", argv[0]);
    return split_with(env, argv[0], input, 0, opts, 0, false);
}

// split(Binary, Offset, Options): the values from Offset on, Options in native form.
ERL_NIF_TERM codec_split(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ErlNifUInt64 offset = 0;
    ErlNifBinary input;
    if (!enif_get_uint64(env, argv[1], &offset) || !quillon_native_options(env, argv[2], &opts) ||
        !enif_inspect_binary(env, argv[0], &input) || offset > input.size) {
        return enif_make_badarg(env);
    }
    return split_with(env, argv[0], input, static_cast<std::size_t>(offset), opts, argv[2], true);
}

// options(Options): the options in native form, for an unpacker to keep, or {bad_option, Cause}.
ERL_NIF_TERM codec_options_nif(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM answer;
    if (!read_list(env, argv[0], &opts, &answer)) return answer;
    if (!quillon_make_native_options(env, opts, &answer)) return quillon_error_atom(env, "enomem");
    return answer;
}

// ---- values that arrive in pieces: quillon:feed/2 (pieces.cpp) --------------------------

// scan(Binary, Pause, Held, Options): see quillon_scan_piece.
ERL_NIF_TERM codec_scan(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    return quillon_scan_piece(env, argc, argv);
}

// join(Pieces, Options): see quillon_join_pieces.
ERL_NIF_TERM codec_join(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    return quillon_join_pieces(env, argc, argv);
}

int codec_load(ErlNifEnv* env, void** /*priv*/, ERL_NIF_TERM /*info*/) {
    return quillon_pieces_load(env) ? 0 : 1;
}

int codec_upgrade(ErlNifEnv* env, void** /*priv*/, void** /*old_priv*/, ERL_NIF_TERM /*info*/) {
    return quillon_pieces_load(env) ? 0 : 1;
}

ErlNifFunc codec_funcs[] = {
    {"pack", 2, codec_pack, 0},   {"unpack", 2, codec_unpack, 0},       {"unpack_all", 2, codec_unpack_all, 0},
    {"split", 3, codec_split, 0}, {"options", 1, codec_options_nif, 0}, {"scan", 4, codec_scan, 0},
    {"join", 2, codec_join, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_codec, codec_funcs, codec_load, nullptr, codec_upgrade, nullptr)
