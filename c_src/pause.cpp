// The forms that a call that stops leaves for the call that goes on (pause.hpp).
//
// The unpacker's state is one term, {Head, Options, Held, Counters}, made and read only here:
//   Head      a small binary (a heap binary, cheap to make anew each piece): a tag with the
//             form's version, the counters of feed_state and the pause of the scan of the value
//             not yet whole, that of a header begun in an earlier piece included;
//   Options   the options in native form (options.cpp), the same term from piece to piece;
//   Held      the pieces held of that value, newest first: a piece is put in front, never copied
//             until the value's last byte comes, so a value of many pieces costs its bytes once;
//   Counters  the values owed to the containers of that value that the scan left open, innermost
//             first, fetched only when the scan closes its way down to them.
// A state is checked whenever it is read, as the options' native form is: what its form shows
// to be wrong makes it not_an_unpacker; held bytes changed by hand decode as the bytes they are.
//
// The other forms are the arguments of a call scheduled with enif_schedule_nif, where the
// collector sees them, and three resources: a join's buffer, a decode's job and a pack's job,
// each freed by its destructor when a killed caller's arguments are collected.

#include "pause.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "answers.hpp"
#include "wire.hpp"

namespace {

ErlNifResourceType* join_buffer_type = nullptr;
ErlNifResourceType* decode_call_type = nullptr;
ErlNifResourceType* pack_job_type = nullptr;

void join_buffer_free(ErlNifEnv* /*env*/, void* obj) {
    auto* b = static_cast<join_buffer*>(obj);
    if (b->held) enif_release_binary(&b->bin);
    b->held = false;
}

void destroy_decode_call(ErlNifEnv* /*env*/, void* obj) { static_cast<decode_call*>(obj)->~decode_call(); }

void pack_job_destructor(ErlNifEnv* /*env*/, void* obj) {
    quillon_pack_slot_release(*static_cast<pack_slot*>(obj));
}

// ---- the state's head --------------------------------------------------------------------

// The head: the tag and version, the 64-bit words of these two tables in order (big-endian),
// the doomed flag, the length of the unit kept, and that many bytes of it. A counter added to
// the scan's pause that must be carried across pieces is one more line in pause_words: the
// version is the count of words, so a head written before it is of another version, and refused.
constexpr std::uint64_t feed_state::*state_words[] = {&feed_state::fed, &feed_state::held, &feed_state::depth};
constexpr std::uint64_t scan_pause::*pause_words[] = {&scan_pause::skip, &scan_pause::declared};

constexpr std::size_t word_count =
    sizeof state_words / sizeof state_words[0] + sizeof pause_words / sizeof pause_words[0];
constexpr std::uint8_t head_tag[4] = {'q', 'u', 'n', static_cast<std::uint8_t>(word_count)};
constexpr std::size_t head_fixed = sizeof head_tag + 8 * word_count + 2;
static_assert(head_fixed + quillon_scan_unit_max <= quillon_state_head_max, "the head outgrew its room");

}  // namespace

bool quillon_pause_load(ErlNifEnv* env) {
    join_buffer_type = quillon_resource_type(env, "quillon_join_buffer", join_buffer_free);
    decode_call_type = quillon_resource_type(env, "quillon_decode_call", destroy_decode_call);
    pack_job_type = quillon_resource_type(env, "quillon_pack_job", pack_job_destructor);
    return join_buffer_type != nullptr && decode_call_type != nullptr && pack_job_type != nullptr;
}

std::size_t quillon_state_head_write(const feed_state& st, std::uint8_t* out) {
    std::uint8_t* p = out;
    std::memcpy(p, head_tag, sizeof head_tag);
    p += sizeof head_tag;
    for (const auto w : state_words) {
        wire::store64(p, st.*w);
        p += 8;
    }
    for (const auto w : pause_words) {
        wire::store64(p, st.pause.*w);
        p += 8;
    }
    *p++ = st.pause.doomed ? 1 : 0;
    *p++ = static_cast<std::uint8_t>(st.pause.unit_len);
    if (st.pause.unit_len != 0) std::memcpy(p, st.pause.unit, st.pause.unit_len);
    return head_fixed + st.pause.unit_len;
}

bool quillon_state_head_read(const std::uint8_t* p, std::size_t size, feed_state* st) {
    if (size < head_fixed || std::memcmp(p, head_tag, sizeof head_tag) != 0) return false;
    const std::uint8_t* q = p + sizeof head_tag;
    for (const auto w : state_words) {
        st->*w = wire::load64(q);
        q += 8;
    }
    for (const auto w : pause_words) {
        st->pause.*w = wire::load64(q);
        q += 8;
    }
    const std::uint8_t doomed = *q++;
    const std::size_t unit_len = *q++;
    if (doomed > 1 || unit_len >= quillon_scan_unit_max || size != head_fixed + unit_len) return false;
    st->pause.doomed = doomed == 1;
    st->pause.unit_len = unit_len;
    if (unit_len != 0) std::memcpy(st->pause.unit, q, unit_len);
    // A header kept whole would have been judged; a body is passed only between two units.
    if (unit_len != 0 && st->pause.skip != 0) return false;
    // Offsets stay far from wrapping around.
    return st->held <= st->fed && st->fed <= UINT64_MAX / 2;
}

// ---- the state term ----------------------------------------------------------------------

// Reads a state term; false for one this file did not make, or whose parts do not agree: bytes
// held past the cap (what no feed gives back), more open containers than max_depth allows,
// held pieces with nothing held or nothing held with pieces, a paused scan with nothing held
// (but in the interim state of a tail's scan, which no caller sees). The held pieces are
// counted only when the value is joined, so that a feed does not walk all of them each piece.
bool quillon_state_read(ErlNifEnv* env, ERL_NIF_TERM term, feed_in* in, bool interim) {
    int arity = 0;
    const ERL_NIF_TERM* e = nullptr;
    ErlNifBinary head;
    if (!enif_get_tuple(env, term, &arity, &e) || arity != 4 || !enif_inspect_binary(env, e[0], &head) ||
        !quillon_state_head_read(head.data, head.size, &in->st) ||
        !quillon_native_options(env, e[1], &in->opts) || !enif_is_list(env, e[2]) || !enif_is_list(env, e[3])) {
        return false;
    }
    const feed_state& st = in->st;
    if (st.held > in->opts.max_buffer || st.depth > in->opts.decode.max_depth) return false;
    if ((st.held == 0) != (enif_is_empty_list(env, e[2]) != 0)) return false;
    const bool paused = st.pause.skip != 0 || st.pause.unit_len != 0 || st.pause.doomed || st.depth != 0 ||
                        st.pause.declared != 0;
    if (st.held == 0 && paused && !interim) return false;
    if (st.depth == 0 && !enif_is_empty_list(env, e[3])) return false;
    in->options = e[1];
    in->held = e[2];
    in->counters = e[3];
    return true;
}

bool quillon_state_make(ErlNifEnv* env, const feed_state& st, ERL_NIF_TERM options, ERL_NIF_TERM held,
                        ERL_NIF_TERM counters, ERL_NIF_TERM* out) {
    std::uint8_t bytes[quillon_state_head_max];
    const std::size_t n = quillon_state_head_write(st, bytes);
    ERL_NIF_TERM head;
    std::uint8_t* p = enif_make_new_binary(env, n, &head);
    if (p == nullptr) return false;
    std::memcpy(p, bytes, n);
    *out = enif_make_tuple4(env, head, options, held, counters);
    return true;
}

bool quillon_state_fresh(ErlNifEnv* env, std::uint64_t fed, ERL_NIF_TERM options, ERL_NIF_TERM* out) {
    feed_state st;
    st.fed = fed;
    const ERL_NIF_TERM nil = enif_make_list(env, 0);
    return quillon_state_make(env, st, options, nil, nil, out);
}

// ---- the scan's counters -----------------------------------------------------------------

bool quillon_counters_fetch(void* ctx, std::uint64_t* counter) {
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

ERL_NIF_TERM quillon_counters_push(ErlNifEnv* env, const scan_counters& owed, ERL_NIF_TERM rest) {
    ERL_NIF_TERM counters = rest;
    // The innermost counter ends up at the head.
    for (std::size_t i = 0; i < owed.loaded.size(); ++i) {
        counters = enif_make_list_cell(env, enif_make_uint64(env, *owed.loaded.at(i)), counters);
    }
    return counters;
}

// ---- a feed that goes on later -------------------------------------------------------------

void quillon_scan_args(ErlNifEnv* env, ERL_NIF_TERM state, ERL_NIF_TERM bin, std::size_t at, ERL_NIF_TERM terms,
                       bool charge, ERL_NIF_TERM out[quillon_scan_arity]) {
    const ERL_NIF_TERM next[] = {state, bin, enif_make_uint64(env, at), terms,
                                 enif_make_int(env, charge ? 1 : 0)};
    std::memcpy(out, next, sizeof next);
}

bool quillon_scan_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], feed_in* in, ErlNifBinary* bytes,
                            std::size_t* at, bool* charge) {
    ErlNifUInt64 offset = 0;
    int flag = 0;
    if (!quillon_state_read(env, argv[0], in, true) || !enif_inspect_binary(env, argv[1], bytes) ||
        !enif_get_uint64(env, argv[2], &offset) || offset > bytes->size || !enif_get_int(env, argv[4], &flag)) {
        return false;
    }
    *at = static_cast<std::size_t>(offset);
    *charge = flag != 0;
    return true;
}

join_buffer* quillon_join_buffer_new(ErlNifEnv* env, std::size_t size, ERL_NIF_TERM* out) {
    auto* b = static_cast<join_buffer*>(enif_alloc_resource(join_buffer_type, sizeof(join_buffer)));
    if (b == nullptr) return nullptr;
    b->held = enif_alloc_binary(size, &b->bin) != 0;
    b->filled = 0;
    *out = enif_make_resource(env, b);
    enif_release_resource(b);  // the term owns it now
    return b->held ? b : nullptr;
}

ERL_NIF_TERM quillon_join_ctx(ErlNifEnv* env, const feed_in& in, ERL_NIF_TERM bin, std::size_t end,
                              ERL_NIF_TERM terms) {
    return enif_make_tuple6(env, in.options, enif_make_uint64(env, in.st.fed),
                            enif_make_uint64(env, in.st.held), bin, enif_make_uint64(env, end), terms);
}

bool quillon_join_ctx_read(ErlNifEnv* env, ERL_NIF_TERM t, join_ctx* c) {
    int arity = 0;
    const ERL_NIF_TERM* e = nullptr;
    if (!enif_get_tuple(env, t, &arity, &e) || arity != 6 || !quillon_native_options(env, e[0], &c->opts) ||
        !enif_get_uint64(env, e[1], &c->fed) || !enif_get_uint64(env, e[2], &c->held) ||
        !enif_inspect_binary(env, e[3], &c->bytes) || !enif_get_uint64(env, e[4], &c->end) ||
        c->end > c->bytes.size || c->held > c->fed) {
        return false;
    }
    c->options = e[0];
    c->bin = e[3];
    c->terms = e[5];
    return true;
}

void quillon_join_args(ErlNifEnv* env, ERL_NIF_TERM list, std::size_t taken, ERL_NIF_TERM buffer,
                       ERL_NIF_TERM ctx, ERL_NIF_TERM out[quillon_join_arity]) {
    const ERL_NIF_TERM next[] = {list, enif_make_uint64(env, taken), buffer, ctx};
    std::memcpy(out, next, sizeof next);
}

bool quillon_join_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], std::size_t* taken, join_buffer** b,
                            join_ctx* c) {
    ErlNifUInt64 n = 0;
    if (!enif_get_uint64(env, argv[1], &n) ||
        !enif_get_resource(env, argv[2], join_buffer_type, reinterpret_cast<void**>(b)) || !(*b)->held ||
        !quillon_join_ctx_read(env, argv[3], c)) {
        return false;
    }
    *taken = static_cast<std::size_t>(n);
    return true;
}

ERL_NIF_TERM quillon_values_ctx(ErlNifEnv* env, ERL_NIF_TERM options, std::uint64_t fed, ERL_NIF_TERM terms) {
    return enif_make_tuple3(env, options, enif_make_uint64(env, fed), terms);
}

bool quillon_values_ctx_read(ErlNifEnv* env, ERL_NIF_TERM ctx, codec_options* opts, ERL_NIF_TERM* options,
                             std::uint64_t* fed, ERL_NIF_TERM* terms) {
    int arity = 0;
    const ERL_NIF_TERM* e = nullptr;
    ErlNifUInt64 at = 0;
    if (!enif_get_tuple(env, ctx, &arity, &e) || arity != 3 || !quillon_native_options(env, e[0], opts) ||
        !enif_get_uint64(env, e[1], &at)) {
        return false;
    }
    *options = e[0];
    *fed = at;
    *terms = e[2];
    return true;
}

// ---- a decode that goes on later -----------------------------------------------------------

decode_call* quillon_decode_call_new(ErlNifEnv* env, ERL_NIF_TERM* term) {
    void* mem = enif_alloc_resource(decode_call_type, sizeof(decode_call));
    if (mem == nullptr) return nullptr;
    auto* call = new (mem) decode_call();
    *term = enif_make_resource(env, mem);
    enif_release_resource(mem);
    return call;
}

decode_call* quillon_decode_call_of(ErlNifEnv* env, ERL_NIF_TERM term) {
    decode_call* call = nullptr;
    if (!enif_get_resource(env, term, decode_call_type, reinterpret_cast<void**>(&call))) return nullptr;
    return call;
}

void quillon_decode_args(ErlNifEnv* env, ERL_NIF_TERM call_term, decode_kind kind, ERL_NIF_TERM input,
                         ERL_NIF_TERM keep, std::size_t budget, ERL_NIF_TERM ctx,
                         ERL_NIF_TERM out[quillon_decode_arity]) {
    const ERL_NIF_TERM args[] = {call_term,
                                 enif_make_uint(env, static_cast<unsigned>(kind)),
                                 input,
                                 keep,
                                 enif_make_uint64(env, budget),
                                 ctx == 0 ? input : ctx};
    std::memcpy(out, args, sizeof args);
}

bool quillon_decode_args_read(ErlNifEnv* env, const ERL_NIF_TERM argv[], decode_resume* r) {
    unsigned kind = 0;
    ErlNifUInt64 budget = 0;
    r->call = quillon_decode_call_of(env, argv[0]);
    if (r->call == nullptr || !enif_get_uint(env, argv[1], &kind) ||
        kind > static_cast<unsigned>(decode_kind::join) || !enif_get_uint64(env, argv[4], &budget) ||
        !enif_inspect_binary(env, argv[2], &r->bytes) || r->call->job.done != r->call->ordering) {
        return false;
    }
    r->kind = static_cast<decode_kind>(kind);
    r->budget = static_cast<std::size_t>(budget);
    return true;
}

// ---- a pack that goes on later -------------------------------------------------------------

namespace {

// The job's memory follows the slot in the resource, aligned as a malloc block would be.
constexpr std::size_t job_offset =
    (sizeof(pack_slot) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

}  // namespace

void quillon_pack_slot_release(pack_slot& slot) {
    if (!slot.held) return;
    slot.held = false;
    quillon_encode_job_release(*slot.job);
}

void* quillon_pack_slot_memory(void* ctx, std::size_t size) {
    void* obj = enif_alloc_resource(pack_job_type, job_offset + size);
    if (obj == nullptr) return nullptr;
    auto* slot = static_cast<pack_slot*>(obj);
    slot->held = false;
    slot->job = nullptr;
    *static_cast<pack_slot**>(ctx) = slot;
    return static_cast<char*>(obj) + job_offset;
}

ERL_NIF_TERM quillon_pack_slot_term(ErlNifEnv* env, pack_slot& slot, encode_job* job, std::size_t budget) {
    slot.held = true;
    slot.job = job;
    slot.budget = budget;
    const ERL_NIF_TERM resource = enif_make_resource(env, &slot);
    enif_release_resource(&slot);
    return resource;
}

pack_slot* quillon_pack_slot_of(ErlNifEnv* env, ERL_NIF_TERM term) {
    void* obj = nullptr;
    if (!enif_get_resource(env, term, pack_job_type, &obj)) return nullptr;
    auto* slot = static_cast<pack_slot*>(obj);
    return slot->held ? slot : nullptr;
}

void quillon_pack_args(ERL_NIF_TERM resource, ERL_NIF_TERM saved, ERL_NIF_TERM out[quillon_pack_arity]) {
    out[0] = resource;
    out[1] = saved;
}

ERL_NIF_TERM quillon_pack_pairs_wanted(ErlNifEnv* env, ERL_NIF_TERM resource, ERL_NIF_TERM saved,
                                       ERL_NIF_TERM map) {
    return enif_make_tuple4(env, quillon_atom_table_of(env).answer.map_pairs, map, resource, saved);
}
