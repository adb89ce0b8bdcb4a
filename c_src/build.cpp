#include "build.hpp"

#include <cmath>
#include <cstring>

#include "datetime.hpp"
#include "scratch.hpp"
#include "terms.hpp"

namespace build {

using wire::kind;

namespace {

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
    if (b.input != 0 && n >= static_cast<std::size_t>(b.at.end - b.data) / 2) {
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

// An array of n 64-bit floats at p (nine bytes each): the list is made from its last cell to its
// first, with no room for the elements.
ERL_NIF_TERM make_float64_list(builder& b, const std::uint8_t* p, std::size_t n) {
    ERL_NIF_TERM list = b.nil_list;
    for (std::size_t i = n; i-- > 0;) {
        list = enif_make_list_cell(b.env, make_double(b, wire::load_double(p + i * 9 + 1)), list);
    }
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

}  // namespace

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

namespace {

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
    j.owed.loaded.close(0);
    for (std::size_t i = 0; i < j.open.size(); ++i) {
        const decode_open& c = *j.open.at(i);
        const std::size_t next = i + 1 < j.open.size() ? j.open.at(i + 1)->base : j.terms.size();
        const std::size_t at = j.owed.loaded.open(1);
        if (at == SIZE_MAX) return judging::no_memory;
        *j.owed.loaded.at(at) = c.full - next;
    }
    j.open.close(0);
    refresh(b);
    j.terms.close(0);
    j.fresh_from = 0;
    j.saved_starts.close(0);
    b.segments = b.nil_list;
    if (one_whole) return scan::settle(&j.owed) == decode_status::complete ? judging::whole : judging::on;
    const std::size_t at = j.owed.loaded.open(1);
    if (at == SIZE_MAX) return judging::no_memory;
    *j.owed.loaded.at(at) = more;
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

// The term of a nil, boolean, float or integer: which one the scan found (a wire::scalar), its
// first byte at q.
inline ERL_NIF_TERM make_scalar(builder& b, std::uint8_t which, const std::uint8_t* q) {
    using wire::scalar;
    const std::uint8_t* const payload = q + 1;
    switch (static_cast<scalar>(which)) {
    case scalar::fixint:
        return enif_make_int(b.env, static_cast<std::int8_t>(q[0]));
    case scalar::nil_value:
        return b.atoms.nil;
    case scalar::false_value:
        return b.atoms.false_;
    case scalar::true_value:
        return b.atoms.true_;
    case scalar::f32:
        return make_double(b, wire::load_float(payload));
    case scalar::f64:
        return make_double(b, wire::load_double(payload));
    case scalar::u8:
        return enif_make_int(b.env, payload[0]);
    case scalar::u16:
        return enif_make_int(b.env, wire::load16(payload));
    case scalar::u32:
        return enif_make_uint64(b.env, wire::load32(payload));
    case scalar::u64:
        return enif_make_uint64(b.env, wire::load64(payload));
    case scalar::i8:
        return enif_make_int(b.env, static_cast<std::int8_t>(payload[0]));
    case scalar::i16:
        return enif_make_int(b.env, static_cast<std::int16_t>(wire::load16(payload)));
    case scalar::i32:
        return enif_make_int(b.env, static_cast<std::int32_t>(wire::load32(payload)));
    case scalar::i64:
        break;
    }
    return enif_make_int64(b.env, static_cast<std::int64_t>(wire::load64(payload)));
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

// The bytes of a value that cannot be made are judged to the verdict, by the scan with a sink
// that makes nothing, from where building stopped. True when it is in.
bool judge_on(builder& b) {
    decode_job& j = b.j;
    scan::judge_sink<false> s{&j.owed, &j.values_read};
    if (scan::run(s, b.heads, b.opts, b.at) == scan::step::paused) return false;
    // A whole value, but it could not be made.
    if (s.status == decode_status::complete) {
        s.status = j.failed == decode_status::complete ? decode_status::no_memory : j.failed;
    }
    j.status = s.status;
    return true;
}

}  // namespace

// The job is done, its status set. `end` is past the value or values when complete, and for
// one value that proved whole but could not be made; else where the value that failed began.
void finish(builder& b) {
    decode_job& j = b.j;
    j.done = true;
    const bool whole =
        j.status == decode_status::complete ||
        (!j.values && (j.status == decode_status::unrepresentable || j.status == decode_status::no_memory));
    // A header past max_elements is where the reading stopped.
    j.end = whole || j.status == decode_status::too_large ? static_cast<std::size_t>(b.at.p - b.data)
                                                          : j.value_start;
    j.open.close(0);
    refresh(b);
    j.terms.close(0);
    j.owed.loaded.close(0);
    j.saved_starts.close(0);
    j.fresh_from = 0;
    j.closing = false;
}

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

namespace {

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
    j.value_start = static_cast<std::size_t>(b.at.p - b.data);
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

// The sink of the scan while a value is made: each value's term, placed in its container.
struct build_sink {
    static constexpr bool pieces = false;
    static constexpr bool bulk = true;
    builder& b;
    ERL_NIF_TERM* result;
    decode_status status = decode_status::complete;

    [[nodiscard]] std::size_t depth() const { return b.j.open.size(); }
    void began() { ++b.j.values_read; }

    // The term t is made: it goes in its place, and the scan goes on unless building stopped,
    // an array closes in runs or the job is done. Inlined at each kind of event, as the loop
    // of a run had it: a call for every element costs the short strings of records a fifth.
    [[gnu::always_inline]] scan::step made(ERL_NIF_TERM t) {
        decode_job& j = b.j;
        ERL_NIF_TERM whole = 0;
        const judging placed = place(b, t, &whole);
        if (placed == judging::on) return !j.build || j.closing ? scan::step::yield : scan::step::on;
        if (placed == judging::no_memory) {
            status = decode_status::no_memory;
            return scan::step::verdict;
        }
        return value_done(b, whole, result) ? scan::step::yield : scan::step::on;
    }

    [[gnu::always_inline]] scan::step fixint(std::uint8_t c) {
        return made(enif_make_int(b.env, static_cast<std::int8_t>(c)));
    }

    [[gnu::always_inline]] scan::step str(const std::uint8_t* bytes, std::size_t n) {
        return made(n <= key_max && in_key(b) ? make_key(b, bytes, n) : make_binary(b, bytes, n));
    }

    [[gnu::always_inline]] scan::step value(const scan::element& e, const std::uint8_t* at) {
        const auto n = static_cast<std::size_t>(e.n);
        const std::uint8_t* const bytes = at + e.unit;
        ERL_NIF_TERM t;
        switch (e.k) {
        case kind::str:
            return str(bytes, n);
        case kind::bin:
            t = make_binary(b, bytes, n);
            if (b.opts.tag_bin) t = enif_make_tuple2(b.env, b.atoms.bin, t);
            break;
        case kind::ext:
            t = make_ext(b, at, 1 + std::size_t{e.extra}, e.unit, n);
            break;
        case kind::array:  // empty
            t = b.nil_list;
            break;
        case kind::map:  // empty
            t = empty_map(b);
            break;
        default:
            t = make_scalar(b, e.sub, at);
            break;
        }
        return made(t);
    }

    // An Erlang string: one call makes it.
    [[gnu::noinline]] scan::step fixnums(const std::uint8_t* at, std::size_t n) {
        b.j.values_read += n;
        return made(enif_make_string_len(b.env, reinterpret_cast<const char*>(at), n, ERL_NIF_LATIN1));
    }

    [[gnu::noinline]] scan::step float64s(const std::uint8_t* at, std::size_t n) {
        return made(make_float64_list(b, at, n));
    }

    scan::step open(const scan::element& e, bool fits) {
        decode_job& j = b.j;
        const bool is_map = e.k == kind::map;
        const std::size_t o = fits ? j.open.open(1) : SIZE_MAX;
        if (o == SIZE_MAX) {
            // A count that cannot be whole is not made room for; without memory the rest is
            // judged all the same, for the verdict.
            if (fits) first_failure(j, decode_status::no_memory);
            if (only_judge(b, e.n, false) == judging::on) return scan::step::yield;
            status = decode_status::no_memory;
            return scan::step::verdict;
        }
        const auto n = static_cast<std::size_t>(e.n);
        *j.open.at(o) = decode_open{j.terms.size(), j.terms.size() + n,
                                    static_cast<std::uint32_t>(is_map ? n / 2 : n), is_map};
        refresh(b);
        return scan::step::on;
    }

    scan::step at_stop(const scan::cursor& c) {
        if (c.p != c.end) return scan::step::paused;
        // Between values the bytes may end, and the values so far are the answer; inside a
        // value they end it as incomplete.
        status = b.j.values && b.j.open.size() == 0 ? decode_status::complete : decode_status::incomplete;
        return scan::step::verdict;
    }
};

}  // namespace

// The loop of a run, until the job is done or the bytes up to stop_at (at most the end) are
// read: the scan with the builder as its sink, then, should building stop, with the sink that
// makes nothing; a long array's list is made between them, in runs.
void run(builder& b, const std::uint8_t* stop_at, ERL_NIF_TERM* result) {
    decode_job& j = b.j;
    b.at.stop_at = stop_at;
    for (;;) {
        if (!j.build) {
            if (judge_on(b)) finish(b);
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
        build_sink s{b, result};
        const scan::step st = scan::run(s, b.heads, b.opts, b.at);
        if (st == scan::step::verdict) {
            j.status = s.status;
            finish(b);
            return;
        }
        if (st == scan::step::paused || j.done) return;
    }
}

}  // namespace build
