#include "decoder.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scratch.hpp"
#include "terms.hpp"

namespace {

std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// What a first byte announces: how many bytes follow it before its elements, and how
// those bytes are read.
enum class form : std::uint8_t { scalar, raw, array, map, bad };

struct head {
    form kind;
    std::uint8_t extra;  // bytes after the first byte: payload (scalar) or length field
};

// clang-format off
constexpr head head_of(std::uint8_t b) {
    if (b <= 0x7f) return {form::scalar, 0};
    if (b <= 0x8f) return {form::map, 0};
    if (b <= 0x9f) return {form::array, 0};
    if (b <= 0xbf) return {form::raw, 0};
    switch (b) {
    case 0xc0: return {form::scalar, 0};  // nil
    case 0xc2: return {form::scalar, 0};  // false
    case 0xc3: return {form::scalar, 0};  // true
    case 0xca: return {form::scalar, 4};  // float 32
    case 0xcb: return {form::scalar, 8};  // float 64
    case 0xcc: return {form::scalar, 1};  // uint 8
    case 0xcd: return {form::scalar, 2};  // uint 16
    case 0xce: return {form::scalar, 4};  // uint 32
    case 0xcf: return {form::scalar, 8};  // uint 64
    case 0xd0: return {form::scalar, 1};  // int 8
    case 0xd1: return {form::scalar, 2};  // int 16
    case 0xd2: return {form::scalar, 4};  // int 32
    case 0xd3: return {form::scalar, 8};  // int 64
    case 0xda: return {form::raw, 2};     // raw 16
    case 0xdb: return {form::raw, 4};     // raw 32
    case 0xdc: return {form::array, 2};   // array 16
    case 0xdd: return {form::array, 4};   // array 32
    case 0xde: return {form::map, 2};     // map 16
    case 0xdf: return {form::map, 4};     // map 32
    default: break;
    }
    if (b >= 0xe0) return {form::scalar, 0};  // negative fixnum
    // 0xc1, and the newer dialect's bin, ext, fixext and str 8 codes
    return {form::bad, 0};
}
// clang-format on

struct head_table {
    head entries[256];
};

constexpr head_table make_head_table() {
    head_table t{};
    for (int b = 0; b < 256; ++b) t.entries[b] = head_of(static_cast<std::uint8_t>(b));
    return t;
}

constexpr head_table heads = make_head_table();

}  // namespace

scan_result quillon_scan_value(const std::uint8_t* data, std::size_t len, std::size_t* end) {
    // Values still owed to each open container (a map owes two per pair). Only counters are
    // kept, so a header that declares billions of entries costs nothing until they arrive.
    std::uint64_t owed[quillon_max_depth];
    int depth = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= len) return scan_result::incomplete;
        const std::uint8_t b = data[pos++];
        const head h = heads.entries[b];
        if (h.kind == form::bad) return scan_result::malformed;
        if (len - pos < h.extra) return scan_result::incomplete;
        std::uint64_t n = h.extra == 0 ? (b & 0x1fu) : load_be(data + pos, h.extra);
        pos += h.extra;
        switch (h.kind) {
        case form::scalar:
            break;
        case form::raw:
            if (len - pos < n) return scan_result::incomplete;
            pos += static_cast<std::size_t>(n);
            break;
        case form::array:
        case form::map:
            if (depth == quillon_max_depth) return scan_result::malformed;
            if (h.extra == 0) n &= 0x0fu;
            if (h.kind == form::map) n *= 2;
            if (n != 0) {
                owed[depth++] = n;
                continue;
            }
            break;
        case form::bad:
            return scan_result::malformed;
        }
        // One value is complete: settle it with the containers it closes.
        while (depth > 0 && --owed[depth - 1] == 0) --depth;
        if (depth == 0) {
            *end = pos;
            return scan_result::complete;
        }
    }
}

namespace {

inline ERL_NIF_TERM msgpack_unpack_as_binary(ErlNifEnv* env, const msgpack_object* obj) {
    // Raw bytes arrive as str objects; bin objects carry bytes too and convert the same way.
    const bool is_str = obj->type == MSGPACK_OBJECT_STR;
    const std::size_t size = is_str ? obj->via.str.size : obj->via.bin.size;
    const char* bytes = is_str ? obj->via.str.ptr : obj->via.bin.ptr;
    ErlNifBinary bin;
    // Out of memory for the copy: fail the call rather than build a term around nothing.
    if (!enif_alloc_binary(size, &bin)) return enif_make_badarg(env);
    if (size != 0) std::memcpy(bin.data, bytes, size);
    return enif_make_binary(env, &bin);
}

inline ERL_NIF_TERM msgpack_unpack_as_array(ErlNifEnv* env, const msgpack_object* obj) {
    ERL_NIF_TERM list = enif_make_list_from_array(env, nullptr, 0);
    for (std::uint32_t i = obj->via.array.size; i-- > 0;) {
        ERL_NIF_TERM elem = msgpack_object2erlang_term(env, &obj->via.array.ptr[i]);
        if (enif_is_exception(env, elem)) return elem;
        list = enif_make_list_cell(env, elem, list);
    }
    return list;
}

inline ERL_NIF_TERM msgpack_unpack_as_map(ErlNifEnv* env, const msgpack_object* obj) {
    ERL_NIF_TERM list = enif_make_list_from_array(env, nullptr, 0);
    for (std::uint32_t i = obj->via.map.size; i-- > 0;) {
        const msgpack_object_kv& kv = obj->via.map.ptr[i];
        ERL_NIF_TERM key = msgpack_object2erlang_term(env, &kv.key);
        if (enif_is_exception(env, key)) return key;
        ERL_NIF_TERM val = msgpack_object2erlang_term(env, &kv.val);
        if (enif_is_exception(env, val)) return val;
        list = enif_make_list_cell(env, enif_make_tuple2(env, key, val), list);
    }
    return enif_make_tuple1(env, list);
}

}  // namespace

ERL_NIF_TERM msgpack_object2erlang_term(ErlNifEnv* env, const msgpack_object* obj) {
    switch (obj->type) {
    case MSGPACK_OBJECT_NIL:
        return enif_make_atom(env, "nil");
    case MSGPACK_OBJECT_BOOLEAN:
        return enif_make_atom(env, obj->via.boolean ? "true" : "false");
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        return enif_make_uint64(env, obj->via.u64);
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        return enif_make_int64(env, obj->via.i64);
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        return enif_make_double(env, obj->via.f64);
    case MSGPACK_OBJECT_STR:
    case MSGPACK_OBJECT_BIN:
        return msgpack_unpack_as_binary(env, obj);
    case MSGPACK_OBJECT_ARRAY:
        return msgpack_unpack_as_array(env, obj);
    case MSGPACK_OBJECT_MAP:
        return msgpack_unpack_as_map(env, obj);
    default:
        break;
    }
    std::printf("bad %d\n", 253);
    return enif_make_badarg(env);
}

// ---- terms straight from the bytes ------------------------------------------------------

namespace {

// The elements of the open containers, so that each list is made in one call from an array.
// A container's room is taken only when its elements can all be present in the bytes left,
// so what this holds is bounded by the input's length.
using term_stack = scratch_stack<ERL_NIF_TERM, 256>;

// One pass that checks and builds at once. At the first thing that keeps the value from
// being whole (a refused first byte, the bytes running out, a 33rd level, a count that the
// bytes left cannot hold) it stops; quillon_scan_value then gives the exact verdict.
// The short map keys met so far in this value, by their bytes: records decoded one after
// another carry the same keys, and each key's binary is then made once and shared (terms
// are immutable, so sharing one is the same as making it again). Direct-mapped; a slot is
// in use when its bit in `used` is set.
struct key_slot {
    const std::uint8_t* bytes;
    std::size_t size;
    ERL_NIF_TERM term;
};

constexpr std::size_t key_slots = 64;
constexpr std::size_t key_max = 24;

struct builder {
    ErlNifEnv* env;
    const std::uint8_t* p;
    const std::uint8_t* end;
    quillon_atoms atoms;
    term_stack stack;
    std::size_t values = 0;
    int depth = 0;
    bool stopped = false;  // not a whole value, or no scratch memory (nomem)
    bool nomem = false;
    bool failed = false;  // a term could not be made; the value is still walked
    std::uint64_t used = 0;
    key_slot keys[key_slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): keys, see above
    builder(ErlNifEnv* e, const std::uint8_t* data, std::size_t len, const quillon_atoms& a)
        : env(e), p(data), end(data + len), atoms(a) {}
};

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

inline std::size_t left(const builder& b) { return static_cast<std::size_t>(b.end - b.p); }

ERL_NIF_TERM build(builder& b);

ERL_NIF_TERM stop(builder& b) {
    b.stopped = true;
    return b.atoms.nil;
}

// Something could not be made: the rest of the value is still walked, with a stand-in for
// the missing term, and the call raises badarg once the value proves whole. The exception
// value is made only then, since making it commits the call to raising.
ERL_NIF_TERM fail(builder& b) {
    b.failed = true;
    return b.atoms.nil;
}

ERL_NIF_TERM build_double(builder& b, double d) {
    // The runtime has no NaN or infinite float.
    if (!std::isfinite(d)) return fail(b);
    return enif_make_double(b.env, d);
}

ERL_NIF_TERM build_raw(builder& b, std::size_t n) {
    if (left(b) < n) return stop(b);
    const std::uint8_t* bytes = b.p;
    b.p += n;
    ERL_NIF_TERM t;
    // Small binaries live on the process heap; larger ones are allocated so that running
    // out of memory is an answer rather than the end of the VM.
    if (n <= 64) {
        unsigned char* dst = enif_make_new_binary(b.env, n, &t);
        if (dst == nullptr) return fail(b);
        if (n != 0) std::memcpy(dst, bytes, n);
        return t;
    }
    ErlNifBinary bin;
    if (!enif_alloc_binary(n, &bin)) return fail(b);
    std::memcpy(bin.data, bytes, n);
    return enif_make_binary(b.env, &bin);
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
        if (p[i * 9] != 0xcb) return false;
    }
    return true;
}

ERL_NIF_TERM build_float64_list(builder& b, std::size_t n) {
    ERL_NIF_TERM list = enif_make_list(b.env, 0);
    for (std::size_t i = n; i-- > 0;) {
        const std::uint64_t bits = be64(b.p + i * 9 + 1);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        list = enif_make_list_cell(b.env, build_double(b, d), list);
    }
    b.p += n * 9;
    b.values += n;
    return list;
}

// Room on the element stack for a container's n terms; SIZE_MAX, with the shortage noted,
// when there is no memory for it.
std::size_t open_elements(builder& b, std::size_t n) {
    const std::size_t at = b.stack.open(n);
    if (at == SIZE_MAX) b.nomem = true;
    return at;
}

ERL_NIF_TERM build_array(builder& b, std::size_t n) {
    if (b.depth == quillon_max_depth || left(b) < n) return stop(b);
    if (n == 0) return enif_make_list(b.env, 0);
    if (n >= 4 && all_fixnums(b.p, n)) {
        const char* chars = reinterpret_cast<const char*>(b.p);
        b.p += n;
        b.values += n;
        return enif_make_string_len(b.env, chars, n, ERL_NIF_LATIN1);
    }
    if (n >= 4 && left(b) / 9 >= n && all_float64(b.p, n)) return build_float64_list(b, n);
    const std::size_t at = open_elements(b, n);
    if (at == SIZE_MAX) return stop(b);
    ++b.depth;
    for (std::size_t i = 0; i < n; ++i) {
        const ERL_NIF_TERM t = build(b);
        if (b.stopped) return t;
        *b.stack.at(at + i) = t;  // after build: it may have moved the stack
    }
    --b.depth;
    const ERL_NIF_TERM list = enif_make_list_from_array(b.env, b.stack.at(at), static_cast<unsigned>(n));
    b.stack.close(at);
    return list;
}

inline std::size_t key_hash(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return (h ^ (h >> 16)) & (key_slots - 1);
}

// A map key: a short fixraw is looked up among the keys already made.
ERL_NIF_TERM build_key(builder& b) {
    if (b.p == b.end || (*b.p & 0xe0u) != 0xa0u) return build(b);
    const std::size_t n = *b.p & 0x1fu;
    if (n > key_max || left(b) < 1 + n) return build(b);
    const std::uint8_t* bytes = b.p + 1;
    const std::size_t slot = key_hash(bytes, n);
    key_slot& k = b.keys[slot];
    const std::uint64_t bit = std::uint64_t{1} << slot;
    if ((b.used & bit) != 0 && k.size == n && std::memcmp(k.bytes, bytes, n) == 0) {
        b.p += 1 + n;
        ++b.values;
        return k.term;
    }
    const bool failed_before = b.failed;
    const ERL_NIF_TERM t = build(b);
    if (b.failed == failed_before) {
        k = key_slot{bytes, n, t};
        b.used |= bit;
    }
    return t;
}

ERL_NIF_TERM build_map(builder& b, std::size_t n) {
    if (b.depth == quillon_max_depth || left(b) / 2 < n) return stop(b);
    ERL_NIF_TERM list;
    if (n == 0) {
        list = enif_make_list(b.env, 0);
    } else {
        const std::size_t at = open_elements(b, n);
        if (at == SIZE_MAX) return stop(b);
        ++b.depth;
        for (std::size_t i = 0; i < n; ++i) {
            ERL_NIF_TERM kv[2];
            kv[0] = build_key(b);
            if (b.stopped) return kv[0];
            kv[1] = build(b);
            if (b.stopped) return kv[1];
            *b.stack.at(at + i) = enif_make_tuple_from_array(b.env, kv, 2);
        }
        --b.depth;
        list = enif_make_list_from_array(b.env, b.stack.at(at), static_cast<unsigned>(n));
        b.stack.close(at);
    }
    return enif_make_tuple_from_array(b.env, &list, 1);
}

// Bytes after a first byte: payload (scalars) or length field (raws and containers).
// clang-format off
constexpr std::uint8_t extra_of(std::uint8_t c) {
    switch (c) {
    case 0xcc: case 0xd0: return 1;
    case 0xcd: case 0xd1: case 0xda: case 0xdc: case 0xde: return 2;
    case 0xca: case 0xce: case 0xd2: case 0xdb: case 0xdd: case 0xdf: return 4;
    case 0xcb: case 0xcf: case 0xd3: return 8;
    default: return 0;
    }
}

// One value and everything inside it; at most 33 of these calls are active.
ERL_NIF_TERM build(builder& b) {
    if (b.p == b.end) return stop(b);
    ++b.values;
    const std::uint8_t c = *b.p++;
    if (c <= 0x7f) return enif_make_int(b.env, c);
    if (c >= 0xe0) return enif_make_int(b.env, static_cast<std::int8_t>(c));
    if (c <= 0x8f) return build_map(b, c & 0x0fu);
    if (c <= 0x9f) return build_array(b, c & 0x0fu);
    if (c <= 0xbf) return build_raw(b, c & 0x1fu);
    const std::uint8_t* q = b.p;
    const std::uint8_t extra = extra_of(c);
    if (left(b) < extra) return stop(b);
    b.p += extra;
    switch (c) {
    case 0xc0: return b.atoms.nil;
    case 0xc2: return b.atoms.false_;
    case 0xc3: return b.atoms.true_;
    case 0xca: {
        const std::uint32_t bits = be32(q);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return build_double(b, static_cast<double>(f));
    }
    case 0xcb: {
        const std::uint64_t bits = be64(q);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return build_double(b, d);
    }
    case 0xcc: return enif_make_int(b.env, q[0]);
    case 0xcd: return enif_make_int(b.env, be16(q));
    case 0xce: return enif_make_uint64(b.env, be32(q));
    case 0xcf: return enif_make_uint64(b.env, be64(q));
    case 0xd0: return enif_make_int(b.env, static_cast<std::int8_t>(q[0]));
    case 0xd1: return enif_make_int(b.env, static_cast<std::int16_t>(be16(q)));
    case 0xd2: return enif_make_int(b.env, static_cast<std::int32_t>(be32(q)));
    case 0xd3: return enif_make_int64(b.env, static_cast<std::int64_t>(be64(q)));
    case 0xda: return build_raw(b, be16(q));
    case 0xdb: return build_raw(b, be32(q));
    case 0xdc: return build_array(b, be16(q));
    case 0xdd: return build_array(b, be32(q));
    case 0xde: return build_map(b, be16(q));
    case 0xdf: return build_map(b, be32(q));
    default: break;
    }
    // 0xc1 and the newer dialect's codes
    return stop(b);
}
// clang-format on

}  // namespace

scan_result quillon_decode_value(ErlNifEnv* env, const std::uint8_t* data, std::size_t len, std::size_t* end,
                                 ERL_NIF_TERM* term, bool* nomem) {
    builder b(env, data, len, quillon_value_atoms(env));
    const ERL_NIF_TERM t = build(b);
    *nomem = false;
    if (b.stopped) {
        const scan_result verdict = quillon_scan_value(data, len, end);
        if (verdict != scan_result::complete) return verdict;
        // A whole value after all: only the scratch memory was missing.
        *nomem = true;
        return scan_result::complete;
    }
    *end = static_cast<std::size_t>(b.p - data);
    // About 1% of a timeslice for every 256 values or 64 KiB of input.
    const std::size_t percent = b.values / 256 + *end / 65536;
    if (percent != 0) enif_consume_timeslice(env, percent > 100 ? 100 : static_cast<int>(percent));
    *term = b.failed ? enif_make_badarg(env) : t;
    return scan_result::complete;
}
