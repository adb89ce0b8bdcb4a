// Shared by the fuzz targets: owned msgpack-c buffers, a re-encoder for decoded objects in
// the raw-string dialect, object comparison and the failure report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <msgpack.h>

#include "decoder.hpp"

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
// sets *off to where it stopped.
inline msgpack_unpack_return msgpack_decode(const std::uint8_t* data, std::size_t len, zone& z,
                                            msgpack_object* obj, std::size_t* off) {
    expect(z.ok, "no memory for a zone");
    *off = 0;
    return msgpack_unpack(reinterpret_cast<const char*>(data), len, off, &z.z, obj);
}

// Deepest nesting of containers in an object tree, counting the root container as 1.
inline int depth_of(const msgpack_object& o) {
    int deepest = 0;
    if (o.type == MSGPACK_OBJECT_ARRAY) {
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            const int d = depth_of(o.via.array.ptr[i]);
            if (d > deepest) deepest = d;
        }
        return deepest + 1;
    }
    if (o.type == MSGPACK_OBJECT_MAP) {
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            const int k = depth_of(o.via.map.ptr[i].key);
            const int v = depth_of(o.via.map.ptr[i].val);
            if (k > deepest) deepest = k;
            if (v > deepest) deepest = v;
        }
        return deepest + 1;
    }
    return 0;
}

// Writes `o` back in the forms the encoder uses: shortest integers, float 64, raw strings.
// Callers pass only trees the scan accepted, so the recursion is at most 32 deep.
inline void repack(msgpack_packer* pk, const msgpack_object& o) {
    switch (o.type) {
    case MSGPACK_OBJECT_NIL:
        msgpack_pack_nil(pk);
        return;
    case MSGPACK_OBJECT_BOOLEAN:
        if (o.via.boolean) {
            msgpack_pack_true(pk);
        } else {
            msgpack_pack_false(pk);
        }
        return;
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        msgpack_pack_uint64(pk, o.via.u64);
        return;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        msgpack_pack_int64(pk, o.via.i64);
        return;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        msgpack_pack_double(pk, o.via.f64);
        return;
    case MSGPACK_OBJECT_STR:
        msgpack_pack_v4raw(pk, o.via.str.size);
        msgpack_pack_v4raw_body(pk, o.via.str.ptr, o.via.str.size);
        return;
    case MSGPACK_OBJECT_ARRAY:
        msgpack_pack_array(pk, o.via.array.size);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) repack(pk, o.via.array.ptr[i]);
        return;
    case MSGPACK_OBJECT_MAP:
        msgpack_pack_map(pk, o.via.map.size);
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            repack(pk, o.via.map.ptr[i].key);
            repack(pk, o.via.map.ptr[i].val);
        }
        return;
    default:
        // bin and ext objects come only from type codes the scan refuses.
        fail("decoded object of a kind outside the dialect", o.type, 0);
    }
}

inline std::uint64_t bits_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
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
        return a.via.str.size == b.via.str.size &&
               (a.via.str.size == 0 || std::memcmp(a.via.str.ptr, b.via.str.ptr, a.via.str.size) == 0);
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

// The scan's outcome on data[0, len), folded into one number for comparisons: the end
// offset for a complete value, or one of the two markers below.
constexpr std::size_t incomplete_mark = SIZE_MAX;
constexpr std::size_t malformed_mark = SIZE_MAX - 1;

inline std::size_t scan(const std::uint8_t* data, std::size_t len) {
    std::size_t end = 0;
    switch (quillon_scan_value(data, len, decode_options{}, &end)) {
    case decode_status::complete:
        expect(end != 0 && end <= len, "complete value ends outside the input", end, len);
        return end;
    case decode_status::incomplete:
        return incomplete_mark;
    case decode_status::malformed:
        return malformed_mark;
    case decode_status::unrepresentable:
    case decode_status::no_memory:
        break;
    }
    fail("unknown scan result", static_cast<long long>(len), 0);
}

}  // namespace fuzz
