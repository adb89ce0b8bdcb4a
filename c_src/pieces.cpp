// The values that arrive in pieces (quillon:unpacker/1 and feed/2), one native call a piece.
//
// The state is one term, {Head, Options, Held, Counters}, made, read and checked in pause.cpp
// (with the arguments of the calls a feed schedules): what its form shows to be wrong makes it
// not_an_unpacker; held bytes changed by hand decode as the bytes they are.
//
// A feed scans the piece from the pause (each byte once), and once the value ends in it joins
// the held pieces and the value's last bytes into one buffer and decodes it; then decodes the
// values that lie wholly in the piece, as unpack_all/2 does, and scans the tail, the beginning
// of the next value (copied, so that the piece is not kept alive for a few bytes of it). Each
// step reads or copies about a budget's bytes, then, if the piece goes on, reschedules itself
// with enif_schedule_nif (flags 0: a normal scheduler) with what it needs in the new call's
// arguments: the scan an interim state; the join a resource owning the buffer, whose
// destructor releases it when a killed caller's arguments are collected; the decodes the job of
// decode_call.cpp, which goes on here once done.

#include "pieces.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "answers.hpp"
#include "decode_call.hpp"
#include "pause.hpp"

namespace {

// From the library's table: a feed of small pieces answers once a piece.
const quillon_answer_atoms& atoms(ErlNifEnv* env) { return quillon_atom_table_of(env).answer; }

ERL_NIF_TERM not_an_unpacker(ErlNifEnv* env) { return atoms(env).not_an_unpacker; }

// ---- answers -----------------------------------------------------------------------------

// A feed's answer: {ok, Terms, State}, or {error, Why, Terms}. A value joined from pieces comes
// first in Terms; when its decode built it in an env of its own, what stands for it there is
// swapped for it and the answer, made in that env, handed over to the caller, so that the
// value is not copied into the caller's heap by the natives and again by each of its
// collections while it grows.
ERL_NIF_TERM fed_answer(ErlNifEnv* env, bool ok, ERL_NIF_TERM terms, ERL_NIF_TERM other) {
    ERL_NIF_TERM first;
    ERL_NIF_TERM rest;
    ErlNifEnv* own = nullptr;
    ERL_NIF_TERM value;
    if (!enif_get_list_cell(env, terms, &first, &rest) || !quillon_decode_owned(env, first, &own, &value)) {
        // From an array: the variadic maker walks its arguments, a part of a small piece's time.
        const ERL_NIF_TERM e[3] = {ok ? atoms(env).ok : atoms(env).error, ok ? terms : other,
                                   ok ? other : terms};
        return enif_make_tuple_from_array(env, e, 3);
    }
    const ERL_NIF_TERM list = enif_make_list_cell(own, value, enif_make_copy(own, rest));
    const ERL_NIF_TERM mine = enif_make_copy(own, other);
    return quillon_decode_hand_over_owned(env, first,
                                          ok ? enif_make_tuple3(own, atoms(env).ok, list, mine)
                                             : enif_make_tuple3(own, atoms(env).error, mine, list));
}

ERL_NIF_TERM fed_error(ErlNifEnv* env, const char* reason, std::uint64_t at, ERL_NIF_TERM terms) {
    return fed_answer(env, false, terms,
                      enif_make_tuple2(env, enif_make_atom(env, reason), enif_make_uint64(env, at)));
}

ERL_NIF_TERM fed_ok(ErlNifEnv* env, ERL_NIF_TERM terms, ERL_NIF_TERM state) {
    return fed_answer(env, true, terms, state);
}

// first ++ rest, first being short (the value a join made, or the values before a tail).
ERL_NIF_TERM append(ErlNifEnv* env, ERL_NIF_TERM first, ERL_NIF_TERM rest) {
    if (enif_is_empty_list(env, first)) return rest;
    ERL_NIF_TERM reversed;
    if (!enif_make_reverse_list(env, first, &reversed)) return rest;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, reversed, &head, &reversed)) rest = enif_make_list_cell(env, head, rest);
    return rest;
}

ERL_NIF_TERM values_from(ErlNifEnv* env, ERL_NIF_TERM options, const codec_options& opts, std::uint64_t fed,
                         ERL_NIF_TERM bin, std::size_t from, ERL_NIF_TERM terms);

// ---- the scan ------------------------------------------------------------------------------

// The fewest bytes that must still come before the paused value can end: what is left of the
// body being passed (at least a byte, as the value is incomplete), and a byte for each value
// the containers opened in this call still owe beyond the one in progress. The counters in the
// state's list from earlier calls are not counted, so this is a lower bound; added to the bytes
// held, it refuses as soon as its header is read a value that could never fit under the cap.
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

ERL_NIF_TERM join_start(ErlNifEnv* env, const feed_in& in, ERL_NIF_TERM bin, std::size_t end,
                        ERL_NIF_TERM terms);
ERL_NIF_TERM scan_go_on(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Scans bin from `at` on for the value the state holds the beginning of (or, nothing held, for
// the value that begins at bin's first byte), `terms` being the values this feed has decoded
// so far. `charge`: whether the bytes are charged to the timeslice (a tail's were, by the
// decode that left it).
ERL_NIF_TERM scan_piece(ErlNifEnv* env, feed_in& in, ERL_NIF_TERM bin, const ErlNifBinary& bytes,
                        std::size_t at, ERL_NIF_TERM terms, bool charge) {
    feed_state& st = in.st;
    if (at == 0 && st.pause.skip > bytes.size) {
        // All of the piece is body that goes on past it: nothing to read (the common case of a
        // big str or bin in small pieces). Past the cap as the scan would find it.
        const std::uint64_t start = st.fed - st.held;
        st.pause.skip -= bytes.size;
        if (past_cap(st.held, bytes.size, st.pause.skip, in.opts.max_buffer)) {
            return fed_error(env, "too_large", start, terms);
        }
        st.fed += bytes.size;
        st.held += bytes.size;
        ERL_NIF_TERM state;
        if (!quillon_state_make(env, st, in.options, enif_make_list_cell(env, bin, in.held), in.counters,
                                &state)) {
            return fed_error(env, "enomem", start, terms);
        }
        return fed_ok(env, terms, state);
    }
    scan_counters owed;
    saved_counters saved{env, in.counters, false};
    owed.fetch = quillon_counters_fetch;
    owed.ctx = &saved;
    owed.saved = static_cast<std::size_t>(st.depth);
    const std::size_t n = scan_slice(st.pause, in.opts.budget, bytes.size - at);
    std::size_t end = 0;
    const decode_status s = quillon_scan_resume(bytes.data + at, n, in.opts.decode, &st.pause, &owed, &end);
    if (saved.damaged) return not_an_unpacker(env);
    if (charge) (void)quillon_report_work(env, 0, s == decode_status::complete ? end : n);
    const std::uint64_t start = st.fed - st.held;  // where the value began in the stream
    switch (s) {
    case decode_status::complete:
        return join_start(env, in, bin, at + end, terms);
    case decode_status::incomplete: {
        const ERL_NIF_TERM counters = quillon_counters_push(env, owed, saved.rest);
        st.depth = owed.loaded.size() + owed.saved;
        ERL_NIF_TERM state;
        if (at + n != bytes.size) {
            // The piece goes on in a new call, from an interim state: the pause moved on, the
            // piece not yet held.
            if (!quillon_state_make(env, st, in.options, in.held, counters, &state)) {
                return fed_error(env, "enomem", start, terms);
            }
            ERL_NIF_TERM next[quillon_scan_arity];
            quillon_scan_args(env, state, bin, at + n, terms, charge, next);
            quillon_slice_done(env, n);
            return enif_schedule_nif(env, "feed", 0, scan_go_on, quillon_scan_arity, next);
        }
        if (past_cap(st.held, bytes.size, bytes_still_owed(st.pause, owed), in.opts.max_buffer)) {
            return fed_error(env, "too_large", start, terms);
        }
        st.fed += bytes.size;
        st.held += bytes.size;
        if (!quillon_state_make(env, st, in.options, enif_make_list_cell(env, bin, in.held), counters,
                                &state)) {
            return fed_error(env, "enomem", start, terms);
        }
        return fed_ok(env, terms, state);
    }
    case decode_status::too_large:
        // At the header's offset in the stream: *end is past it, and it may have begun in an
        // earlier piece (its bytes then kept in the unit).
        return fed_error(env, "too_large", st.fed + at + end - st.pause.unit_len, terms);
    default:
        return fed_error(env, quillon_decode_reason(s), start, terms);
    }
}

// scan_go_on(State, Binary, Offset, Terms, Charge): the next slice of a scan that stopped.
ERL_NIF_TERM scan_go_on(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    feed_in in;
    ErlNifBinary bytes;
    std::size_t at = 0;
    bool charge = false;
    if (!quillon_scan_args_read(env, argv, &in, &bytes, &at, &charge)) return not_an_unpacker(env);
    return scan_piece(env, in, argv[1], bytes, at, argv[3], charge);
}

// ---- the join ------------------------------------------------------------------------------

// The copy of a join's slice: at least a page, so that {budget, 0} still gets on. Copying a byte
// is a small part of the work of decoding one, which the budget measures: a slice copies this
// many bytes a byte of budget, and charges the timeslice that much less.
constexpr std::size_t join_slice_min = 4096;
constexpr std::size_t copy_per_budget_byte = 8;

// The join's buffer decoded: the value, then the values wholly in the rest of the piece.
ERL_NIF_TERM join_decoded(ErlNifEnv* env, const decode_job& job, ERL_NIF_TERM value, const ErlNifBinary& bytes,
                          ERL_NIF_TERM /*input*/, ERL_NIF_TERM ctx) {
    join_ctx c;
    if (!quillon_join_ctx_read(env, ctx, &c)) return not_an_unpacker(env);
    const std::uint64_t start = c.fed - c.held;
    if (job.status == decode_status::too_large) return fed_error(env, "too_large", start + job.end, c.terms);
    if (job.status != decode_status::complete) {
        return fed_error(env, quillon_decode_reason(job.status), start, c.terms);
    }
    // Held bytes changed by hand may hold a value that ends before them.
    if (job.end != bytes.size) return fed_error(env, "malformed", start, c.terms);
    const ERL_NIF_TERM terms = append(env, c.terms, enif_make_list1(env, value));
    if (c.end == c.bytes.size) {
        ERL_NIF_TERM state;
        if (!quillon_state_fresh(env, c.fed + c.bytes.size, c.options, &state)) {
            return fed_error(env, "enomem", start, terms);
        }
        return fed_ok(env, terms, state);
    }
    return values_from(env, c.options, c.opts, c.fed, c.bin, static_cast<std::size_t>(c.end), terms);
}

ERL_NIF_TERM join_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// Copies a slice of the pieces from `list`, newest first (the last `taken` bytes of its head
// already copied), into the buffer from its end down, then goes on in a new call or decodes.
// Filling from the end takes the held pieces in the order the state keeps them, so that a join
// walks them as they are rather than through a reversed copy of a list of thousands of
// pieces. A piece that does not fit, or a list that ends first, is a state damaged by hand.
ERL_NIF_TERM join_slice(ErlNifEnv* env, ERL_NIF_TERM list, std::size_t taken, ERL_NIF_TERM buffer,
                        join_buffer* b, ERL_NIF_TERM ctx, const join_ctx& c) {
    std::size_t room =
        c.opts.budget > SIZE_MAX / copy_per_budget_byte ? SIZE_MAX : c.opts.budget * copy_per_budget_byte;
    if (room < join_slice_min) room = join_slice_min;
    const std::size_t filled = b->filled;
    ERL_NIF_TERM head;
    ERL_NIF_TERM rest;
    // Pieces that lie end to end in memory (parts of one binary, a file read whole and cut, say)
    // are copied as one run: one long copy writes memory faster than many short ones.
    const unsigned char* run = nullptr;
    std::size_t run_len = 0;
    unsigned char* run_to = nullptr;
    while (b->filled != b->bin.size && room != 0) {
        ErlNifBinary p;
        if (!enif_get_list_cell(env, list, &head, &rest) || !enif_inspect_binary(env, head, &p) ||
            taken > p.size) {
            return not_an_unpacker(env);
        }
        if (taken == p.size) {
            taken = 0;
            list = rest;
            continue;
        }
        std::size_t take = p.size - taken;
        if (take > room) take = room;
        if (take > b->bin.size - b->filled) return not_an_unpacker(env);
        const unsigned char* from = p.data + (p.size - taken - take);
        unsigned char* to = b->bin.data + (b->bin.size - b->filled - take);
        if (run == nullptr || from + take != run) {
            if (run != nullptr && run_len != 0) std::memcpy(run_to, run, run_len);
            run_len = 0;
        }
        run = from;
        run_to = to;
        run_len += take;
        b->filled += take;
        room -= take;
        taken += take;
    }
    if (run != nullptr && run_len != 0) std::memcpy(run_to, run, run_len);
    const std::size_t work = (b->filled - filled) / copy_per_budget_byte;
    (void)quillon_report_work(env, 0, work);
    if (b->filled == b->bin.size) {
        b->held = false;
        const ERL_NIF_TERM bytes = enif_make_binary(env, &b->bin);
        return quillon_decode(env, decode_kind::join, bytes, 0, c.opts.decode, c.opts.budget, join_decoded,
                              ctx);
    }
    ERL_NIF_TERM next[quillon_join_arity];
    quillon_join_args(env, list, taken, buffer, ctx, next);
    quillon_slice_done(env, work);
    return enif_schedule_nif(env, "feed", 0, join_copy, quillon_join_arity, next);
}

// join_copy(Pieces left, Taken, Buffer, Ctx): the next slice of a join's copy.
ERL_NIF_TERM join_copy(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    join_ctx c;
    join_buffer* b = nullptr;
    std::size_t taken = 0;
    if (!quillon_join_args_read(env, argv, &taken, &b, &c)) return not_an_unpacker(env);
    return join_slice(env, argv[0], taken, argv[2], b, argv[3], c);
}

// The value held ends at `end` of bin: the held pieces and bin[0, end) are copied into one
// buffer, which is decoded. The pieces are counted first, so that a state damaged by hand
// cannot have a buffer made bigger than what it holds; the copy takes them newest first, as
// the state holds them, bin[0, end) in front.
ERL_NIF_TERM join_start(ErlNifEnv* env, const feed_in& in, ERL_NIF_TERM bin, std::size_t end,
                        ERL_NIF_TERM terms) {
    const feed_state& st = in.st;
    std::uint64_t sum = 0;
    ERL_NIF_TERM list = in.held;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        ErlNifBinary p;
        if (!enif_inspect_binary(env, head, &p) || p.size == 0 || p.size > st.held - sum) {
            return not_an_unpacker(env);
        }
        sum += p.size;
    }
    if (!enif_is_empty_list(env, list) || sum != st.held) return not_an_unpacker(env);
    const ERL_NIF_TERM pieces = enif_make_list_cell(env, enif_make_sub_binary(env, bin, 0, end), in.held);
    const std::uint64_t start = st.fed - st.held;
    const ERL_NIF_TERM ctx = quillon_join_ctx(env, in, bin, end, terms);
    join_ctx c;
    if (!quillon_join_ctx_read(env, ctx, &c)) return not_an_unpacker(env);
    ERL_NIF_TERM buffer;
    join_buffer* b = quillon_join_buffer_new(env, static_cast<std::size_t>(st.held) + end, &buffer);
    if (b == nullptr) return fed_error(env, "enomem", start, terms);
    return join_slice(env, pieces, 0, buffer, b, ctx, c);
}

// ---- the values wholly in a piece ----------------------------------------------------------

// What the decode of a piece's values carries on: {Options, Fed, Terms}, Fed where the piece
// begins in the stream, Terms the values this feed gave before them.
ERL_NIF_TERM values_decoded(ErlNifEnv* env, const decode_job& job, ERL_NIF_TERM made, const ErlNifBinary& bytes,
                            ERL_NIF_TERM /*input*/, ERL_NIF_TERM ctx) {
    feed_in in;
    std::uint64_t fed = 0;
    ERL_NIF_TERM before;
    if (!quillon_values_ctx_read(env, ctx, &in.opts, &in.options, &fed, &before)) return not_an_unpacker(env);
    const ERL_NIF_TERM terms = append(env, before, made);
    if (job.status != decode_status::complete && job.status != decode_status::incomplete) {
        return fed_error(env, quillon_decode_reason(job.status), fed + job.end, terms);
    }
    ERL_NIF_TERM state;
    if (job.end == bytes.size) {
        if (!quillon_state_fresh(env, fed + bytes.size, in.options, &state)) {
            return fed_error(env, "enomem", fed + job.end, terms);
        }
        return fed_ok(env, terms, state);
    }
    // The tail: the beginning of a value, which the scan takes from its first byte.
    ERL_NIF_TERM tail;
    const std::size_t tail_size = bytes.size - job.end;
    if (!quillon_binary(env, tail_size, bytes.data + job.end, &tail)) {
        return fed_error(env, "enomem", fed + job.end, terms);
    }
    ErlNifBinary tail_bytes;
    if (!enif_inspect_binary(env, tail, &tail_bytes)) return fed_error(env, "enomem", fed + job.end, terms);
    in.st.fed = fed + job.end;
    in.held = enif_make_list(env, 0);
    in.counters = in.held;
    return scan_piece(env, in, tail, tail_bytes, 0, terms, false);
}

ERL_NIF_TERM values_from(ErlNifEnv* env, ERL_NIF_TERM options, const codec_options& opts, std::uint64_t fed,
                         ERL_NIF_TERM bin, std::size_t from, ERL_NIF_TERM terms) {
    const ERL_NIF_TERM ctx = quillon_values_ctx(env, options, fed, terms);
    return quillon_decode(env, decode_kind::values, bin, from, opts.decode, opts.budget, values_decoded, ctx);
}

}  // namespace

ERL_NIF_TERM quillon_unpacker_new(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    codec_options opts;
    ERL_NIF_TERM cause;
    if (!quillon_read_options(env, argv[0], option_family::unpacker, &opts, &cause)) {
        return quillon_bad_option(env, cause);
    }
    ERL_NIF_TERM options;
    ERL_NIF_TERM state;
    if (!quillon_make_native_options(env, opts, &options) || !quillon_state_fresh(env, 0, options, &state)) {
        return enif_raise_exception(env, enif_make_atom(env, "enomem"));
    }
    return state;
}

ERL_NIF_TERM quillon_feed(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    feed_in in;
    if (!quillon_state_read(env, argv[0], &in)) return not_an_unpacker(env);
    ErlNifBinary bytes;
    if (!enif_inspect_binary(env, argv[1], &bytes)) return enif_make_atom(env, "not_iodata");
    const ERL_NIF_TERM nil = quillon_atom_table_of(env).empty_list;
    if (bytes.size == 0) return fed_ok(env, nil, argv[0]);
    if (in.st.held == 0) return values_from(env, in.options, in.opts, in.st.fed, argv[1], 0, nil);
    return scan_piece(env, in, argv[1], bytes, 0, nil, true);
}

ERL_NIF_TERM quillon_unpacker_buffered(ErlNifEnv* env, int /*argc*/, const ERL_NIF_TERM argv[]) {
    feed_in in;
    if (!quillon_state_read(env, argv[0], &in)) return not_an_unpacker(env);
    return enif_make_uint64(env, in.st.held);
}
