// The native half of module quillon_codec, on which quillon's pack/2, unpack/2 and
// unpack_all/2 are built. Nothing here prints: every outcome is an answer term.
//
// The options arrive already checked, as quillon.erl packs them: an integer of flags, the
// depth limit (a non-negative integer, or infinity) and the budget.
//
// The budget keeps a normal scheduler free for other processes: a call whose input is
// larger than the budget's bytes (or, for pack, whose encoding grows past it) goes on on a
// dirty CPU scheduler, where it runs to the end. A call within the budget, the common case,
// is one plain call; what it costs is reported with enif_consume_timeslice.

#include <cstring>

#include <erl_nif.h>

#include "answers.hpp"

namespace {

// The bits of the flags integer.
constexpr unsigned flag_current = 1u << 0;
constexpr unsigned flag_atoms_as_strings = 1u << 1;
constexpr unsigned binaries_shift = 2;  // two bits: 0 automatic, 1 str, 2 bin
constexpr unsigned flag_return_maps = 1u << 4;
constexpr unsigned flag_tag_bin = 1u << 5;
constexpr unsigned flag_timestamps = 1u << 6;
constexpr unsigned all_flags = (1u << 7) - 1;

[[nodiscard]] bool read_depth(ErlNifEnv* env, ERL_NIF_TERM t, std::size_t* depth) {
    ErlNifUInt64 n = 0;
    if (enif_get_uint64(env, t, &n)) {
        *depth = n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
        return true;
    }
    char name[16];
    if (enif_get_atom(env, t, name, sizeof name, ERL_NIF_LATIN1) > 0 && std::strcmp(name, "infinity") == 0) {
        *depth = SIZE_MAX;
        return true;
    }
    return false;
}

[[nodiscard]] bool read_budget(ErlNifEnv* env, ERL_NIF_TERM t, std::size_t* budget) {
    ErlNifUInt64 n = 0;
    if (!enif_get_uint64(env, t, &n)) return false;
    *budget = n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
    return true;
}

// True on a dirty scheduler, where the call is already off the normal ones.
bool on_dirty() { return enif_thread_type() != ERL_NIF_THR_NORMAL_SCHEDULER; }

[[nodiscard]] bool read_flags(ErlNifEnv* env, ERL_NIF_TERM t, unsigned* flags) {
    return enif_get_uint(env, t, flags) && (*flags & ~all_flags) == 0 &&
           ((*flags >> binaries_shift) & 3u) != 3u;
}

[[nodiscard]] bool read_decode_options(ErlNifEnv* env, ERL_NIF_TERM flags_term, ERL_NIF_TERM depth_term,
                                       decode_options* o) {
    unsigned flags = 0;
    if (!read_flags(env, flags_term, &flags) || !read_depth(env, depth_term, &o->max_depth)) return false;
    o->dialect = (flags & flag_current) != 0 ? wire::dialect::current : wire::dialect::raw;
    o->return_maps = (flags & flag_return_maps) != 0;
    o->tag_bin = (flags & flag_tag_bin) != 0;
    o->timestamps = (flags & flag_timestamps) != 0;
    return true;
}

[[nodiscard]] bool read_encode_options(ErlNifEnv* env, ERL_NIF_TERM flags_term, ERL_NIF_TERM depth_term,
                                       encode_options* o) {
    unsigned flags = 0;
    if (!read_flags(env, flags_term, &flags) || !read_depth(env, depth_term, &o->max_depth)) return false;
    o->dialect = (flags & flag_current) != 0 ? wire::dialect::current : wire::dialect::raw;
    o->atoms_as_strings = (flags & flag_atoms_as_strings) != 0;
    const unsigned binaries = (flags >> binaries_shift) & 3u;
    o->binaries = binaries == 1 ? binary_form::str : binaries == 2 ? binary_form::bin : binary_form::automatic;
    return true;
}

// pack(Term, Flags, MaxDepth, Budget): the binary, or {error, {badarg, Culprit}},
// {error, {too_deep, Container}} or {error, enomem}. An encoding that grows past the budget
// on a normal scheduler is dropped and made again from the start on a dirty one: the work
// done twice is at most the budget's, and nothing of the walk has to outlive the call.
ERL_NIF_TERM codec_pack(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    encode_options opts;
    std::size_t budget = 0;
    if (!read_encode_options(env, argv[1], argv[2], &opts) || !read_budget(env, argv[3], &budget)) {
        return enif_make_badarg(env);
    }
    const bool dirty = on_dirty();
    opts.budget = dirty ? SIZE_MAX : budget;
    pack_buffer out;
    const encode_result r = quillon_encode(out, env, argv[0], opts);
    if (r.status == encode_status::over_budget) {
        return enif_schedule_nif(env, "pack", ERL_NIF_DIRTY_JOB_CPU_BOUND, codec_pack, argc, argv);
    }
    return quillon_pack_answer(env, out, r);
}

ERL_NIF_TERM ok(ErlNifEnv* env, ERL_NIF_TERM t) { return enif_make_tuple2(env, enif_make_atom(env, "ok"), t); }

// unpack(Binary, Flags, MaxDepth, Budget): {ok, Term} or {error, Reason}, Reason one of
// incomplete, malformed, unrepresentable, enomem, {trailing_bytes, Offset} and {badarg,
// Binary}. The value is decoded once; the bytes after it are not looked at.
ERL_NIF_TERM codec_unpack(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    decode_options opts;
    std::size_t budget = 0;
    if (!read_decode_options(env, argv[1], argv[2], &opts) || !read_budget(env, argv[3], &budget)) {
        return enif_make_badarg(env);
    }
    ErlNifBinary input;
    if (!enif_inspect_binary(env, argv[0], &input)) return quillon_error_with(env, "badarg", argv[0]);
    if (input.size > budget && !on_dirty()) {
        return enif_schedule_nif(env, "unpack", ERL_NIF_DIRTY_JOB_CPU_BOUND, codec_unpack, argc, argv);
    }
    const decode_result r = quillon_decode_value(env, input.data, input.size, opts);
    (void)quillon_report_work(env, r.values, r.end);
    if (r.status != decode_status::complete) return quillon_error_atom(env, quillon_decode_reason(r.status));
    if (r.end != input.size) return quillon_error_with(env, "trailing_bytes", enif_make_uint64(env, r.end));
    return ok(env, r.term);
}

// split(Binary, Offset, Flags, MaxDepth, Budget): decodes the values laid end to end from
// Offset, as many as fit in a timeslice. Answers {more, Terms, Offset1} when the slice ran
// out first (the caller calls again from Offset1), {ok, Terms, Tail} at the end, Tail the
// copied bytes of an incomplete last value, or {error, Reason, Offset1, Terms} for the value
// at Offset1. Terms are in stream order. More bytes than the budget from Offset on are
// decoded on a dirty scheduler, in one go.
ERL_NIF_TERM codec_split(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    decode_options opts;
    ErlNifUInt64 offset = 0;
    ErlNifBinary input;
    std::size_t budget = 0;
    if (!read_decode_options(env, argv[2], argv[3], &opts) || !enif_get_uint64(env, argv[1], &offset) ||
        !read_budget(env, argv[4], &budget) || !enif_inspect_binary(env, argv[0], &input) ||
        offset > input.size) {
        return enif_make_badarg(env);
    }
    const bool dirty = on_dirty();
    if (input.size - offset > budget && !dirty) {
        return enif_schedule_nif(env, "split", ERL_NIF_DIRTY_JOB_CPU_BOUND, codec_split, argc, argv);
    }
    // Terms are gathered newest first and the list reversed at the end.
    ERL_NIF_TERM acc = enif_make_list(env, 0);
    auto pos = static_cast<std::size_t>(offset);
    std::size_t values = 0;
    std::size_t bytes = 0;
    for (;;) {
        if (pos == input.size) {
            ERL_NIF_TERM list, tail;
            enif_make_reverse_list(env, acc, &list);
            if (!quillon_binary(env, 0, nullptr, &tail)) return quillon_error_atom(env, "enomem");
            return enif_make_tuple3(env, enif_make_atom(env, "ok"), list, tail);
        }
        const decode_result r = quillon_decode_value(env, input.data + pos, input.size - pos, opts);
        ERL_NIF_TERM list;
        if (r.status == decode_status::incomplete) {
            ERL_NIF_TERM tail;
            if (!quillon_binary(env, input.size - pos, input.data + pos, &tail)) {
                enif_make_reverse_list(env, acc, &list);
                return enif_make_tuple4(env, enif_make_atom(env, "error"), enif_make_atom(env, "enomem"),
                                        enif_make_uint64(env, pos), list);
            }
            enif_make_reverse_list(env, acc, &list);
            return enif_make_tuple3(env, enif_make_atom(env, "ok"), list, tail);
        }
        if (r.status != decode_status::complete) {
            enif_make_reverse_list(env, acc, &list);
            return enif_make_tuple4(env, enif_make_atom(env, "error"),
                                    enif_make_atom(env, quillon_decode_reason(r.status)),
                                    enif_make_uint64(env, pos), list);
        }
        acc = enif_make_list_cell(env, r.term, acc);
        pos += r.end;
        // The work is reported in tenths of a slice; once the slice is used up the caller gets
        // the scheduler back before going on.
        values += r.values;
        bytes += r.end;
        if (dirty || values / 256 + bytes / 65536 < 10) continue;
        values = 0;
        bytes = 0;
        if (pos != input.size && enif_consume_timeslice(env, 10) != 0) {
            enif_make_reverse_list(env, acc, &list);
            return enif_make_tuple3(env, enif_make_atom(env, "more"), list, enif_make_uint64(env, pos));
        }
    }
}

int codec_upgrade(ErlNifEnv* /*env*/, void** /*priv*/, void** /*old_priv*/, ERL_NIF_TERM /*info*/) { return 0; }

ErlNifFunc codec_funcs[] = {
    {"pack", 4, codec_pack, 0},
    {"unpack", 4, codec_unpack, 0},
    {"split", 5, codec_split, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_codec, codec_funcs, nullptr, nullptr, codec_upgrade, nullptr)
