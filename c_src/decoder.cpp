#include "decoder.hpp"

#include <cmath>
#include <cstring>

#include "datetime.hpp"
#include "scratch.hpp"
#include "terms.hpp"

namespace {

using wire::head;
using wire::kind;

// ---- the judge of bytes ---------------------------------------------------------------------
// Every reader of MessagePack here, whole binaries and pieces alike, asks this one function what
// the element at hand is; none of them decides from the bytes by itself.

enum class verdict : std::uint8_t {
    value,      // a whole value of `unit` bytes
    open,       // a container's header of `unit` bytes, owing `n` values (two per pair)
    body,       // a str, bin or ext header of `unit` bytes (an ext's with its type), `n` bytes to pass
    need,       // `unit` bytes must be at hand before it can say
    malformed,  // no value begins so, or a type -1 ext that no timestamp is
};

struct element {
    verdict v;
    std::size_t unit;
    std::uint64_t n;
    bool doomed;  // body: a type -1 ext of no timestamp's length, malformed once its body is passed
    bool pairs;   // open: a map's, whose values owed are two a pair
};

// The element whose first `have` bytes (at least one) are at q. An element's unit is what must
// be seen together: its first byte and length or count field, a scalar's payload, an ext's type,
// and a timestamp's data, which is checked as a whole.
inline element judge(const wire::head_table& heads, const std::uint8_t* q, std::size_t have) {
    // A fixstr, the most common form in records (their keys), without the table.
    if ((q[0] & 0xe0u) == wire::fixstr) {
        const std::uint64_t n = q[0] & 0x1fu;
        return {n == 0 ? verdict::value : verdict::body, 1, n, false, false};
    }
    const head h = heads.entries[q[0]];
    const std::size_t header = 1 + std::size_t{h.extra};
    if (h.k == kind::bad) return {verdict::malformed, 1, 0, false, false};
    if (have < header) return {verdict::need, header, 0, false, false};
    if (h.k == kind::scalar) return {verdict::value, header, 0, false, false};
    const std::uint64_t n = h.extra == 0 ? h.fixed : wire::load_length(q + 1, h.extra);
    switch (h.k) {
    case kind::str:
    case kind::bin:
        return {n == 0 ? verdict::value : verdict::body, header, n, false, false};
    case kind::array:
        return {verdict::open, header, n, false, false};
    case kind::map:
        return {verdict::open, header, 2 * n, false, true};
    default:
        break;  // ext
    }
    if (have < header + 1) return {verdict::need, header + 1, 0, false, false};
    if (static_cast<std::int8_t>(q[header]) != wire::timestamp_type) {
        return {n == 0 ? verdict::value : verdict::body, header + 1, n, false, false};
    }
    if (n == 4 || n == 8 || n == 12) {
        const std::size_t unit = header + 1 + static_cast<std::size_t>(n);
        if (have < unit) return {verdict::need, unit, 0, false, false};
        std::int64_t s = 0;
        std::uint32_t ns = 0;
        const bool ok = wire::read_timestamp(q + header + 1, static_cast<std::size_t>(n), &s, &ns);
        return {ok ? verdict::value : verdict::malformed, unit, 0, false, false};
    }
    // No timestamp has this length; the verdict waits for the whole body all the same, as a
    // reader of contiguous bytes would only see it there.
    if (n == 0) return {verdict::malformed, header + 1, 0, false, false};
    return {verdict::body, header + 1, n, true, false};
}

// A container's header adds the elements it declares (a map's pairs) to its value's count, in
// *declared; false, leaving it, when that passes the cap. Every reader asks this at the header,
// beside its check of depth, so a value is refused before any element it declares is read,
// and however its bytes are cut.
// Without a cap (unpack/2's default, and unpack_stream/1's) nothing is counted: the count
// would be read only to be compared with it, and every header pays for it.
inline bool declare(std::uint64_t* declared, const element& e, std::uint64_t cap) {
    if (cap == UINT64_MAX) return true;
    // A map owes two values a pair: its pairs are half of them (a shift, not a branch).
    const std::uint64_t elements = e.n >> static_cast<unsigned>(e.pairs);
    if (elements > cap - *declared) return false;
    *declared += elements;
    return true;
}

// A value is whole: it settles the counters of the containers it closes. True when the
// outermost closes.
inline bool settle(scratch_stack<std::uint64_t, 64>& owed) {
    while (owed.size() > 0) {
        std::uint64_t* top = owed.at(owed.size() - 1);
        if (--*top != 0) return false;
        owed.close(owed.size() - 1);
    }
    return true;
}

// ---- terms straight from the bytes ------------------------------------------------------

// The short map keys met so far in this run, by their bytes: records decoded one after another
// carry the same keys, and each key's binary is then made once and shared (terms are immutable,
// so sharing one is the same as making it again). Direct-mapped; a slot is in use when its bit
// in `used` is set.
struct key_slot {
    const std::uint8_t* bytes;
    std::size_t size;
    ERL_NIF_TERM term;
};

constexpr std::size_t key_slots = 64;
constexpr std::size_t key_max = 24;

// A short string is a binary of its own, as binary_to_term/1 makes it (a heap binary: a header
// and its bytes on the process heap), holding nothing else alive: not a part of a copy of the
// input shared with other strings, which one string kept in ETS keeps whole.
constexpr std::size_t short_string_max = 64;

// The runtime keeps a map of up to shape_max keys as its keys in order, and sorts the keys it
// is given by inserting each in turn: in order, that is one comparison a key. The records of a
// stream carry the same keys in the same order, and the key cache makes them the same terms,
// so the order that sorts them is found once, for the first record, and the keys of the next
// ones are handed over already sorted.
constexpr std::size_t shape_max = 32;

struct map_shape {
    std::size_t n = 0;  // 0: no shape yet; the arrays are read only up to n, so not cleared
    ERL_NIF_TERM keys[shape_max];
    std::uint8_t order[shape_max];  // order[i]: the place among the keys of the i-th smallest
};

// One run of a job: what holds only while the call lasts (the bytes' address, the caches of
// terms) beside the job that outlives it.
struct builder;
inline void refresh(builder& b);

struct builder {
    ErlNifEnv* env;
    decode_job& j;
    const std::uint8_t* data;
    const std::uint8_t* p;
    const std::uint8_t* end;
    const decode_options& opts;
    const wire::head_table& heads;
    const quillon_atom_table& table;
    quillon_atoms atoms;
    const quillon_elixir_atoms& elixir;
    ERL_NIF_TERM nil_list;  // [], made once a run
    // The innermost open container's `full`, 0 with none open: the test of every element placed,
    // kept here rather than read through the stack of open containers each time (see refresh).
    std::size_t full = 0;
    // Where the innermost open map's terms begin, SIZE_MAX when the innermost container is an
    // array or none is open: whether a string is a key, without the stack (see refresh).
    std::size_t map_base = SIZE_MAX;
    // Where the next short string's bytes would begin if it followed the last one in the same
    // heap area, and whether the last one began an area of its own (see make_binary).
    std::uintptr_t next_short = 0;
    bool lone_short = false;
    std::size_t short_at = SIZE_MAX;  // the element (j.values_read) that string was
    ERL_NIF_TERM segments = 0;        // the keep's terms of earlier runs, newest segment first
    ERL_NIF_TERM newest_first = 0;    // values: the whole values so far, newest first
    // values: those of this run, oldest first, not yet put in front of newest_first (see
    // value_done): their cells are made in one block when the run ends.
    scratch_stack<ERL_NIF_TERM, 64> run_values;
    ERL_NIF_TERM input = 0;                         // the bytes' own binary term, when big strings may share it
    ERL_NIF_TERM partial = 0;                       // a closing array's list so far
    std::size_t room = SIZE_MAX;                    // the elements a closing array may still take in this run
    std::size_t closed = 0;                         // the elements put in a closing array's list in this run
    scratch_stack<ERL_NIF_TERM, 32> values_of_map;  // a closing map's values, apart from its keys
    map_shape shape;
    std::uint64_t used = 0;
    key_slot keys[key_slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): keys, see above
    builder(ErlNifEnv* e, ErlNifEnv* home, decode_job& job, const std::uint8_t* bytes, std::size_t len)
        : env(e),
          j(job),
          data(bytes),
          p(bytes + job.pos),
          end(bytes + len),
          opts(job.opts),
          heads(wire::heads(job.opts.dialect)),
          table(quillon_atom_table_of(home)),
          atoms(table.value),
          elixir(table.elixir),
          nil_list(enif_make_list(e, 0)) {
        refresh(*this);
    }
};

inline std::size_t left(const builder& b) { return static_cast<std::size_t>(b.end - b.p); }

// The stack of open containers changed: b.full follows it.
inline void refresh(builder& b) {
    const std::size_t n = b.j.open.size();
    const decode_open* top = n == 0 ? nullptr : b.j.open.at(n - 1);
    b.full = top == nullptr ? 0 : top->full;
    b.map_base = top != nullptr && top->is_map ? top->base : SIZE_MAX;
}

// A stand-in for a term that could not be made; the first reason is the one given.
ERL_NIF_TERM fail(builder& b, decode_status why) {
    if (b.j.failed == decode_status::complete) b.j.failed = why;
    return b.atoms.nil;
}

// The runtime has no NaN or infinite float: they are refused, or stand in as atoms that a
// peer's value can round-trip through (pack/2 writes them back).
ERL_NIF_TERM make_double(builder& b, double d) {
    if (std::isfinite(d)) return enif_make_double(b.env, d);
    if (!b.opts.non_finite_atoms) return fail(b, decode_status::unrepresentable);
    if (std::isnan(d)) return b.atoms.nan;
    return d > 0 ? b.atoms.infinity : b.atoms.neg_infinity;
}

// The n bytes of a short string into its binary, in words that may overlap rather than a call
// of memcpy: the call and its choice of a way for the length cost about as much as making the
// binary does.
inline void copy_short(unsigned char* to, const std::uint8_t* from, std::size_t n) {
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, from + at, sizeof w);
        std::memcpy(to + at, &w, sizeof w);
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) word(i);
        word(n - 8);
    } else if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, from, sizeof lo);
        std::memcpy(&hi, from + n - 4, sizeof hi);
        std::memcpy(to, &lo, sizeof lo);
        std::memcpy(to + n - 4, &hi, sizeof hi);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// A binary of its own; the big strings of bytes the caller gathered into a binary of its own
// are parts of it.
ERL_NIF_TERM make_binary(builder& b, const std::uint8_t* bytes, std::size_t n) {
    ERL_NIF_TERM t;
    if (n <= short_string_max) {
        unsigned char* to = enif_make_new_binary(b.env, n, &t);
        if (to == nullptr) return fail(b, decode_status::no_memory);
        copy_short(to, bytes, n);
        // Once the process's heap is full, the runtime gives a binary that does not fit in the
        // newest heap fragment a fragment of its own of exactly its size, and so the next one
        // too, as long as nothing else is made through the env in between (which takes a
        // fragment with room to spare): an allocation and, at the next collection, a release
        // for every string of a run of strings. Two strings, elements one after the other,
        // that each began an area of their own are taken for that, and a cell made through the
        // env (two words, garbage) makes it take such a fragment for the strings that follow.
        // (A heap binary is two words and its bytes in whole words; were the layout other,
        // the cost would be a cell now and then.)
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(to);
        const bool follows = b.short_at + 1 == b.j.values_read;
        b.short_at = b.j.values_read;
        if (at != b.next_short + 2 * sizeof(ERL_NIF_TERM)) {
            if (b.lone_short && follows) (void)enif_make_list_cell(b.env, b.nil_list, b.nil_list);
            b.lone_short = true;
        } else {
            b.lone_short = false;
        }
        b.next_short = at + ((n + 7) & ~std::size_t{7});
        return t;
    }
    if (b.input != 0 && n >= static_cast<std::size_t>(b.end - b.data) / 2) {
        return enif_make_sub_binary(b.env, b.input, static_cast<std::size_t>(bytes - b.data), n);
    }
    if (!quillon_binary(b.env, n, bytes, &t)) return fail(b, decode_status::no_memory);
    return t;
}

// Whether the n bytes (at most key_max) at a and at b are the same, in words that may overlap
// rather than a call of memcmp.
inline bool same_short(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    const auto word = [&](std::size_t at) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        return x ^ y;
    };
    if (n >= 8) {
        std::uint64_t diff = word(n - 8);
        for (std::size_t i = 0; i + 8 < n; i += 8) diff |= word(i);
        return diff == 0;
    }
    return std::memcmp(a, b, n) == 0;
}

// A short str in a key's place is looked up among the keys already made.
inline ERL_NIF_TERM make_key(builder& b, const std::uint8_t* bytes, std::size_t n) {
    // The slot from the key's first and last word (they overlap below 16 bytes): a few
    // multiplies instead of one a byte. Keys alike in those words only share a slot; the
    // bytes are compared all the same.
    const std::size_t slot = [&] {
        std::uint64_t lo = 0;
        std::uint64_t hi = 0;
        if (n >= 8) {
            std::memcpy(&lo, bytes, 8);
            std::memcpy(&hi, bytes + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t a;
            std::uint32_t z;
            std::memcpy(&a, bytes, 4);
            std::memcpy(&z, bytes + n - 4, 4);
            lo = a;
            hi = z;
        } else if (n != 0) {
            lo = std::uint64_t{bytes[0]} | std::uint64_t{bytes[n / 2]} << 8 | std::uint64_t{bytes[n - 1]} << 16;
        }
        const std::uint64_t h = (lo * 0x9e3779b97f4a7c15u) ^ ((hi + n) * 0xc2b2ae3d27d4eb4fu);
        return static_cast<std::size_t>(h >> 58) & (key_slots - 1);
    }();
    key_slot& k = b.keys[slot];
    const std::uint64_t bit = std::uint64_t{1} << slot;
    if ((b.used & bit) != 0 && k.size == n && same_short(k.bytes, bytes, n)) return k.term;
    const decode_status before = b.j.failed;
    const ERL_NIF_TERM t = make_binary(b, bytes, n);
    if (b.j.failed == before) {
        k = key_slot{bytes, n, t};
        b.used |= bit;
    }
    return t;
}

// An array whose elements are all positive fixnums is an Erlang string: one call makes it.
bool all_fixnums(const std::uint8_t* p, std::size_t n) {
    // Eight bytes at a time: a fixnum has its high bit clear.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if ((w & high_bits) != 0) return false;
    }
    std::uint64_t tail = 0;
    for (; i < n; ++i) tail |= p[i];
    return (tail & 0x80u) == 0;
}

// An array of 64-bit floats only (the encoder writes every float so): each element is nine
// bytes, so the list is made from its last cell to its first, with no room for the elements.
bool all_float64(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i * 9] != wire::float64) return false;
    }
    return true;
}

ERL_NIF_TERM make_float64_list(builder& b, std::size_t n) {
    ERL_NIF_TERM list = b.nil_list;
    for (std::size_t i = n; i-- > 0;) {
        list = enif_make_list_cell(b.env, make_double(b, wire::load_double(b.p + i * 9 + 1)), list);
    }
    b.p += n * 9;
    b.j.values_read += n;
    return list;
}

ERL_NIF_TERM empty_map(builder& b) {
    if (b.opts.return_maps) return enif_make_new_map(b.env);
    const ERL_NIF_TERM nil_list = b.nil_list;
    return enif_make_tuple_from_array(b.env, &nil_list, 1);
}

// ---- terms kept across runs ---------------------------------------------------------------
// At a stop, the terms made since the last one become a segment: one tuple, put in front of
// the keep's list. A term is saved once however many stops it outlives, and read back once,
// when its container closes, so keeping them costs what making them cost, not more.

// The terms at [base, fresh_from) come back from the segments, and fresh_from falls to base:
// the container at base is closing. The segments wholly above base are dropped with it.
void restore(builder& b, std::size_t base) {
    decode_job& j = b.j;
    std::size_t hi = j.fresh_from;
    while (hi > base) {
        const std::size_t s = *j.saved_starts.at(j.saved_starts.size() - 1);
        ERL_NIF_TERM head;
        ERL_NIF_TERM tail;
        int arity = 0;
        const ERL_NIF_TERM* elems = nullptr;
        (void)enif_get_list_cell(b.env, b.segments, &head, &tail);
        (void)enif_get_tuple(b.env, head, &arity, &elems);
        const std::size_t lo = s > base ? s : base;
        std::memcpy(j.terms.at(lo), elems + (lo - s), (hi - lo) * sizeof(ERL_NIF_TERM));
        hi = lo;
        if (s < base) break;  // it still holds the terms below base
        j.saved_starts.close(j.saved_starts.size() - 1);
        b.segments = tail;
    }
    j.fresh_from = base;
}

// The terms made in this run become the newest segment; false without memory.
bool save(builder& b) {
    decode_job& j = b.j;
    while (j.saved_starts.size() > 0 && *j.saved_starts.at(j.saved_starts.size() - 1) >= j.fresh_from) {
        ERL_NIF_TERM head;
        j.saved_starts.close(j.saved_starts.size() - 1);
        (void)enif_get_list_cell(b.env, b.segments, &head, &b.segments);
    }
    // A tuple's arity is an unsigned: a stack of more terms than that goes in several.
    constexpr std::size_t most = std::size_t{1} << 24;
    while (j.fresh_from < j.terms.size()) {
        const std::size_t n = j.terms.size() - j.fresh_from < most ? j.terms.size() - j.fresh_from : most;
        const std::size_t at = j.saved_starts.open(1);
        if (at == SIZE_MAX) return false;
        *j.saved_starts.at(at) = j.fresh_from;
        const ERL_NIF_TERM segment =
            enif_make_tuple_from_array(b.env, j.terms.at(j.fresh_from), static_cast<unsigned>(n));
        b.segments = enif_make_list_cell(b.env, segment, b.segments);
        j.fresh_from += n;
    }
    return true;
}

// ---- containers ---------------------------------------------------------------------------

// The keys and values of a map in key order, by the shape of the last map with these keys, or a
// new shape found for them; false for keys that compare equal (a repeated key, or 1 and 1.0),
// which go the runtime's own way. The order only spares the runtime's sort work: it sorts the
// keys all the same, so a map never depends on it.
bool sort_by_shape(map_shape& shape, const ERL_NIF_TERM* keys, const ERL_NIF_TERM* vals, unsigned n,
                   ERL_NIF_TERM* sorted_keys, ERL_NIF_TERM* sorted_vals) {
    bool same = shape.n == n;
    for (unsigned i = 0; same && i < n; ++i) same = shape.keys[i] == keys[i];
    if (!same) {
        std::uint8_t order[shape_max];
        for (unsigned i = 0; i < n; ++i) {
            unsigned at = i;
            while (at > 0) {
                const int c = enif_compare(keys[order[at - 1]], keys[i]);
                if (c == 0) {
                    shape.n = 0;
                    return false;
                }
                if (c < 0) break;
                order[at] = order[at - 1];
                --at;
            }
            order[at] = static_cast<std::uint8_t>(i);
        }
        shape.n = n;
        std::memcpy(shape.keys, keys, n * sizeof(ERL_NIF_TERM));
        std::memcpy(shape.order, order, n);
    }
    for (unsigned i = 0; i < n; ++i) {
        sorted_keys[i] = keys[shape.order[i]];
        sorted_vals[i] = vals[shape.order[i]];
    }
    return true;
}

// The term of a container whose terms are all on the stack, from c.base.
ERL_NIF_TERM close(builder& b, const decode_open& c) {
    b.short_at = SIZE_MAX;  // what it makes comes between the strings before and after it
    if (c.base < b.j.fresh_from) restore(b, c.base);
    ERL_NIF_TERM* t = b.j.terms.at(c.base);
    const unsigned n = c.count;
    if (!c.is_map) return enif_make_list_from_array(b.env, t, n);
    if (b.opts.return_maps) {
        // The keys go to the first half of their place, the values apart.
        b.values_of_map.close(0);
        const std::size_t v = b.values_of_map.open(n);
        if (v == SIZE_MAX) return fail(b, decode_status::no_memory);  // the value is still read
        ERL_NIF_TERM* vals = b.values_of_map.at(v);
        for (std::size_t i = 0; i < n; ++i) {
            vals[i] = t[2 * i + 1];
            t[i] = t[2 * i];
        }
        ERL_NIF_TERM map;
        if (n <= shape_max && n > 1) {
            ERL_NIF_TERM sorted_keys[shape_max];
            ERL_NIF_TERM sorted_vals[shape_max];
            if (sort_by_shape(b.shape, t, vals, n, sorted_keys, sorted_vals) &&
                enif_make_map_from_arrays(b.env, sorted_keys, sorted_vals, n, &map)) {
                return map;
            }
        }
        if (enif_make_map_from_arrays(b.env, t, vals, n, &map)) return map;
        // A key repeats: pair by pair, the later one wins.
        map = enif_make_new_map(b.env);
        for (unsigned i = 0; i < n; ++i) enif_make_map_put(b.env, map, t[i], vals[i], &map);
        return map;
    }
    // Pair i's tuple takes the place of its key, which no later pair still needs.
    for (std::size_t i = 0; i < n; ++i) t[i] = enif_make_tuple2(b.env, t[2 * i], t[2 * i + 1]);
    const ERL_NIF_TERM list = enif_make_list_from_array(b.env, t, n);
    return enif_make_tuple_from_array(b.env, &list, 1);
}

// Where the next value goes: true when it is a key of the innermost open map.
inline bool in_key(const builder& b) {
    return b.map_base != SIZE_MAX && ((b.j.terms.size() - b.map_base) & 1) == 0;
}

// Building stops; the rest of the value is only judged. The open containers become counters
// of the values each still owes (the one in progress included); then `more` is a container
// just opened that owes that many, or, if `one_whole`, a value has just become whole.
enum class judging : std::uint8_t { on, whole, no_memory };

judging only_judge(builder& b, std::uint64_t more, bool one_whole) {
    decode_job& j = b.j;
    j.build = false;
    j.owed.close(0);
    for (std::size_t i = 0; i < j.open.size(); ++i) {
        const decode_open& c = *j.open.at(i);
        const std::size_t next = i + 1 < j.open.size() ? j.open.at(i + 1)->base : j.terms.size();
        const std::size_t at = j.owed.open(1);
        if (at == SIZE_MAX) return judging::no_memory;
        *j.owed.at(at) = c.full - next;
    }
    j.open.close(0);
    refresh(b);
    j.terms.close(0);
    j.fresh_from = 0;
    j.saved_starts.close(0);
    b.segments = b.nil_list;
    if (one_whole) return settle(j.owed) ? judging::whole : judging::on;
    const std::size_t at = j.owed.open(1);
    if (at == SIZE_MAX) return judging::no_memory;
    *j.owed.at(at) = more;
    return judging::on;
}

inline void first_failure(decode_job& j, decode_status why) {
    if (j.failed == decode_status::complete) j.failed = why;
}

// An ext's term, a timestamp's included. Kept out of read_element: exts are rare in the
// records it is tuned for, and their branches there cost the common elements registers.
[[gnu::noinline]] ERL_NIF_TERM make_ext(builder& b, const std::uint8_t* at, std::size_t header,
                                        std::size_t unit, std::size_t n) {
    const auto type = static_cast<std::int8_t>(at[header]);
    const std::uint8_t* data = at + header + 1;
    // A timestamp's data is inside its unit, any other ext's after it.
    const std::size_t size = type == wire::timestamp_type ? unit - header - 1 : n;
    if (type == wire::timestamp_type && b.opts.timestamps) {
        std::int64_t s = 0;
        std::uint32_t ns = 0;
        (void)wire::read_timestamp(data, size, &s, &ns);  // judged whole
        if (b.opts.datetime) {
            ERL_NIF_TERM t = 0;
            if (!quillon_make_datetime(b.env, b.elixir, s, ns, &t)) return fail(b, decode_status::no_memory);
            return t;
        }
        return enif_make_tuple3(b.env, b.atoms.timestamp, enif_make_int64(b.env, s), enif_make_uint(b.env, ns));
    }
    return enif_make_tuple3(b.env, b.atoms.ext, enif_make_int(b.env, type), make_binary(b, data, size));
}

// The term of a nil, boolean, float or integer whose first byte is c, its payload at q.
inline ERL_NIF_TERM make_scalar(builder& b, std::uint8_t c, const std::uint8_t* q) {
    switch (c) {
    case wire::nil:
        return b.atoms.nil;
    case wire::false_:
        return b.atoms.false_;
    case wire::true_:
        return b.atoms.true_;
    case wire::float32:
        return make_double(b, wire::load_float(q));
    case wire::float64:
        return make_double(b, wire::load_double(q));
    case wire::uint8:
        return enif_make_int(b.env, q[0]);
    case wire::uint16:
        return enif_make_int(b.env, wire::load16(q));
    case wire::uint32:
        return enif_make_uint64(b.env, wire::load32(q));
    case wire::uint64:
        return enif_make_uint64(b.env, wire::load64(q));
    case wire::int8:
        return enif_make_int(b.env, static_cast<std::int8_t>(q[0]));
    case wire::int16:
        return enif_make_int(b.env, static_cast<std::int16_t>(wire::load16(q)));
    case wire::int32:
        return enif_make_int(b.env, static_cast<std::int32_t>(wire::load32(q)));
    default:  // int 64
        return enif_make_int64(b.env, static_cast<std::int64_t>(wire::load64(q)));
    }
}

// ---- one run ------------------------------------------------------------------------------

enum class next : std::uint8_t { value, opened, judged, stop };

// Reads one element at b.p while building. A scalar, string or empty container gives its term
// in *t; a container with elements is opened; `judged` when building stopped there (what is
// left of the value is only judged); stop when the verdict is in (the job's status).
inline next read_element(builder& b, ERL_NIF_TERM* t, std::size_t slice_left) {
    decode_job& j = b.j;
    ++j.values_read;
    const std::uint8_t* const at = b.p;
    const std::uint8_t c = *at;
    if (c <= wire::positive_fixint_max) {
        ++b.p;
        *t = enif_make_int(b.env, c);
        return next::value;
    }
    if (c >= wire::negative_fixint) {
        ++b.p;
        *t = enif_make_int(b.env, static_cast<std::int8_t>(c));
        return next::value;
    }
    // A fixstr, the most common form in records (their keys and short values), without the
    // judge: its length is in its first byte.
    if ((c & 0xe0u) == wire::fixstr) {
        const std::size_t n = c & 0x1fu;
        if (left(b) - 1 < n) {
            j.status = decode_status::incomplete;
            return next::stop;
        }
        b.p += 1 + n;
        *t = n <= key_max && in_key(b) ? make_key(b, at + 1, n) : make_binary(b, at + 1, n);
        return next::value;
    }
    const element e = judge(b.heads, at, left(b));
    const head h = b.heads.entries[c];
    switch (e.v) {
    case verdict::need:
        j.status = decode_status::incomplete;
        return next::stop;
    case verdict::malformed:
        j.status = decode_status::malformed;
        return next::stop;
    case verdict::body:
        if (left(b) - e.unit < e.n) {
            j.status = decode_status::incomplete;
            return next::stop;
        }
        if (e.doomed) {
            j.status = decode_status::malformed;
            return next::stop;
        }
        break;
    case verdict::value:
        break;
    case verdict::open: {
        if (j.open.size() >= b.opts.max_depth) {
            j.status = decode_status::malformed;
            return next::stop;
        }
        if (!declare(&j.declared, e, b.opts.max_elements)) {
            j.status = decode_status::too_large;
            return next::stop;
        }
        b.p += e.unit;
        const bool is_map = h.k == kind::map;
        if (e.n == 0) {
            *t = is_map ? empty_map(b) : b.nil_list;
            return next::value;
        }
        // Every value takes a byte at least: a count past the bytes left cannot be whole.
        if (e.n > left(b)) {
            if (only_judge(b, e.n, false) == judging::on) return next::judged;
            j.status = decode_status::no_memory;
            return next::stop;
        }
        const auto n = static_cast<std::size_t>(e.n);
        if (!is_map && n >= 4 && n <= slice_left) {
            if (all_fixnums(b.p, n)) {
                *t = enif_make_string_len(b.env, reinterpret_cast<const char*>(b.p), n, ERL_NIF_LATIN1);
                b.p += n;
                j.values_read += n;
                return next::value;
            }
            if (left(b) / 9 >= n && n * 9 <= slice_left && all_float64(b.p, n)) {
                *t = make_float64_list(b, n);
                return next::value;
            }
        }
        const std::size_t o = j.open.open(1);
        if (o == SIZE_MAX) {
            first_failure(j, decode_status::no_memory);
            if (only_judge(b, e.n, false) == judging::on) return next::judged;
            j.status = decode_status::no_memory;
            return next::stop;
        }
        *j.open.at(o) = decode_open{j.terms.size(), j.terms.size() + n,
                                    static_cast<std::uint32_t>(is_map ? n / 2 : n), is_map};
        refresh(b);
        return next::opened;
    }
    }
    const auto n = static_cast<std::size_t>(e.n);
    b.p += e.unit + n;
    const std::size_t header = 1 + std::size_t{h.extra};
    switch (h.k) {
    case kind::str:
        *t = n <= key_max && in_key(b) ? make_key(b, at + e.unit, n) : make_binary(b, at + e.unit, n);
        return next::value;
    case kind::bin:
        *t = make_binary(b, at + e.unit, n);
        if (b.opts.tag_bin) *t = enif_make_tuple2(b.env, b.atoms.bin, *t);
        return next::value;
    case kind::ext:
        *t = make_ext(b, at, header, e.unit, n);
        return next::value;
    default:
        break;
    }
    *t = make_scalar(b, c, at + 1);
    return next::value;
}

// Puts a whole value in its container, and each container that fills into its own. whole
// when the outermost value is whole, in *out; building may stop on the way (no scratch memory),
// and with it the walk when even the counters have no room (no_memory).
inline judging place(builder& b, ERL_NIF_TERM t, ERL_NIF_TERM* out) {
    decode_job& j = b.j;
    for (;;) {
        if (j.open.size() == 0) {
            *out = t;
            return judging::whole;
        }
        const std::size_t at = j.terms.open(1);
        if (at == SIZE_MAX) {
            first_failure(j, decode_status::no_memory);
            *out = b.atoms.nil;
            return only_judge(b, 0, true);
        }
        *j.terms.at(at) = t;
        if (at + 1 != b.full) return judging::on;
        const decode_open& top = *j.open.at(j.open.size() - 1);
        if (!top.is_map && top.count > b.room) {
            // Too many to make in one go within the budget: from the last one, in runs.
            j.closing = true;
            j.close_at = top.full;
            b.partial = b.nil_list;
            return judging::on;
        }
        const decode_open c = top;
        t = close(b, c);
        j.open.close(j.open.size() - 1);
        refresh(b);
        j.terms.close(c.base);
    }
}

// The bytes of a value that cannot be made are judged to the verdict. True when it is in.
bool judge_on(builder& b, const std::uint8_t* stop_at) {
    decode_job& j = b.j;
    while (b.p < stop_at) {
        ++j.values_read;
        const element e = judge(b.heads, b.p, left(b));
        switch (e.v) {
        case verdict::need:
            j.status = decode_status::incomplete;
            return true;
        case verdict::malformed:
            j.status = decode_status::malformed;
            return true;
        case verdict::body:
            if (left(b) - e.unit < e.n) {
                j.status = decode_status::incomplete;
                return true;
            }
            if (e.doomed) {
                j.status = decode_status::malformed;
                return true;
            }
            b.p += e.unit + static_cast<std::size_t>(e.n);
            break;
        case verdict::value:
            b.p += e.unit;
            break;
        case verdict::open:
            if (j.owed.size() >= b.opts.max_depth) {
                j.status = decode_status::malformed;
                return true;
            }
            if (!declare(&j.declared, e, b.opts.max_elements)) {
                j.status = decode_status::too_large;
                return true;
            }
            b.p += e.unit;
            if (e.n != 0) {
                const std::size_t at = j.owed.open(1);
                if (at == SIZE_MAX) {
                    j.status = decode_status::no_memory;
                    return true;
                }
                *j.owed.at(at) = e.n;
                continue;
            }
            break;
        }
        if (settle(j.owed)) {
            // A whole value, but it could not be made.
            j.status = j.failed == decode_status::complete ? decode_status::no_memory : j.failed;
            return true;
        }
    }
    if (b.p == b.end) {
        j.status = decode_status::incomplete;
        return true;
    }
    return false;
}

// The job is done, its status set. `end` is past the value or values when complete, and for
// one value that proved whole but could not be made; else where the value that failed began.
void finish(builder& b) {
    decode_job& j = b.j;
    j.done = true;
    const bool whole =
        j.status == decode_status::complete ||
        (!j.values && (j.status == decode_status::unrepresentable || j.status == decode_status::no_memory));
    // A header past max_elements is where the reading stopped.
    j.end =
        whole || j.status == decode_status::too_large ? static_cast<std::size_t>(b.p - b.data) : j.value_start;
    j.open.close(0);
    refresh(b);
    j.terms.close(0);
    j.owed.close(0);
    j.saved_starts.close(0);
    j.fresh_from = 0;
    j.closing = false;
}

// The values of the run go in front of newest_first, newest first, their cells in one block.
void put_run_values(builder& b) {
    const std::size_t n = b.run_values.size();
    if (n == 0) return;
    ERL_NIF_TERM* v = b.run_values.at(0);
    for (std::size_t i = 0, k = n - 1; i < k; ++i, --k) {
        const ERL_NIF_TERM t = v[i];
        v[i] = v[k];
        v[k] = t;
    }
    b.newest_first = quillon_list_onto(b.env, v, n, b.newest_first);
    b.run_values.close(0);
}

// A value of the job is whole, its term t. True when the job is done with it.
inline bool value_done(builder& b, ERL_NIF_TERM t, ERL_NIF_TERM* result) {
    decode_job& j = b.j;
    if (j.failed != decode_status::complete) {
        j.status = j.failed;
        finish(b);
        return true;
    }
    if (!j.values) {
        j.status = decode_status::complete;
        finish(b);
        *result = t;
        return true;
    }
    const std::size_t at = b.run_values.open(1);
    if (at == SIZE_MAX) {
        put_run_values(b);
        b.newest_first = enif_make_list_cell(b.env, t, b.newest_first);
    } else {
        *b.run_values.at(at) = t;
    }
    b.short_at = SIZE_MAX;  // the cell comes between this value's strings and the next's
    j.value_start = static_cast<std::size_t>(b.p - b.data);
    j.declared = 0;
    return false;
}

// Puts elements of the closing array in front of its list, last first, while the run's room
// lasts: those made in this run from the stack, the others from the segments that hold them.
// True when all are in.
bool close_some(builder& b) {
    decode_job& j = b.j;
    const std::size_t base = j.open.at(j.open.size() - 1)->base;
    while (j.close_at > base) {
        if (b.room == 0) return false;
        std::size_t lo = j.close_at - (j.close_at - base < b.room ? j.close_at - base : b.room);
        const ERL_NIF_TERM* from = nullptr;
        std::size_t first = 0;
        if (j.close_at > j.fresh_from) {
            if (lo < j.fresh_from) lo = j.fresh_from;
            from = j.terms.at(0);
        } else {
            const std::size_t s = *j.saved_starts.at(j.saved_starts.size() - 1);
            ERL_NIF_TERM head;
            ERL_NIF_TERM tail;
            (void)enif_get_list_cell(b.env, b.segments, &head, &tail);
            if (s >= j.close_at) {
                // Wholly put in already.
                j.saved_starts.close(j.saved_starts.size() - 1);
                b.segments = tail;
                continue;
            }
            int arity = 0;
            (void)enif_get_tuple(b.env, head, &arity, &from);
            if (lo < s) lo = s;
            first = s;
        }
        b.partial = quillon_list_onto(b.env, from + (lo - first), j.close_at - lo, b.partial);
        b.room -= j.close_at - lo;
        b.closed += j.close_at - lo;
        j.close_at = lo;
    }
    return true;
}

// The closing array's list is whole: the array closes, and the list goes in its place.
judging closed(builder& b, ERL_NIF_TERM* out) {
    decode_job& j = b.j;
    const std::size_t base = j.open.at(j.open.size() - 1)->base;
    j.closing = false;
    j.open.close(j.open.size() - 1);
    refresh(b);
    j.terms.close(base);
    if (j.fresh_from > base) j.fresh_from = base;
    const ERL_NIF_TERM t = b.partial;
    b.partial = 0;
    return place(b, t, out);
}

// The loop of a run, until the job is done or the bytes up to stop_at (at most the end) are
// read.
void run(builder& b, const std::uint8_t* stop_at, ERL_NIF_TERM* result) {
    decode_job& j = b.j;
    for (;;) {
        if (!j.build) {
            if (judge_on(b, stop_at)) finish(b);
            return;
        }
        if (j.closing) {
            if (!close_some(b)) return;
            ERL_NIF_TERM whole = 0;
            const judging placed = closed(b, &whole);
            if (placed == judging::no_memory) {
                j.status = decode_status::no_memory;
                finish(b);
                return;
            }
            if (placed == judging::whole && value_done(b, whole, result)) return;
            continue;
        }
        for (;;) {
            if (b.p >= stop_at) {
                if (b.p == b.end) {
                    // Between values the bytes may end, and the values so far are the answer;
                    // inside a value they end it as incomplete.
                    j.status =
                        j.values && j.open.size() == 0 ? decode_status::complete : decode_status::incomplete;
                    finish(b);
                }
                return;
            }
            ERL_NIF_TERM t = 0;
            const next n = read_element(b, &t, static_cast<std::size_t>(stop_at - b.p));
            if (n == next::opened) continue;
            if (n == next::judged) break;
            if (n == next::stop) {
                finish(b);
                return;
            }
            ERL_NIF_TERM whole = 0;
            const judging placed = place(b, t, &whole);
            if (placed == judging::on) {
                if (!j.build || j.closing) break;
                continue;
            }
            if (placed == judging::no_memory) {
                j.status = decode_status::no_memory;
                finish(b);
                return;
            }
            if (value_done(b, whole, result)) return;
        }
    }
}

}  // namespace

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
    job->owed.close(0);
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
    to->owed.take(from->owed);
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
    if (own && j.fresh_from > 0) restore(b, 0);
    const std::uint8_t* const from = b.p;
    // At least one element a run, however small the budget.
    const std::uint8_t* const stop_at = budget >= len - j.pos ? b.end : b.p + budget + 1;
    // A run that can stop makes no list of more elements than its budget in one go, the last
    // run of a long array's bytes too: its list is then still made in runs of its own.
    b.room = budget == SIZE_MAX ? SIZE_MAX : budget + 1;
    ERL_NIF_TERM result = 0;
    run(b, stop_at, &result);
    put_run_values(b);
    job_run r{result, static_cast<std::size_t>(b.p - from) + b.closed};
    j.pos = static_cast<std::size_t>(b.p - data);
    if (!j.done && j.closing) {
        // The elements already in the list are done with.
        j.terms.close(j.close_at);
        if (j.fresh_from > j.close_at) j.fresh_from = j.close_at;
    }
    if (!j.done && !own && !save(b)) {
        j.status = decode_status::no_memory;
        finish(b);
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

decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                                 std::size_t* end) {
    const wire::head_table& heads = wire::heads(opts.dialect);
    scratch_stack<std::uint64_t, 64> owed;
    std::uint64_t declared = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= len) return decode_status::incomplete;
        const element e = judge(heads, data + pos, len - pos);
        switch (e.v) {
        case verdict::need:
            return decode_status::incomplete;
        case verdict::malformed:
            return decode_status::malformed;
        case verdict::body:
            if (len - pos - e.unit < e.n) return decode_status::incomplete;
            if (e.doomed) return decode_status::malformed;
            pos += e.unit + static_cast<std::size_t>(e.n);
            break;
        case verdict::value:
            pos += e.unit;
            break;
        case verdict::open:
            if (owed.size() >= opts.max_depth) return decode_status::malformed;
            if (!declare(&declared, e, opts.max_elements)) {
                *end = pos;
                return decode_status::too_large;
            }
            pos += e.unit;
            if (e.n != 0) {
                const std::size_t at = owed.open(1);
                if (at == SIZE_MAX) return decode_status::no_memory;
                *owed.at(at) = e.n;
                continue;
            }
            break;
        }
        if (settle(owed)) {
            *end = pos;
            return decode_status::complete;
        }
    }
}

// ---- the scan that pauses -----------------------------------------------------------------

namespace {

// A value is whole: it settles the containers it closes, fetching the caller's counters as
// it closes its way down to them. complete when the outermost closes.
decode_status settle_fetching(scan_counters* owed) {
    for (;;) {
        if (owed->loaded.size() == 0) {
            if (owed->saved == 0) return decode_status::complete;
            const std::size_t at = owed->loaded.open(1);
            if (at == SIZE_MAX) return decode_status::no_memory;
            if (!owed->fetch(owed->ctx, owed->loaded.at(at))) return decode_status::malformed;
            --owed->saved;
        }
        std::uint64_t* top = owed->loaded.at(owed->loaded.size() - 1);
        if (--*top != 0) return decode_status::incomplete;
        owed->loaded.close(owed->loaded.size() - 1);
    }
}

}  // namespace

decode_status quillon_scan_resume(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                                  scan_pause* pause, scan_counters* owed, std::size_t* end) {
    const wire::head_table& heads = wire::heads(opts.dialect);
    std::size_t pos = 0;
    for (;;) {
        if (pause->skip != 0) {
            const std::uint64_t take = pause->skip < len - pos ? pause->skip : len - pos;
            pos += static_cast<std::size_t>(take);
            pause->skip -= take;
            if (pause->skip != 0) return decode_status::incomplete;
            if (pause->doomed) return decode_status::malformed;
        } else {
            // The element's unit: straight from the bytes when it lies among them, else put
            // together from the bytes kept from earlier pieces and these.
            element e{};
            if (pause->unit_len == 0) {
                if (pos == len) return decode_status::incomplete;
                e = judge(heads, data + pos, len - pos);
                if (e.v == verdict::need) {
                    std::memcpy(pause->unit, data + pos, len - pos);
                    pause->unit_len = len - pos;
                    return decode_status::incomplete;
                }
                pos += e.unit;
            } else {
                for (;;) {
                    e = judge(heads, pause->unit, pause->unit_len);
                    if (e.v != verdict::need) break;
                    if (pos == len) return decode_status::incomplete;
                    const std::size_t want = e.unit - pause->unit_len;
                    const std::size_t take = want < len - pos ? want : len - pos;
                    std::memcpy(pause->unit + pause->unit_len, data + pos, take);
                    pause->unit_len += take;
                    pos += take;
                }
                pause->unit_len = 0;
            }
            switch (e.v) {
            case verdict::need:
            case verdict::malformed:
                return decode_status::malformed;
            case verdict::body:
                pause->skip = e.n;
                pause->doomed = e.doomed;
                continue;
            case verdict::open:
                if (owed->loaded.size() + owed->saved >= opts.max_depth) return decode_status::malformed;
                if (!declare(&pause->declared, e, opts.max_elements)) {
                    *end = pos;
                    pause->unit_len = e.unit;
                    return decode_status::too_large;
                }
                if (e.n != 0) {
                    const std::size_t at = owed->loaded.open(1);
                    if (at == SIZE_MAX) return decode_status::no_memory;
                    *owed->loaded.at(at) = e.n;
                    continue;
                }
                break;
            case verdict::value:
                break;
            }
        }
        const decode_status settled = settle_fetching(owed);
        if (settled == decode_status::incomplete) continue;
        if (settled == decode_status::complete) {
            *end = pos;
            pause->declared = 0;
        }
        return settled;
    }
}
