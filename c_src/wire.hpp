// The MessagePack wire format, written down once: the type codes, the big-endian readers and
// writers, the header forms, and what each first byte announces in each dialect. The
// encoder, the scan, the builder and the fuzz oracles all take the format from here.
//
// The older raw-string dialect is today's format without bin, ext, fixext and str 8, with
// fixstr, str 16 and str 32 read and written as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire {

// ---- type codes, in the order of the format's table ------------------------------------

constexpr std::uint8_t positive_fixint_max = 0x7f;  // 0x00-0x7f
constexpr std::uint8_t fixmap = 0x80;               // 0x80-0x8f, low 4 bits = pairs
constexpr std::uint8_t fixarray = 0x90;             // 0x90-0x9f, low 4 bits = elements
constexpr std::uint8_t fixstr = 0xa0;               // 0xa0-0xbf, low 5 bits = bytes (fixraw)
constexpr std::uint8_t nil = 0xc0;
constexpr std::uint8_t never_used = 0xc1;
constexpr std::uint8_t false_ = 0xc2;
constexpr std::uint8_t true_ = 0xc3;
constexpr std::uint8_t bin8 = 0xc4;
constexpr std::uint8_t bin16 = 0xc5;
constexpr std::uint8_t bin32 = 0xc6;
constexpr std::uint8_t ext8 = 0xc7;
constexpr std::uint8_t ext16 = 0xc8;
constexpr std::uint8_t ext32 = 0xc9;
constexpr std::uint8_t float32 = 0xca;
constexpr std::uint8_t float64 = 0xcb;
constexpr std::uint8_t uint8 = 0xcc;
constexpr std::uint8_t uint16 = 0xcd;
constexpr std::uint8_t uint32 = 0xce;
constexpr std::uint8_t uint64 = 0xcf;
constexpr std::uint8_t int8 = 0xd0;
constexpr std::uint8_t int16 = 0xd1;
constexpr std::uint8_t int32 = 0xd2;
constexpr std::uint8_t int64 = 0xd3;
constexpr std::uint8_t fixext1 = 0xd4;
constexpr std::uint8_t fixext2 = 0xd5;
constexpr std::uint8_t fixext4 = 0xd6;
constexpr std::uint8_t fixext8 = 0xd7;
constexpr std::uint8_t fixext16 = 0xd8;
constexpr std::uint8_t str8 = 0xd9;
constexpr std::uint8_t str16 = 0xda;  // raw 16 in the older dialect
constexpr std::uint8_t str32 = 0xdb;  // raw 32 in the older dialect
constexpr std::uint8_t array16 = 0xdc;
constexpr std::uint8_t array32 = 0xdd;
constexpr std::uint8_t map16 = 0xde;
constexpr std::uint8_t map32 = 0xdf;
constexpr std::uint8_t negative_fixint = 0xe0;  // 0xe0-0xff, -32..-1

constexpr std::int8_t timestamp_type = -1;
constexpr std::uint32_t max_nanoseconds = 999999999;

// The most bytes any header takes: ext 32 (code, 4-byte length, type) or an integer (code
// and 8 bytes) are the longest.
constexpr std::size_t max_header = 9;

// ---- big-endian numbers ---------------------------------------------------------------

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t load64(const std::uint8_t* p) { return (std::uint64_t{load32(p)} << 32) | load32(p + 4); }

// A length or count field of n = 1, 2 or 4 bytes.
inline std::uint32_t load_length(const std::uint8_t* p, std::size_t n) {
    return n == 1 ? p[0] : n == 2 ? load16(p) : load32(p);
}

inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v >> 32));
    store32(p + 4, static_cast<std::uint32_t>(v));
}

inline double load_double(const std::uint8_t* p) {
    const std::uint64_t bits = load64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline double load_float(const std::uint8_t* p) {
    const std::uint32_t bits = load32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
}

// ---- header writers ---------------------------------------------------------------------
// Each writes one form's header at p (room for max_header bytes) and gives its length.

// The shortest form for the integer's sign: values above 127 always take the unsigned forms.
inline std::size_t put_int(std::uint8_t* p, std::int64_t i) {
    if (i >= -32 && i <= 127) {
        p[0] = static_cast<std::uint8_t>(i);
        return 1;
    }
    const auto u = static_cast<std::uint64_t>(i);
    if (i > 0) {
        if (u <= 0xff) {
            p[0] = uint8;
            p[1] = static_cast<std::uint8_t>(u);
            return 2;
        }
        if (u <= 0xffff) {
            p[0] = uint16;
            store16(p + 1, static_cast<std::uint16_t>(u));
            return 3;
        }
        if (u <= 0xffffffffu) {
            p[0] = uint32;
            store32(p + 1, static_cast<std::uint32_t>(u));
            return 5;
        }
        p[0] = uint64;
        store64(p + 1, u);
        return 9;
    }
    if (i >= -128) {
        p[0] = int8;
        p[1] = static_cast<std::uint8_t>(u);
        return 2;
    }
    if (i >= -32768) {
        p[0] = int16;
        store16(p + 1, static_cast<std::uint16_t>(u));
        return 3;
    }
    if (i >= INT32_MIN) {
        p[0] = int32;
        store32(p + 1, static_cast<std::uint32_t>(u));
        return 5;
    }
    p[0] = int64;
    store64(p + 1, u);
    return 9;
}

// Integers from 2^63 up to 2^64 - 1 exist only as uint 64.
inline std::size_t put_uint64(std::uint8_t* p, std::uint64_t u) {
    p[0] = uint64;
    store64(p + 1, u);
    return 9;
}

// Every float is written as float 64.
inline std::size_t put_double(std::uint8_t* p, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    p[0] = float64;
    store64(p + 1, bits);
    return 9;
}

// A header with a fix form (base byte | n up to fix_max), then optional 8-bit, and 16- and
// 32-bit forms; c8 of 0 means the form has no 8-bit length.
inline std::size_t put_counted(std::uint8_t* p, std::uint8_t fix, std::size_t fix_max, std::uint8_t c8,
                               std::uint8_t c16, std::uint8_t c32, std::size_t n) {
    if (n <= fix_max) {
        p[0] = static_cast<std::uint8_t>(fix | n);
        return 1;
    }
    if (c8 != 0 && n <= 0xff) {
        p[0] = c8;
        p[1] = static_cast<std::uint8_t>(n);
        return 2;
    }
    if (n <= 0xffff) {
        p[0] = c16;
        store16(p + 1, static_cast<std::uint16_t>(n));
        return 3;
    }
    p[0] = c32;
    store32(p + 1, static_cast<std::uint32_t>(n));
    return 5;
}

inline std::size_t put_array(std::uint8_t* p, std::size_t n) {
    return put_counted(p, fixarray, 15, 0, array16, array32, n);
}
inline std::size_t put_map(std::uint8_t* p, std::size_t n) {
    return put_counted(p, fixmap, 15, 0, map16, map32, n);
}

// fixraw / raw 16 / raw 32 of the older dialect: no 8-bit form.
inline std::size_t put_raw(std::uint8_t* p, std::size_t n) {
    return put_counted(p, fixstr, 31, 0, str16, str32, n);
}

// fixstr / str 8 / str 16 / str 32.
inline std::size_t put_str(std::uint8_t* p, std::size_t n) {
    return put_counted(p, fixstr, 31, str8, str16, str32, n);
}

// bin 8 / bin 16 / bin 32: no fix form.
inline std::size_t put_bin(std::uint8_t* p, std::size_t n) {
    if (n <= 0xff) {
        p[0] = bin8;
        p[1] = static_cast<std::uint8_t>(n);
        return 2;
    }
    if (n <= 0xffff) {
        p[0] = bin16;
        store16(p + 1, static_cast<std::uint16_t>(n));
        return 3;
    }
    p[0] = bin32;
    store32(p + 1, static_cast<std::uint32_t>(n));
    return 5;
}

// fixext 1/2/4/8/16 when the data has one of those sizes, else ext 8/16/32; the type last.
inline std::size_t put_ext(std::uint8_t* p, std::int8_t type, std::size_t n) {
    std::size_t h;
    switch (n) {
    case 1:
        p[0] = fixext1;
        h = 1;
        break;
    case 2:
        p[0] = fixext2;
        h = 1;
        break;
    case 4:
        p[0] = fixext4;
        h = 1;
        break;
    case 8:
        p[0] = fixext8;
        h = 1;
        break;
    case 16:
        p[0] = fixext16;
        h = 1;
        break;
    default:
        if (n <= 0xff) {
            p[0] = ext8;
            p[1] = static_cast<std::uint8_t>(n);
            h = 2;
        } else if (n <= 0xffff) {
            p[0] = ext16;
            store16(p + 1, static_cast<std::uint16_t>(n));
            h = 3;
        } else {
            p[0] = ext32;
            store32(p + 1, static_cast<std::uint32_t>(n));
            h = 5;
        }
        break;
    }
    p[h] = static_cast<std::uint8_t>(type);
    return h + 1;
}

// ---- timestamps (ext type -1) ---------------------------------------------------------

// The data of the shortest timestamp form for (seconds, nanoseconds) at p (room for 12
// bytes); gives its length, 4, 8 or 12. nanoseconds must be at most max_nanoseconds.
inline std::size_t put_timestamp_data(std::uint8_t* p, std::int64_t seconds, std::uint32_t nanoseconds) {
    if (seconds >= 0 && (static_cast<std::uint64_t>(seconds) >> 34) == 0) {
        const auto s = static_cast<std::uint64_t>(seconds);
        if (nanoseconds == 0 && (s >> 32) == 0) {
            store32(p, static_cast<std::uint32_t>(s));
            return 4;
        }
        store64(p, (std::uint64_t{nanoseconds} << 34) | s);
        return 8;
    }
    store32(p, nanoseconds);
    store64(p + 4, static_cast<std::uint64_t>(seconds));
    return 12;
}

// Reads a timestamp's data; false when it has no valid form (a length other than 4, 8 or
// 12, or nanoseconds past the maximum).
[[nodiscard]] inline bool read_timestamp(const std::uint8_t* p, std::size_t n, std::int64_t* seconds,
                                         std::uint32_t* nanoseconds) {
    switch (n) {
    case 4:
        *seconds = load32(p);
        *nanoseconds = 0;
        return true;
    case 8: {
        const std::uint64_t v = load64(p);
        *nanoseconds = static_cast<std::uint32_t>(v >> 34);
        *seconds = static_cast<std::int64_t>(v & ((std::uint64_t{1} << 34) - 1));
        return *nanoseconds <= max_nanoseconds;
    }
    case 12:
        *nanoseconds = load32(p);
        *seconds = static_cast<std::int64_t>(load64(p + 4));
        return *nanoseconds <= max_nanoseconds;
    default:
        return false;
    }
}

// ---- what a first byte announces --------------------------------------------------------

enum class dialect : std::uint8_t { raw, current };

enum class kind : std::uint8_t {
    scalar,  // nil, booleans, numbers: `extra` payload bytes follow
    str,     // fixstr / str 8/16/32 (raw in the older dialect): a length, then the bytes
    bin,     // bin 8/16/32: a length, then the bytes
    ext,     // fixext / ext 8/16/32: a length (none for fixext), the type, then the data
    array,   // a count, then the elements
    map,     // a count, then key, value, key, value ...
    bad,     // never begins a value in this dialect
};

// Which scalar a scalar's first byte begins, and so how its payload reads.
enum class scalar : std::uint8_t {
    fixint,  // the first byte is the value: 0..127, or -32..-1
    nil_value,
    false_value,
    true_value,
    f32,
    f64,
    u8,
    u16,
    u32,
    u64,
    i8,
    i16,
    i32,
    i64,
};

struct head {
    kind k;
    std::uint8_t extra;  // bytes after the first byte: the payload (scalar) or the length field
    // fix forms: the count or length in the first byte; fixext: the data's size; a scalar:
    // which one (a wire::scalar)
    std::uint8_t fixed;
};

constexpr std::uint8_t sc(scalar s) { return static_cast<std::uint8_t>(s); }

// clang-format off
constexpr head head_of(std::uint8_t b, dialect d) {
    const bool cur = d == dialect::current;
    constexpr head bad{kind::bad, 0, 0};
    if (b <= positive_fixint_max) return {kind::scalar, 0, sc(scalar::fixint)};
    if (b <= 0x8f) return {kind::map, 0, static_cast<std::uint8_t>(b & 0x0f)};
    if (b <= 0x9f) return {kind::array, 0, static_cast<std::uint8_t>(b & 0x0f)};
    if (b <= 0xbf) return {kind::str, 0, static_cast<std::uint8_t>(b & 0x1f)};
    if (b >= negative_fixint) return {kind::scalar, 0, sc(scalar::fixint)};
    switch (b) {
    case nil:      return {kind::scalar, 0, sc(scalar::nil_value)};
    case never_used: return bad;
    case false_:   return {kind::scalar, 0, sc(scalar::false_value)};
    case true_:    return {kind::scalar, 0, sc(scalar::true_value)};
    case bin8:     return cur ? head{kind::bin, 1, 0} : bad;
    case bin16:    return cur ? head{kind::bin, 2, 0} : bad;
    case bin32:    return cur ? head{kind::bin, 4, 0} : bad;
    case ext8:     return cur ? head{kind::ext, 1, 0} : bad;
    case ext16:    return cur ? head{kind::ext, 2, 0} : bad;
    case ext32:    return cur ? head{kind::ext, 4, 0} : bad;
    case float32:  return {kind::scalar, 4, sc(scalar::f32)};
    case float64:  return {kind::scalar, 8, sc(scalar::f64)};
    case uint8:    return {kind::scalar, 1, sc(scalar::u8)};
    case uint16:   return {kind::scalar, 2, sc(scalar::u16)};
    case uint32:   return {kind::scalar, 4, sc(scalar::u32)};
    case uint64:   return {kind::scalar, 8, sc(scalar::u64)};
    case int8:     return {kind::scalar, 1, sc(scalar::i8)};
    case int16:    return {kind::scalar, 2, sc(scalar::i16)};
    case int32:    return {kind::scalar, 4, sc(scalar::i32)};
    case int64:    return {kind::scalar, 8, sc(scalar::i64)};
    case fixext1:  return cur ? head{kind::ext, 0, 1} : bad;
    case fixext2:  return cur ? head{kind::ext, 0, 2} : bad;
    case fixext4:  return cur ? head{kind::ext, 0, 4} : bad;
    case fixext8:  return cur ? head{kind::ext, 0, 8} : bad;
    case fixext16: return cur ? head{kind::ext, 0, 16} : bad;
    case str8:     return cur ? head{kind::str, 1, 0} : bad;
    case str16:    return {kind::str, 2, 0};
    case str32:    return {kind::str, 4, 0};
    case array16:  return {kind::array, 2, 0};
    case array32:  return {kind::array, 4, 0};
    case map16:    return {kind::map, 2, 0};
    case map32:    return {kind::map, 4, 0};
    default:       return bad;  // unreachable: every byte is listed above
    }
}
// clang-format on

struct head_table {
    head entries[256];
};

constexpr head_table make_head_table(dialect d) {
    head_table t{};
    for (int b = 0; b < 256; ++b) t.entries[b] = head_of(static_cast<std::uint8_t>(b), d);
    return t;
}

// One table per dialect, built at compile time.
inline constexpr head_table raw_heads = make_head_table(dialect::raw);
inline constexpr head_table current_heads = make_head_table(dialect::current);

inline const head_table& heads(dialect d) { return d == dialect::current ? current_heads : raw_heads; }

}  // namespace wire
