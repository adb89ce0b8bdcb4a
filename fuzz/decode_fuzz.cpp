// Fuzz target: quillon_decode_value, the decoder unpack_stream/1 runs, on arbitrary bytes,
// with the runtime's term functions played by fake_nif.cpp.
//
// What must hold for input data[0, n):
// - Its verdict and end offset are quillon_scan_value's, it never reports missing memory,
//   and every prefix shorter than a complete value is incomplete for it too.
// - A complete value decodes to the term of what msgpack-c decodes from the same bytes:
//   nil, true and false atoms; integers; floats (float 32 widened); raws as binaries;
//   arrays as proper lists; maps as {[{Key, Value}, ...]} in order. A NaN or infinite
//   float anywhere in it is answered as unrepresentable instead.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <msgpack.h>

#include "decoder.hpp"
#include "fake_nif.hpp"
#include "fuzz_support.hpp"

namespace {

using fake_nif::kind;

bool has_non_finite(const msgpack_object& o) {
    switch (o.type) {
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        return !std::isfinite(o.via.f64);
    case MSGPACK_OBJECT_ARRAY:
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            if (has_non_finite(o.via.array.ptr[i])) return true;
        }
        return false;
    case MSGPACK_OBJECT_MAP:
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            if (has_non_finite(o.via.map.ptr[i].key) || has_non_finite(o.via.map.ptr[i].val)) return true;
        }
        return false;
    default:
        return false;
    }
}

// Walks a proper list of `count` elements, comparing each with `check`.
template <typename F>
bool list_matches(ERL_NIF_TERM list, std::uint32_t count, F check) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const fake_nif::node& cell = fake_nif::get(list);
        if (cell.k != kind::cons || !check(cell.head, i)) return false;
        list = cell.tail;
    }
    return fake_nif::get(list).k == kind::empty_list;
}

bool matches(ERL_NIF_TERM t, const msgpack_object& o) {
    const fake_nif::node& n = fake_nif::get(t);
    switch (o.type) {
    case MSGPACK_OBJECT_NIL:
        return n.k == kind::atom && n.atom == fake_nif::atom_name::nil;
    case MSGPACK_OBJECT_BOOLEAN:
        return n.k == kind::atom &&
               n.atom == (o.via.boolean ? fake_nif::atom_name::true_ : fake_nif::atom_name::false_);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        if (n.k != kind::integer) return false;
        return n.is_unsigned ? n.u == o.via.u64 : n.i >= 0 && static_cast<std::uint64_t>(n.i) == o.via.u64;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        return n.k == kind::integer && !n.is_unsigned && n.i == o.via.i64;
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        return n.k == kind::real && fuzz::bits_of(n.d) == fuzz::bits_of(o.via.f64);
    case MSGPACK_OBJECT_STR:
        return n.k == kind::binary && n.size == o.via.str.size &&
               (n.size == 0 || std::memcmp(n.bytes, o.via.str.ptr, n.size) == 0);
    case MSGPACK_OBJECT_ARRAY:
        return list_matches(t, o.via.array.size,
                            [&](ERL_NIF_TERM e, std::uint32_t i) { return matches(e, o.via.array.ptr[i]); });
    case MSGPACK_OBJECT_MAP: {
        if (n.k != kind::tuple || n.size != 1) return false;
        return list_matches(fake_nif::element(n, 0), o.via.map.size, [&](ERL_NIF_TERM e, std::uint32_t i) {
            const fake_nif::node& pair = fake_nif::get(e);
            return pair.k == kind::tuple && pair.size == 2 &&
                   matches(fake_nif::element(pair, 0), o.via.map.ptr[i].key) &&
                   matches(fake_nif::element(pair, 1), o.via.map.ptr[i].val);
        });
    }
    default:
        return false;
    }
}

// The decoder's verdict folded like fuzz::scan's; *term is set for a complete value and
// *unrepresentable for a whole value holding a NaN or infinite float.
std::size_t decode(const std::uint8_t* data, std::size_t len, ERL_NIF_TERM* term, bool* unrepresentable) {
    const decode_result r = quillon_decode_value(fake_nif::env(), data, len, decode_options{});
    *unrepresentable = r.status == decode_status::unrepresentable;
    switch (r.status) {
    case decode_status::complete:
        *term = r.term;
        return r.end;
    case decode_status::unrepresentable:
        return r.end;
    case decode_status::incomplete:
        return fuzz::incomplete_mark;
    case decode_status::malformed:
        return fuzz::malformed_mark;
    case decode_status::no_memory:
        break;
    }
    fuzz::fail("the decoder ran out of memory", static_cast<long long>(len), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_nif::reset();
    ERL_NIF_TERM term = 0;
    bool unrepresentable = false;
    const std::size_t got = decode(data, size, &term, &unrepresentable);
    const std::size_t want = fuzz::scan(data, size);
    fuzz::expect(got == want, "the decoder and the scan disagree (decoder, scan)", got, want);
    if (got == fuzz::incomplete_mark || got == fuzz::malformed_mark) return 0;

    const std::size_t step = got / 8 + 1;
    for (std::size_t k = 0; k < got; k += step) {
        ERL_NIF_TERM unused = 0;
        bool no_float = false;
        fuzz::expect(decode(data, k, &unused, &no_float) == fuzz::incomplete_mark,
                     "prefix of a value not incomplete", k, got);
    }
    if (got > 1) {
        ERL_NIF_TERM unused = 0;
        bool no_float = false;
        fuzz::expect(decode(data, got - 1, &unused, &no_float) == fuzz::incomplete_mark,
                     "prefix of a value not incomplete", got - 1, got);
    }

    fuzz::zone z;
    msgpack_object obj;
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(data, got, z, &obj, &off);
    fuzz::expect(ret == MSGPACK_UNPACK_SUCCESS && off == got, "msgpack-c refuses a value the decoder took", ret,
                 off);
    if (has_non_finite(obj)) {
        fuzz::expect(unrepresentable, "a NaN or infinite float decoded to a term");
    } else {
        fuzz::expect(!unrepresentable && matches(term, obj), "the decoded term is not msgpack-c's value", got);
    }
    return 0;
}
