// Fuzz target: quillon_scan_value on arbitrary bytes, checked against itself on prefixes of
// the input and against msgpack-c's decoder, which unpack_stream/1 runs on every value the
// scan accepts.
//
// What must hold for input data[0, n):
// - Prefixes: as the input grows byte by byte the outcome is "incomplete" until it becomes
//   "complete at e" or "malformed", and then stays exactly that. A complete value is
//   complete first at k = e, so every shorter prefix is incomplete, and bytes after it
//   never change the answer.
// - Complete at e: msgpack-c decodes data[0, e) to its end, and data[0, n) up to e; the tree
//   is at most 32 containers deep and holds no kind outside the dialect.
// - Written again in the encoder's forms, the tree scans complete at exactly the written
//   length, decodes to the same value, and writing that value gives the same bytes.

#include <cstddef>
#include <cstdint>

#include <msgpack.h>

#include "decoder.hpp"
#include "fuzz_support.hpp"

namespace {

void check_prefixes(const std::uint8_t* data, std::size_t n, std::size_t whole) {
    // Every prefix of a short input; for a long one the ends, evenly spread lengths and the
    // lengths around the value's end.
    std::size_t lengths[256];
    std::size_t count = 0;
    if (n < 256) {
        for (std::size_t k = 0; k < n; ++k) lengths[count++] = k;
    } else {
        for (std::size_t k = 0; k < 64; ++k) lengths[count++] = k;
        for (std::size_t k = n - 64; k < n; ++k) lengths[count++] = k;
        for (std::size_t i = 1; i <= 64; ++i) lengths[count++] = n * i / 66;
        if (whole < n) {
            for (std::size_t k = whole > 8 ? whole - 8 : 0; k < whole + 8 && k < n; ++k) lengths[count++] = k;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = lengths[i];
        const std::size_t r = fuzz::scan(data, k);
        if (whole == fuzz::malformed_mark) {
            // Malformed once the offending byte is in; before that only incomplete.
            fuzz::expect(r == fuzz::incomplete_mark || r == fuzz::malformed_mark, "prefix of malformed input",
                         k, r);
            if (r == fuzz::malformed_mark) {
                fuzz::expect(fuzz::scan(data, k + 1) == fuzz::malformed_mark, "malformed then not", k, n);
            }
        } else if (whole == fuzz::incomplete_mark || k < whole) {
            fuzz::expect(r == fuzz::incomplete_mark, "prefix shorter than the value is not incomplete", k, r);
        } else {
            fuzz::expect(r == whole, "complete value moved when bytes were appended", k, r);
        }
    }
}

// Decodes data[0, len) with msgpack-c; the value must end at `end`.
void decode(const std::uint8_t* data, std::size_t len, std::size_t end, fuzz::zone& z, msgpack_object* obj) {
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(data, len, z, obj, &off);
    const bool decoded = ret == (len == end ? MSGPACK_UNPACK_SUCCESS : MSGPACK_UNPACK_EXTRA_BYTES);
    fuzz::expect(decoded, "msgpack-c refuses a value the scan accepted (its result, the value's end)", ret,
                 end);
    fuzz::expect(off == end, "msgpack-c ends the value elsewhere", off, end);
}

void check_value(const std::uint8_t* data, std::size_t n, std::size_t end) {
    fuzz::zone z;
    msgpack_object obj;
    decode(data, end, end, z, &obj);
    fuzz::expect(static_cast<std::size_t>(fuzz::depth_of(obj)) <= quillon_default_depth,
                 "accepted value nests too deep", fuzz::depth_of(obj));
    if (n > end) {
        fuzz::zone z_all;
        msgpack_object obj_all;
        decode(data, n, end, z_all, &obj_all);
        fuzz::expect(fuzz::same(obj, obj_all), "bytes after the value changed it");
    }

    fuzz::sbuffer once;
    msgpack_packer pk;
    msgpack_packer_init(&pk, &once.buf, msgpack_sbuffer_write);
    fuzz::repack(&pk, obj);
    fuzz::expect(fuzz::scan(once.bytes(), once.buf.size) == once.buf.size, "written value does not scan whole",
                 once.buf.size, 0);

    fuzz::zone z_again;
    msgpack_object again;
    decode(once.bytes(), once.buf.size, once.buf.size, z_again, &again);
    fuzz::expect(fuzz::same(obj, again), "written value decodes to something else");

    fuzz::sbuffer twice;
    msgpack_packer_init(&pk, &twice.buf, msgpack_sbuffer_write);
    fuzz::repack(&pk, again);
    fuzz::expect(
        twice.buf.size == once.buf.size && std::memcmp(twice.buf.data, once.buf.data, once.buf.size) == 0,
        "writing the value again gives other bytes", twice.buf.size, once.buf.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t whole = fuzz::scan(data, size);
    check_prefixes(data, size, whole);
    if (whole != fuzz::incomplete_mark && whole != fuzz::malformed_mark) check_value(data, size, whole);
    return 0;
}
