#include "decoder.hpp"

#include <cmath>
#include <cstring>

#include "scratch.hpp"
#include "terms.hpp"

namespace {

using wire::head;
using wire::kind;

// The bytes a value announces after its first byte and length field: a str or bin's bytes,
// an ext's type and data. Gives false when the length field itself is not all there.
struct body {
    std::size_t header;  // the first byte and the length field
    std::size_t size;    // bytes after the header (for an ext: the type byte and the data)
};

inline bool body_of(const head& h, const std::uint8_t* p, std::size_t left, body* out) {
    if (left < 1 + std::size_t{h.extra}) return false;
    const std::size_t n = h.extra == 0 ? h.fixed : wire::load_length(p + 1, h.extra);
    *out = body{1 + std::size_t{h.extra}, h.k == kind::ext ? n + 1 : n};
    return true;
}

// A type -1 ext must hold a timestamp in one of its three forms.
inline bool valid_ext(const std::uint8_t* type_and_data, std::size_t size) {
    if (static_cast<std::int8_t>(type_and_data[0]) != wire::timestamp_type) return true;
    std::int64_t s;
    std::uint32_t ns;
    return wire::read_timestamp(type_and_data + 1, size - 1, &s, &ns);
}

}  // namespace

decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                                 std::size_t* end) {
    const wire::head_table& heads = wire::heads(opts.dialect);
    // Values still owed to each open container (a map owes two per pair). Only counters are
    // kept, so a header that declares billions of entries costs nothing until they arrive.
    scratch_stack<std::uint64_t, 64> owed;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= len) return decode_status::incomplete;
        const head h = heads.entries[data[pos]];
        std::uint64_t n = 0;
        switch (h.k) {
        case kind::bad:
            return decode_status::malformed;
        case kind::scalar:
            if (len - pos - 1 < h.extra) return decode_status::incomplete;
            pos += 1 + std::size_t{h.extra};
            break;
        case kind::str:
        case kind::bin:
        case kind::ext: {
            body b;
            if (!body_of(h, data + pos, len - pos, &b)) return decode_status::incomplete;
            if (len - pos - b.header < b.size) return decode_status::incomplete;
            if (h.k == kind::ext && !valid_ext(data + pos + b.header, b.size)) return decode_status::malformed;
            pos += b.header + b.size;
            break;
        }
        case kind::array:
        case kind::map:
            // A header is whole before it counts against the limit.
            if (len - pos - 1 < h.extra) return decode_status::incomplete;
            if (owed.size() >= opts.max_depth) return decode_status::malformed;
            n = h.extra == 0 ? h.fixed : wire::load_length(data + pos + 1, h.extra);
            pos += 1 + std::size_t{h.extra};
            if (h.k == kind::map) n *= 2;
            if (n != 0) {
                const std::size_t at = owed.open(1);
                if (at == SIZE_MAX) return decode_status::no_memory;
                *owed.at(at) = n;
                continue;
            }
            break;
        }
        // One value is complete: settle it with the containers it closes.
        while (owed.size() > 0 && --*owed.at(owed.size() - 1) == 0) owed.close(owed.size() - 1);
        if (owed.size() == 0) {
            *end = pos;
            return decode_status::complete;
        }
    }
}

// ---- terms straight from the bytes ------------------------------------------------------

namespace {

// One open array or map. Its terms wait on the term stack from `base`: an array's elements
// in order; a map's keys first, then its values, so that the two halves are the arrays an
// Erlang map is made from.
struct open_container {
    std::size_t base;
    std::size_t count;   // elements, or pairs
    std::size_t filled;  // terms placed so far (a map places two per pair)
    bool is_map;
};

// The short map keys met so far in this value, by their bytes: records decoded one after
// another carry the same keys, and each key's binary is then made once and shared (terms are
// immutable, so sharing one is the same as making it again). Direct-mapped; a slot is in use
// when its bit in `used` is set.
struct key_slot {
    const std::uint8_t* bytes;
    std::size_t size;
    ERL_NIF_TERM term;
};

constexpr std::size_t key_slots = 64;
constexpr std::size_t key_max = 24;

// A binary of its own for each short string costs the runtime a heap fragment for it once the
// heap is full, and another for the next term. With a string_chunk, a string up to
// chunk_string_max bytes is instead a sub-binary of a chunk: a copy of the input's bytes from
// some string on, string_chunk of them at most. The chunks of a call copy disjoint parts of
// the input, so what a result keeps alive is never the input itself nor more than its size
// (and the collector turns a short sub-binary into a binary of its own, so not for long).
// Below chunk_min bytes left the strings are too few to pay for a chunk.
constexpr std::size_t chunk_string_max = 64;
constexpr std::size_t chunk_min = 512;

struct builder {
    ErlNifEnv* env;
    const std::uint8_t* p;
    const std::uint8_t* end;
    const decode_options& opts;
    const wire::head_table& heads;
    quillon_atoms atoms;
    // Room is taken for a container's terms only when they can all be present in the bytes
    // left, so what these hold is bounded by the input's length.
    scratch_stack<ERL_NIF_TERM, 256> terms;
    scratch_stack<open_container, 32> open;
    std::size_t values = 0;
    // A term could not be made (its value is still walked, since the bytes after it decide
    // between malformed, incomplete and whole): the reason, given once the value proves whole.
    decode_status failed = decode_status::complete;
    // The chunk: a binary term holding a copy of input bytes [chunk_from, chunk_to).
    const std::uint8_t* chunk_from = nullptr;
    const std::uint8_t* chunk_to = nullptr;
    ERL_NIF_TERM chunk = 0;
    std::uint64_t used = 0;
    key_slot keys[key_slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): keys, see above
    builder(ErlNifEnv* e, const std::uint8_t* data, std::size_t len, const decode_options& o)
        : env(e),
          p(data),
          end(data + len),
          opts(o),
          heads(wire::heads(o.dialect)),
          atoms(quillon_value_atoms(e)) {}
};

inline std::size_t left(const builder& b) { return static_cast<std::size_t>(b.end - b.p); }

// A stand-in for a term that could not be made; the first reason is the one given.
ERL_NIF_TERM fail(builder& b, decode_status why) {
    if (b.failed == decode_status::complete) b.failed = why;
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

// A new chunk copying the input from the n bytes at `from` on; false, with the old one kept,
// when too few bytes are left or there is no memory for it (the strings then get binaries of
// their own).
bool new_chunk(builder& b, const std::uint8_t* from, std::size_t n) {
    const auto rest = static_cast<std::size_t>(b.end - from);
    const std::size_t size = rest < b.opts.string_chunk ? rest : b.opts.string_chunk;
    if (rest < chunk_min || size < n) return false;
    ErlNifBinary bin;
    if (!enif_alloc_binary(size, &bin)) return false;
    std::memcpy(bin.data, from, size);
    b.chunk = enif_make_binary(b.env, &bin);
    b.chunk_from = from;
    b.chunk_to = from + size;
    return true;
}

// `bytes` lie in the input, so a chunk whose range covers them holds their copy.
ERL_NIF_TERM make_binary(builder& b, const std::uint8_t* bytes, std::size_t n) {
    if (b.opts.string_chunk != 0 && n != 0 && n <= chunk_string_max &&
        ((bytes >= b.chunk_from && bytes + n <= b.chunk_to) || new_chunk(b, bytes, n))) {
        return enif_make_sub_binary(b.env, b.chunk, static_cast<std::size_t>(bytes - b.chunk_from), n);
    }
    ERL_NIF_TERM t;
    if (!quillon_binary(b.env, n, bytes, &t)) return fail(b, decode_status::no_memory);
    return t;
}

// A short str in a key's place is looked up among the keys already made.
inline ERL_NIF_TERM make_key(builder& b, const std::uint8_t* bytes, std::size_t n) {
    const std::size_t slot = [&] {
        std::uint32_t h = 2166136261u;
        for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
        return (h ^ (h >> 16)) & (key_slots - 1);
    }();
    key_slot& k = b.keys[slot];
    const std::uint64_t bit = std::uint64_t{1} << slot;
    if ((b.used & bit) != 0 && k.size == n && std::memcmp(k.bytes, bytes, n) == 0) return k.term;
    const decode_status before = b.failed;
    const ERL_NIF_TERM t = make_binary(b, bytes, n);
    if (b.failed == before) {
        k = key_slot{bytes, n, t};
        b.used |= bit;
    }
    return t;
}

ERL_NIF_TERM make_ext(builder& b, const std::uint8_t* type_and_data, std::size_t size) {
    const auto type = static_cast<std::int8_t>(type_and_data[0]);
    const std::uint8_t* data = type_and_data + 1;
    if (type == wire::timestamp_type && b.opts.timestamps) {
        std::int64_t s = 0;
        std::uint32_t ns = 0;
        (void)wire::read_timestamp(data, size - 1, &s, &ns);  // checked before
        return enif_make_tuple3(b.env, b.atoms.timestamp, enif_make_int64(b.env, s), enif_make_uint(b.env, ns));
    }
    return enif_make_tuple3(b.env, b.atoms.ext, enif_make_int(b.env, type), make_binary(b, data, size - 1));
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
    ERL_NIF_TERM list = enif_make_list(b.env, 0);
    for (std::size_t i = n; i-- > 0;) {
        list = enif_make_list_cell(b.env, make_double(b, wire::load_double(b.p + i * 9 + 1)), list);
    }
    b.p += n * 9;
    b.values += n;
    return list;
}

ERL_NIF_TERM empty_map(builder& b) {
    if (b.opts.return_maps) return enif_make_new_map(b.env);
    const ERL_NIF_TERM nil_list = enif_make_list(b.env, 0);
    return enif_make_tuple_from_array(b.env, &nil_list, 1);
}

// The term of a container whose terms are all placed.
ERL_NIF_TERM close(builder& b, const open_container& c) {
    ERL_NIF_TERM* t = b.terms.at(c.base);
    const auto n = static_cast<unsigned>(c.count);
    if (!c.is_map) return enif_make_list_from_array(b.env, t, n);
    ERL_NIF_TERM* keys = t;
    ERL_NIF_TERM* vals = t + c.count;
    if (b.opts.return_maps) {
        ERL_NIF_TERM map;
        if (enif_make_map_from_arrays(b.env, keys, vals, c.count, &map)) return map;
        // A key repeats: pair by pair, the later one wins.
        map = enif_make_new_map(b.env);
        for (std::size_t i = 0; i < c.count; ++i) enif_make_map_put(b.env, map, keys[i], vals[i], &map);
        return map;
    }
    // Each pair's tuple takes its key's place, which no later pair still needs.
    for (std::size_t i = 0; i < c.count; ++i) keys[i] = enif_make_tuple2(b.env, keys[i], vals[i]);
    const ERL_NIF_TERM list = enif_make_list_from_array(b.env, keys, n);
    return enif_make_tuple_from_array(b.env, &list, 1);
}

// Where the next value goes: true when it is a key of the innermost open map.
inline bool in_key(builder& b) {
    if (b.open.size() == 0) return false;
    const open_container& c = *b.open.at(b.open.size() - 1);
    return c.is_map && (c.filled & 1) == 0;
}

// The outcomes of one step of the walk.
enum class next : std::uint8_t { value, opened, stop };

// Reads one value at b.p. A scalar, string or empty container gives its term in *t; a
// container with elements is opened instead; stop when the value cannot be whole here (a
// refused byte, the bytes running out, a container past the depth limit, a count that the
// bytes left cannot hold, or no scratch memory): quillon_scan_value then gives the verdict.
inline next read_value(builder& b, ERL_NIF_TERM* t) {
    if (b.p == b.end) return next::stop;
    ++b.values;
    const std::uint8_t c = *b.p;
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
    // A fixstr, the most common form in records (their keys), read without the table.
    if ((c & 0xe0u) == wire::fixstr) {
        const std::size_t n = c & 0x1fu;
        if (left(b) - 1 < n) return next::stop;
        const std::uint8_t* bytes = b.p + 1;
        b.p += 1 + n;
        *t = in_key(b) ? make_key(b, bytes, n) : make_binary(b, bytes, n);
        return next::value;
    }
    const head h = b.heads.entries[c];
    switch (h.k) {
    case kind::bad:
        return next::stop;
    case kind::scalar: {
        if (left(b) - 1 < h.extra) return next::stop;
        const std::uint8_t* q = b.p + 1;
        b.p += 1 + std::size_t{h.extra};
        switch (c) {
        case wire::nil:
            *t = b.atoms.nil;
            break;
        case wire::false_:
            *t = b.atoms.false_;
            break;
        case wire::true_:
            *t = b.atoms.true_;
            break;
        case wire::float32:
            *t = make_double(b, wire::load_float(q));
            break;
        case wire::float64:
            *t = make_double(b, wire::load_double(q));
            break;
        case wire::uint8:
            *t = enif_make_int(b.env, q[0]);
            break;
        case wire::uint16:
            *t = enif_make_int(b.env, wire::load16(q));
            break;
        case wire::uint32:
            *t = enif_make_uint64(b.env, wire::load32(q));
            break;
        case wire::uint64:
            *t = enif_make_uint64(b.env, wire::load64(q));
            break;
        case wire::int8:
            *t = enif_make_int(b.env, static_cast<std::int8_t>(q[0]));
            break;
        case wire::int16:
            *t = enif_make_int(b.env, static_cast<std::int16_t>(wire::load16(q)));
            break;
        case wire::int32:
            *t = enif_make_int(b.env, static_cast<std::int32_t>(wire::load32(q)));
            break;
        default:
            *t = enif_make_int64(b.env, static_cast<std::int64_t>(wire::load64(q)));
            break;  // int 64
        }
        return next::value;
    }
    case kind::str:
    case kind::bin:
    case kind::ext: {
        body bd;
        if (!body_of(h, b.p, left(b), &bd) || left(b) - bd.header < bd.size) return next::stop;
        const std::uint8_t* bytes = b.p + bd.header;
        if (h.k == kind::ext) {
            if (!valid_ext(bytes, bd.size)) return next::stop;
            b.p += bd.header + bd.size;
            *t = make_ext(b, bytes, bd.size);
            return next::value;
        }
        b.p += bd.header + bd.size;
        if (h.k == kind::str && bd.size <= key_max && in_key(b)) {
            *t = make_key(b, bytes, bd.size);
        } else {
            *t = make_binary(b, bytes, bd.size);
            if (h.k == kind::bin && b.opts.tag_bin) *t = enif_make_tuple2(b.env, b.atoms.bin, *t);
        }
        return next::value;
    }
    case kind::array:
    case kind::map:
        break;
    }
    // A container.
    if (left(b) - 1 < h.extra || b.open.size() >= b.opts.max_depth) return next::stop;
    const std::size_t n = h.extra == 0 ? h.fixed : wire::load_length(b.p + 1, h.extra);
    const bool is_map = h.k == kind::map;
    b.p += 1 + std::size_t{h.extra};
    if (n == 0) {
        *t = is_map ? empty_map(b) : enif_make_list(b.env, 0);
        return next::value;
    }
    // Every element takes at least one byte.
    if ((is_map ? left(b) / 2 : left(b)) < n) return next::stop;
    if (!is_map && n >= 4) {
        if (all_fixnums(b.p, n)) {
            *t = enif_make_string_len(b.env, reinterpret_cast<const char*>(b.p), n, ERL_NIF_LATIN1);
            b.p += n;
            b.values += n;
            return next::value;
        }
        if (left(b) / 9 >= n && all_float64(b.p, n)) {
            *t = make_float64_list(b, n);
            return next::value;
        }
    }
    const std::size_t base = b.terms.open(is_map ? 2 * n : n);
    if (base == SIZE_MAX) return next::stop;
    const std::size_t at = b.open.open(1);
    if (at == SIZE_MAX) return next::stop;
    *b.open.at(at) = open_container{base, n, 0, is_map};
    return next::opened;
}

// Walks the value: each term is placed in its container, and a container whose terms are all
// there becomes a term in its own parent, until the outermost value is whole.
bool build(builder& b, ERL_NIF_TERM* out) {
    for (;;) {
        ERL_NIF_TERM t;
        switch (read_value(b, &t)) {
        case next::stop:
            return false;
        case next::opened:
            continue;
        case next::value:
            break;
        }
        for (;;) {
            if (b.open.size() == 0) {
                *out = t;
                return true;
            }
            open_container& c = *b.open.at(b.open.size() - 1);
            const std::size_t i = c.filled++;
            // A map's key i/2 goes to the first half, its value to the second.
            *b.terms.at(c.base + (c.is_map ? (i & 1) * c.count + i / 2 : i)) = t;
            if (c.filled < (c.is_map ? 2 * c.count : c.count)) break;
            const open_container done = c;
            t = close(b, done);
            b.open.close(b.open.size() - 1);
            b.terms.close(done.base);
        }
    }
}

}  // namespace

values_result quillon_decode_values(ErlNifEnv* env, const std::uint8_t* data, std::size_t len, std::size_t from,
                                    const decode_options& opts, std::size_t work, ERL_NIF_TERM newest_first) {
    builder b(env, data, len, opts);
    b.p = data + from;
    values_result r{decode_status::complete, from, newest_first, 0};
    while (b.p != b.end) {
        const std::uint8_t* start = b.p;
        ERL_NIF_TERM t = 0;
        b.failed = decode_status::complete;
        if (!build(b, &t)) {
            std::size_t end = 0;
            r.status = quillon_scan_value(start, len - static_cast<std::size_t>(start - data), opts, &end);
            // A whole value after all: only the scratch memory to build it was missing.
            if (r.status == decode_status::complete) r.status = decode_status::no_memory;
            break;
        }
        if (b.failed != decode_status::complete) {
            r.status = b.failed;
            break;
        }
        r.newest_first = enif_make_list_cell(env, t, r.newest_first);
        r.end = static_cast<std::size_t>(b.p - data);
        if (b.values + (r.end - from) / 256 >= work) break;
    }
    r.values = b.values;
    return r;
}

decode_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len,
                                   const decode_options& opts) {
    builder b(env, data, len, opts);
    ERL_NIF_TERM t = 0;
    if (!build(b, &t)) {
        std::size_t end = 0;
        const decode_status verdict = quillon_scan_value(data, len, opts, &end);
        // A whole value after all: only the scratch memory to build it was missing.
        if (verdict == decode_status::complete) {
            return decode_result{decode_status::no_memory, end, 0, b.values};
        }
        return decode_result{verdict, 0, 0, b.values};
    }
    const auto end = static_cast<std::size_t>(b.p - data);
    if (b.failed != decode_status::complete) return decode_result{b.failed, end, 0, b.values};
    return decode_result{decode_status::complete, end, t, b.values};
}

// ---- the scan that pauses -----------------------------------------------------------------

namespace {

// How many bytes of the element at q the scan must see together, judged from the `have` bytes
// there: the first byte and the length or count field, for an ext its type byte too, and for a
// type -1 ext of a timestamp's length its data, which is checked as a whole. A result above
// `have` asks for more bytes; one at most `have` is final.
std::size_t unit_size(const wire::head_table& heads, const std::uint8_t* q, std::size_t have) {
    if (have == 0) return 1;
    const head h = heads.entries[q[0]];
    const std::size_t header = 1 + std::size_t{h.extra};
    if (h.k != kind::ext) return header;
    if (have <= header) return header + 1;
    if (static_cast<std::int8_t>(q[header]) != wire::timestamp_type) return header + 1;
    const std::size_t n = h.extra == 0 ? h.fixed : wire::load_length(q + 1, h.extra);
    return n == 4 || n == 8 || n == 12 ? header + 1 + n : header + 1;
}

enum class unit_step : std::uint8_t { value, opened, body, stop };

// Reads an element from its unit (all unit_size bytes of it at u): a whole value, a container
// opened, a body to pass, or a stop with the reason in *why.
unit_step read_unit(const wire::head_table& heads, const std::uint8_t* u, const decode_options& opts,
                    scan_pause* pause, scan_counters* owed, decode_status* why) {
    const head h = heads.entries[u[0]];
    const std::size_t header = 1 + std::size_t{h.extra};
    // The length or count; a scalar's payload is not one.
    const std::uint64_t n = h.k == kind::scalar ? 0
                            : h.extra == 0      ? h.fixed
                                                : wire::load_length(u + 1, h.extra);
    switch (h.k) {
    case kind::bad:
        *why = decode_status::malformed;
        return unit_step::stop;
    case kind::scalar:
        return unit_step::value;
    case kind::str:
    case kind::bin:
        pause->skip = n;
        return n == 0 ? unit_step::value : unit_step::body;
    case kind::ext:
        if (static_cast<std::int8_t>(u[header]) == wire::timestamp_type) {
            if (n == 4 || n == 8 || n == 12) {
                if (valid_ext(u + header, n + 1)) return unit_step::value;
                *why = decode_status::malformed;
                return unit_step::stop;
            }
            // No timestamp has this length, but the verdict waits for the whole body, as the
            // scan of contiguous bytes does.
            pause->doomed = true;
        }
        if (n == 0) {
            if (!pause->doomed) return unit_step::value;
            *why = decode_status::malformed;
            return unit_step::stop;
        }
        pause->skip = n;
        return unit_step::body;
    case kind::array:
    case kind::map:
        break;
    }
    if (owed->loaded.size() + owed->saved >= opts.max_depth) {
        *why = decode_status::malformed;
        return unit_step::stop;
    }
    const std::uint64_t values = h.k == kind::map ? 2 * n : n;
    if (values == 0) return unit_step::value;
    const std::size_t at = owed->loaded.open(1);
    if (at == SIZE_MAX) {
        *why = decode_status::no_memory;
        return unit_step::stop;
    }
    *owed->loaded.at(at) = values;
    return unit_step::opened;
}

// A value is whole: it settles the containers it closes. complete when the outermost one
// closes, incomplete when values are still owed.
decode_status settle(scan_counters* owed) {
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
            const std::uint8_t* u = nullptr;
            if (pause->unit_len == 0) {
                if (pos == len) return decode_status::incomplete;
                const std::size_t need = unit_size(heads, data + pos, len - pos);
                if (need > len - pos) {
                    std::memcpy(pause->unit, data + pos, len - pos);
                    pause->unit_len = len - pos;
                    return decode_status::incomplete;
                }
                u = data + pos;
                pos += need;
            } else {
                for (;;) {
                    const std::size_t need = unit_size(heads, pause->unit, pause->unit_len);
                    if (need <= pause->unit_len) break;
                    if (pos == len) return decode_status::incomplete;
                    const std::size_t take =
                        need - pause->unit_len < len - pos ? need - pause->unit_len : len - pos;
                    std::memcpy(pause->unit + pause->unit_len, data + pos, take);
                    pause->unit_len += take;
                    pos += take;
                }
                u = pause->unit;
                pause->unit_len = 0;
            }
            decode_status why = decode_status::malformed;
            switch (read_unit(heads, u, opts, pause, owed, &why)) {
            case unit_step::stop:
                return why;
            case unit_step::opened:
            case unit_step::body:
                continue;
            case unit_step::value:
                break;
            }
        }
        const decode_status settled = settle(owed);
        if (settled == decode_status::incomplete) continue;
        if (settled == decode_status::complete) *end = pos;
        return settled;
    }
}
