// Shared by the fuzz targets: the failure report, the program reader, the values at the forms'
// boundaries, the plain writer of the wire forms that the targets hold the codec's bytes to,
// owned msgpack-c buffers, msgpack-c object helpers, the decode options an input chooses and
// the scan's answer folded into one number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <msgpack.h>

#include "decoder.hpp"
#include "fake_nif.hpp"
#include "wire.hpp"

namespace fuzz {

// Any broken expectation ends the run; libFuzzer keeps the input that did it.
// The two numbers say where, or what was found against what was expected.
[[noreturn]] inline void fail(const char* what, long long a, long long b) {
    (void)std::fprintf(stderr, "fuzz: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

template <typename A = int, typename B = int>
inline void expect(bool ok, const char* what, A a = 0, B b = 0) {
    if (!ok) fail(what, static_cast<long long>(a), static_cast<long long>(b));
}

// Reads the program; past its end every read gives zero, which the targets read as nil.
struct program {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t pos;

    std::uint8_t u8() { return pos < n ? p[pos++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
        return v;
    }
};

// ---- values next to the forms' boundaries, so that every form is reached quickly -------------

constexpr std::int64_t edge_ints[] = {
    0,         1,  127, 128, 255,  256,  65535,  65536,  4294967295LL, 4294967296LL,
    INT64_MAX, -1, -32, -33, -128, -129, -32768, -32769, INT32_MIN,    static_cast<std::int64_t>(INT32_MIN) - 1,
    INT64_MIN,
};
constexpr std::size_t edge_int_count = sizeof edge_ints / sizeof edge_ints[0];

// An integer from the program: one next to a boundary, or any 64 bits.
inline std::int64_t pick_int(program& prog) {
    const std::uint8_t how = prog.u8();
    return how < 128 ? edge_ints[how % edge_int_count] : static_cast<std::int64_t>(prog.u64());
}

// A length or count near one of the form boundaries: up to a little past the fix form's
// largest, or 65534..65537 around the 16-bit one. The long ones take four byte values away
// from 0x00 and 0xff, which mutations produce all the time.
inline std::size_t pick_count(std::uint8_t c, std::size_t fix_max) {
    if (c >= 0xb0 && c < 0xb4) return 65534 + (c - 0xb0);
    return c % (fix_max + 4);
}

// ---- the oracle: a plain writer of the format's forms ---------------------------------------
// Each value goes in the shortest form for its kind, chosen by a plain test on the value, in
// the order of the format's table. Only the type codes come from wire.hpp.

struct oracle {
    wire::dialect dialect;
    std::vector<std::uint8_t> bytes;

    void byte(std::uint8_t b) { bytes.push_back(b); }
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw_bytes(const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }

    void nil() { byte(wire::nil); }
    void boolean(bool b) { byte(b ? wire::true_ : wire::false_); }

    // Non-negative integers: positive fixint, then uint 8, 16, 32, 64.
    void uinteger(std::uint64_t u) {
        if (u <= 0x7f) {
            byte(static_cast<std::uint8_t>(u));
        } else if (u <= 0xff) {
            byte(wire::uint8);
            be(u, 1);
        } else if (u <= 0xffff) {
            byte(wire::uint16);
            be(u, 2);
        } else if (u <= 0xffffffff) {
            byte(wire::uint32);
            be(u, 4);
        } else {
            byte(wire::uint64);
            be(u, 8);
        }
    }

    // Negative integers: negative fixint, then int 8, 16, 32, 64.
    void integer(std::int64_t v) {
        const auto bits = static_cast<std::uint64_t>(v);
        if (v >= 0) {
            uinteger(bits);
        } else if (v >= -32) {
            byte(static_cast<std::uint8_t>(bits));
        } else if (v >= INT8_MIN) {
            byte(wire::int8);
            be(bits, 1);
        } else if (v >= INT16_MIN) {
            byte(wire::int16);
            be(bits, 2);
        } else if (v >= INT32_MIN) {
            byte(wire::int32);
            be(bits, 4);
        } else {
            byte(wire::int64);
            be(bits, 8);
        }
    }

    void float64(std::uint64_t bits) {
        byte(wire::float64);
        be(bits, 8);
    }

    // A length in the fix form up to fix_max, then in 8 bits, 16 and 32; a code of 0 is a form
    // the kind does not have.
    void counted(std::size_t n, std::uint8_t fix, std::size_t fix_max, std::uint8_t c8, std::uint8_t c16,
                 std::uint8_t c32) {
        if (fix != 0 && n <= fix_max) {
            byte(static_cast<std::uint8_t>(fix | n));
        } else if (c8 != 0 && n <= 0xff) {
            byte(c8);
            be(n, 1);
        } else if (n <= 0xffff) {
            byte(c16);
            be(n, 2);
        } else {
            byte(c32);
            be(n, 4);
        }
    }

    void map(std::size_t n) { counted(n, wire::fixmap, 15, 0, wire::map16, wire::map32); }
    void array(std::size_t n) { counted(n, wire::fixarray, 15, 0, wire::array16, wire::array32); }

    // fixstr, str 8 (today's dialect only), str 16, str 32; the older dialect's raw forms.
    void str(const std::uint8_t* p, std::size_t n) {
        const std::uint8_t c8 = dialect == wire::dialect::current ? wire::str8 : 0;
        counted(n, wire::fixstr, 31, c8, wire::str16, wire::str32);
        raw_bytes(p, n);
    }

    // bin 8, 16, 32: no fix form.
    void bin(const std::uint8_t* p, std::size_t n) {
        counted(n, 0, 0, wire::bin8, wire::bin16, wire::bin32);
        raw_bytes(p, n);
    }

    // fixext 1, 2, 4, 8, 16 for those sizes, else ext 8, 16, 32; then the type and the data.
    void ext(std::int8_t type, const std::uint8_t* p, std::size_t n) {
        switch (n) {
        case 1:
            byte(wire::fixext1);
            break;
        case 2:
            byte(wire::fixext2);
            break;
        case 4:
            byte(wire::fixext4);
            break;
        case 8:
            byte(wire::fixext8);
            break;
        case 16:
            byte(wire::fixext16);
            break;
        default:
            counted(n, 0, 0, wire::ext8, wire::ext16, wire::ext32);
            break;
        }
        byte(static_cast<std::uint8_t>(type));
        raw_bytes(p, n);
    }

    // A timestamp's data: timestamp 32 (whole seconds in 32 bits), 64 (seconds in 34 bits),
    // else 96.
    static std::vector<std::uint8_t> timestamp_data(std::int64_t seconds, std::uint32_t nanoseconds) {
        oracle data{wire::dialect::current, {}};
        if (nanoseconds == 0 && seconds >= 0 && seconds <= 0xffffffffLL) {
            data.be(static_cast<std::uint64_t>(seconds), 4);
        } else if (seconds >= 0 && seconds < (std::int64_t{1} << 34)) {
            data.be((std::uint64_t{nanoseconds} << 34) | static_cast<std::uint64_t>(seconds), 8);
        } else {
            data.be(nanoseconds, 4);
            data.be(static_cast<std::uint64_t>(seconds), 8);
        }
        return data.bytes;
    }

    void timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
        const std::vector<std::uint8_t> data = timestamp_data(seconds, nanoseconds);
        ext(-1, data.data(), data.size());
    }
};

// ---- msgpack-c ------------------------------------------------------------------------------

struct sbuffer {
    msgpack_sbuffer buf;

    sbuffer() { msgpack_sbuffer_init(&buf); }
    sbuffer(const sbuffer&) = delete;
    sbuffer& operator=(const sbuffer&) = delete;
    ~sbuffer() { msgpack_sbuffer_destroy(&buf); }

    [[nodiscard]] const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(buf.data); }
};

struct zone {
    msgpack_zone z;
    bool ok;

    zone() : ok(msgpack_zone_init(&z, 4096)) {}
    zone(const zone&) = delete;
    zone& operator=(const zone&) = delete;
    ~zone() {
        if (ok) msgpack_zone_destroy(&z);
    }
};

// msgpack-c's own decoding of the first value of `data`, into `z`; gives its result code and
// sets *off to where it stopped. msgpack-c nests at most 32 containers (deeper: a memory
// error), and reserves room for a container's count as soon as it reads it: only bytes the
// scan found whole go to it.
inline msgpack_unpack_return msgpack_decode(const std::uint8_t* data, std::size_t len, zone& z,
                                            msgpack_object* obj, std::size_t* off) {
    expect(z.ok, "no memory for a zone");
    *off = 0;
    return msgpack_unpack(reinterpret_cast<const char*>(data), len, off, &z.z, obj);
}

constexpr std::size_t msgpack_c_depth = 32;

// Deepest nesting of containers in an object tree, counting the root container as 1.
// The elements a value's arrays and maps declare in all, a map's pair counting one.
inline std::uint64_t elements_of(const msgpack_object& o) {
    std::uint64_t n = 0;
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        n = o.via.array.size;
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) n += elements_of(o.via.array.ptr[i]);
    } else if (o.type == MSGPACK_OBJECT_MAP) {
        n = o.via.map.size;
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            n += elements_of(o.via.map.ptr[i].key) + elements_of(o.via.map.ptr[i].val);
        }
    }
    return n;
}

inline std::size_t depth_of(const msgpack_object& o) {
    std::size_t deepest = 0;
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            const std::size_t d = depth_of(o.via.array.ptr[i]);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    if (o.type == MSGPACK_OBJECT_MAP) {
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            const std::size_t k = depth_of(o.via.map.ptr[i].key);
            const std::size_t v = depth_of(o.via.map.ptr[i].val);
            if (k > deepest) deepest = k;
            if (v > deepest) deepest = v;
        }
        return deepest + 1;
    }
    return 0;
}

inline std::uint64_t bits_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

inline bool same_bytes(const char* a, std::size_t an, const void* b, std::size_t bn) {
    return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

// An ext object of type -1 read as a timestamp, by msgpack-c's reader; false when its data
// has no timestamp form (a length other than 4, 8 or 12, or nanoseconds past 999999999).
inline bool timestamp_of(const msgpack_object& o, msgpack_timestamp* ts) {
    return msgpack_object_to_timestamp(&o, ts) && ts->tv_nsec <= 999999999;
}

// Whether any object of the tree, containers too, passes check(object).
template <typename F>
bool any_object(const msgpack_object& o, F check) {
    if (check(o)) return true;
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            if (any_object(o.via.array.ptr[i], check)) return true;
        }
    } else if (o.type == MSGPACK_OBJECT_MAP) {
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            if (any_object(o.via.map.ptr[i].key, check) || any_object(o.via.map.ptr[i].val, check)) return true;
        }
    }
    return false;
}

// Whether the tree holds an ext of type -1 that is no timestamp.
inline bool has_bad_timestamp(const msgpack_object& tree) {
    return any_object(tree, [](const msgpack_object& o) {
        msgpack_timestamp ts;
        return o.type == MSGPACK_OBJECT_EXT && o.via.ext.type == -1 && !timestamp_of(o, &ts);
    });
}

// Whether a tree that msgpack-c read from `data` uses a form only today's dialect has: bin,
// ext, or str 8. msgpack-c's strings point into the bytes read: at the bytes, before which
// only str 8 has the code 0xd9 and then the length (fixstr's byte is 0xa0 | length, str 16
// and 32 have a zero byte there for any length below 256); an empty one, at its length field
// after the code (nullptr for fixstr, which has none).
inline bool uses_current_forms(const msgpack_object& tree, const std::uint8_t* data) {
    return any_object(tree, [data](const msgpack_object& o) {
        if (o.type == MSGPACK_OBJECT_BIN || o.type == MSGPACK_OBJECT_EXT) return true;
        if (o.type != MSGPACK_OBJECT_STR) return false;
        const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.str.ptr);
        if (o.via.str.size == 0) return p != nullptr && p - data >= 1 && p[-1] == wire::str8;
        return o.via.str.size <= 0xff && p - data >= 2 && p[-2] == wire::str8 && p[-1] == o.via.str.size;
    });
}

// Writes `o` with the oracle: the shortest forms of its dialect. Callers pass only trees the
// scan accepted, so the recursion is bounded by the depth limit.
inline void write_object(oracle& w, const msgpack_object& o) {
    switch (o.type) {
    case MSGPACK_OBJECT_NIL:
        w.nil();
        return;
    case MSGPACK_OBJECT_BOOLEAN:
        w.boolean(o.via.boolean);
        return;
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        w.uinteger(o.via.u64);
        return;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        w.integer(o.via.i64);
        return;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        w.float64(bits_of(o.via.f64));
        return;
    case MSGPACK_OBJECT_STR:
        w.str(reinterpret_cast<const std::uint8_t*>(o.via.str.ptr), o.via.str.size);
        return;
    case MSGPACK_OBJECT_BIN:
        expect(w.dialect == wire::dialect::current, "a bin object in the older dialect");
        w.bin(reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr), o.via.bin.size);
        return;
    case MSGPACK_OBJECT_EXT:
        expect(w.dialect == wire::dialect::current, "an ext object in the older dialect");
        w.ext(o.via.ext.type, reinterpret_cast<const std::uint8_t*>(o.via.ext.ptr), o.via.ext.size);
        return;
    case MSGPACK_OBJECT_ARRAY:
        w.array(o.via.array.size);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) write_object(w, o.via.array.ptr[i]);
        return;
    case MSGPACK_OBJECT_MAP:
        w.map(o.via.map.size);
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            write_object(w, o.via.map.ptr[i].key);
            write_object(w, o.via.map.ptr[i].val);
        }
        return;
    }
    fail("decoded object of an unknown kind", o.type, 0);
}

// Same value: floats by their bits (so NaN equals itself), a float 32 equal to the float 64
// it widens to, everything else by kind and contents.
inline bool same(const msgpack_object& a, const msgpack_object& b) {
    const bool a_float = a.type == MSGPACK_OBJECT_FLOAT32 || a.type == MSGPACK_OBJECT_FLOAT64;
    const bool b_float = b.type == MSGPACK_OBJECT_FLOAT32 || b.type == MSGPACK_OBJECT_FLOAT64;
    if (a_float || b_float) return a_float && b_float && bits_of(a.via.f64) == bits_of(b.via.f64);
    if (a.type != b.type) return false;
    switch (a.type) {
    case MSGPACK_OBJECT_NIL:
        return true;
    case MSGPACK_OBJECT_BOOLEAN:
        return a.via.boolean == b.via.boolean;
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        return a.via.u64 == b.via.u64;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        return a.via.i64 == b.via.i64;
    case MSGPACK_OBJECT_STR:
        return same_bytes(a.via.str.ptr, a.via.str.size, b.via.str.ptr, b.via.str.size);
    case MSGPACK_OBJECT_BIN:
        return same_bytes(a.via.bin.ptr, a.via.bin.size, b.via.bin.ptr, b.via.bin.size);
    case MSGPACK_OBJECT_EXT:
        return a.via.ext.type == b.via.ext.type &&
               same_bytes(a.via.ext.ptr, a.via.ext.size, b.via.ext.ptr, b.via.ext.size);
    case MSGPACK_OBJECT_ARRAY:
        if (a.via.array.size != b.via.array.size) return false;
        for (std::uint32_t i = 0; i < a.via.array.size; ++i) {
            if (!same(a.via.array.ptr[i], b.via.array.ptr[i])) return false;
        }
        return true;
    case MSGPACK_OBJECT_MAP:
        if (a.via.map.size != b.via.map.size) return false;
        for (std::uint32_t i = 0; i < a.via.map.size; ++i) {
            if (!same(a.via.map.ptr[i].key, b.via.map.ptr[i].key)) return false;
            if (!same(a.via.map.ptr[i].val, b.via.map.ptr[i].val)) return false;
        }
        return true;
    default:
        return false;
    }
}

// ---- decoded terms ----------------------------------------------------------------------------

// Whether `list` is a proper list of `count` elements, each passing check(element, i).
template <typename F>
bool list_holds(ERL_NIF_TERM list, std::size_t count, F check) {
    for (std::size_t i = 0; i < count; ++i) {
        const fake_nif::node& cell = fake_nif::get(list);
        if (cell.k != fake_nif::kind::cons || !check(cell.head, i)) return false;
        list = cell.tail;
    }
    return fake_nif::get(list).k == fake_nif::kind::empty_list;
}

// Whether `map` is the Erlang map that `count` pairs put one after another make (a repeated
// key: the later value): key_is(i, K) says whether K is the term of pair i's key, value_is(i,
// V) whether V is its value's.
template <typename K, typename V>
bool map_holds(ERL_NIF_TERM map, std::size_t count, K key_is, V value_is) {
    const fake_nif::node& m = fake_nif::get(map);
    if (m.k != fake_nif::kind::map) return false;
    std::vector<std::size_t> last(m.size, SIZE_MAX);  // the last pair that has each key
    for (std::size_t i = 0; i < count; ++i) {
        // Each key is compared once with each candidate: the comparisons nest with the keys.
        std::size_t j = i;
        if (i >= m.size || !key_is(i, fake_nif::map_key(m, i))) {
            for (j = 0; j < m.size && (j == i || !key_is(i, fake_nif::map_key(m, j))); ++j) {
            }
        }
        if (j == m.size) return false;
        last[j] = i;
    }
    for (std::size_t j = 0; j < m.size; ++j) {
        if (last[j] == SIZE_MAX || !value_is(last[j], fake_nif::map_value(m, j))) return false;
    }
    return true;
}

// Whether t is the tuple {Tag, ...} of `arity` elements with the atom `tag` first.
inline bool is_tagged(const fake_nif::node& n, const char* tag, std::size_t arity) {
    if (n.k != fake_nif::kind::tuple || n.size != arity) return false;
    const fake_nif::node& first = fake_nif::get(fake_nif::element(n, 0));
    return first.k == fake_nif::kind::atom && std::strcmp(first.name, tag) == 0;
}

inline bool is_binary(ERL_NIF_TERM t, const void* bytes, std::size_t size) {
    const fake_nif::node& n = fake_nif::get(t);
    return n.k == fake_nif::kind::binary && n.size == size &&
           (size == 0 || std::memcmp(n.bytes, bytes, size) == 0);
}

// Whether t is the integer v (signed) or u (when unsigned).
inline bool is_integer(ERL_NIF_TERM t, std::int64_t v) {
    const fake_nif::node& n = fake_nif::get(t);
    if (n.k != fake_nif::kind::integer || n.is_big) return false;
    return n.is_unsigned ? v >= 0 && n.u == static_cast<std::uint64_t>(v) : n.i == v;
}

inline bool is_uinteger(ERL_NIF_TERM t, std::uint64_t u) {
    const fake_nif::node& n = fake_nif::get(t);
    if (n.k != fake_nif::kind::integer || n.is_big) return false;
    return n.is_unsigned ? n.u == u : n.i >= 0 && static_cast<std::uint64_t>(n.i) == u;
}

// ---- inputs of the byte targets ------------------------------------------------------------

// decode_fuzz and scan_fuzz read their first two bytes as options, the rest as MessagePack
// bytes: byte 0's bits 0, 1, 2, 3 ask for return_maps, tag_bin, timestamps and
// non_finite_atoms (bit 4 is not read), bit 5 with bit 2 for timestamps as DateTime structs
// (decode_fuzz also reads its budget from bits 5 to 7); byte 1 is max_depth when below 41, else
// the default 32, and from 64 to 127 a max_elements of byte 1 - 64 (else none). Both dialects
// run with them (the raw one ignores tag_bin and timestamps, having no bin and no ext).
struct input {
    decode_options opts;
    const std::uint8_t* data;
    std::size_t size;
};

constexpr std::size_t input_header = 2;

inline input read_input(const std::uint8_t* data, std::size_t size) {
    input in{};
    const std::uint8_t flags = size > 0 ? data[0] : 0;
    const std::uint8_t depth = size > 1 ? data[1] : 0;
    in.opts.return_maps = (flags & 1) != 0;
    in.opts.tag_bin = (flags & 2) != 0;
    in.opts.timestamps = (flags & 4) != 0;
    in.opts.datetime = in.opts.timestamps && (flags & 32) != 0;
    in.opts.non_finite_atoms = (flags & 8) != 0;
    in.opts.max_depth = depth < 41 ? depth : quillon_default_depth;
    if (depth >= 64 && depth < 128) in.opts.max_elements = depth - 64u;
    in.data = data + (size < input_header ? size : input_header);
    in.size = size < input_header ? 0 : size - input_header;
    return in;
}

inline decode_options in_dialect(decode_options opts, wire::dialect d) {
    opts.dialect = d;
    return opts;
}

// The scan's outcome on data[0, len), folded into one number for comparisons: the end
// offset for a complete value, or one of the two markers below.
constexpr std::size_t incomplete_mark = SIZE_MAX;
constexpr std::size_t malformed_mark = SIZE_MAX - 1;
constexpr std::size_t too_large_mark = SIZE_MAX - 2;  // a header past max_elements

inline bool is_whole(std::size_t verdict) { return verdict < too_large_mark; }

// *refused_at, if given, is set to the offset of the header for too_large_mark.
inline std::size_t scan(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                        std::size_t* refused_at = nullptr) {
    std::size_t end = 0;
    switch (quillon_scan_value(data, len, opts, &end)) {
    case decode_status::complete:
        expect(end != 0 && end <= len, "complete value ends outside the input", end, len);
        return end;
    case decode_status::incomplete:
        return incomplete_mark;
    case decode_status::malformed:
        return malformed_mark;
    case decode_status::too_large:
        expect(end < len, "a refused header outside the input", end, len);
        if (refused_at != nullptr) *refused_at = end;
        return too_large_mark;
    case decode_status::unrepresentable:
    case decode_status::no_memory:
        break;
    }
    fail("unexpected scan result", static_cast<long long>(len), 0);
}

// Where a stream is cut into pieces (scan_fuzz, feed_fuzz): a small generator seeded from the
// input, so that a run can be replayed.
struct cutter {
    std::uint64_t state;

    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // The next piece's length, at most `left`.
    std::size_t piece(std::size_t left, bool bytewise) {
        if (bytewise) return left < 1 ? left : 1;
        const std::uint64_t r = next();
        std::size_t len = 0;
        switch (r % 4) {
        case 0:
            len = (r >> 8) % 3;  // empty pieces, and the one- and two-byte ones that split headers
            break;
        case 1:
            len = 1 + (r >> 8) % 19;  // around the longest unit, an ext 32 header and a timestamp
            break;
        case 2:
            len = left / 2 + 1;
            break;
        default:
            len = left;
            break;
        }
        return len < left ? len : left;
    }
};

}  // namespace fuzz
