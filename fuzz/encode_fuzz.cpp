// Fuzz target: quillon_encode in pack/1's legacy mode, on terms built from the
// input as a small program, with the runtime's term functions played by fake_nif.cpp.
//
// What must hold for a term T:
// - The encoder succeeds exactly when T has an encoding: nil, true and false; integers of
//   the signed 64-bit range; floats; binaries; proper lists of such terms (strings too);
//   {[{K, V}, ...]} of such pairs; and {X} with X not a proper list (the empty map).
// - The bytes are exactly the ones a plain writer of the dialect's forms gives: shortest
//   integer for its sign, float 64, fixraw / raw 16 / raw 32, fix / 16 / 32 headers.
// - A buffer that takes fewer bytes than that fails to finish; it never holds part of it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encoder.hpp"
#include "fake_nif.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::program;

// The expected encoding, written form by form.
struct expected {
    std::vector<std::uint8_t> bytes;

    void byte(std::uint8_t b) { bytes.push_back(b); }
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void header(std::size_t n, std::uint8_t fix, std::size_t fix_max, std::uint8_t c16, std::uint8_t c32) {
        if (n <= fix_max) {
            byte(static_cast<std::uint8_t>(fix | n));
        } else if (n <= 0xffff) {
            byte(c16);
            be(n, 2);
        } else {
            byte(c32);
            be(n, 4);
        }
    }
    void integer(std::int64_t v) {
        const auto u = static_cast<std::uint64_t>(v);
        if (v >= -32 && v <= 127) {
            byte(static_cast<std::uint8_t>(v));
        } else if (v >= 0) {
            if (v <= 0xff) {
                byte(0xcc);
                be(u, 1);
            } else if (v <= 0xffff) {
                byte(0xcd);
                be(u, 2);
            } else if (v <= 0xffffffffLL) {
                byte(0xce);
                be(u, 4);
            } else {
                byte(0xcf);
                be(u, 8);
            }
        } else if (v >= INT8_MIN) {
            byte(0xd0);
            be(u, 1);
        } else if (v >= INT16_MIN) {
            byte(0xd1);
            be(u, 2);
        } else if (v >= INT32_MIN) {
            byte(0xd2);
            be(u, 4);
        } else {
            byte(0xd3);
            be(u, 8);
        }
    }
};

constexpr int level_cap = 100;            // past the encoder's 64 inline frames
constexpr std::size_t node_cap = 300000;  // room for a 65537-pair map
constexpr std::size_t raw_cap = 1u << 21;

const char* const other_atoms[] = {"foo", "nil2", "ni", "Nil", "undefined", "fals"};

constexpr std::int64_t edge_ints[] = {
    0,         1,  127, 128, 255,  256,  65535,  65536,  4294967295LL, 4294967296LL,
    INT64_MAX, -1, -32, -33, -128, -129, -32768, -32769, INT32_MIN,    static_cast<std::int64_t>(INT32_MIN) - 1,
    INT64_MIN,
};

struct maker {
    program prog;
    expected out;
    std::size_t nodes = 0;    // terms made
    std::size_t pending = 0;  // terms the open containers still owe; nodes + pending <= node_cap
    std::size_t raw_total = 0;
    std::vector<std::uint8_t> body;
};

std::size_t pick_count(std::uint8_t c, std::size_t fix_max) {
    if (c >= 0xb0 && c < 0xb4) return 65534 + (c - 0xb0);
    return c % (fix_max + 4);
}

// Builds a term from the program; *ok says whether it has an encoding, and while it does
// its expected bytes are appended to m.out.
ERL_NIF_TERM make(maker& m, int level, bool* ok);

ERL_NIF_TERM make_list(maker& m, int level, bool* ok) {
    const std::uint8_t shape = m.prog.u8();
    std::size_t n = pick_count(m.prog.u8(), 15);
    const std::size_t room = node_cap - m.nodes - m.pending;
    if (n > room) n = room;
    m.pending += n;
    std::vector<ERL_NIF_TERM> items(n);
    const bool bytes_only = shape % 4 == 1;          // a string: the encoder reads it in one call
    const bool improper = shape % 8 == 7 && n != 0;  // [| 1] would be just 1
    if (!improper) m.out.header(n, 0x90, 15, 0xdc, 0xdd);
    bool all = !improper;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes_only) {
            const std::uint8_t b = m.prog.u8();
            --m.pending;
            ++m.nodes;
            items[i] = fake_nif::integer(b);
            if (all) m.out.integer(b);
        } else {
            bool item_ok = true;
            items[i] = make(m, level + 1, &item_ok);
            all = all && item_ok;
        }
    }
    *ok = all;
    ERL_NIF_TERM tail = fake_nif::empty_list();
    if (improper) tail = fake_nif::integer(1);
    return fake_nif::list(items.data(), n, tail);
}

ERL_NIF_TERM make_map(maker& m, int level, bool* ok) {
    const std::uint8_t shape = m.prog.u8();
    if (shape % 8 == 6 && m.nodes + m.pending < node_cap) {
        // {X} with X not a proper list: the empty map, X not looked at.
        bool ignored = true;
        const std::size_t mark = m.out.bytes.size();
        ++m.pending;
        ERL_NIF_TERM x = make(m, level + 1, &ignored);
        const fake_nif::node& xn = fake_nif::get(x);
        if (xn.k == fake_nif::kind::empty_list || xn.k == fake_nif::kind::cons) x = fake_nif::integer(0);
        m.out.bytes.resize(mark);
        m.out.byte(0x80);
        *ok = true;
        return fake_nif::tuple(&x, 1);
    }
    std::size_t n = pick_count(m.prog.u8(), 15);
    const std::size_t room = (node_cap - m.nodes - m.pending) / 2;
    if (n > room) n = room;
    m.pending += 2 * n;
    m.out.header(n, 0x80, 15, 0xde, 0xdf);
    const std::size_t bad_at = shape % 8 == 7 ? m.prog.u8() % (n + 1) : n;  // n: none
    std::vector<ERL_NIF_TERM> pairs(n);
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
        bool k_ok = true;
        bool v_ok = true;
        ERL_NIF_TERM kv[2];
        kv[0] = make(m, level + 1, &k_ok);
        kv[1] = make(m, level + 1, &v_ok);
        all = all && k_ok && v_ok;
        // A pair that is not a two-tuple has no encoding.
        pairs[i] = i == bad_at ? fake_nif::tuple(kv, 1) : fake_nif::tuple(kv, 2);
        if (i == bad_at) all = false;
    }
    *ok = all;
    const ERL_NIF_TERM list = fake_nif::list(pairs.data(), n, fake_nif::empty_list());
    return fake_nif::tuple(&list, 1);
}

// Every call makes one term that its caller reserved in m.pending.
ERL_NIF_TERM make(maker& m, int level, bool* ok) {
    --m.pending;
    ++m.nodes;
    std::uint8_t op = m.prog.u8() % 12;
    if ((op == 9 || op == 10) && level >= level_cap) op = 0;
    switch (op) {
    case 0:
        m.out.byte(0xc0);
        return fake_nif::atom("nil");
    case 1:
        m.out.byte(0xc3);
        return fake_nif::atom("true");
    case 2:
        m.out.byte(0xc2);
        return fake_nif::atom("false");
    case 3:
        *ok = false;
        return fake_nif::atom(other_atoms[m.prog.u8() % (sizeof other_atoms / sizeof other_atoms[0])]);
    case 4: {
        const std::uint8_t how = m.prog.u8();
        const std::int64_t v = how < 128 ? edge_ints[how % (sizeof edge_ints / sizeof edge_ints[0])]
                                         : static_cast<std::int64_t>(m.prog.u64());
        m.out.integer(v);
        return fake_nif::integer(v);
    }
    case 5:
        *ok = false;
        return fake_nif::big_integer();
    case 6: {
        std::uint64_t bits = m.prog.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) {  // the runtime has no such float
            d = 0.5;
            std::memcpy(&bits, &d, sizeof bits);
        }
        m.out.byte(0xcb);
        m.out.be(bits, 8);
        return fake_nif::real(d);
    }
    case 7: {
        std::size_t len = pick_count(m.prog.u8(), 31);
        if (len > raw_cap - m.raw_total) len = 0;
        m.raw_total += len;
        const std::uint8_t fill = m.prog.u8();
        m.body.resize(len);
        for (std::size_t i = 0; i < len; ++i) m.body[i] = static_cast<std::uint8_t>(fill + i);
        m.out.header(len, 0xa0, 31, 0xda, 0xdb);
        m.out.bytes.insert(m.out.bytes.end(), m.body.begin(), m.body.end());
        return fake_nif::binary(m.body.data(), len);
    }
    case 8:
        *ok = false;
        return fake_nif::bitstring();
    case 9:
        return make_list(m, level, ok);
    case 10:
        return make_map(m, level, ok);
    default: {
        *ok = false;
        if (m.prog.u8() % 2 == 0) return fake_nif::other();
        const ERL_NIF_TERM items[2] = {fake_nif::atom("nil"), fake_nif::atom("nil")};
        return fake_nif::tuple(items, m.prog.u8() % 3 == 0 ? 0 : 2);
    }
    }
}

// Encodes into a buffer that takes at most `limit` bytes; gives the encoder's answer and,
// when the buffer finished, the result's bytes.
bool encode(ERL_NIF_TERM term, std::size_t limit, bool* finished, std::vector<std::uint8_t>* bytes) {
    pack_buffer buf(limit);
    encode_options opts;
    opts.legacy = true;
    const encode_result r = quillon_encode(buf, fake_nif::env(), term, opts);
    // A buffer that failed on an encodable term is no_memory: the term still has an encoding.
    const bool ok = r.status != encode_status::no_encoding;
    ERL_NIF_TERM result = 0;
    *finished = r.status == encode_status::ok && buf.finish(fake_nif::env(), &result);
    if (*finished) {
        const fake_nif::node& n = fake_nif::get(result);
        fuzz::expect(n.k == fake_nif::kind::binary, "the result is not a binary");
        bytes->assign(n.bytes, n.bytes + n.size);
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The encoder's diagnostic lines for failing elements are not what is checked here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_nif::reset();
    maker m{program{data, size, 0}, {}, 0, 1, 0, {}};
    bool ok = true;
    const ERL_NIF_TERM term = make(m, 0, &ok);

    bool finished = false;
    std::vector<std::uint8_t> got;
    const bool packed = encode(term, SIZE_MAX, &finished, &got);
    fuzz::expect(packed == ok, "the encoder's answer is wrong (encoder, expected)", packed, ok);
    if (!ok) return 0;
    fuzz::expect(finished, "no result for a term with an encoding");
    const std::vector<std::uint8_t>& want = m.out.bytes;
    std::size_t first_difference = 0;
    while (first_difference < got.size() && first_difference < want.size() &&
           got[first_difference] == want[first_difference]) {
        ++first_difference;
    }
    fuzz::expect(got == want, "wrong bytes (first difference, expected length)", first_difference, want.size());

    // A buffer one byte short, and one a little further short, must not finish.
    for (const std::size_t limit : {want.size() - 1, want.size() / 2}) {
        std::vector<std::uint8_t> partial;
        fuzz::expect(encode(term, limit, &finished, &partial), "a limit changed the encoder's answer", limit);
        fuzz::expect(!finished, "a buffer too small for the encoding finished", limit, want.size());
    }
    return 0;
}
