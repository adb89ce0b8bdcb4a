// The native half of module quillon_codec, on which quillon's pack/2, unpack/2 and
// unpack_all/2 are built. Nothing here prints: every outcome is an answer term.
//
// The options arrive already checked, as quillon.erl packs them: an integer of flags, the
// depth limit (a non-negative integer, or infinity) and the budget.
//
// The budget keeps a normal scheduler free for other processes: a call whose input is
// larger than the budget's bytes goes on on a dirty CPU scheduler, where it runs to the end;
// pack pauses instead once its encoding grows past it, and goes on in later slices on a
// normal scheduler. A call within the budget, the common case, is one plain call; what it
// costs is reported with enif_consume_timeslice.

#include <cstring>

#include <erl_nif.h>

#include "answers.hpp"
#include "pack_job.hpp"

namespace {

// The bits of the flags integer.
constexpr unsigned flag_current = 1u << 0;
constexpr unsigned flag_atoms_as_strings = 1u << 1;
constexpr unsigned binaries_shift = 2;  // two bits: 0 automatic, 1 str, 2 bin
constexpr unsigned flag_return_maps = 1u << 4;
constexpr unsigned flag_tag_bin = 1u << 5;
constexpr unsigned flag_timestamps = 1u << 6;
constexpr unsigned flag_non_finite_atoms = 1u << 7;
constexpr unsigned all_flags = (1u << 8) - 1;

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
    o->non_finite_atoms = (flags & flag_non_finite_atoms) != 0;
    o->string_chunk = quillon_string_chunk;
    return true;
}

[[nodiscard]] bool read_encode_options(ErlNifEnv* env, ERL_NIF_TERM flags_term, ERL_NIF_TERM depth_term,
                                       encode_options* o) {
    unsigned flags = 0;
    if (!read_flags(env, flags_term, &flags) || !read_depth(env, depth_term, &o->max_depth)) return false;
    o->dialect = (flags & flag_current) != 0 ? wire::dialect::current : wire::dialect::raw;
    o->atoms_as_strings = (flags & flag_atoms_as_strings) != 0;
    o->non_finite_atoms = (flags & flag_non_finite_atoms) != 0;
    const unsigned binaries = (flags >> binaries_shift) & 3u;
    o->binaries = binaries == 1 ? binary_form::str : binaries == 2 ? binary_form::bin : binary_form::automatic;
    return true;
}

// pack(Term, Flags, MaxDepth, Budget): the binary, or {error, {badarg, Culprit}},
// {error, {too_deep, Container}} or {error, enomem}. An encoding that grows past the budget
// pauses and goes on in later slices on a normal scheduler (pack_job.cpp).
ERL_NIF_TERM codec_pack(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    encode_options opts;
    if (!read_encode_options(env, argv[1], argv[2], &opts) || !read_budget(env, argv[3], &opts.budget)) {
        return enif_make_badarg(env);
    }
    return quillon_pack_job_run(env, argv[0], opts);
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
    // On a normal scheduler the values are read a tenth of a slice at a time; once the slice
    // is used up the caller gets the scheduler back before going on.
    auto pos = static_cast<std::size_t>(offset);
    ERL_NIF_TERM newest_first = enif_make_list(env, 0);
    for (;;) {
        const values_result r = quillon_decode_values(env, input.data, input.size, pos, opts,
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
            return enif_make_tuple3(env, enif_make_atom(env, "more"), terms, enif_make_uint64(env, pos));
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

// ---- values that arrive in pieces: quillon:feed/2 --------------------------------------

// The counters of a paused scan below the innermost ones, as the Erlang list of the pause term,
// innermost first; the scan takes cells from its head only when it closes its way down to
// them, and the rest of the list is shared by the pause it gives back.
struct saved_counters {
    ErlNifEnv* env;
    ERL_NIF_TERM rest;
    bool damaged;
};

bool fetch_saved(void* ctx, std::uint64_t* counter) {
    auto* s = static_cast<saved_counters*>(ctx);
    ERL_NIF_TERM head;
    ErlNifUInt64 c = 0;
    if (!enif_get_list_cell(s->env, s->rest, &head, &s->rest) || !enif_get_uint64(s->env, head, &c) || c == 0) {
        s->damaged = true;
        return false;
    }
    *counter = c;
    return true;
}

// A pause term: start (before a value's first byte) or {Skip, Doomed, Unit, Depth, Counters},
// Depth the length of Counters. Only what the scan could have made is accepted.
[[nodiscard]] bool read_pause(ErlNifEnv* env, ERL_NIF_TERM t, scan_pause* pause, scan_counters* owed,
                              saved_counters* saved) {
    char name[8];
    if (enif_get_atom(env, t, name, sizeof name, ERL_NIF_LATIN1) > 0) return std::strcmp(name, "start") == 0;
    int arity = 0;
    const ERL_NIF_TERM* e = nullptr;
    ErlNifUInt64 skip = 0;
    ErlNifUInt64 depth = 0;
    int doomed = 0;
    ErlNifBinary unit;
    if (!enif_get_tuple(env, t, &arity, &e) || arity != 5 || !enif_get_uint64(env, e[0], &skip) ||
        !enif_get_int(env, e[1], &doomed) || (doomed != 0 && doomed != 1) ||
        !enif_inspect_binary(env, e[2], &unit) || unit.size >= quillon_scan_unit_max ||
        (unit.size != 0 && skip != 0) || !enif_get_uint64(env, e[3], &depth) || !enif_is_list(env, e[4])) {
        return false;
    }
    pause->skip = skip;
    pause->doomed = doomed == 1;
    pause->unit_len = unit.size;
    if (unit.size != 0) std::memcpy(pause->unit, unit.data, unit.size);
    owed->saved = static_cast<std::size_t>(depth);
    saved->rest = e[4];
    return true;
}

bool make_pause(ErlNifEnv* env, const scan_pause& pause, scan_counters& owed, ERL_NIF_TERM rest,
                ERL_NIF_TERM* out) {
    // A few bytes, on the process heap.
    ERL_NIF_TERM unit;
    unsigned char* u = enif_make_new_binary(env, pause.unit_len, &unit);
    if (u == nullptr) return false;
    if (pause.unit_len != 0) std::memcpy(u, pause.unit, pause.unit_len);
    ERL_NIF_TERM list = rest;
    // The innermost counter ends up at the head.
    for (std::size_t i = 0; i < owed.loaded.size(); ++i) {
        list = enif_make_list_cell(env, enif_make_uint64(env, *owed.loaded.at(i)), list);
    }
    *out = enif_make_tuple5(env, enif_make_uint64(env, pause.skip), enif_make_int(env, pause.doomed ? 1 : 0),
                            unit, enif_make_uint64(env, owed.loaded.size() + owed.saved), list);
    return true;
}

// The fewest bytes that must still come before the paused value can end: what is left of the
// body being passed (at least a byte, as the value is incomplete), and a byte for each value
// the containers opened in this call still owe beyond the one in progress. The counters held
// in the pause term from earlier calls are not counted, so this is a lower bound; the unpacker
// adds it to the bytes it holds to refuse, as soon as its header is read, a value that could
// never fit under its cap.
std::uint64_t bytes_still_owed(const scan_pause& pause, const scan_counters& owed) {
    std::uint64_t n = pause.skip == 0 ? 1 : pause.skip;
    for (std::size_t i = 0; i < owed.loaded.size(); ++i) {
        const std::uint64_t more = *owed.loaded.at(i) - 1;
        n = n > UINT64_MAX - more ? UINT64_MAX : n + more;
    }
    return n;
}

// scan(Binary, Pause, Flags, MaxDepth): goes on with the scan of a value from Pause (start for
// a value that begins at Binary's first byte), reading each byte of Binary once. Answers
// {complete, End} when the value ends at offset End of Binary, {incomplete, Pause1, Owed} when
// Binary ends first (at least Owed more bytes must come), or {error, Reason} (malformed,
// enomem) as unpack_all/2 would for the value's bytes laid end to end.
ERL_NIF_TERM codec_scan(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    decode_options opts;
    ErlNifBinary input;
    scan_pause pause;
    scan_counters owed;
    saved_counters saved{env, enif_make_list(env, 0), false};
    owed.fetch = fetch_saved;
    owed.ctx = &saved;
    if (!read_decode_options(env, argv[2], argv[3], &opts) || !enif_inspect_binary(env, argv[0], &input) ||
        !read_pause(env, argv[1], &pause, &owed, &saved)) {
        return enif_make_badarg(env);
    }
    std::size_t end = 0;
    const decode_status s = quillon_scan_resume(input.data, input.size, opts, &pause, &owed, &end);
    if (saved.damaged) return enif_make_badarg(env);
    (void)quillon_report_work(env, 0, s == decode_status::complete ? end : input.size);
    switch (s) {
    case decode_status::complete:
        return enif_make_tuple2(env, enif_make_atom(env, "complete"), enif_make_uint64(env, end));
    case decode_status::incomplete: {
        ERL_NIF_TERM p;
        if (!make_pause(env, pause, owed, saved.rest, &p)) return quillon_error_atom(env, "enomem");
        return enif_make_tuple3(env, enif_make_atom(env, "incomplete"), p,
                                enif_make_uint64(env, bytes_still_owed(pause, owed)));
    }
    default:
        return quillon_error_atom(env, quillon_decode_reason(s));
    }
}

// The bytes of a value that came in pieces, gathered once: copied into one buffer (released on
// every path) that the decoder reads, or, for a value that is one str or bin, straight into
// the binary that is its term.
struct joined {
    ErlNifBinary bin{};
    bool held = false;
    joined() = default;
    joined(const joined&) = delete;
    joined& operator=(const joined&) = delete;
    ~joined() {
        if (held) enif_release_binary(&bin);
    }
};

// Copies bytes [from, from + n) of the pieces laid end to end to out.
void copy_from_pieces(const scratch_stack<ErlNifBinary, 16>& pieces, std::size_t from, std::size_t n,
                      std::uint8_t* out) {
    for (std::size_t i = 0; i < pieces.size() && n != 0; ++i) {
        const ErlNifBinary& p = *pieces.at(i);
        if (from >= p.size) {
            from -= p.size;
            continue;
        }
        const std::size_t take = p.size - from < n ? p.size - from : n;
        std::memcpy(out, p.data + from, take);
        out += take;
        n -= take;
        from = 0;
    }
}

// join(Pieces, Flags, MaxDepth, Budget): decodes the one value whose bytes are the binaries of
// Pieces (oldest first) laid end to end, as unpack/4 would decode their concatenation: {ok,
// Term} or {error, Reason}. More bytes than the budget are decoded on a dirty scheduler.
ERL_NIF_TERM codec_join(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    decode_options opts;
    std::size_t budget = 0;
    if (!read_decode_options(env, argv[1], argv[2], &opts) || !read_budget(env, argv[3], &budget)) {
        return enif_make_badarg(env);
    }
    scratch_stack<ErlNifBinary, 16> pieces;
    std::size_t total = 0;
    ERL_NIF_TERM list = argv[0];
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        const std::size_t at = pieces.open(1);
        if (at == SIZE_MAX) return quillon_error_atom(env, "enomem");
        if (!enif_inspect_binary(env, head, pieces.at(at))) return enif_make_badarg(env);
        total += pieces.at(at)->size;
    }
    if (!enif_is_empty_list(env, list) || total == 0) return enif_make_badarg(env);
    if (total > budget && !on_dirty()) {
        return enif_schedule_nif(env, "join", ERL_NIF_DIRTY_JOB_CPU_BOUND, codec_join, argc, argv);
    }
    (void)quillon_report_work(env, 0, total);
    // A str or bin that is the whole value: its body is the term's binary.
    std::uint8_t first[1 + 4] = {};
    copy_from_pieces(pieces, 0, total < sizeof first ? total : sizeof first, first);
    const wire::head h = wire::heads(opts.dialect).entries[first[0]];
    const std::size_t header = 1 + std::size_t{h.extra};
    if ((h.k == wire::kind::str || h.k == wire::kind::bin) && total >= header) {
        const std::size_t n = h.extra == 0 ? h.fixed : wire::load_length(first + 1, h.extra);
        if (total - header == n) {
            ErlNifBinary body;
            if (!enif_alloc_binary(n, &body)) return quillon_error_atom(env, "enomem");
            copy_from_pieces(pieces, header, n, body.data);
            ERL_NIF_TERM t = enif_make_binary(env, &body);
            if (h.k == wire::kind::bin && opts.tag_bin) {
                t = enif_make_tuple2(env, enif_make_atom(env, "bin"), t);
            }
            return ok(env, t);
        }
    }
    joined buf;
    if (!enif_alloc_binary(total, &buf.bin)) return quillon_error_atom(env, "enomem");
    buf.held = true;
    copy_from_pieces(pieces, 0, total, buf.bin.data);
    const decode_result r = quillon_decode_value(env, buf.bin.data, total, opts);
    if (r.status != decode_status::complete) return quillon_error_atom(env, quillon_decode_reason(r.status));
    if (r.end != total) return quillon_error_with(env, "trailing_bytes", enif_make_uint64(env, r.end));
    return ok(env, r.term);
}

int codec_load(ErlNifEnv* env, void** /*priv*/, ERL_NIF_TERM /*info*/) {
    return quillon_pack_job_open(env) ? 0 : 1;
}

int codec_upgrade(ErlNifEnv* env, void** /*priv*/, void** /*old_priv*/, ERL_NIF_TERM /*info*/) {
    return quillon_pack_job_open(env) ? 0 : 1;
}

ErlNifFunc codec_funcs[] = {
    {"pack", 4, codec_pack, 0}, {"unpack", 4, codec_unpack, 0}, {"split", 5, codec_split, 0},
    {"scan", 4, codec_scan, 0}, {"join", 4, codec_join, 0},
};

}  // namespace

ERL_NIF_INIT(quillon_codec, codec_funcs, codec_load, nullptr, codec_upgrade, nullptr)
