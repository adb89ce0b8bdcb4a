// Fuzz target: quillon_encode, in pack/1's legacy mode and in pack/2's modes, on terms built
// from the input as a small program, with the runtime's term functions played by fake_nif.cpp.
// The first byte chooses the mode: legacy, or pack/2 with a dialect, a binaries form,
// atoms_as_strings and (for the way back) tag_bin, timestamps and return_maps; the second
// non_finite_atoms (bit 7, for legacy mode too, which must ignore it) and max_depth (bits 0-6:
// below 41, else no limit); the rest is the term.
//
// What must hold for a term T:
// - The answer is the term model's (model() below, a plain walk of T in the encoder's order):
//   ok; no_encoding naming the first term met that has none; too_deep naming the first
//   container that would open past max_depth. pack/1 encodes nil, true and false, integers
//   of the signed 64-bit range, floats, binaries, proper lists, {[{K, V}, ...]} and {X} with
//   X not a proper list (the empty map). pack/2 adds integers up to 2^64 - 1, Erlang maps,
//   atoms as strings, nan, infinity and neg_infinity as float 64 with non_finite_atoms (before
//   atoms_as_strings), and in today's dialect binaries as str or bin, {bin, B},
//   {ext, Type, Data} and {timestamp, Seconds, Nanoseconds}.
// - The bytes are exactly the oracle's (fuzz_support.hpp) for that model.
// - A buffer that takes fewer bytes than that never finishes and answers no_memory for a
//   term with an encoding, the same answer as without a limit for one without; no map
//   iterator is left open.
// - pack/2's walk in slices (budget 0: a pause after every element, and a budget taken from
//   the input), its state carried from slice to slice through the terms it saves (the frames'
//   in a chain of segments, a long body's place inside it), maps past a size taken from the
//   input as the list of their pairs, gives the same answer and bytes as the walk in one go;
//   it pauses at least once for every element past the first with budget 0, and leaves no map
//   iterator open at any pause.
// - In today's dialect the bytes decode (quillon_decode_value, the same max_depth and the
//   way-back options) to T as the term model of unpack/2 gives it back.
// - pack/2 as the library runs it (pack_job.cpp and pause.cpp: quillon_pack_job_run, its
//   rescheduled calls made by the stand-ins, a {map_pairs, Map, Job, Saved} answered with
//   pack_pairs(Job, Saved, maps:to_list(Map)) as quillon.erl does), with budget 0 and a budget
//   taken from the input, answers what the walk in one go answers: the same bytes, or the same
//   error naming the same culprit; those bytes msgpack-c decodes whole to a value that, written
//   again in the shortest forms, is those bytes (for a term no deeper than msgpack-c's 32
//   levels). Once answered, the job's term is refused with badarg, as are a term that is no
//   job and pairs that are no list. A caller killed after a number of slices taken from the
//   input leaves its job to the resource's destructor, which frees all of it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoder.hpp"
#include "encoder.hpp"
#include "fake_nif.hpp"
#include "fuzz_support.hpp"
#include "pack_job.hpp"
#include "pause.hpp"

namespace {

using fake_nif::kind;
using fuzz::program;

constexpr int level_cap = 100;            // past the encoder's 64 inline frames
constexpr std::size_t node_cap = 300000;  // room for a 65537-pair map
constexpr std::size_t raw_cap = 1u << 21;

const char* const latin1_atoms[] = {"foo",     "nil2", "ni",  "Nil",      "undefined",    "fals",
                                    "caf\xe9", "",     "nan", "infinity", "neg_infinity", "NaN"};
// UTF-8 text with characters past Latin-1: lambda, a CJK character, an emoji.
const char* const utf8_atoms[] = {"\xce\xbb", "x\xe4\xb8\xad", "\xf0\x9f\x98\x80!"};

// Pieces of binaries: valid UTF-8 characters, then sequences a str must not hold (a lone
// continuation byte, overlong forms, a surrogate, past U+10FFFF, a cut sequence).
const char* const utf8_pieces[] = {
    "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"};
const char* const bad_pieces[] = {"\x80",     "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                  "\xe2\x82", "\xff"};

struct maker {
    program prog;
    std::size_t nodes = 0;    // terms made
    std::size_t pending = 0;  // terms the open containers still owe; nodes + pending <= node_cap
    std::size_t raw_total = 0;
    std::vector<std::uint8_t> body;
};

template <typename T, std::size_t N>
const T& pick(program& prog, const T (&table)[N]) {
    return table[prog.u8() % N];
}

ERL_NIF_TERM make(maker& m, int level);

// The number of terms a container may take, reserved for it.
std::size_t reserve(maker& m, std::size_t want, std::size_t each) {
    const std::size_t room = (node_cap - m.nodes - m.pending) / each;
    const std::size_t n = want < room ? want : room;
    m.pending += n * each;
    return n;
}

ERL_NIF_TERM make_binary(maker& m) {
    const std::uint8_t style = m.prog.u8();
    std::size_t len = fuzz::pick_count(m.prog.u8(), 31);
    if (len > raw_cap - m.raw_total) len = 0;
    m.body.clear();
    const std::uint8_t fill = m.prog.u8();
    if (style % 4 < 2) {
        // fill, fill + 1, ...: mostly not UTF-8 once past 0x7f; or plain ASCII.
        for (std::size_t i = 0; i < len; ++i) {
            const auto b = static_cast<std::uint8_t>(fill + i);
            m.body.push_back(style % 4 == 0 ? b : static_cast<std::uint8_t>(b & 0x7f));
        }
    } else {
        // Characters; in one style in four a bad sequence put in among them somewhere.
        while (m.body.size() < len) {
            const char* piece = pick(m.prog, utf8_pieces);
            m.body.insert(m.body.end(), piece, piece + std::strlen(piece));
        }
        if (style % 4 == 3) {
            const char* bad = pick(m.prog, bad_pieces);
            const auto at = static_cast<std::ptrdiff_t>(m.prog.u8() % (m.body.size() + 1));
            m.body.insert(m.body.begin() + at, bad, bad + std::strlen(bad));
        }
    }
    m.raw_total += m.body.size();
    return fake_nif::binary(m.body.data(), m.body.size());
}

ERL_NIF_TERM make_list(maker& m, int level) {
    const std::uint8_t shape = m.prog.u8();
    const std::size_t n = reserve(m, fuzz::pick_count(m.prog.u8(), 15), 1);
    std::vector<ERL_NIF_TERM> items(n);
    const bool bytes_only = shape % 4 == 1;  // a string: the encoder reads it in one call
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes_only) {
            --m.pending;
            ++m.nodes;
            items[i] = fake_nif::integer(m.prog.u8());
        } else {
            items[i] = make(m, level + 1);
        }
    }
    const bool improper = shape % 8 == 7 && n != 0;  // [| 1] would be just 1
    return fake_nif::list(items.data(), n, improper ? fake_nif::integer(1) : fake_nif::empty_list());
}

// {[{K, V}, ...]}, or {X} with X not a proper list.
ERL_NIF_TERM make_pairs(maker& m, int level) {
    const std::uint8_t shape = m.prog.u8();
    if (shape % 8 == 6 && reserve(m, 1, 1) == 1) {
        ERL_NIF_TERM x = make(m, level + 1);
        const fake_nif::node& xn = fake_nif::get(x);
        if (xn.k == kind::empty_list || xn.k == kind::cons) x = fake_nif::integer(0);
        return fake_nif::tuple(&x, 1);
    }
    const std::size_t n = reserve(m, fuzz::pick_count(m.prog.u8(), 15), 2);
    const std::size_t bad_at = shape % 8 == 7 ? m.prog.u8() % (n + 1) : n;  // n: none
    std::vector<ERL_NIF_TERM> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ERL_NIF_TERM kv[2];
        kv[0] = make(m, level + 1);
        kv[1] = make(m, level + 1);
        pairs[i] = fake_nif::tuple(kv, i == bad_at ? 1 : 2);  // a one-tuple is no pair
    }
    const ERL_NIF_TERM list = fake_nif::list(pairs.data(), n, fake_nif::empty_list());
    return fake_nif::tuple(&list, 1);
}

// An Erlang map, of up to 43 keys: both sides of the runtime's 32-key boundary. One in seven
// has '__struct__' for a key, an Elixir struct when its value is an atom (a quarter of them).
ERL_NIF_TERM make_map(maker& m, int level) {
    const std::uint8_t shape = m.prog.u8();
    const std::size_t n = reserve(m, shape % 44, 2);
    std::vector<ERL_NIF_TERM> keys(n);
    std::vector<ERL_NIF_TERM> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = make(m, level + 1);
        values[i] = make(m, level + 1);
    }
    if (shape >= 220 && n != 0) keys[(shape - 220) % n] = fake_nif::atom("__struct__");
    return fake_nif::map(keys.data(), values.data(), n);
}

ERL_NIF_TERM make_integer(maker& m) {
    const std::uint8_t how = m.prog.u8();
    if (how % 8 == 7) {
        const std::uint64_t high[] = {std::uint64_t{1} << 63, UINT64_MAX,
                                      (std::uint64_t{1} << 63) | m.prog.u64()};
        return fake_nif::uinteger(high[m.prog.u8() % 3]);
    }
    if (how % 8 == 6) return fake_nif::big_integer();
    return fake_nif::integer(fuzz::pick_int(m.prog));
}

ERL_NIF_TERM make_tagged(maker& m, std::uint8_t op) {
    ERL_NIF_TERM items[3];
    const std::uint8_t how = m.prog.u8();
    if (op == 12) {
        items[0] = fake_nif::atom("bin");
        items[1] = how % 8 == 0 ? fake_nif::bitstring() : make_binary(m);
        return fake_nif::tuple(items, 2);
    }
    if (op == 13) {
        const std::int64_t types[] = {-1, 0, 1, 127, -128, 128, -129, static_cast<std::int8_t>(m.prog.u8())};
        items[0] = fake_nif::atom("ext");
        items[1] = how % 16 == 0 ? fake_nif::big_integer() : fake_nif::integer(types[how % 8]);
        // Data of the fixext sizes and around them, some of it a timestamp's.
        const std::size_t sizes[] = {0, 1, 2, 3, 4, 8, 12, 16, 17, 255, 256, fuzz::pick_count(m.prog.u8(), 31)};
        std::size_t len = pick(m.prog, sizes);
        if (len > raw_cap - m.raw_total) len = 0;
        m.raw_total += len;
        m.body.resize(len);
        for (std::size_t i = 0; i < len; ++i) m.body[i] = m.prog.u8();
        items[2] = how % 32 == 1 ? fake_nif::bitstring() : fake_nif::binary(m.body.data(), len);
        return fake_nif::tuple(items, 3);
    }
    items[0] = fake_nif::atom("timestamp");
    items[1] = how % 8 == 0 ? fake_nif::big_integer() : fake_nif::integer(fuzz::pick_int(m.prog));
    const std::int64_t nanos[] = {0,          1,  999999999,
                                  1000000000, -1, static_cast<std::int64_t>(m.prog.u64() % 1000000000)};
    items[2] = fake_nif::integer(pick(m.prog, nanos));
    return fake_nif::tuple(items, 3);
}

// Every call makes one term that its caller reserved in m.pending.
ERL_NIF_TERM make(maker& m, int level) {
    --m.pending;
    ++m.nodes;
    std::uint8_t op = m.prog.u8() % 16;
    if ((op >= 9 && op <= 11) && level >= level_cap) op = 0;
    switch (op) {
    case 0:
        return fake_nif::atom("nil");
    case 1:
        return fake_nif::atom("true");
    case 2:
        return fake_nif::atom("false");
    case 3: {
        const std::uint8_t which = m.prog.u8();
        return which % 4 == 0 ? fake_nif::utf8_atom(pick(m.prog, utf8_atoms))
                              : fake_nif::atom(pick(m.prog, latin1_atoms));
    }
    case 4:
        return make_integer(m);
    case 5:
        return fake_nif::bitstring();
    case 6: {
        const std::uint64_t bits = m.prog.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return fake_nif::real(std::isfinite(d) ? d : 0.5);  // the runtime has no other float
    }
    case 7:
        return make_binary(m);
    case 9:
        return make_list(m, level);
    case 10:
        return make_pairs(m, level);
    case 11:
        return make_map(m, level);
    case 12:
    case 13:
    case 14:
        return make_tagged(m, op);
    default: {
        const std::uint8_t which = m.prog.u8() % 4;
        if (which == 0) return fake_nif::other();
        const ERL_NIF_TERM items[4] = {fake_nif::atom(which == 1   ? "nil"
                                                      : which == 2 ? "ext"
                                                                   : "bin"),
                                       fake_nif::atom("nil"), fake_nif::atom("nil"), fake_nif::atom("nil")};
        return fake_nif::tuple(items, m.prog.u8() % 5);
    }
    }
}

// ---- the term model ---------------------------------------------------------------------------

// Whether the bytes are UTF-8 as a str holds it, read character by character.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        std::size_t len = 1;
        if (c >= 0x80) {
            std::uint32_t cp = 0;
            if (c >> 5 == 0x6) {
                len = 2;
                cp = c & 0x1fu;
            } else if (c >> 4 == 0xe) {
                len = 3;
                cp = c & 0x0fu;
            } else if (c >> 3 == 0x1e) {
                len = 4;
                cp = c & 0x07u;
            } else {
                return false;
            }
            if (n - i < len) return false;
            for (std::size_t k = 1; k < len; ++k) {
                if ((p[i + k] & 0xc0) != 0x80) return false;
                cp = (cp << 6) | (p[i + k] & 0x3fu);
            }
            const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        }
        i += len;
    }
    return true;
}

// A timestamp's data read plainly: 4 bytes of seconds; 30 bits of nanoseconds and 34 of
// seconds; or 4 of nanoseconds and 8 of signed seconds. False for any other length or
// nanoseconds past 999999999.
bool read_timestamp(const std::uint8_t* p, std::size_t n, std::int64_t* s, std::uint32_t* ns) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && i < 12; ++i) v = (i == 4 && n == 12 ? 0 : v << 8) | p[i];
    if (n == 4) {
        *s = static_cast<std::int64_t>(v);
        *ns = 0;
    } else if (n == 8) {
        *s = static_cast<std::int64_t>(v & ((std::uint64_t{1} << 34) - 1));
        *ns = static_cast<std::uint32_t>(v >> 34);
    } else if (n == 12) {
        *ns = static_cast<std::uint32_t>((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
        *s = static_cast<std::int64_t>(v);
    } else {
        return false;
    }
    return *ns <= 999999999;
}

// The Latin-1 or UTF-8 text of an atom, as UTF-8.
std::vector<std::uint8_t> atom_text(const fake_nif::node& a) {
    std::vector<std::uint8_t> text;
    for (const char* c = a.name; *c != '\0'; ++c) {
        const auto b = static_cast<std::uint8_t>(*c);
        if (a.utf8_only || b < 0x80) {
            text.push_back(b);
        } else {
            text.push_back(static_cast<std::uint8_t>(0xc0 | (b >> 6)));
            text.push_back(static_cast<std::uint8_t>(0x80 | (b & 0x3f)));
        }
    }
    return text;
}

struct model {
    encode_options opts;
    fuzz::oracle out;
    encode_status status = encode_status::ok;
    ERL_NIF_TERM culprit = 0;
    // Terms written, a list of four or more integers 0..255 as one: the encoder reads such
    // a list in one call.
    std::size_t elements = 0;

    bool current() const { return !opts.legacy && opts.dialect == wire::dialect::current; }

    bool refuse(ERL_NIF_TERM t, encode_status why = encode_status::no_encoding) {
        status = why;
        culprit = t;
        return false;
    }
};

// The length of a proper list, or false.
bool proper_length(ERL_NIF_TERM t, std::size_t* n) {
    *n = 0;
    for (;;) {
        const fake_nif::node& c = fake_nif::get(t);
        if (c.k == kind::empty_list) return true;
        if (c.k != kind::cons) return false;
        ++*n;
        t = c.tail;
    }
}

// The bits of the float 64 that non_finite_atoms writes for an atom, or false for another atom.
bool non_finite_bits(const fake_nif::node& a, std::uint64_t* bits) {
    if (std::strcmp(a.name, "nan") == 0) {
        *bits = 0x7ff8000000000000u;  // the quiet NaN, as Python and JavaScript write it
    } else if (std::strcmp(a.name, "infinity") == 0) {
        *bits = 0x7ff0000000000000u;
    } else if (std::strcmp(a.name, "neg_infinity") == 0) {
        *bits = 0xfff0000000000000u;
    } else {
        return false;
    }
    return true;
}

// The pair of a map that makes it an Elixir struct (at *at): its '__struct__' key, whose value
// is an atom.
bool struct_pair(const fake_nif::node& map, std::size_t* at) {
    for (std::size_t i = 0; i < map.size; ++i) {
        const fake_nif::node& k = fake_nif::get(fake_nif::map_key(map, i));
        if (k.k != kind::atom || std::strcmp(k.name, "__struct__") != 0) continue;
        if (fake_nif::get(fake_nif::map_value(map, i)).k != kind::atom) return false;
        *at = i;
        return true;
    }
    return false;
}

// Whether str is how a binary goes out.
bool written_as_str(const model& m, const fake_nif::node& b) {
    if (!m.current()) return true;  // raw forms, the same bytes as str's without str 8
    switch (m.opts.binaries) {
    case binary_form::str:
        return true;
    case binary_form::bin:
        return false;
    case binary_form::automatic:
        break;
    }
    return valid_utf8(b.bytes, b.size);
}

bool write(model& m, ERL_NIF_TERM t, std::size_t open);

bool write_pairs_list(model& m, ERL_NIF_TERM list, std::size_t open) {
    for (ERL_NIF_TERM at = list; fake_nif::get(at).k == kind::cons; at = fake_nif::get(at).tail) {
        const ERL_NIF_TERM pair = fake_nif::get(at).head;
        const fake_nif::node& p = fake_nif::get(pair);
        if (p.k != kind::tuple || p.size != 2) return m.refuse(pair);
        const ERL_NIF_TERM k = fake_nif::element(p, 0);
        const ERL_NIF_TERM v = fake_nif::element(p, 1);
        if (!write(m, k, open + 1) || !write(m, v, open + 1)) return false;
    }
    return true;
}

bool write_tuple(model& m, ERL_NIF_TERM t, std::size_t open) {
    const fake_nif::node& n = fake_nif::get(t);
    if (n.size == 1) {
        const ERL_NIF_TERM x = fake_nif::element(n, 0);
        std::size_t count = 0;
        const bool proper = proper_length(x, &count);
        if (!proper && !m.opts.legacy) return m.refuse(t);
        if (open >= m.opts.max_depth) return m.refuse(t, encode_status::too_deep);
        m.out.map(proper ? count : 0);
        return !proper || write_pairs_list(m, x, open);
    }
    if (!m.current()) return m.refuse(t);
    if (fuzz::is_tagged(n, "bin", 2)) {
        const fake_nif::node& b = fake_nif::get(fake_nif::element(n, 1));
        if (b.k != kind::binary) return m.refuse(t);
        m.out.bin(b.bytes, b.size);
        return true;
    }
    if (fuzz::is_tagged(n, "ext", 3)) {
        const fake_nif::node& type = fake_nif::get(fake_nif::element(n, 1));
        const fake_nif::node& d = fake_nif::get(fake_nif::element(n, 2));
        if (type.k != kind::integer || type.is_big || type.is_unsigned || type.i < -128 || type.i > 127 ||
            d.k != kind::binary) {
            return m.refuse(t);
        }
        std::int64_t s = 0;
        std::uint32_t ns = 0;
        if (type.i == -1 && !read_timestamp(d.bytes, d.size, &s, &ns)) return m.refuse(t);
        m.out.ext(static_cast<std::int8_t>(type.i), d.bytes, d.size);
        return true;
    }
    if (fuzz::is_tagged(n, "timestamp", 3)) {
        const fake_nif::node& s = fake_nif::get(fake_nif::element(n, 1));
        const fake_nif::node& ns = fake_nif::get(fake_nif::element(n, 2));
        const bool s_ok = s.k == kind::integer && !s.is_big && !s.is_unsigned;
        const bool ns_ok =
            ns.k == kind::integer && !ns.is_big && !ns.is_unsigned && ns.i >= 0 && ns.i <= 999999999;
        if (!s_ok || !ns_ok) return m.refuse(t);
        m.out.timestamp(s.i, static_cast<std::uint32_t>(ns.i));
        return true;
    }
    return m.refuse(t);
}

// Writes t's expected bytes, `open` containers around it; false at the first term that
// stops the encoder, with the answer it gives.
// Whether a proper list of `count` elements is a string the encoder reads in one call.
bool byte_list(ERL_NIF_TERM t, std::size_t count) {
    if (count < 4) return false;
    for (ERL_NIF_TERM at = t; fake_nif::get(at).k == kind::cons; at = fake_nif::get(at).tail) {
        const fake_nif::node& c = fake_nif::get(fake_nif::get(at).head);
        if (c.k != kind::integer || c.is_big || c.is_unsigned || c.i < 0 || c.i > 255) return false;
    }
    return true;
}

bool write(model& m, ERL_NIF_TERM t, std::size_t open) {
    const fake_nif::node& n = fake_nif::get(t);
    ++m.elements;
    switch (n.k) {
    case kind::atom: {
        std::uint64_t bits = 0;
        if (n.atom == fake_nif::atom_name::nil) {
            m.out.nil();
        } else if (n.atom == fake_nif::atom_name::true_ || n.atom == fake_nif::atom_name::false_) {
            m.out.boolean(n.atom == fake_nif::atom_name::true_);
        } else if (!m.opts.legacy && m.opts.non_finite_atoms && non_finite_bits(n, &bits)) {
            m.out.float64(bits);
        } else if (!m.opts.legacy && m.opts.atoms_as_strings) {
            const std::vector<std::uint8_t> text = atom_text(n);
            m.out.str(text.data(), text.size());
        } else {
            return m.refuse(t);
        }
        return true;
    }
    case kind::integer:
        if (n.is_big || (n.is_unsigned && m.opts.legacy)) return m.refuse(t);
        if (n.is_unsigned) {
            m.out.uinteger(n.u);
        } else {
            m.out.integer(n.i);
        }
        return true;
    case kind::real:
        m.out.float64(fuzz::bits_of(n.d));
        return true;
    case kind::binary:
        if (written_as_str(m, n)) {
            m.out.str(n.bytes, n.size);
        } else {
            m.out.bin(n.bytes, n.size);
        }
        return true;
    case kind::empty_list:
    case kind::cons: {
        std::size_t count = 0;
        if (!proper_length(t, &count)) return m.refuse(t);
        if (open >= m.opts.max_depth) return m.refuse(t, encode_status::too_deep);
        m.out.array(count);
        for (ERL_NIF_TERM at = t; fake_nif::get(at).k == kind::cons; at = fake_nif::get(at).tail) {
            if (!write(m, fake_nif::get(at).head, open + 1)) return false;
        }
        if (byte_list(t, count)) m.elements -= count;
        return true;
    }
    case kind::tuple:
        return write_tuple(m, t, open);
    case kind::map: {
        if (m.opts.legacy) return m.refuse(t);
        // A struct is refused before its depth is looked at; as a map it is one pair less.
        std::size_t skip = n.size;
        if (struct_pair(n, &skip) && !m.opts.structs_as_maps) return m.refuse(t);
        if (open >= m.opts.max_depth) return m.refuse(t, encode_status::too_deep);
        m.out.map(skip < n.size ? n.size - 1 : n.size);
        for (std::size_t i = 0; i < n.size; ++i) {
            if (i == skip) continue;
            if (!write(m, fake_nif::map_key(n, i), open + 1) ||
                !write(m, fake_nif::map_value(n, i), open + 1)) {
                return false;
            }
        }
        return true;
    }
    case kind::exception:
    case kind::bitstring:
    case kind::other:
        break;
    }
    return m.refuse(t);
}

// ---- the way back ---------------------------------------------------------------------------

// Whether d is what unpack/2 with `back` gives for the bytes of t.
bool comes_back(const model& m, const decode_options& back, ERL_NIF_TERM t, ERL_NIF_TERM d);

bool bin_back(const decode_options& back, ERL_NIF_TERM d, const fake_nif::node& b) {
    if (!back.tag_bin) return fuzz::is_binary(d, b.bytes, b.size);
    const fake_nif::node& n = fake_nif::get(d);
    return fuzz::is_tagged(n, "bin", 2) && fuzz::is_binary(fake_nif::element(n, 1), b.bytes, b.size);
}

bool ext_back(const decode_options& back, ERL_NIF_TERM d, std::int64_t type, const std::uint8_t* data,
              std::size_t size) {
    const fake_nif::node& n = fake_nif::get(d);
    std::int64_t s = 0;
    std::uint32_t ns = 0;
    if (type == -1 && back.timestamps) {
        return read_timestamp(data, size, &s, &ns) && fuzz::is_tagged(n, "timestamp", 3) &&
               fuzz::is_integer(fake_nif::element(n, 1), s) && fuzz::is_integer(fake_nif::element(n, 2), ns);
    }
    return fuzz::is_tagged(n, "ext", 3) && fuzz::is_integer(fake_nif::element(n, 1), type) &&
           fuzz::is_binary(fake_nif::element(n, 2), data, size);
}

// The pairs of {[...]} or of a map, as unpack/2 gives them back: {[{K, V}, ...]} in order, or
// with return_maps an Erlang map in which a repeated key has its last value.
bool pairs_back(const model& m, const decode_options& back, ERL_NIF_TERM d,
                const std::vector<ERL_NIF_TERM>& keys, const std::vector<ERL_NIF_TERM>& values) {
    if (back.return_maps) {
        return fuzz::map_holds(
            d, keys.size(), [&](std::size_t i, ERL_NIF_TERM k) { return comes_back(m, back, keys[i], k); },
            [&](std::size_t i, ERL_NIF_TERM v) { return comes_back(m, back, values[i], v); });
    }
    const fake_nif::node& n = fake_nif::get(d);
    if (n.k != kind::tuple || n.size != 1) return false;
    return fuzz::list_holds(fake_nif::element(n, 0), keys.size(), [&](ERL_NIF_TERM e, std::size_t i) {
        const fake_nif::node& pair = fake_nif::get(e);
        return pair.k == kind::tuple && pair.size == 2 &&
               comes_back(m, back, keys[i], fake_nif::element(pair, 0)) &&
               comes_back(m, back, values[i], fake_nif::element(pair, 1));
    });
}

bool comes_back(const model& m, const decode_options& back, ERL_NIF_TERM t, ERL_NIF_TERM d) {
    const fake_nif::node& n = fake_nif::get(t);
    const fake_nif::node& dn = fake_nif::get(d);
    switch (n.k) {
    case kind::atom: {
        std::uint64_t bits = 0;
        // The three come back as themselves: the way back has non_finite_atoms too.
        if (n.atom != fake_nif::atom_name::other || (m.opts.non_finite_atoms && non_finite_bits(n, &bits))) {
            return d == t;
        }
        return fuzz::is_binary(d, atom_text(n).data(), atom_text(n).size());
    }
    case kind::integer:
        return n.is_unsigned ? fuzz::is_uinteger(d, n.u) : fuzz::is_integer(d, n.i);
    case kind::real:
        return dn.k == kind::real && fuzz::bits_of(dn.d) == fuzz::bits_of(n.d);
    case kind::binary:
        return written_as_str(m, n) ? fuzz::is_binary(d, n.bytes, n.size) : bin_back(back, d, n);
    case kind::empty_list:
    case kind::cons: {
        std::vector<ERL_NIF_TERM> items;
        for (ERL_NIF_TERM at = t; fake_nif::get(at).k == kind::cons; at = fake_nif::get(at).tail) {
            items.push_back(fake_nif::get(at).head);
        }
        return fuzz::list_holds(
            d, items.size(), [&](ERL_NIF_TERM e, std::size_t i) { return comes_back(m, back, items[i], e); });
    }
    case kind::map: {
        std::vector<ERL_NIF_TERM> keys;
        std::vector<ERL_NIF_TERM> values;
        std::size_t skip = n.size;
        (void)struct_pair(n, &skip);
        for (std::size_t i = 0; i < n.size; ++i) {
            if (i == skip) continue;
            keys.push_back(fake_nif::map_key(n, i));
            values.push_back(fake_nif::map_value(n, i));
        }
        return pairs_back(m, back, d, keys, values);
    }
    case kind::tuple:
        break;
    default:
        return false;
    }
    if (n.size == 1) {
        std::vector<ERL_NIF_TERM> keys;
        std::vector<ERL_NIF_TERM> values;
        for (ERL_NIF_TERM at = fake_nif::element(n, 0); fake_nif::get(at).k == kind::cons;
             at = fake_nif::get(at).tail) {
            const fake_nif::node& pair = fake_nif::get(fake_nif::get(at).head);
            keys.push_back(fake_nif::element(pair, 0));
            values.push_back(fake_nif::element(pair, 1));
        }
        return pairs_back(m, back, d, keys, values);
    }
    if (fuzz::is_tagged(n, "bin", 2)) return bin_back(back, d, fake_nif::get(fake_nif::element(n, 1)));
    if (fuzz::is_tagged(n, "ext", 3)) {
        const fake_nif::node& data = fake_nif::get(fake_nif::element(n, 2));
        return ext_back(back, d, fake_nif::get(fake_nif::element(n, 1)).i, data.bytes, data.size);
    }
    const std::int64_t s = fake_nif::get(fake_nif::element(n, 1)).i;
    const auto ns = static_cast<std::uint32_t>(fake_nif::get(fake_nif::element(n, 2)).i);
    const std::vector<std::uint8_t> data = fuzz::oracle::timestamp_data(s, ns);
    return ext_back(back, d, -1, data.data(), data.size());
}

// ---- running the encoder ----------------------------------------------------------------------

// Encodes into a buffer that takes at most `limit` bytes; gives the encoder's answer and,
// when the buffer finished, the result's bytes.
encode_result encode(ERL_NIF_TERM term, const encode_options& opts, std::size_t limit, bool* finished,
                     std::vector<std::uint8_t>* bytes) {
    pack_buffer buf(limit);
    const encode_result r = quillon_encode(buf, fake_nif::env(), term, opts);
    fuzz::expect(fake_nif::open_iterators() == 0, "the encoder left a map iterator open",
                 fake_nif::open_iterators());
    ERL_NIF_TERM result = 0;
    *finished = r.status == encode_status::ok && buf.finish(fake_nif::env(), &result);
    if (*finished) {
        const fake_nif::node& n = fake_nif::get(result);
        fuzz::expect(n.k == kind::binary, "the result is not a binary");
        bytes->assign(n.bytes, n.bytes + n.size);
    }
    return r;
}

// Memory for a paused job, as the resource is in the library: freed by the caller.
void* job_memory(void* ctx, std::size_t size) {
    void* p = std::malloc(size);
    *static_cast<void**>(ctx) = p;
    return p;
}

// Encodes in slices of `budget` bytes, the job resumed from the terms each slice saved;
// gives the answer, the bytes when it is ok, and the number of pauses.
encode_result encode_in_slices(ERL_NIF_TERM term, encode_options opts, std::size_t budget,
                               std::vector<std::uint8_t>* bytes, std::size_t* pauses) {
    opts.budget = budget;
    pack_buffer buf;
    void* memory = nullptr;
    encode_job* job = nullptr;
    ERL_NIF_TERM saved = 0;
    encode_result r = quillon_encode_start(buf, fake_nif::env(), term, opts, job_memory, &memory, &job, &saved);
    *pauses = 0;
    while (r.status == encode_status::paused || r.status == encode_status::wants_pairs) {
        ++*pauses;
        fuzz::expect(fake_nif::open_iterators() == 0, "a map iterator is open at a pause", *pauses);
        ERL_NIF_TERM pairs = 0;
        if (r.status == encode_status::wants_pairs) {
            // What maps:to_list/1 gives the caller: the pairs in the order the model writes them.
            // A copy: the node store grows as the pairs are made.
            const fake_nif::node m = fake_nif::get(r.culprit);
            fuzz::expect(m.k == kind::map && m.size > opts.map_pairs_most, "pairs asked for of no big map");
            std::vector<ERL_NIF_TERM> items(m.size);
            for (std::size_t i = 0; i < m.size; ++i) {
                const ERL_NIF_TERM kv[2] = {fake_nif::map_key(m, i), fake_nif::map_value(m, i)};
                items[i] = fake_nif::tuple(kv, 2);
            }
            pairs = fake_nif::list(items.data(), items.size(), fake_nif::empty_list());
        }
        r = quillon_encode_resume(*job, fake_nif::env(), saved, &saved, pairs);
    }
    pack_buffer& out = job != nullptr ? quillon_encode_output(*job) : buf;
    ERL_NIF_TERM result = 0;
    if (r.status == encode_status::ok) {
        fuzz::expect(out.finish(fake_nif::env(), &result), "a walk in slices gave no result");
        const fake_nif::node& n = fake_nif::get(result);
        bytes->assign(n.bytes, n.bytes + n.size);
    }
    if (job != nullptr) quillon_encode_job_release(*job);
    std::free(memory);
    return r;
}

// The walk in slices of budget 0 and of `budget` against the walk in one go (answer r, and
// `bytes` when it is ok), with maps of more pairs than opts.map_pairs_most walked as the list
// of their pairs. `elements` is the number of terms the model wrote. The stand-ins
// keep every term made until the run ends, the terms saved at each pause too, so budget 0
// is for the smaller terms and `budget` grows with the term: some tens of pauses at most.
void check_slices(ERL_NIF_TERM term, const encode_options& opts, const encode_result& r,
                  const std::vector<std::uint8_t>& bytes, std::size_t budget, std::size_t elements) {
    const std::size_t scaled = budget + (bytes.size() > elements ? bytes.size() : elements) / 32;
    for (const std::size_t b : {std::size_t{0}, scaled}) {
        if (b == 0 && elements > 4096) continue;
        std::vector<std::uint8_t> got;
        std::size_t pauses = 0;
        const encode_result sliced = encode_in_slices(term, opts, b, &got, &pauses);
        fuzz::expect(sliced.status == r.status, "in slices the answer is another (budget, got)", b,
                     static_cast<int>(sliced.status));
        if (r.status != encode_status::ok) {
            fuzz::expect(sliced.culprit == r.culprit, "in slices the culprit is another (budget)", b);
            continue;
        }
        fuzz::expect(got == bytes, "in slices the bytes are other (budget, pauses)", b, pauses);
        if (b == 0) {
            fuzz::expect(pauses + 1 >= elements,
                         "budget 0 did not pause after every element (pauses, elements)", pauses, elements);
        }
    }
}

// ---- pack/2 as the library runs it -----------------------------------------------------------

bool is_atom(ERL_NIF_TERM t, const char* name) {
    const fake_nif::node& n = fake_nif::get(t);
    return n.k == kind::atom && std::strcmp(n.name, name) == 0;
}

// What a run of pack/2 through pack_job.cpp came to: its answer (a scheduled one when the
// caller was killed), the native calls made after the first (slices, pack_pairs calls
// included) and the job's term, once it had one.
struct pack_run {
    ERL_NIF_TERM answer = 0;
    std::size_t calls = 0;
    bool killed = false;
    ERL_NIF_TERM job = 0;
    ERL_NIF_TERM saved = 0;
};

// pack/2 of term with `budget`, as quillon.erl drives it, killed after `most` calls past the
// first.
pack_run pack_as_library(ERL_NIF_TERM term, encode_options opts, std::size_t budget, std::size_t most) {
    opts.budget = budget;
    pack_run p;
    ERL_NIF_TERM a = quillon_pack_job_run(fake_nif::env(), term, opts);
    std::size_t argc = 0;
    const ERL_NIF_TERM* args = fake_nif::scheduled_args(&argc);
    if (fake_nif::is_scheduled(a)) {
        // pack_continue(Job, Saved), as pause.hpp lays them out.
        fuzz::expect(argc == quillon_pack_arity, "a pack scheduled with other arguments", argc);
        p.job = args[0];
        p.saved = args[1];
    }
    for (;;) {
        std::size_t made = 0;
        a = fake_nif::finish_some(fake_nif::env(), a, most - p.calls, &made);
        p.calls += made;
        if (fake_nif::is_scheduled(a)) {
            p.killed = true;
            return p;
        }
        const fake_nif::node& t = fake_nif::get(a);
        if (t.k != kind::tuple || t.size != 4 || !is_atom(fake_nif::element(t, 0), "map_pairs")) {
            p.answer = a;
            return p;
        }
        fuzz::expect(fake_nif::open_iterators() == 0, "a map iterator is open at a map_pairs answer", p.calls);
        const ERL_NIF_TERM map = fake_nif::element(t, 1);
        p.job = fake_nif::element(t, 2);
        p.saved = fake_nif::element(t, 3);
        const fake_nif::node m = fake_nif::get(map);  // a copy, as the store grows below
        fuzz::expect(m.k == kind::map && m.size > opts.map_pairs_most, "map_pairs of no big map", m.size);
        if (p.calls == most) {
            p.killed = true;
            p.answer = a;
            return p;
        }
        std::vector<ERL_NIF_TERM> items(m.size);
        for (std::size_t i = 0; i < m.size; ++i) {
            const ERL_NIF_TERM kv[2] = {fake_nif::map_key(m, i), fake_nif::map_value(m, i)};
            items[i] = fake_nif::tuple(kv, 2);
        }
        const ERL_NIF_TERM pairs = fake_nif::list(items.data(), items.size(), fake_nif::empty_list());
        ++p.calls;
        a = quillon_pack_job_pairs(fake_nif::env(), p.job, p.saved, pairs);
    }
}

// Whether answer is {error, {Why, Culprit}}.
bool is_pack_error(ERL_NIF_TERM answer, const char* why, ERL_NIF_TERM culprit) {
    const fake_nif::node& a = fake_nif::get(answer);
    if (!fuzz::is_tagged(a, "error", 2)) return false;
    const fake_nif::node& e = fake_nif::get(fake_nif::element(a, 1));
    return fuzz::is_tagged(e, why, 2) && fake_nif::element(e, 1) == culprit;
}

// msgpack-c reads `bytes` whole, and its value written again in the shortest forms of the
// dialect is `bytes`: the encoder's forms are those of the format, not only of its own reader.
void check_with_msgpack_c(const encode_options& opts, const std::vector<std::uint8_t>& bytes) {
    fuzz::zone z;
    msgpack_object obj;
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(bytes.data(), bytes.size(), z, &obj, &off);
    if (ret == MSGPACK_UNPACK_NOMEM_ERROR && opts.max_depth > fuzz::msgpack_c_depth) return;
    fuzz::expect(ret == MSGPACK_UNPACK_SUCCESS && off == bytes.size(),
                 "msgpack-c does not read pack/2's bytes whole (ret, off)", static_cast<int>(ret), off);
    fuzz::oracle again{opts.dialect, {}};
    fuzz::write_object(again, obj);
    fuzz::expect(again.bytes == bytes, "msgpack-c's value, written again, is other bytes (length)",
                 again.bytes.size(), bytes.size());
}

// pack/2 through pack_job.cpp against the walk in one go (answer r, and `bytes` when it is ok),
// with budget 0 (for the smaller terms, as in check_slices) and a budget that grows with the
// term; then killed after `kill` calls.
void check_pack_job(ERL_NIF_TERM term, const encode_options& opts, const encode_result& r,
                    const std::vector<std::uint8_t>& bytes, std::size_t budget, std::size_t elements,
                    std::size_t kill) {
    const std::size_t scaled = budget + (bytes.size() > elements ? bytes.size() : elements) / 32;
    std::size_t calls = 0;
    for (const std::size_t b : {std::size_t{0}, scaled}) {
        if (b == 0 && elements > 4096) continue;
        const pack_run p = pack_as_library(term, opts, b, SIZE_MAX);
        switch (r.status) {
        case encode_status::ok: {
            const fake_nif::node& n = fake_nif::get(p.answer);
            fuzz::expect(n.k == kind::binary, "pack/2 in slices gave no binary (budget)", b);
            fuzz::expect(std::vector<std::uint8_t>(n.bytes, n.bytes + n.size) == bytes,
                         "pack/2 in slices gave other bytes (budget, calls)", b, p.calls);
            break;
        }
        case encode_status::no_encoding:
            fuzz::expect(is_pack_error(p.answer, "badarg", r.culprit), "pack/2 in slices named no culprit", b);
            break;
        case encode_status::too_deep:
            fuzz::expect(is_pack_error(p.answer, "too_deep", r.culprit), "pack/2 in slices named no container",
                         b);
            break;
        default:
            fuzz::expect(false, "the walk in one go answered neither ok nor an error of the term");
        }
        if (b == 0 && r.status == encode_status::ok) {
            fuzz::expect(p.calls + 1 >= elements, "pack/2 with budget 0 did not pause after every element",
                         p.calls, elements);
        }
        if (p.job != 0) {
            const ERL_NIF_TERM none = fake_nif::empty_list();
            fuzz::expect(enif_is_exception(fake_nif::env(),
                                           quillon_pack_job_pairs(fake_nif::env(), p.job, p.saved, none)) != 0,
                         "a job that answered went on");
            fuzz::expect(enif_is_exception(fake_nif::env(),
                                           quillon_pack_job_pairs(fake_nif::env(), term, p.saved, none)) != 0,
                         "a term that is no job went on");
        }
        calls = p.calls;
    }
    if (r.status == encode_status::ok) check_with_msgpack_c(opts, bytes);
    if (calls == 0) return;
    // Killed part way: what it held goes with the resource at reset (the sanitizers watch).
    const pack_run p = pack_as_library(term, opts, scaled, kill % calls);
    fuzz::expect(p.killed, "a run killed part way answered (calls)", kill % calls);
    if (p.job != 0) {
        fuzz::expect(enif_is_exception(fake_nif::env(), quillon_pack_job_pairs(fake_nif::env(), p.job, p.saved,
                                                                               fake_nif::atom("pairs"))) != 0,
                     "pairs that are no list went on");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The encoder's diagnostic lines for failing elements are not what is checked here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    if (!quillon_pause_load(fake_nif::env())) fuzz::expect(false, "no resource types");
    return 0;
}

// The resources a run leaves (a paused job's) go at its end, not at the next run's start: the
// last run's would otherwise outlive the store, and be reported as leaks at exit.
namespace {
struct reset_at_end {
    reset_at_end() = default;
    reset_at_end(const reset_at_end&) = delete;
    reset_at_end& operator=(const reset_at_end&) = delete;
    ~reset_at_end() { fake_nif::reset(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_nif::reset();
    const reset_at_end done;
    maker m{program{data, size, 0}, 0, 1, 0, {}};
    const std::uint8_t mode = m.prog.u8();
    const std::uint8_t depth = m.prog.u8();
    encode_options opts;
    decode_options back;
    opts.legacy = (mode & 1) != 0;
    opts.non_finite_atoms = (depth & 0x80) != 0;
    back.non_finite_atoms = opts.non_finite_atoms;
    if (!opts.legacy) {
        opts.dialect = (mode & 2) != 0 ? wire::dialect::current : wire::dialect::raw;
        const binary_form forms[] = {binary_form::automatic, binary_form::str, binary_form::bin,
                                     binary_form::automatic};
        opts.binaries = forms[(mode >> 2) & 3];
        opts.atoms_as_strings = (mode & 16) != 0;
        opts.max_depth = (depth & 0x7f) < 41 ? depth & 0x7f : SIZE_MAX;
        back.tag_bin = (mode & 32) != 0;
        back.timestamps = (mode & 64) != 0;
        back.return_maps = (mode & 128) != 0;
    }
    const ERL_NIF_TERM term = make(m, 0);
    const std::size_t budget = std::size_t{m.prog.u8()} * 5;
    // Maps past a few pairs go as the list of their pairs, in the slices only: the walk in one
    // go never asks for them.
    opts.map_pairs_most = m.prog.u8() % 8;
    // Read last, so that the corpus's inputs still make the terms they made.
    opts.structs_as_maps = !opts.legacy && (m.prog.u8() & 1) != 0;
    const std::size_t kill = m.prog.u8();

    model want{opts, fuzz::oracle{opts.dialect, {}}};
    (void)write(want, term, 0);

    bool finished = false;
    std::vector<std::uint8_t> got;
    const encode_result r = encode(term, opts, SIZE_MAX, &finished, &got);
    fuzz::expect(r.status == want.status, "the encoder's answer is wrong (encoder, expected)",
                 static_cast<int>(r.status), static_cast<int>(want.status));
    if (want.status != encode_status::ok) {
        fuzz::expect(r.culprit == want.culprit, "the encoder names another culprit (encoder, expected)",
                     r.culprit, want.culprit);
        std::vector<std::uint8_t> none;
        const encode_result small = encode(term, opts, 1, &finished, &none);
        fuzz::expect(small.status == r.status && small.culprit == r.culprit, "a limit changed the answer",
                     static_cast<int>(small.status));
        if (!opts.legacy) {
            check_slices(term, opts, r, none, budget, want.elements);
            check_pack_job(term, opts, r, none, budget, want.elements, kill);
        }
        return 0;
    }
    fuzz::expect(finished, "no result for a term with an encoding");
    const std::vector<std::uint8_t>& bytes = want.out.bytes;
    std::size_t first_difference = 0;
    while (first_difference < got.size() && first_difference < bytes.size() &&
           got[first_difference] == bytes[first_difference]) {
        ++first_difference;
    }
    fuzz::expect(got == bytes, "wrong bytes (first difference, expected length)", first_difference,
                 bytes.size());

    // A buffer one byte short, and one a little further short, must not finish.
    for (const std::size_t limit : {bytes.size() - 1, bytes.size() / 2}) {
        std::vector<std::uint8_t> partial;
        const encode_result small = encode(term, opts, limit, &finished, &partial);
        fuzz::expect(small.status == encode_status::no_memory && !finished,
                     "a buffer too small for the encoding did not run out (limit, length)", limit,
                     bytes.size());
    }

    if (!opts.legacy) {
        check_slices(term, opts, r, got, budget, want.elements);
        check_pack_job(term, opts, r, got, budget, want.elements, kill);
    }

    if (opts.legacy || opts.dialect != wire::dialect::current) return 0;
    back.dialect = wire::dialect::current;
    back.max_depth = opts.max_depth == SIZE_MAX ? level_cap + 1 : opts.max_depth;
    const decode_result d = quillon_decode_value(fake_nif::env(), got.data(), got.size(), back);
    fuzz::expect(d.status == decode_status::complete && d.end == got.size(),
                 "the bytes do not decode back whole (status, end)", static_cast<int>(d.status), d.end);
    fuzz::expect(comes_back(want, back, term, d.term), "the bytes decode back to another term", got.size());
    return 0;
}
