// The scan and the join of the values that arrive in pieces (quillon:feed/2).
//
// Each call reads or copies about a budget's bytes, then, if the piece goes on, reschedules
// itself with enif_schedule_nif (flags 0: a normal scheduler) and what it needs to go
// on in the new call's arguments, so that a big piece never holds a scheduler for long:
//   scan: {Binary, Offset, Pause, Held, Options}, the pause being terms the collector sees;
//   join: {Pieces left, offset in the first, Buffer, Options}, the buffer a resource whose
//         destructor releases it when a killed caller's arguments are collected.

#include "pieces.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "answers.hpp"
#include "decode_call.hpp"
#include "options.hpp"

namespace {

// The atoms of the answers, made once: a feed of small pieces calls the scan once a piece.
struct piece_atoms {
    ERL_NIF_TERM complete, incomplete, ok, bin;
};

const piece_atoms& atoms(ErlNifEnv* env) {
    static const piece_atoms a = {enif_make_atom(env, "complete"), enif_make_atom(env, "incomplete"),
                                  enif_make_atom(env, "ok"), enif_make_atom(env, "bin")};
    return a;
}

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

// A pause term: start (before a value's first byte) or {Skip, Doomed, Unit, Depth, Counters,
// Declared}, Depth the length of Counters and Declared the elements the value's headers
// declared so far. Only what the scan could have made is accepted.
[[nodiscard]] bool read_pause(ErlNifEnv* env, ERL_NIF_TERM t, scan_pause* pause, scan_counters* owed,
                              saved_counters* saved) {
    char name[8];
    if (enif_get_atom(env, t, name, sizeof name, ERL_NIF_LATIN1) > 0) return std::strcmp(name, "start") == 0;
    int arity = 0;
    const ERL_NIF_TERM* e = nullptr;
    ErlNifUInt64 skip = 0;
    ErlNifUInt64 depth = 0;
    ErlNifUInt64 declared = 0;
    int doomed = 0;
    ErlNifBinary unit;
    if (!enif_get_tuple(env, t, &arity, &e) || arity != 6 || !enif_get_uint64(env, e[0], &skip) ||
        !enif_get_int(env, e[1], &doomed) || (doomed != 0 && doomed != 1) ||
        !enif_inspect_binary(env, e[2], &unit) || unit.size >= quillon_scan_unit_max ||
        (unit.size != 0 && skip != 0) || !enif_get_uint64(env, e[3], &depth) || !enif_is_list(env, e[4]) ||
        !enif_get_uint64(env, e[5], &declared)) {
        return false;
    }
    pause->declared = declared;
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
    *out = enif_make_tuple6(env, enif_make_uint64(env, pause.skip), enif_make_int(env, pause.doomed ? 1 : 0),
                            unit, enif_make_uint64(env, owed.loaded.size() + owed.saved), list,
                            enif_make_uint64(env, pause.declared));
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

// Whether an unpacker holding `held` bytes of a value, then `size` more, with at least `owed`
// still to come, would pass its cap. The sum saturates, so no cap (UINT64_MAX) is never passed.
bool past_cap(std::uint64_t held, std::uint64_t size, std::uint64_t owed, std::uint64_t cap) {
    std::uint64_t n = held;
    for (const std::uint64_t more : {size, owed}) n = n > UINT64_MAX - more ? UINT64_MAX : n + more;
    return n > cap;
}

// The bytes a slice of the scan reads: a body being passed costs nothing to pass, and at least
// a header's bytes are read, so that {budget, 0} still gets on an element at a time.
std::size_t scan_slice(const scan_pause& pause, std::size_t budget, std::size_t left) {
    std::uint64_t n = budget < quillon_scan_unit_max ? quillon_scan_unit_max : budget;
    n = n > UINT64_MAX - pause.skip ? UINT64_MAX : n + pause.skip;
    return n < left ? static_cast<std::size_t>(n) : left;
}

ERL_NIF_TERM scan_from(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// scan's work from Offset on: {Binary, Offset, Pause, Held, Options}, the body the pause was
// passing `passed` bytes shorter (the unpacker passed them without a call).
ERL_NIF_TERM scan_slice_at(ErlNifEnv* env, ERL_NIF_TERM bin, ErlNifUInt64 from, ERL_NIF_TERM pause_term,
                           ErlNifUInt64 passed, ERL_NIF_TERM held_term, ERL_NIF_TERM native) {
    codec_options opts;
    ErlNifBinary input;
    ErlNifUInt64 held = 0;
    scan_pause pause;
    scan_counters owed;
    saved_counters saved{env, enif_make_list(env, 0), false};
    owed.fetch = fetch_saved;
    owed.ctx = &saved;
    if (!quillon_native_options(env, native, &opts) || !enif_inspect_binary(env, bin, &input) ||
        from > input.size || !enif_get_uint64(env, held_term, &held) ||
        !read_pause(env, pause_term, &pause, &owed, &saved) || passed > pause.skip ||
        (passed != 0 && passed == pause.skip)) {
        return enif_make_badarg(env);
    }
    pause.skip -= passed;
    const auto at = static_cast<std::size_t>(from);
    const std::size_t n = scan_slice(pause, opts.budget, input.size - at);
    std::size_t end = 0;
    const decode_status s = quillon_scan_resume(input.data + at, n, opts.decode, &pause, &owed, &end);
    if (saved.damaged) return enif_make_badarg(env);
    (void)quillon_report_work(env, 0, s == decode_status::complete ? end : n);
    switch (s) {
    case decode_status::complete:
        return enif_make_tuple2(env, atoms(env).complete, enif_make_uint64(env, at + end));
    case decode_status::incomplete: {
        ERL_NIF_TERM p;
        if (!make_pause(env, pause, owed, saved.rest, &p)) return quillon_error_atom(env, "enomem");
        if (at + n != input.size) {
            const ERL_NIF_TERM next[5] = {bin, enif_make_uint64(env, at + n), p, held_term, native};
            quillon_slice_done(env, n);
            return enif_schedule_nif(env, "scan", 0, scan_from, 5, next);
        }
        const std::uint64_t still = bytes_still_owed(pause, owed);
        if (past_cap(held, input.size, still, opts.max_buffer)) return quillon_error_atom(env, "too_large");
        // The body still to pass: the unpacker passes a piece shorter than that without a call.
        return enif_make_tuple4(env, atoms(env).incomplete, p, enif_make_uint64(env, still),
                                enif_make_uint64(env, pause.skip));
    }
    case decode_status::too_large: {
        // At the header's offset in Binary: before its start when it began in an earlier piece.
        const auto header = static_cast<ErlNifSInt64>(at + end) - static_cast<ErlNifSInt64>(pause.unit_len);
        return enif_make_tuple3(env, enif_make_atom(env, "error"), enif_make_atom(env, "too_large"),
                                enif_make_int64(env, header));
    }
    default:
        return quillon_error_atom(env, quillon_decode_reason(s));
    }
}

ERL_NIF_TERM scan_from(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 from = 0;
    if (!enif_get_uint64(env, argv[1], &from)) return enif_make_badarg(env);
    return scan_slice_at(env, argv[0], from, argv[2], 0, argv[3], argv[4]);
}

// ---- join ----------------------------------------------------------------------------------

// The buffer the pieces are copied into, across the slices of one join. Its one owner is the
// resource, so the buffer goes when the last call's arguments do, whatever becomes of the
// caller; a finished join hands the buffer over (as the value's binary) or releases it.
struct join_buffer {
    ErlNifBinary bin;
    bool held;
    std::size_t filled;
};

ErlNifResourceType* join_buffer_type = nullptr;

void join_buffer_free(ErlNifEnv* /*env*/, void* obj) {
    auto* b = static_cast<join_buffer*>(obj);
    if (b->held) enif_release_binary(&b->bin);
    b->held = false;
}

// A new resource holding `size` bytes of buffer, as a term in *out; false without memory.
[[nodiscard]] join_buffer* new_join_buffer(ErlNifEnv* env, std::size_t size, ERL_NIF_TERM* out) {
    auto* b = static_cast<join_buffer*>(enif_alloc_resource(join_buffer_type, sizeof(join_buffer)));
    if (b == nullptr) return nullptr;
    b->held = false;
    b->filled = 0;
    b->held = enif_alloc_binary(size, &b->bin) != 0;
    *out = enif_make_resource(env, b);
    enif_release_resource(b);  // the term owns it now
    return b->held ? b : nullptr;
}

// The copy of a join's slice: at least a page, so that {budget, 0} still gets on.
constexpr std::size_t join_slice_min = 4096;

// The join once every byte is in the buffer: the buffer becomes a binary term, which is decoded
// as unpack/2 decodes (in slices past the budget), and a big str or bin of the value is a part
// of it rather than a copy.
ERL_NIF_TERM join_done(ErlNifEnv* env, join_buffer* b, const codec_options& opts) {
    b->held = false;
    const ERL_NIF_TERM bytes = enif_make_binary(env, &b->bin);
    return quillon_decode(env, decode_kind::join, bytes, 0, opts.decode, opts.budget);
}

ERL_NIF_TERM join_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Copies a slice of the pieces from `list` (its first `skip` bytes already dealt with) into
// the buffer, then goes on in a new call or finishes.
ERL_NIF_TERM join_slice(ErlNifEnv* env, ERL_NIF_TERM list, std::size_t skip, ERL_NIF_TERM buffer,
                        join_buffer* b, ERL_NIF_TERM native, const codec_options& opts) {
    std::size_t room = opts.budget < join_slice_min ? join_slice_min : opts.budget;
    const std::size_t copied = b->filled;
    ERL_NIF_TERM head;
    ERL_NIF_TERM rest;
    while (b->filled != b->bin.size && room != 0) {
        ErlNifBinary p;
        if (!enif_get_list_cell(env, list, &head, &rest) || !enif_inspect_binary(env, head, &p)) {
            return enif_make_badarg(env);
        }
        if (skip >= p.size) {
            skip -= p.size;
            list = rest;
            continue;
        }
        std::size_t take = p.size - skip;
        if (take > room) take = room;
        if (take > b->bin.size - b->filled) take = b->bin.size - b->filled;
        std::memcpy(b->bin.data + b->filled, p.data + skip, take);
        b->filled += take;
        room -= take;
        skip += take;
    }
    (void)quillon_report_work(env, 0, b->filled - copied);
    if (b->filled == b->bin.size) return join_done(env, b, opts);
    const ERL_NIF_TERM next[4] = {list, enif_make_uint64(env, skip), buffer, native};
    quillon_slice_done(env, b->filled - copied);
    return enif_schedule_nif(env, "join", 0, join_copy, 4, next);
}

// join's copy from argv: {Pieces left, Skip, Buffer, Options}.
ERL_NIF_TERM join_copy(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    join_buffer* b = nullptr;
    ErlNifUInt64 skip = 0;
    if (!enif_get_uint64(env, argv[1], &skip) ||
        !enif_get_resource(env, argv[2], join_buffer_type, reinterpret_cast<void**>(&b)) || !b->held ||
        !quillon_native_options(env, argv[3], &opts)) {
        return enif_make_badarg(env);
    }
    return join_slice(env, argv[0], static_cast<std::size_t>(skip), argv[2], b, argv[3], opts);
}

}  // namespace

bool quillon_pieces_load(ErlNifEnv* env) {
    join_buffer_type = quillon_resource_type(env, "quillon_join_buffer", join_buffer_free);
    return join_buffer_type != nullptr;
}

ERL_NIF_TERM quillon_scan_piece(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    ErlNifUInt64 passed = 0;
    if (!enif_get_uint64(env, argv[2], &passed)) return enif_make_badarg(env);
    return scan_slice_at(env, argv[0], 0, argv[1], passed, argv[3], argv[4]);
}

ERL_NIF_TERM quillon_join_pieces(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    if (!quillon_native_options(env, argv[1], &opts)) return enif_make_badarg(env);
    std::size_t total = 0;
    ERL_NIF_TERM list = argv[0];
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        ErlNifBinary p;
        if (!enif_inspect_binary(env, head, &p)) return enif_make_badarg(env);
        total += p.size;
    }
    if (!enif_is_empty_list(env, list) || total == 0) return enif_make_badarg(env);
    ERL_NIF_TERM buffer;
    join_buffer* b = new_join_buffer(env, total, &buffer);
    if (b == nullptr) return quillon_error_atom(env, "enomem");
    return join_slice(env, argv[0], 0, buffer, b, argv[1], opts);
}
