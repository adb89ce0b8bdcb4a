#include "decoder.hpp"

#include <cstdio>
#include <cstring>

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
