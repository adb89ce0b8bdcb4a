// Fuzz target: values built from the input as a small program and written with msgpack-c's
// packer in the dialect's forms (shortest integers, float 64, raw strings, arrays, maps),
// then read back by quillon_scan_value and msgpack-c.
//
// What must hold for the written bytes B:
// - Each value takes exactly the bytes its form has: fixnum / uint 8..64 / int 8..64 for
//   an integer by its sign and size, 9 for a float, 1 / 3 / 5 header bytes for raws,
//   arrays and maps by their length (fix form up to 31 or 15, then 16 and 32 bits).
// - Up to 32 nested containers the scan finds B complete at exactly |B| and every shorter
//   prefix incomplete, and msgpack-c decodes B to the values written, in order.
// - A 33rd level of containers, empty or not, makes B malformed for the scan and refused
//   by msgpack-c too: the two agree on the nesting limit.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <msgpack.h>

#include "decoder.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::program;

enum class kind : std::uint8_t { nil, yes, no, integer, real, raw, array, map };

struct written {
    kind k;
    std::uint64_t value;  // integer bits, float bits, raw length or container count
    std::uint8_t fill;    // raw: bytes are fill, fill + 1, ...
};

constexpr int level_cap = 40;              // deeper than the limit, to cross it
constexpr std::size_t node_cap = 70000;    // values per input, room for one 65537-value array
constexpr std::size_t raw_cap = 1u << 22;  // raw bytes per input
constexpr std::size_t raw_max = 65536 + 300;

struct writer {
    program prog;
    msgpack_packer pk;
    fuzz::sbuffer out;
    written nodes[node_cap];
    std::size_t count = 0;    // values written
    std::size_t pending = 0;  // values the open containers still owe; count + pending <= node_cap
    std::size_t raw_total = 0;
    int deepest = 0;
    std::uint8_t body[raw_max];
};

// The values next to each form's boundaries, so that every form is reached quickly.
constexpr std::int64_t edge_ints[] = {
    0,         1,  127, 128, 255,  256,  65535,  65536,  4294967295LL, 4294967296LL,
    INT64_MAX, -1, -32, -33, -128, -129, -32768, -32769, INT32_MIN,    static_cast<std::int64_t>(INT32_MIN) - 1,
    INT64_MIN,
};

std::size_t int_size(std::int64_t v) {
    if (v >= -32 && v <= 127) return 1;
    if (v >= 0) {
        if (v <= 0xff) return 2;
        if (v <= 0xffff) return 3;
        if (v <= 0xffffffffLL) return 5;
        return 9;
    }
    if (v >= INT8_MIN) return 2;
    if (v >= INT16_MIN) return 3;
    if (v >= INT32_MIN) return 5;
    return 9;
}

std::size_t header_size(std::uint64_t n, std::uint64_t fix_max) {
    if (n <= fix_max) return 1;
    return n <= 0xffff ? 3 : 5;
}

// A length near one of the form boundaries: the fix form's largest, or 65535. The long ones
// take four byte values away from 0x00 and 0xff, which mutations produce all the time.
std::uint64_t pick_length(std::uint8_t c, std::uint64_t fix_max) {
    if (c >= 0xb0 && c < 0xb4) return 65534 + (c - 0xb0);
    return c % (fix_max + 4);
}

void write_value(writer& w, int level);

void record(writer& w, kind k, std::uint64_t value, std::uint8_t fill, std::size_t before, std::size_t size) {
    fuzz::expect(w.out.buf.size - before == size, "a form has the wrong size", w.out.buf.size - before, size);
    w.nodes[w.count++] = written{k, value, fill};
}

void write_container(writer& w, int level, bool is_map) {
    const int inner = level + 1;
    if (inner > w.deepest) w.deepest = inner;
    std::uint64_t n = pick_length(w.prog.u8(), 15);
    const std::uint64_t room = (node_cap - w.count - 1 - w.pending) / (is_map ? 2 : 1);
    if (n > room) n = room;
    const std::size_t before = w.out.buf.size;
    if (is_map) {
        msgpack_pack_map(&w.pk, n);
    } else {
        msgpack_pack_array(&w.pk, n);
    }
    record(w, is_map ? kind::map : kind::array, n, 0, before, header_size(n, 15));
    w.pending += n * (is_map ? 2 : 1);
    for (std::uint64_t i = 0; i < n * (is_map ? 2 : 1); ++i) write_value(w, inner);
}

void write_value(writer& w, int level) {
    const std::uint8_t op = w.prog.u8();
    auto k = static_cast<kind>(op % 8);
    if ((k == kind::array || k == kind::map) && level >= level_cap) k = kind::nil;
    if (level > 0) --w.pending;
    const std::size_t before = w.out.buf.size;
    switch (k) {
    case kind::nil:
        msgpack_pack_nil(&w.pk);
        record(w, k, 0, 0, before, 1);
        return;
    case kind::yes:
        msgpack_pack_true(&w.pk);
        record(w, k, 0, 0, before, 1);
        return;
    case kind::no:
        msgpack_pack_false(&w.pk);
        record(w, k, 0, 0, before, 1);
        return;
    case kind::integer: {
        const std::uint8_t how = w.prog.u8();
        const std::int64_t v = how < 128 ? edge_ints[how % (sizeof edge_ints / sizeof edge_ints[0])]
                                         : static_cast<std::int64_t>(w.prog.u64());
        msgpack_pack_int64(&w.pk, v);
        record(w, k, static_cast<std::uint64_t>(v), 0, before, int_size(v));
        return;
    }
    case kind::real: {
        const std::uint64_t bits = w.prog.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        msgpack_pack_double(&w.pk, d);
        record(w, k, bits, 0, before, 9);
        return;
    }
    case kind::raw: {
        std::uint64_t len = pick_length(w.prog.u8(), 31);
        if (len > raw_cap - w.raw_total) len = 0;
        w.raw_total += len;
        const std::uint8_t fill = w.prog.u8();
        for (std::uint64_t i = 0; i < len; ++i) w.body[i] = static_cast<std::uint8_t>(fill + i);
        msgpack_pack_v4raw(&w.pk, len);
        msgpack_pack_v4raw_body(&w.pk, w.body, len);
        record(w, k, len, fill, before, header_size(len, 31) + len);
        return;
    }
    case kind::array:
    case kind::map:
        write_container(w, level, k == kind::map);
        return;
    }
}

// Walks the decoded tree in the order the values were written.
void compare(const writer& w, const msgpack_object& o, std::size_t* at) {
    fuzz::expect(*at < w.count, "decoded more values than were written", *at, w.count);
    const written& x = w.nodes[(*at)++];
    switch (x.k) {
    case kind::nil:
        fuzz::expect(o.type == MSGPACK_OBJECT_NIL, "nil decoded as another kind", *at, o.type);
        return;
    case kind::yes:
    case kind::no:
        fuzz::expect(o.type == MSGPACK_OBJECT_BOOLEAN && o.via.boolean == (x.k == kind::yes), "boolean changed",
                     *at, o.type);
        return;
    case kind::integer: {
        const auto v = static_cast<std::int64_t>(x.value);
        if (v >= 0) {
            fuzz::expect(o.type == MSGPACK_OBJECT_POSITIVE_INTEGER && o.via.u64 == x.value, "integer changed",
                         *at, o.type);
        } else {
            fuzz::expect(o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER && o.via.i64 == v, "integer changed", *at,
                         o.type);
        }
        return;
    }
    case kind::real:
        fuzz::expect(o.type == MSGPACK_OBJECT_FLOAT64 && fuzz::bits_of(o.via.f64) == x.value, "float changed",
                     *at, o.type);
        return;
    case kind::raw:
        fuzz::expect(o.type == MSGPACK_OBJECT_STR && o.via.str.size == x.value, "raw changed", *at, o.type);
        for (std::uint32_t i = 0; i < o.via.str.size; ++i) {
            fuzz::expect(static_cast<std::uint8_t>(o.via.str.ptr[i]) == static_cast<std::uint8_t>(x.fill + i),
                         "raw bytes changed", *at, i);
        }
        return;
    case kind::array:
        fuzz::expect(o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == x.value, "array changed", *at,
                     o.type);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) compare(w, o.via.array.ptr[i], at);
        return;
    case kind::map:
        fuzz::expect(o.type == MSGPACK_OBJECT_MAP && o.via.map.size == x.value, "map changed", *at, o.type);
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            compare(w, o.via.map.ptr[i].key, at);
            compare(w, o.via.map.ptr[i].val, at);
        }
        return;
    }
}

// One writer, reused: it is far too big for the stack, and libFuzzer runs one input at a time.
writer the_writer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writer& w = the_writer;
    w.prog = program{data, size, 0};
    w.count = 0;
    w.pending = 0;
    w.raw_total = 0;
    w.deepest = 0;
    w.out.buf.size = 0;
    msgpack_packer_init(&w.pk, &w.out.buf, msgpack_sbuffer_write);
    write_value(w, 0);

    const std::uint8_t* bytes = w.out.bytes();
    const std::size_t len = w.out.buf.size;
    const std::size_t r = fuzz::scan(bytes, len);
    fuzz::zone z;
    msgpack_object obj;
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(bytes, len, z, &obj, &off);

    if (static_cast<std::size_t>(w.deepest) > quillon_default_depth) {
        fuzz::expect(r == fuzz::malformed_mark, "too deep, yet not malformed", w.deepest, r);
        fuzz::expect(ret != MSGPACK_UNPACK_SUCCESS && ret != MSGPACK_UNPACK_EXTRA_BYTES,
                     "msgpack-c takes a value the scan finds too deep", w.deepest, 0);
        return 0;
    }
    fuzz::expect(r == len, "written value does not scan whole", r, len);
    // A few prefixes, fewer for long encodings: every scan of them walks all their values.
    const std::size_t step = len / (len < 2048 ? 8 : 2) + 1;
    for (std::size_t k = 0; k < len; k += step) {
        fuzz::expect(fuzz::scan(bytes, k) == fuzz::incomplete_mark, "prefix not incomplete", k, len);
    }
    fuzz::expect(fuzz::scan(bytes, len - 1) == fuzz::incomplete_mark, "prefix not incomplete", len - 1, len);

    fuzz::expect(ret == MSGPACK_UNPACK_SUCCESS && off == len, "msgpack-c does not decode the written value",
                 off, len);
    std::size_t at = 0;
    compare(w, obj, &at);
    fuzz::expect(at == w.count, "decoded fewer values than were written", at, w.count);
    return 0;
}
