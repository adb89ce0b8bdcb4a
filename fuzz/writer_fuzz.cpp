// Fuzz target: values built from the input as a small program and written with msgpack-c's
// packer in the forms of one dialect (the first byte chooses it): shortest integers, float 64,
// strings (fixstr, str 8 in today's dialect only, 16, 32), arrays and maps, and in today's
// dialect bin 8/16/32, fixext 1..16, ext 8/16/32, the three timestamps and type -1 data that
// is no timestamp. Then read back by quillon_scan_value and msgpack-c.
//
// What must hold for the written bytes B:
// - Each value's bytes are exactly the oracle's (fuzz_support.hpp) for it: msgpack-c's packer
//   and the oracle agree on every form and its size.
// - Up to 32 nested containers the scan finds B complete at exactly |B| and every shorter
//   prefix incomplete, and msgpack-c decodes B to the values written, in order.
// - A 33rd level of containers, empty or not, makes B malformed for the scan and refused by
//   msgpack-c too: the two agree on the nesting limit. Type -1 data that is no timestamp
//   makes B malformed for the scan, though msgpack-c reads it as an ext.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <msgpack.h>

#include "decoder.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::program;

enum class kind : std::uint8_t {
    nil,
    yes,
    no,
    integer,
    real,
    str,
    bin,
    ext,
    timestamp,
    bad_timestamp,
    array,
    map
};
constexpr int kinds = 12;

struct written {
    kind k;
    std::uint64_t value;  // integer bits, float bits, body length, container count, seconds
    std::uint8_t fill;    // bodies: bytes are fill, fill + 1, ...
    std::int8_t type;     // ext type
    std::uint32_t nanoseconds;
};

constexpr int level_cap = 40;               // deeper than the limit, to cross it
constexpr std::size_t node_cap = 70000;     // values per input, room for one 65537-value array
constexpr std::size_t body_cap = 1u << 22;  // body bytes per input
constexpr std::size_t body_max = 65536 + 300;

struct writer {
    program prog;
    wire::dialect dialect;
    msgpack_packer pk;
    fuzz::sbuffer out;
    written nodes[node_cap];
    std::size_t count = 0;    // values written
    std::size_t pending = 0;  // values the open containers still owe; count + pending <= node_cap
    std::size_t body_total = 0;
    int deepest = 0;
    bool bad_timestamp = false;
    std::uint8_t body[body_max];
};

void write_value(writer& w, int level);

// The bytes msgpack-c wrote for the value since `before` must be the oracle's.
void record(writer& w, const written& x, std::size_t before, const fuzz::oracle& want) {
    const std::size_t size = w.out.buf.size - before;
    fuzz::expect(size == want.bytes.size() && std::memcmp(w.out.bytes() + before, want.bytes.data(), size) == 0,
                 "msgpack-c and the oracle write a value differently (sizes)", size, want.bytes.size());
    w.nodes[w.count++] = x;
}

std::size_t body_length(writer& w) {
    std::size_t len = fuzz::pick_count(w.prog.u8(), 31);
    if (len > body_cap - w.body_total) len = 0;
    w.body_total += len;
    return len;
}

const std::uint8_t* fill_body(writer& w, std::uint8_t fill, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) w.body[i] = static_cast<std::uint8_t>(fill + i);
    return w.body;
}

void write_container(writer& w, int level, bool is_map) {
    const int inner = level + 1;
    if (inner > w.deepest) w.deepest = inner;
    std::uint64_t n = fuzz::pick_count(w.prog.u8(), 15);
    const std::uint64_t room = (node_cap - w.count - 1 - w.pending) / (is_map ? 2 : 1);
    if (n > room) n = room;
    const std::size_t before = w.out.buf.size;
    fuzz::oracle want{w.dialect, {}};
    if (is_map) {
        msgpack_pack_map(&w.pk, n);
        want.map(n);
    } else {
        msgpack_pack_array(&w.pk, n);
        want.array(n);
    }
    record(w, written{is_map ? kind::map : kind::array, n, 0, 0, 0}, before, want);
    w.pending += n * (is_map ? 2 : 1);
    for (std::uint64_t i = 0; i < n * (is_map ? 2 : 1); ++i) write_value(w, inner);
}

// Type -1 data that no timestamp has: a wrong length, or nanoseconds past 999999999.
void write_bad_timestamp(writer& w, std::size_t before) {
    const std::uint8_t how = w.prog.u8();
    const std::size_t lengths[] = {0, 1, 2, 3, 5, 7, 9, 16, 8, 12};
    const std::size_t len = lengths[how % 10];
    std::uint8_t data[16] = {};
    for (std::size_t i = 0; i < len; ++i) data[i] = w.prog.u8();
    if (len == 8) data[0] |= 0xef;   // the top 30 bits: at least 0x3bc00000 = 1002438656 nanoseconds
    if (len == 12) data[0] |= 0x3c;  // at least 0x3c000000 = 1006632960 nanoseconds
    msgpack_pack_ext(&w.pk, len, -1);
    msgpack_pack_ext_body(&w.pk, data, len);
    fuzz::oracle want{w.dialect, {}};
    want.ext(-1, data, len);
    w.bad_timestamp = true;
    record(w, written{kind::bad_timestamp, len, 0, -1, 0}, before, want);
}

void write_value(writer& w, int level) {
    const std::uint8_t op = w.prog.u8();
    auto k = static_cast<kind>(op % kinds);
    if ((k == kind::array || k == kind::map) && level >= level_cap) k = kind::nil;
    const bool current = w.dialect == wire::dialect::current;
    if (!current && (k == kind::bin || k == kind::ext || k == kind::timestamp || k == kind::bad_timestamp)) {
        k = kind::str;  // the older dialect has none of these
    }
    if (level > 0) --w.pending;
    const std::size_t before = w.out.buf.size;
    fuzz::oracle want{w.dialect, {}};
    switch (k) {
    case kind::nil:
        msgpack_pack_nil(&w.pk);
        want.nil();
        record(w, written{k, 0, 0, 0, 0}, before, want);
        return;
    case kind::yes:
    case kind::no:
        if (k == kind::yes) {
            msgpack_pack_true(&w.pk);
        } else {
            msgpack_pack_false(&w.pk);
        }
        want.boolean(k == kind::yes);
        record(w, written{k, 0, 0, 0, 0}, before, want);
        return;
    case kind::integer: {
        const std::int64_t v = fuzz::pick_int(w.prog);
        // Past 2^63 only as uint 64, which a set top bit here asks for.
        if (v < 0 && (op & 0x80) != 0) {
            msgpack_pack_uint64(&w.pk, static_cast<std::uint64_t>(v));
            want.uinteger(static_cast<std::uint64_t>(v));
            record(w, written{k, static_cast<std::uint64_t>(v), 1, 0, 0}, before, want);
        } else {
            msgpack_pack_int64(&w.pk, v);
            want.integer(v);
            record(w, written{k, static_cast<std::uint64_t>(v), 0, 0, 0}, before, want);
        }
        return;
    }
    case kind::real: {
        const std::uint64_t bits = w.prog.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        msgpack_pack_double(&w.pk, d);
        want.float64(bits);
        record(w, written{k, bits, 0, 0, 0}, before, want);
        return;
    }
    case kind::str:
    case kind::bin: {
        const std::size_t len = body_length(w);
        const std::uint8_t fill = w.prog.u8();
        const std::uint8_t* body = fill_body(w, fill, len);
        if (k == kind::bin) {
            msgpack_pack_bin(&w.pk, len);
            msgpack_pack_bin_body(&w.pk, body, len);
            want.bin(body, len);
        } else if (current) {
            msgpack_pack_str(&w.pk, len);
            msgpack_pack_str_body(&w.pk, body, len);
            want.str(body, len);
        } else {
            msgpack_pack_v4raw(&w.pk, len);
            msgpack_pack_v4raw_body(&w.pk, body, len);
            want.str(body, len);
        }
        record(w, written{k, len, fill, 0, 0}, before, want);
        return;
    }
    case kind::ext: {
        // Sizes around the fixext ones; type -1 is the timestamps'.
        const std::uint8_t c = w.prog.u8();
        const std::size_t len = c < 0x40 ? c % 18 : body_length(w);
        auto type = static_cast<std::int8_t>(w.prog.u8());
        if (type == -1) type = -2;
        const std::uint8_t fill = w.prog.u8();
        const std::uint8_t* body = fill_body(w, fill, len);
        msgpack_pack_ext(&w.pk, len, type);
        msgpack_pack_ext_body(&w.pk, body, len);
        want.ext(type, body, len);
        record(w, written{k, len, fill, type, 0}, before, want);
        return;
    }
    case kind::timestamp: {
        // Seconds and nanoseconds around the three forms' boundaries.
        const std::uint8_t how = w.prog.u8();
        const std::int64_t seconds_at[] = {0, 0xffffffffLL, 0x100000000LL, (1LL << 34) - 1, 1LL << 34, -1};
        const std::int64_t seconds = how % 2 == 0 ? seconds_at[(how >> 1) % 6] : fuzz::pick_int(w.prog);
        const std::uint32_t nanos_at[] = {0, 1, 999999999};
        const std::uint32_t ns =
            how % 4 < 2 ? nanos_at[(how >> 2) % 3] : static_cast<std::uint32_t>(w.prog.u64() % 1000000000);
        const msgpack_timestamp ts{seconds, ns};
        msgpack_pack_timestamp(&w.pk, &ts);
        want.timestamp(seconds, ns);
        record(w, written{k, static_cast<std::uint64_t>(seconds), 0, -1, ns}, before, want);
        return;
    }
    case kind::bad_timestamp:
        write_bad_timestamp(w, before);
        return;
    case kind::array:
    case kind::map:
        write_container(w, level, k == kind::map);
        return;
    }
}

void compare_body(const written& x, const char* p, std::uint32_t size, std::size_t at) {
    fuzz::expect(size == x.value, "a body changed length", at, size);
    for (std::uint32_t i = 0; i < size; ++i) {
        fuzz::expect(static_cast<std::uint8_t>(p[i]) == static_cast<std::uint8_t>(x.fill + i),
                     "body bytes changed", at, i);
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
        if (v >= 0 || x.fill != 0) {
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
    case kind::str:
        fuzz::expect(o.type == MSGPACK_OBJECT_STR, "str changed kind", *at, o.type);
        compare_body(x, o.via.str.ptr, o.via.str.size, *at);
        return;
    case kind::bin:
        fuzz::expect(o.type == MSGPACK_OBJECT_BIN, "bin changed kind", *at, o.type);
        compare_body(x, o.via.bin.ptr, o.via.bin.size, *at);
        return;
    case kind::ext:
        fuzz::expect(o.type == MSGPACK_OBJECT_EXT && o.via.ext.type == x.type, "ext changed kind or type", *at,
                     o.type);
        compare_body(x, o.via.ext.ptr, o.via.ext.size, *at);
        return;
    case kind::timestamp: {
        msgpack_timestamp ts;
        fuzz::expect(fuzz::timestamp_of(o, &ts) && ts.tv_sec == static_cast<std::int64_t>(x.value) &&
                         ts.tv_nsec == x.nanoseconds,
                     "timestamp changed", *at, o.type);
        return;
    }
    case kind::bad_timestamp:
        fuzz::expect(o.type == MSGPACK_OBJECT_EXT && o.via.ext.type == -1 && o.via.ext.size == x.value,
                     "type -1 data changed", *at, o.type);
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
    w.dialect = w.prog.u8() % 2 == 0 ? wire::dialect::raw : wire::dialect::current;
    w.count = 0;
    w.pending = 0;
    w.body_total = 0;
    w.deepest = 0;
    w.bad_timestamp = false;
    w.out.buf.size = 0;
    msgpack_packer_init(&w.pk, &w.out.buf, msgpack_sbuffer_write);
    write_value(w, 0);

    const std::uint8_t* bytes = w.out.bytes();
    const std::size_t len = w.out.buf.size;
    decode_options opts;
    opts.dialect = w.dialect;
    const std::size_t r = fuzz::scan(bytes, len, opts);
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
    fuzz::expect(ret == MSGPACK_UNPACK_SUCCESS && off == len, "msgpack-c does not decode the written value",
                 off, len);
    std::size_t at = 0;
    compare(w, obj, &at);
    fuzz::expect(at == w.count, "decoded fewer values than were written", at, w.count);
    if (w.bad_timestamp) {
        fuzz::expect(r == fuzz::malformed_mark, "type -1 data that is no timestamp, yet not malformed", r, len);
        return 0;
    }
    fuzz::expect(r == len, "written value does not scan whole", r, len);
    // A few prefixes, fewer for long encodings: every scan of them walks all their values.
    const std::size_t step = len / (len < 2048 ? 8 : 2) + 1;
    for (std::size_t k = 0; k < len; k += step) {
        fuzz::expect(fuzz::scan(bytes, k, opts) == fuzz::incomplete_mark, "prefix not incomplete", k, len);
    }
    fuzz::expect(fuzz::scan(bytes, len - 1, opts) == fuzz::incomplete_mark, "prefix not incomplete", len - 1,
                 len);
    return 0;
}
