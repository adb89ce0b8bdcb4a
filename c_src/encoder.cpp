#include "encoder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "datetime.hpp"
#include "scratch.hpp"
#include "terms.hpp"
#include "wire.hpp"

namespace {

// ---- the walk's state -------------------------------------------------------------------

// The kind the last terms at one place had (a list's elements, a map's keys or its values).
// Once two in a row agree, the next is first tried with that kind's own read, which also
// checks the kind; only if it fails is the term classified. Value-initialised ({}), the
// type is 0, which no term has. No default member initialisers: the frame stack's inline
// frames would all be initialised on every call.
struct guess {
    std::uint8_t type;  // an ErlNifTermType
    bool steady;
};

enum class frame_kind : std::uint8_t {
    list,   // a list's elements
    pairs,  // {[{K, V}, ...]}: the pairs in list order
    map,    // an Erlang map: its keys and values, copied into the map store when it opened
    // An Erlang map open across a pause: `rest` is a tuple made at the first pause it
    // spanned, {K, V, K2, V2, ...} of the pairs from `base` on, those not yet written then.
    map_saved,
    // The same for a map with more pairs left than a tuple holds: `rest` is a list
    // [K, V, K2, V2, ...], the cells not yet taken.
    map_saved_list,
    // A list counted in this slice: its elements are in the map store from `rest` on, read
    // there while it was counted; `value` is the list, by which a pause turns the frame into
    // a list's.
    list_stored,
    // A list (or the list of a {[...]}) whose cells are being counted before its header can
    // be written: `value` is the term, `rest` the cells not yet counted, `count` those that
    // were. Only ever the innermost frame, and only at a pause.
    counting_list,
    counting_pairs,
    // The body of a str, bin or ext too long for the slice, written a slice's worth at a
    // time: `value` is its binary, `count` its length, `base` the bytes done in this phase;
    // in_key while an automatic binary's bytes are still being checked for UTF-8 (its header
    // waits for the answer), after that the copy. Only ever the innermost frame.
    body,
};

// One open container. Nesting is walked on this heap stack instead of the scheduler's native
// stack, so a term nested a million levels deep costs memory, not a crash.
struct frame {
    guess g[2];  // list: g[0] for the elements; maps: g[0] keys, g[1] values
    // list, pairs, map_saved_list: the cells not yet taken; map: where its keys and values
    // start in the map store (kept here to keep the frame at 40 bytes); map_saved: the tuple
    ERL_NIF_TERM rest;
    ERL_NIF_TERM value;  // maps, pairs: the value of the pair whose key is being encoded
    unsigned count;      // elements, or pairs
    int index;           // position of the element or pair being encoded
    frame_kind kind;
    bool in_key;      // maps: the key of the current pair is being encoded
    bool key_failed;  // maps, legacy: the key failed; the value is still encoded
    unsigned base;    // map_saved: the pair at the tuple's first element
};

class frame_stack {
public:
    [[nodiscard]] bool empty() const { return frames_.size() == 0; }
    [[nodiscard]] std::size_t depth() const { return frames_.size(); }
    [[nodiscard]] const frame& at(std::size_t i) const { return *frames_.at(i); }
    frame& at(std::size_t i) { return *frames_.at(i); }
    void take(frame_stack& from) { frames_.take(from.frames_); }
    frame& top() { return *frames_.at(frames_.size() - 1); }
    void pop() { frames_.close(frames_.size() - 1); }

    [[nodiscard]] bool push(const frame& f) {
        const std::size_t i = frames_.open(1);
        if (i == SIZE_MAX) return false;
        *frames_.at(i) = f;
        return true;
    }

private:
    scratch_stack<frame, 64> frames_;
};

// The binaries already read in this slice, by term: the same binary term met again (map
// keys shared between records, say) is written without asking the runtime for its bytes
// once more, nor checking them for UTF-8 again. Terms are immutable and the argument keeps
// them alive for the whole slice; a pause forgets them all, as the collector may move a
// heap binary's bytes before the next slice. Direct-mapped; a slot is in use when its bit in `used` is set.
// Records' keys share the slots with the binaries that differ from one record to the next
// (a name, an e-mail), each of which takes a slot: at 64 slots these put out a key often enough
// to show in the time of a list of map records.
struct binary_memo {
    struct slot {
        ERL_NIF_TERM term;
        const unsigned char* data;
        std::size_t size;
        std::int8_t utf8;  // -1: not checked yet; else whether the bytes are valid UTF-8
        // As a map key: the kind of the values met after it. Records of one shape share
        // their keys, and each key's value has the same kind from one record to the next
        // though the values of one map are of many kinds.
        guess value;
    };
    static constexpr std::size_t slots = 128;
    std::uint64_t used[2] = {0, 0};
    slot seen[slots];  // read only where `used` says it was written: not cleared

    // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.UninitializedObject): seen, see above
    binary_memo() = default;
    binary_memo(const binary_memo&) = delete;
    binary_memo& operator=(const binary_memo&) = delete;

    static std::size_t index(ERL_NIF_TERM t) { return ((t >> 3) ^ (t >> 11)) & (slots - 1); }

    void forget() {
        used[0] = 0;
        used[1] = 0;
    }

    // The slot holding `term`'s bytes if it is a binary, nullptr otherwise (a bitstring whose
    // length is not a whole number of bytes, too). Good until the next read.
    slot* read(ErlNifEnv* env, ERL_NIF_TERM term) {
        const std::size_t i = index(term);
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        std::uint64_t& word = used[i >> 6];
        slot& s = seen[i];
        if ((word & bit) != 0 && s.term == term) return &s;
        ErlNifBinary bin;
        if (!enif_inspect_binary(env, term, &bin)) return nullptr;
        s = slot{term, bin.data, bin.size, -1, {}};
        word |= bit;
        return &s;
    }
};

// The small fields first, then the memo, then the frame stack with its inline frames: in
// the benchmark's records an order with the frame stack before the memo took about a
// quarter more cycles for the same instructions.
struct encoder {
    encoder(ErlNifEnv* e, pack_buffer& o, const encode_options& op)
        : encoder(e, o, op, quillon_atom_table_of(e)) {}
    // The table is read once a call: its look-up is a call into the runtime.
    encoder(ErlNifEnv* e, pack_buffer& o, const encode_options& op, const quillon_atom_table& table)
        : env(e), out(o), opts(op), atoms(table.value), struct_key(table.elixir.struct_) {}

    ErlNifEnv* env;  // the slice's
    pack_buffer& out;
    const encode_options opts;  // copies: read on every term, one load away
    const quillon_atoms atoms;
    const ERL_NIF_TERM struct_key;  // '__struct__', the key of an Elixir struct's name
    std::size_t terms = 0;          // terms met in this slice, for the timeslice report
    // The output size past which the walk pauses at the next element boundary, and the one
    // the slice started at: the slice's budget is the bytes between them.
    std::size_t pause_at = SIZE_MAX;
    std::size_t slice_base = 0;
    // The memo's slot of the last binary read: after a key, where its value's guess is.
    binary_memo::slot* last_binary = nullptr;
    binary_memo memo;
    frame_stack stack;
    scratch_stack<ERL_NIF_TERM, 64> map_store;  // keys and values of the open Erlang maps
    // Across pauses the frames' terms wait in a chain of segments that the collector sees
    // (see save_terms): the frames below `fresh` hold none natively until the walk comes back
    // down to them, each segment's first frame in seg_starts (oldest first), the chain itself
    // (newest segment first) valid for the slice.
    std::size_t fresh = 0;
    scratch_stack<std::size_t, 8> seg_starts;
    ERL_NIF_TERM chain = 0;
    // The newest segment's terms and the chain after it, once read in this slice (nullptr
    // until then): frames come back from it one after the other.
    const ERL_NIF_TERM* seg_terms = nullptr;
    std::size_t seg_arity = 0;
    ERL_NIF_TERM seg_rest = 0;
};

// The terms of the innermost frame, back from the newest segment as the walk comes down to
// it: a frame is read back once, however many pauses it outlived.
void load_top(encoder& e) {
    const std::size_t i = e.stack.depth() - 1;
    const std::size_t last = e.seg_starts.size() - 1;
    const std::size_t start = *e.seg_starts.at(last);
    if (e.seg_terms == nullptr) {
        ERL_NIF_TERM head;
        int arity = 0;
        e.seg_arity = 0;
        if (enif_get_list_cell(e.env, e.chain, &head, &e.seg_rest) &&
            enif_get_tuple(e.env, head, &arity, &e.seg_terms)) {
            e.seg_arity = static_cast<std::size_t>(arity);
        }
    }
    frame& f = e.stack.top();
    // Terms that are not what a pause saved (only a caller of the private entry could make
    // them) read as nil: the walk ends without reading past anything, its bytes meaningless.
    const std::size_t at = 2 * (i - start);
    const bool held = at + 1 < e.seg_arity;
    f.rest = held ? e.seg_terms[at] : e.atoms.nil;
    f.value = held ? e.seg_terms[at + 1] : e.atoms.nil;
    e.fresh = i;
    if (i == start) {
        e.seg_starts.close(last);
        e.chain = e.seg_rest;
        e.seg_terms = nullptr;
    }
}

// The innermost frame with its terms.
inline frame& top(encoder& e) {
    if (e.stack.depth() <= e.fresh) load_top(e);
    return e.stack.top();
}

void pop(encoder& e) {
    const frame& f = e.stack.top();
    if (f.kind == frame_kind::map || f.kind == frame_kind::list_stored) e.map_store.close(f.rest);
    e.stack.pop();
}

// The bytes the slice may still write; at least SIZE_MAX - 2^32 when it never pauses.
inline std::size_t room(const encoder& e) { return e.pause_at > e.out.size() ? e.pause_at - e.out.size() : 0; }

// Takes n bytes of work that writes nothing (reading, counting) from the slice's room.
inline void use_room(encoder& e, std::size_t n) {
    const std::size_t r = room(e);
    e.pause_at -= n < r ? n : r;
}

// ---- room in the output ---------------------------------------------------------------

// The share of the term written so far, from the positions in the outermost few open
// containers: each level refines the element its parent is in.
double progress(const frame_stack& stack) {
    double done = 0.0;
    double scale = 1.0;
    const std::size_t levels = stack.depth() < 4 ? stack.depth() : 4;
    for (std::size_t l = 0; l < levels; ++l) {
        const frame& f = stack.at(l);
        if (f.count == 0 || f.index < 0) break;
        done += scale * f.index / f.count;
        scale /= f.count;
    }
    return done;
}

// The final size judged from the share already written; 0 until far enough into the term
// to judge.
std::size_t expected_total(const frame_stack& stack, std::size_t written) {
    const double done = progress(stack);
    if (done < 1.0 / 64) return 0;
    const double estimate = static_cast<double>(written) / done;
    return estimate >= static_cast<double>(SIZE_MAX / 2) ? SIZE_MAX / 2 : static_cast<std::size_t>(estimate);
}

[[gnu::noinline]] std::uint8_t* grow(encoder& e, std::size_t n) {
    return e.out.grow(n, expected_total(e.stack, e.out.size()));
}

// Room for n bytes, or nullptr once the buffer has failed: the write is then dropped and
// the walk goes on, so that the answer still says whether the term has an encoding.
inline std::uint8_t* reserve(encoder& e, std::size_t n) {
    std::uint8_t* p = e.out.room_for(n);
    return p != nullptr ? p : grow(e, n);
}

// ---- writers ----------------------------------------------------------------------------

constexpr std::size_t max_count_header = 5;  // a code and a 32-bit length or count

// A header writer of wire.hpp taking a length or count, as a template argument so that
// it is inlined.
using header_writer = std::size_t (*)(std::uint8_t*, std::size_t);

inline void put_byte(encoder& e, std::uint8_t b) {
    std::uint8_t* p = reserve(e, 1);
    if (p == nullptr) return;
    *p = b;
    e.out.commit(1);
}

inline void put_int(encoder& e, std::int64_t i) {
    std::uint8_t* p = reserve(e, wire::max_header);
    if (p != nullptr) e.out.commit(wire::put_int(p, i));
}

inline void put_uint64(encoder& e, std::uint64_t u) {
    std::uint8_t* p = reserve(e, wire::max_header);
    if (p != nullptr) e.out.commit(wire::put_uint64(p, u));
}

inline void put_double(encoder& e, double d) {
    std::uint8_t* p = reserve(e, wire::max_header);
    if (p != nullptr) e.out.commit(wire::put_double(p, d));
}

template <header_writer header>
inline void put_header(encoder& e, std::size_t n) {
    std::uint8_t* p = reserve(e, max_count_header);
    if (p != nullptr) e.out.commit(header(p, n));
}

// Copies n bytes. Map keys and most strings of a record are short, and for them a call to
// memcpy cost more than the copy: up to 32 bytes go as two fixed-size moves that overlap,
// reading and writing only the n bytes.
inline void copy_bytes(std::uint8_t* to, const unsigned char* from, std::size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// copy_bytes for up to 32 bytes that also gives the OR of the words it moved: its high bits
// are clear when every byte is ASCII. An automatic binary's UTF-8 check so reads no byte the
// copy does not read anyway, and takes no branch of its own on the length: the lengths of a
// record's binaries vary from one to the next, and the check's own branches on them were
// mispredicted often enough to cost more than the copy (a tenth of a small record's time).
inline std::uint64_t copy_short_bytes(std::uint8_t* to, const unsigned char* from, std::size_t n) {
    if (n >= 16) {
        std::uint64_t w[4];
        std::memcpy(w, from, 16);
        std::memcpy(w + 2, from + n - 16, 16);
        std::memcpy(to, w, 16);
        std::memcpy(to + n - 16, w + 2, 16);
        return w[0] | w[1] | w[2] | w[3];
    }
    if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
        return a | b;
    }
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
        return a | b;
    }
    if (n == 0) return 0;
    const std::uint8_t a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
    return static_cast<std::uint64_t>(a | b | c);
}

// A string or binary form: its header, then the n bytes.
template <header_writer header>
inline void put_counted_bytes(encoder& e, const unsigned char* bytes, std::size_t n) {
    std::uint8_t* p = reserve(e, max_count_header + n);
    if (p == nullptr) return;
    const std::size_t h = header(p, n);
    copy_bytes(p + h, bytes, n);
    e.out.commit(h + n);
}

// An ext form: its header with the type, then the n bytes of data.
void put_ext(encoder& e, std::int8_t type, const unsigned char* data, std::size_t n) {
    std::uint8_t* p = reserve(e, wire::max_header + n);
    if (p == nullptr) return;
    const std::size_t h = wire::put_ext(p, type, n);
    if (n != 0) std::memcpy(p + h, data, n);
    e.out.commit(h + n);
}

// ---- UTF-8 ------------------------------------------------------------------------------

// The longest prefix of the n bytes at p made of whole characters of UTF-8 as the format's
// str means it: no overlong forms, no surrogates, nothing past U+10FFFF. *bad is set when it
// stops at a sequence that is no character; otherwise it stops only where the bytes run out
// inside a character (which the bytes after them may finish). ASCII, the common case, is
// passed over eight bytes at a time.
inline std::size_t fail(bool* bad, std::size_t at) {
    *bad = true;
    return at;
}

std::size_t utf8_prefix(const std::uint8_t* const start, std::size_t n, bool* bad) {
    const std::uint8_t* p = start;
    const std::uint8_t* const end = p + n;
    *bad = false;
    for (;;) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            if ((w & 0x8080808080808080u) != 0) break;
            p += 8;
        }
        while (p != end && *p < 0x80) ++p;
        if (p == end) return n;
        const std::uint8_t c = *p;
        const std::ptrdiff_t left = end - p;
        const std::size_t at = static_cast<std::size_t>(p - start);
        if (c < 0xc2) return fail(bad, at);  // a continuation byte, or the overlong lead bytes C0 and C1
        if (c < 0xe0) {
            if (left < 2) break;
            if ((p[1] & 0xc0) != 0x80) return fail(bad, at);
            p += 2;
            continue;
        }
        if (c < 0xf0) {
            // E0 needs A0..BF next (else overlong), ED needs 80..9F (else a surrogate).
            const std::uint8_t lo = c == 0xe0 ? 0xa0 : 0x80;
            const std::uint8_t hi = c == 0xed ? 0x9f : 0xbf;
            if (left >= 2 && (p[1] < lo || p[1] > hi)) return fail(bad, at);
            if (left < 3) break;
            if ((p[2] & 0xc0) != 0x80) return fail(bad, at);
            p += 3;
            continue;
        }
        if (c < 0xf5) {
            // F0 needs 90..BF next (else overlong), F4 needs 80..8F (else past U+10FFFF).
            const std::uint8_t lo = c == 0xf0 ? 0x90 : 0x80;
            const std::uint8_t hi = c == 0xf4 ? 0x8f : 0xbf;
            if (left >= 2 && (p[1] < lo || p[1] > hi)) return fail(bad, at);
            if (left >= 3 && (p[2] & 0xc0) != 0x80) return fail(bad, at);
            if (left < 4) break;
            if ((p[3] & 0xc0) != 0x80) return fail(bad, at);
            p += 4;
            continue;
        }
        return fail(bad, at);
    }
    return static_cast<std::size_t>(p - start);
}

// Whether the n bytes at p are UTF-8 as a str holds it. Most binaries of a record are short
// ASCII: they are tested a word at a time, the last word overlapping the one before it, and
// only bytes with a high bit set go through the full check. A high bit seen early in a long
// binary stops the ASCII pass there.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::uint64_t high = 0;
    if (n >= 8) {
        std::uint64_t a, b;
        std::size_t at = 0;
        for (; at + 16 <= n; at += 16) {
            std::memcpy(&a, p + at, 8);
            std::memcpy(&b, p + at + 8, 8);
            if (((a | b) & 0x8080808080808080u) != 0) break;
        }
        if (at + 16 <= n) {
            high = 0x80;
        } else {
            std::memcpy(&a, p + (n - at > 8 ? at : n - 8), 8);
            std::memcpy(&b, p + n - 8, 8);
            high = a | b;
        }
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        high = a | b;
    } else {
        for (std::size_t i = 0; i < n; ++i) high |= p[i];
    }
    if ((high & 0x8080808080808080u) == 0) return true;
    bool bad = false;
    return utf8_prefix(p, n, &bad) == n;
}

// ---- terms --------------------------------------------------------------------------------

// Whether a term's word has the tag the runtime gives a small integer (the low four bits
// set). Only a hint: what it says is read back through the interface, so a word it misjudges
// costs a call, never a wrong byte.
inline bool looks_small_int(ERL_NIF_TERM t) { return (t & 0xf) == 0xf; }

// The failures and pauses come last: the walk tests for them with one comparison.
enum class step : std::uint8_t {
    done,       // the term is written
    opened,     // a container's header is written and its frame pushed
    start,      // (the walk's own) nothing done yet: the next term is to be encoded
    failed,     // the term has no encoding
    too_deep,   // a container would open past max_depth
    no_memory,  // no scratch memory for the walk
    later,      // the term would take more than the slice has left: it starts the next one
    counting,   // a list's cells are being counted: the count goes on in the next slice
    pairs,      // a big map's header is written: the walk goes on with the list of its pairs
};

// Whether n more bytes than the slice has left would be written, in a slice that has
// written something already: a big term is left for the next slice, which then takes it in
// one go whatever its size, so that each slice makes progress.
inline bool later(const encoder& e, std::size_t n) {
    return n > e.pause_at - e.out.size() && e.out.size() != e.slice_base;
}

// pack/1: an atom that is not one of the three terms may still read as one of their texts
// up to a NUL (the atom 'nil\0x'), and then encodes like it. Anything longer cannot match,
// so the text is read into a small local buffer.
step pack_legacy_atom(encoder& e, ERL_NIF_TERM term) {
    unsigned len = 0;
    if (!enif_get_atom_length(e.env, term, &len, ERL_NIF_LATIN1) || len > 5) return step::failed;
    char text[8];
    if (enif_get_atom(e.env, term, text, len + 1, ERL_NIF_LATIN1) == 0) return step::failed;
    if (std::strcmp(text, "nil") == 0) {
        put_byte(e, wire::nil);
    } else if (std::strcmp(text, "true") == 0) {
        put_byte(e, wire::true_);
    } else if (std::strcmp(text, "false") == 0) {
        put_byte(e, wire::false_);
    } else {
        return step::failed;
    }
    return step::done;
}

// An atom's UTF-8 text as a string. This interface version gives atom text only in Latin-1,
// so a Latin-1 atom is converted here, and any other is read from its external form, whose
// ATOM_UTF8_EXT or SMALL_ATOM_UTF8_EXT holds the UTF-8 bytes.
void put_string(encoder& e, const unsigned char* bytes, std::size_t n) {
    if (e.opts.dialect == wire::dialect::current) {
        put_counted_bytes<wire::put_str>(e, bytes, n);
    } else {
        put_counted_bytes<wire::put_raw>(e, bytes, n);
    }
}

step pack_atom_string(encoder& e, ERL_NIF_TERM term) {
    unsigned len = 0;
    if (enif_get_atom_length(e.env, term, &len, ERL_NIF_LATIN1)) {
        char latin1[256];  // atoms have at most 255 characters
        if (len >= sizeof latin1 || enif_get_atom(e.env, term, latin1, len + 1, ERL_NIF_LATIN1) == 0) {
            return step::failed;
        }
        unsigned char utf8[2 * sizeof latin1];
        std::size_t n = 0;
        for (unsigned i = 0; i < len; ++i) {
            const auto c = static_cast<unsigned char>(latin1[i]);
            if (c < 0x80) {
                utf8[n++] = c;
            } else {
                utf8[n++] = static_cast<unsigned char>(0xc0 | (c >> 6));
                utf8[n++] = static_cast<unsigned char>(0x80 | (c & 0x3f));
            }
        }
        put_string(e, utf8, n);
        return step::done;
    }
    ErlNifBinary ext;
    if (!enif_term_to_binary(e.env, term, &ext)) return step::failed;
    struct releaser {
        ErlNifBinary* bin;
        ~releaser() { enif_release_binary(bin); }
    } release{&ext};
    constexpr std::uint8_t version = 131, atom_utf8 = 118, small_atom_utf8 = 119;
    const unsigned char* p = ext.data;
    std::size_t h = 0;
    std::size_t n = 0;
    if (ext.size >= 3 && p[0] == version && p[1] == small_atom_utf8) {
        h = 3;
        n = p[2];
    } else if (ext.size >= 4 && p[0] == version && p[1] == atom_utf8) {
        h = 4;
        n = wire::load16(p + 2);
    } else {
        return step::failed;
    }
    if (h + n != ext.size) return step::failed;
    put_string(e, p + h, n);
    return step::done;
}

// The floats that the three atoms stand for, by their bits: NaN as the quiet NaN that Python
// and JavaScript write, so that a NaN read from a peer goes back as the same bytes.
constexpr std::uint64_t quiet_nan_bits = 0x7ff8000000000000u;
constexpr std::uint64_t infinity_bits = 0x7ff0000000000000u;
constexpr std::uint64_t neg_infinity_bits = 0xfff0000000000000u;

bool pack_non_finite(encoder& e, ERL_NIF_TERM term) {
    std::uint64_t bits = 0;
    if (term == e.atoms.nan) {
        bits = quiet_nan_bits;
    } else if (term == e.atoms.infinity) {
        bits = infinity_bits;
    } else if (term == e.atoms.neg_infinity) {
        bits = neg_infinity_bits;
    } else {
        return false;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    put_double(e, d);
    return true;
}

step pack_atom(encoder& e, ERL_NIF_TERM term) {
    if (e.opts.legacy) return pack_legacy_atom(e, term);
    if (e.opts.non_finite_atoms && pack_non_finite(e, term)) return step::done;
    if (e.opts.atoms_as_strings) return pack_atom_string(e, term);
    return step::failed;
}

// Whether a binary goes as str in the current dialect: as asked, or by its bytes.
bool as_str(binary_form form, binary_memo::slot& b) {
    switch (form) {
    case binary_form::str:
        return true;
    case binary_form::bin:
        return false;
    case binary_form::automatic:
        break;
    }
    if (b.utf8 < 0) b.utf8 = valid_utf8(b.data, b.size) ? 1 : 0;
    return b.utf8 != 0;
}

// ---- bodies past the slice -------------------------------------------------------------

// The least a slice does of a long body, so that a small budget still moves it on.
constexpr std::size_t body_slice_least = 64;

// How a long body's header goes: by the form known at once, or (automatic) once its bytes
// are checked.
enum class body_form : std::uint8_t { raw, str, bin, ext, automatic };

// Whether a body of n bytes is written in slices: longer than the slice has room for, in a
// walk that pauses.
inline bool in_slices(const encoder& e, std::size_t n) { return n > body_slice_least && n > room(e); }

void put_body_header(encoder& e, body_form form, std::int8_t type, std::size_t n) {
    std::uint8_t* p = reserve(e, wire::max_header);
    if (p == nullptr) return;
    std::size_t h = 0;
    switch (form) {
    case body_form::raw:
        h = wire::put_raw(p, n);
        break;
    case body_form::str:
        h = wire::put_str(p, n);
        break;
    case body_form::bin:
    case body_form::automatic:
        h = wire::put_bin(p, n);
        break;
    case body_form::ext:
        h = wire::put_ext(p, type, n);
        break;
    }
    e.out.commit(h);
    // The room for the body is not taken at once: a block of the body's size from the
    // allocator at one go held a scheduler for tens of milliseconds (256 MiB) where growing
    // by doubling, the runtime remapping rather than copying, took a few.
    (void)n;
}

// A slice's worth of the body at the top of the stack: step::done once it is all written
// (its frame popped), step::counting when it goes on in the next slice.
step go_on_body(encoder& e) {
    frame& f = e.stack.top();
    ErlNifBinary bin;
    if (!enif_inspect_binary(e.env, f.value, &bin) || bin.size != f.count) return step::failed;
    for (;;) {
        const std::size_t r = room(e);
        const std::size_t most = r > body_slice_least ? r : body_slice_least;
        const std::size_t left = f.count - f.base;
        const std::size_t n = left < most ? left : most;
        if (f.in_key) {
            bool bad = false;
            const std::size_t ok = utf8_prefix(bin.data + f.base, n, &bad);
            // What was read counts against the slice as if written.
            use_room(e, n);
            if (!bad && n < left) {
                f.base += static_cast<unsigned>(ok);
                return step::counting;
            }
            const bool str = !bad && ok == left;
            put_body_header(e, str ? body_form::str : body_form::bin, 0, f.count);
            f.in_key = false;
            f.base = 0;
            continue;
        }
        std::uint8_t* p = reserve(e, n);
        if (p != nullptr) {
            std::memcpy(p, bin.data + f.base, n);
            e.out.commit(n);
        }
        f.base += static_cast<unsigned>(n);
        if (f.base == f.count) {
            e.stack.pop();
            return step::done;
        }
        if (room(e) == 0) return step::counting;
    }
}

// Starts a long body: its header now unless it waits for the UTF-8 check, then its frame,
// and the first slice's worth of it.
step open_body(encoder& e, body_form form, std::int8_t type, ERL_NIF_TERM term, std::size_t n) {
    if (form != body_form::automatic) put_body_header(e, form, type, n);
    if (!e.stack.push(frame{{},
                            0,
                            term,
                            static_cast<unsigned>(n),
                            -1,
                            frame_kind::body,
                            form == body_form::automatic,
                            false,
                            0})) {
        return step::no_memory;
    }
    return go_on_body(e);
}

// The most bytes a fixstr holds: a binary of up to this many is written as one before its
// check says whether it is a str, and moved on by a byte in the rare case it is not. Up to
// str8_most, str 8 and bin 8 both take two bytes of header: only its code waits for the check.
constexpr std::size_t fixstr_most = 31;
constexpr std::size_t str8_most = 255;

// An automatic binary of up to str8_most bytes not yet checked: copied as a str's body, the
// copy telling whether it is all ASCII; only bytes with a high bit set get the full check,
// and the few that fail it become a bin 8.
void put_automatic_short(encoder& e, binary_memo::slot& b) {
    const std::size_t n = b.size;
    std::uint8_t* p = reserve(e, 2 + n);
    if (p == nullptr) return;
    const std::size_t h = n <= fixstr_most ? 1 : 2;
    std::uint64_t high;
    if (n <= 32) {
        high = copy_short_bytes(p + h, b.data, n);
    } else {
        // 16 bytes at a time, the last block overlapping the one before it.
        high = 0;
        std::uint64_t w[2];
        for (std::size_t i = 0; i + 16 < n; i += 16) {
            std::memcpy(w, b.data + i, 16);
            std::memcpy(p + h + i, w, 16);
            high |= w[0] | w[1];
        }
        std::memcpy(w, b.data + n - 16, 16);
        std::memcpy(p + h + n - 16, w, 16);
        high |= w[0] | w[1];
    }
    bool bad = false;
    b.utf8 = (high & 0x8080808080808080u) == 0 || utf8_prefix(b.data, n, &bad) == n ? 1 : 0;
    if (b.utf8 != 0) {
        e.out.commit(wire::put_str(p, n) + n);
        return;
    }
    if (h == 1) std::memmove(p + 2, p + 1, n);
    e.out.commit(wire::put_bin(p, n) + n);
}

step put_binary(encoder& e, binary_memo::slot& b) {
    // The longest header carries 32 bits of length: a longer binary has no encoding at all,
    // and a truncated header would corrupt everything after it.
    if (b.size > UINT32_MAX) return step::failed;
    if (in_slices(e, b.size)) {
        body_form form = body_form::raw;
        if (e.opts.dialect == wire::dialect::current) {
            form = e.opts.binaries == binary_form::str   ? body_form::str
                   : e.opts.binaries == binary_form::bin ? body_form::bin
                                                         : body_form::automatic;
        }
        return open_body(e, form, 0, b.term, b.size);
    }
    // Checked before the bytes are read for UTF-8 or copied, which is the work.
    if (later(e, b.size)) return step::later;
    if (e.opts.dialect != wire::dialect::current) {
        put_counted_bytes<wire::put_raw>(e, b.data, b.size);
    } else if (e.opts.binaries == binary_form::automatic && b.utf8 < 0 && b.size <= str8_most) {
        put_automatic_short(e, b);
    } else if (as_str(e.opts.binaries, b)) {
        put_counted_bytes<wire::put_str>(e, b.data, b.size);
    } else {
        put_counted_bytes<wire::put_bin>(e, b.data, b.size);
    }
    return step::done;
}

step pack_binary(encoder& e, ERL_NIF_TERM term) {
    binary_memo::slot* b = e.memo.read(e.env, term);
    if (b == nullptr) return step::failed;
    e.last_binary = b;
    return put_binary(e, *b);
}

// A list of integers 0..255 (an Erlang string, for one) is read in one call and written
// byte by byte: 0..127 as positive fixnums, 128..255 as uint 8.
bool pack_byte_list(encoder& e, ERL_NIF_TERM term, unsigned n) {
    char local[1024];
    char* chars = local;
    char* heap = nullptr;
    if (n >= sizeof local) {
        heap = static_cast<char*>(std::malloc(std::size_t{n} + 1));
        if (heap == nullptr) return false;
        chars = heap;
    }
    struct releaser {
        char* p;
        ~releaser() { std::free(p); }
    } release{heap};
    if (enif_get_string(e.env, term, chars, n + 1, ERL_NIF_LATIN1) != static_cast<int>(n + 1)) return false;
    std::size_t high = 0;
    for (unsigned i = 0; i < n; ++i) high += static_cast<unsigned char>(chars[i]) >> 7;
    put_header<wire::put_array>(e, n);
    std::uint8_t* p = reserve(e, n + high);
    if (p == nullptr) return true;
    for (unsigned i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint8_t>(chars[i]);
        if (c > wire::positive_fixint_max) *p++ = wire::uint8;
        *p++ = c;
    }
    e.out.commit(n + high);
    return true;
}

// Every container checks the depth before its header, the empty ones too: the decoder
// refuses a header met while max_depth containers are open, whatever its count.
inline bool too_deep(const encoder& e) { return e.stack.depth() >= e.opts.max_depth; }

// The most heads of one list kept in the map store: a few pages, so that a long list costs
// no memory in proportion to it (and no block the allocator maps and unmaps on every call).
constexpr std::size_t stored_heads_most = 4096;

// What counting a cell costs the slice once a list is past its first stored_heads_most cells:
// the cell's two words, as if written. The cells of a long list built among other terms lie
// all over a big heap, a cache miss each: counted by the bytes the slice may write alone
// (131,072 of them), one count held the scheduler for 25 ms.
constexpr std::size_t cell_bytes = 2 * sizeof(ERL_NIF_TERM);

// Counts the cells of a list from *cell on into *n: done at its end, failed when it is not
// proper, or counting once `most` cells are counted (at least one), *cell then the rest. A
// slice counts no more cells than the bytes it may write (each element takes one at the
// least), so that a long list is counted in as many slices as it is written in, and past a
// list's first stored_heads_most cells no more than its room at cell_bytes a cell, which the
// count then takes from it.
step count_cells(encoder& e, ERL_NIF_TERM* cell, std::size_t most, std::size_t* n) {
    std::size_t count = *n;
    const std::size_t unpaid = count < stored_heads_most ? stored_heads_most - count : 0;
    const std::size_t paid = room(e) / cell_bytes;
    if (most > unpaid + paid) most = unpaid + paid;
    std::size_t left = most == 0 ? 1 : most;
    ERL_NIF_TERM at = *cell;
    ERL_NIF_TERM head, tail;
    while (enif_get_list_cell(e.env, at, &head, &tail)) {
        if (left == 0) {
            // A count goes on in a frame, which holds 32 bits of it, as the format's headers do.
            if (count > UINT32_MAX) return step::failed;
            const std::size_t counted = count - *n;
            if (counted > unpaid) use_room(e, (counted - unpaid) * cell_bytes);
            *cell = at;
            *n = count;
            return step::counting;
        }
        --left;
        ++count;
        at = tail;
    }
    if (!enif_is_empty_list(e.env, at) || count > UINT32_MAX) return step::failed;
    const std::size_t counted = count - *n;
    if (counted > unpaid) use_room(e, (counted - unpaid) * cell_bytes);
    *n = count;
    return step::done;
}

// The count of a list stops at `cell` with n counted, to go on in the next slice.
step count_later(encoder& e, ERL_NIF_TERM cell, ERL_NIF_TERM term, std::size_t n,
                 frame_kind kind = frame_kind::counting_list) {
    if (!e.stack.push(frame{{}, cell, term, static_cast<unsigned>(n), -1, kind, false, false, 0})) {
        return step::no_memory;
    }
    return step::counting;
}

// The length of a list, or step::failed when it is not proper; step::counting, with the
// count's frame pushed, when the slice ends first. `term` is the list's own term, or the
// {[...]} it is in (kind counting_pairs).
step list_length(encoder& e, ERL_NIF_TERM term, ERL_NIF_TERM list, frame_kind kind, std::size_t* n) {
    // A slice that can take 2^32 elements never stops for one list: the runtime counts.
    if (room(e) >= UINT32_MAX) {
        unsigned len = 0;
        if (!enif_get_list_length(e.env, list, &len)) return step::failed;
        *n = len;
        return step::done;
    }
    ERL_NIF_TERM cell = list;
    const step s = count_cells(e, &cell, room(e), n);
    if (s != step::counting) return s;
    return count_later(e, cell, term, *n, kind);
}

step open_counted_list(encoder& e, ERL_NIF_TERM term, std::size_t n) {
    if (too_deep(e)) return step::too_deep;
    if (n >= 4 && pack_byte_list(e, term, static_cast<unsigned>(n))) {
        e.terms += n;
        return step::done;
    }
    put_header<wire::put_array>(e, n);
    if (n == 0) return step::done;
    if (!e.stack.push(frame{{}, term, 0, static_cast<unsigned>(n), -1, frame_kind::list, false, false, 0})) {
        return step::no_memory;
    }
    return step::opened;
}

// A list: counted by the runtime when the slice cannot end inside it; else cell by cell, no
// further than the slice's room. The heads of a list of up to stored_heads_most elements,
// read on the way, are kept in the map store, so that the walk takes them from there rather
// than reading every cell a second time; a longer one is counted, then walked by its cells.
step open_list(encoder& e, ERL_NIF_TERM term) {
    if (room(e) >= UINT32_MAX) {
        std::size_t n = 0;
        if (const step s = list_length(e, term, term, frame_kind::counting_list, &n); s != step::done) return s;
        return open_counted_list(e, term, n);
    }
    const std::size_t first = e.map_store.size();
    std::size_t left = room(e) == 0 ? 1 : room(e);
    std::size_t n = 0;
    ERL_NIF_TERM at = term;
    // The heads go straight into the store, opened a block at a time.
    ERL_NIF_TERM* out = nullptr;
    std::size_t have = 0;
    for (;;) {
        if (have == 0) {
            if (n == stored_heads_most && left != 0) {
                e.map_store.close(first);
                std::size_t total = n;
                ERL_NIF_TERM cell = at;
                const step c = count_cells(e, &cell, left, &total);
                if (c == step::counting) return count_later(e, cell, term, total);
                if (c != step::done) return c;
                return open_counted_list(e, term, total);
            }
            // A first block that a record's short lists fill, within the store's inline room
            // (a block past it cost a malloc and a free on every call), then bigger ones.
            const std::size_t block = n == 0 ? 16 : 256;
            std::size_t more = left < block ? left : block;
            if (more > stored_heads_most - n) more = stored_heads_most - n;
            if (more == 0) {
                ERL_NIF_TERM head, tail;
                if (!enif_get_list_cell(e.env, at, &head, &tail)) break;
                // The count goes on in the next slice from `at`; what was read here goes, as
                // no term may outlive the slice in native memory.
                e.map_store.close(first);
                return count_later(e, at, term, n);
            }
            const std::size_t i = e.map_store.open(more);
            if (i == SIZE_MAX) {
                e.map_store.close(first);
                return step::no_memory;
            }
            out = e.map_store.at(i);
            have = more;
            left -= more;
        }
        if (!enif_get_list_cell(e.env, at, out, &at)) break;
        ++out;
        --have;
        ++n;
    }
    e.map_store.close(first + n);
    // A list whose first element is no small integer is not offered to pack_byte_list, whose
    // read of it as a string would only fail (a record's list of binaries, say).
    step s = step::done;
    if (!enif_is_empty_list(e.env, at)) {
        s = step::failed;
    } else if (too_deep(e)) {
        s = step::too_deep;
    } else if (n >= 4 && looks_small_int(*e.map_store.at(first)) &&
               pack_byte_list(e, term, static_cast<unsigned>(n))) {
        e.terms += n;
    } else {
        put_header<wire::put_array>(e, n);
        if (n == 0) return step::done;
        if (!e.stack.push(frame{
                {}, first, term, static_cast<unsigned>(n), -1, frame_kind::list_stored, false, false, 0})) {
            s = step::no_memory;
        } else {
            return step::opened;
        }
    }
    e.map_store.close(first);
    return s;
}

step open_counted_pairs(encoder& e, ERL_NIF_TERM list, std::size_t n) {
    if (too_deep(e)) return step::too_deep;
    put_header<wire::put_map>(e, n);
    if (n == 0) return step::done;
    if (!e.stack.push(frame{{}, list, 0, static_cast<unsigned>(n), -1, frame_kind::pairs, false, false, 0})) {
        return step::no_memory;
    }
    return step::opened;
}

// The most pairs of one {[...]} read into the map store at once.
constexpr std::size_t stored_pairs_most = 2048;

// {[{K, V}, ...]} read in one pass into the map store, each pair's tuple taken apart on the
// way: the walk then goes through its keys and values as through an Erlang map's, rather than
// reading every cell and tuple a second time. A list that is not a proper list of 2-tuples, or
// longer than the slice's room or stored_pairs_most, gives start with nothing kept: the walk
// by cells then takes it, and fails where it always has.
step open_stored_pairs(encoder& e, ERL_NIF_TERM list) {
    const std::size_t first = e.map_store.size();
    const std::size_t most = room(e) < stored_pairs_most ? room(e) : stored_pairs_most;
    std::size_t n = 0;
    ERL_NIF_TERM at = list;
    ERL_NIF_TERM head;
    ERL_NIF_TERM* kv = nullptr;
    std::size_t have = 0;
    while (enif_get_list_cell(e.env, at, &head, &at)) {
        int arity = 0;
        const ERL_NIF_TERM* pair = nullptr;
        if (n == most || !enif_get_tuple(e.env, head, &arity, &pair) || arity != 2) {
            e.map_store.close(first);
            return step::start;
        }
        if (have == 0) {
            // A record's pairs fit in the store's inline room; a longer list grows it by blocks.
            const std::size_t block = n == 0 ? 16 : 256;
            const std::size_t i = e.map_store.open(2 * block);
            if (i == SIZE_MAX) {
                e.map_store.close(first);
                return step::no_memory;
            }
            kv = e.map_store.at(i);
            have = block;
        }
        kv[0] = pair[0];
        kv[1] = pair[1];
        kv += 2;
        --have;
        ++n;
    }
    if (!enif_is_empty_list(e.env, at)) {
        e.map_store.close(first);
        return step::start;
    }
    e.map_store.close(first + 2 * n);
    step s = step::done;
    if (too_deep(e)) {
        s = step::too_deep;
    } else {
        put_header<wire::put_map>(e, n);
        if (n == 0) {
            s = step::done;
        } else if (!e.stack.push(
                       frame{{}, first, 0, static_cast<unsigned>(n), -1, frame_kind::map, false, false, 0})) {
            s = step::no_memory;
        } else {
            return step::opened;
        }
    }
    e.map_store.close(first);
    return s;
}

// {[{K, V}, ...]}, the element of a one-tuple.
step open_pairs(encoder& e, ERL_NIF_TERM tuple, ERL_NIF_TERM list) {
    if (!e.opts.legacy) {
        if (const step s = open_stored_pairs(e, list); s != step::start) return s;
    }
    std::size_t n = 0;
    if (const step s = list_length(e, tuple, list, frame_kind::counting_pairs, &n); s != step::done) {
        // pack/1 writes an element that is not a proper list as the empty map, unread.
        if (!e.opts.legacy) return s;
        n = 0;
    }
    return open_counted_pairs(e, list, n);
}

// Goes on with the count at the top of the stack, at the start of a slice; once it is whole,
// opens the list as if it had just been met. *term becomes the list's term (or its {[...]}),
// which an error names.
step go_on_counting(encoder& e, ERL_NIF_TERM* term) {
    frame& f = e.stack.top();
    std::size_t n = f.count;
    ERL_NIF_TERM cell = f.rest;
    const step s = count_cells(e, &cell, room(e), &n);
    if (s == step::counting) {
        f.rest = cell;
        f.count = static_cast<unsigned>(n);
        return s;
    }
    const frame_kind kind = f.kind;
    *term = f.value;
    e.stack.pop();
    if (s != step::done) return s;
    if (kind == frame_kind::counting_list) return open_counted_list(e, *term, n);
    int arity = 0;
    const ERL_NIF_TERM* elems = nullptr;
    if (!enif_get_tuple(e.env, *term, &arity, &elems) || arity != 1) return step::failed;
    return open_counted_pairs(e, elems[0], n);
}

// An Elixir struct among the pairs kv[0..2n) just copied out of a map: the pair whose key is
// '__struct__' (at *at), when its value is an atom.
bool find_struct(const encoder& e, const ERL_NIF_TERM* kv, std::size_t n, std::size_t* at) {
    for (std::size_t i = 0; i < n; ++i) {
        if (kv[2 * i] != e.struct_key) continue;
        *at = i;
        return enif_term_type(e.env, kv[2 * i + 1]) == ERL_NIF_TERM_TYPE_ATOM;
    }
    return false;
}

step pack_timestamp_of(encoder& e, std::int64_t seconds, std::uint32_t nanoseconds);

// A struct is no plain map: refused, unless it is a DateTime to write as a timestamp, or
// structs_as_maps drops its '__struct__' pair (at) from the *n pairs in the map store from
// `first`. Gives start when the map is to be written with the pairs left (*n of them), else
// the step taken, the store closed.
step pack_struct(encoder& e, std::size_t first, std::size_t at, std::size_t* n) {
    ERL_NIF_TERM* kv = e.map_store.at(first);
    if (e.opts.timestamps && e.opts.dialect == wire::dialect::current &&
        kv[2 * at + 1] == quillon_elixir(e.env).datetime) {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        const bool ok = quillon_read_datetime(e.env, kv, *n, &seconds, &nanoseconds);
        e.map_store.close(first);
        return ok ? pack_timestamp_of(e, seconds, nanoseconds) : step::failed;
    }
    if (!e.opts.structs_as_maps) {
        e.map_store.close(first);
        return step::failed;
    }
    std::memmove(kv + 2 * at, kv + 2 * at + 2, 2 * (*n - at - 1) * sizeof *kv);
    --*n;
    e.map_store.close(first + 2 * *n);
    return step::start;
}

// Whether the map's '__struct__' is an atom: an Elixir struct.
bool names_a_struct(const encoder& e, ERL_NIF_TERM map) {
    ERL_NIF_TERM name;
    return enif_get_map_value(e.env, map, e.struct_key, &name) &&
           enif_term_type(e.env, name) == ERL_NIF_TERM_TYPE_ATOM;
}

// An Erlang map. Its keys and values are copied out at once, so that no iterator outlives
// this call whichever way the walk ends.
step open_sized_map(encoder& e, ERL_NIF_TERM term, std::size_t n) {
    if (n > UINT32_MAX) return step::failed;
    // The runtime's iterator cannot outlive the call: a big map is walked as the list of its
    // pairs, which the caller makes (a frame of pairs whose list comes with the resume). Not a
    // struct, whose pairs are all needed at once: one look-up of its '__struct__' says.
    if (n > e.opts.map_pairs_most && e.pause_at != SIZE_MAX && !names_a_struct(e, term)) {
        if (too_deep(e)) return step::too_deep;
        put_header<wire::put_map>(e, n);
        if (!e.stack.push(frame{{}, 0, 0, static_cast<unsigned>(n), -1, frame_kind::pairs, false, false, 0})) {
            return step::no_memory;
        }
        return step::pairs;
    }
    // Before its pairs are copied out, which is work in proportion to the map's size.
    if (later(e, 2 * n)) return step::later;
    if (n == 0) {
        if (too_deep(e)) return step::too_deep;
        put_header<wire::put_map>(e, n);
        return step::done;
    }
    const std::size_t first = e.map_store.open(2 * n);
    if (first == SIZE_MAX) return step::no_memory;
    // The pairs go out in maps:to_list/1's order, the one an Erlang user sees: the
    // iterator's for a map of up to 32 keys (kept in key order), its reverse for a larger one.
    const bool backwards = n > 32;
    ErlNifMapIterator it;
    if (!enif_map_iterator_create(e.env, term, &it,
                                  backwards ? ERL_NIF_MAP_ITERATOR_LAST : ERL_NIF_MAP_ITERATOR_FIRST)) {
        e.map_store.close(first);
        return step::failed;
    }
    ERL_NIF_TERM* kv = e.map_store.at(first);
    std::size_t got = 0;
    // Whether a key is '__struct__', asked on the way: a compare of words per key, where a
    // lookup in the map would cost a search of its keys for every map.
    bool maybe_struct = false;
    while (got < n && enif_map_iterator_get_pair(e.env, &it, &kv[2 * got], &kv[2 * got + 1])) {
        maybe_struct = maybe_struct || kv[2 * got] == e.struct_key;
        ++got;
        if (backwards) {
            enif_map_iterator_prev(e.env, &it);
        } else {
            enif_map_iterator_next(e.env, &it);
        }
    }
    enif_map_iterator_destroy(e.env, &it);
    if (got != n) {
        e.map_store.close(first);
        return step::failed;
    }
    std::size_t at = 0;
    if (maybe_struct && find_struct(e, kv, n, &at)) {
        const step s = pack_struct(e, first, at, &n);
        if (s != step::start) return s;
    }
    if (too_deep(e)) {
        e.map_store.close(first);
        return step::too_deep;
    }
    put_header<wire::put_map>(e, n);
    if (n == 0) {
        e.map_store.close(first);
        return step::done;
    }
    if (!e.stack.push(frame{{}, first, 0, static_cast<unsigned>(n), -1, frame_kind::map, false, false, 0})) {
        e.map_store.close(first);
        return step::no_memory;
    }
    return step::opened;
}

step pack_tagged_bin(encoder& e, ERL_NIF_TERM term) {
    ErlNifBinary bin;
    if (!enif_inspect_binary(e.env, term, &bin) || bin.size > UINT32_MAX) return step::failed;
    if (in_slices(e, bin.size)) return open_body(e, body_form::bin, 0, term, bin.size);
    if (later(e, bin.size)) return step::later;
    put_counted_bytes<wire::put_bin>(e, bin.data, bin.size);
    return step::done;
}

// {ext, Type, Data}. Type -1 is the timestamp's: its data must be one of the timestamp's
// forms, or a reader would refuse the value.
step open_map(encoder& e, ERL_NIF_TERM term) {
    std::size_t n = 0;
    if (!enif_get_map_size(e.env, term, &n)) return step::failed;
    return open_sized_map(e, term, n);
}

step pack_ext(encoder& e, ERL_NIF_TERM type_term, ERL_NIF_TERM data) {
    int type = 0;
    ErlNifBinary bin;
    if (!enif_get_int(e.env, type_term, &type) || type < INT8_MIN || type > INT8_MAX) return step::failed;
    if (!enif_inspect_binary(e.env, data, &bin) || bin.size > UINT32_MAX) return step::failed;
    if (type == wire::timestamp_type) {
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        if (!wire::read_timestamp(bin.data, bin.size, &seconds, &nanoseconds)) return step::failed;
    }
    if (in_slices(e, bin.size)) {
        return open_body(e, body_form::ext, static_cast<std::int8_t>(type), data, bin.size);
    }
    if (later(e, bin.size)) return step::later;
    put_ext(e, static_cast<std::int8_t>(type), bin.data, bin.size);
    return step::done;
}

// An instant, in the shortest of the timestamp's forms.
step pack_timestamp_of(encoder& e, std::int64_t seconds, std::uint32_t nanoseconds) {
    std::uint8_t data[12];
    const std::size_t n = wire::put_timestamp_data(data, seconds, nanoseconds);
    put_ext(e, wire::timestamp_type, data, n);
    return step::done;
}

// {timestamp, Seconds, Nanoseconds}, in the shortest of the timestamp's forms.
step pack_timestamp(encoder& e, ERL_NIF_TERM seconds_term, ERL_NIF_TERM nanoseconds_term) {
    ErlNifSInt64 seconds = 0;
    ErlNifSInt64 nanoseconds = 0;
    if (!enif_get_int64(e.env, seconds_term, &seconds) ||
        !enif_get_int64(e.env, nanoseconds_term, &nanoseconds) || nanoseconds < 0 ||
        nanoseconds > wire::max_nanoseconds) {
        return step::failed;
    }
    return pack_timestamp_of(e, seconds, static_cast<std::uint32_t>(nanoseconds));
}

// A one-tuple is a map of pairs; the current dialect's tagged terms are 2- and 3-tuples
// under their tag; any other tuple has no encoding.
step pack_tuple(encoder& e, ERL_NIF_TERM term, int arity, const ERL_NIF_TERM* elems) {
    if (arity == 1) return open_pairs(e, term, elems[0]);
    if (e.opts.legacy || e.opts.dialect != wire::dialect::current) return step::failed;
    if (arity == 2 && elems[0] == e.atoms.bin) return pack_tagged_bin(e, elems[1]);
    if (arity == 3 && elems[0] == e.atoms.ext) return pack_ext(e, elems[1], elems[2]);
    if (arity == 3 && elems[0] == e.atoms.timestamp) return pack_timestamp(e, elems[1], elems[2]);
    return step::failed;
}

step pack_integer(encoder& e, ERL_NIF_TERM term) {
    ErlNifSInt64 i;
    if (enif_get_int64(e.env, term, &i)) {
        put_int(e, i);
        return step::done;
    }
    // Only uint 64 holds 2^63 .. 2^64-1; pack/1 stops before them.
    ErlNifUInt64 u;
    if (e.opts.legacy || !enif_get_uint64(e.env, term, &u)) return step::failed;
    put_uint64(e, u);
    return step::done;
}

// Encodes a scalar, or writes a container's header and opens its frame. The three atoms
// are compared as terms; a steady guess is tried next; otherwise one call to the runtime
// classifies the term. `g` is not touched once a frame may have been pushed.
inline step pack_one(encoder& e, ERL_NIF_TERM term, guess* g) {
    if (term == e.atoms.nil) {
        put_byte(e, wire::nil);
        return step::done;
    }
    if (term == e.atoms.true_) {
        put_byte(e, wire::true_);
        return step::done;
    }
    if (term == e.atoms.false_) {
        put_byte(e, wire::false_);
        return step::done;
    }
    // A small integer needs no classifying, whatever the guess for its place: the values of
    // one map are of many kinds, and its integers are told by their word alone.
    if (looks_small_int(term)) {
        ErlNifSInt64 i;
        if (enif_get_int64(e.env, term, &i)) {
            put_int(e, i);
            return step::done;
        }
    }
    if (g->steady) {
        switch (g->type) {
        case ERL_NIF_TERM_TYPE_INTEGER: {
            ErlNifSInt64 i;
            if (enif_get_int64(e.env, term, &i)) {
                put_int(e, i);
                return step::done;
            }
            break;
        }
        case ERL_NIF_TERM_TYPE_FLOAT: {
            double d;
            if (enif_get_double(e.env, term, &d)) {
                put_double(e, d);
                return step::done;
            }
            break;
        }
        case ERL_NIF_TERM_TYPE_BITSTRING: {
            binary_memo::slot* b = e.memo.read(e.env, term);
            if (b != nullptr) {
                e.last_binary = b;
                return put_binary(e, *b);
            }
            break;
        }
        case ERL_NIF_TERM_TYPE_TUPLE: {
            int arity = 0;
            const ERL_NIF_TERM* elems = nullptr;
            if (enif_get_tuple(e.env, term, &arity, &elems)) return pack_tuple(e, term, arity, elems);
            break;
        }
        case ERL_NIF_TERM_TYPE_MAP: {
            std::size_t n = 0;
            if (!e.opts.legacy && enif_get_map_size(e.env, term, &n)) return open_sized_map(e, term, n);
            break;
        }
        case ERL_NIF_TERM_TYPE_LIST:
            if (enif_is_list(e.env, term)) return open_list(e, term);
            break;
        default:
            break;
        }
    }
    const ErlNifTermType type = enif_term_type(e.env, term);
    g->steady = type == g->type;
    g->type = static_cast<std::uint8_t>(type);
    switch (type) {
    case ERL_NIF_TERM_TYPE_ATOM:
        return pack_atom(e, term);
    case ERL_NIF_TERM_TYPE_INTEGER:
        return pack_integer(e, term);
    case ERL_NIF_TERM_TYPE_FLOAT: {
        double d;
        if (!enif_get_double(e.env, term, &d)) return step::failed;
        put_double(e, d);
        return step::done;
    }
    case ERL_NIF_TERM_TYPE_BITSTRING:
        return pack_binary(e, term);
    case ERL_NIF_TERM_TYPE_LIST:
        return open_list(e, term);
    case ERL_NIF_TERM_TYPE_TUPLE: {
        int arity = 0;
        const ERL_NIF_TERM* elems = nullptr;
        if (!enif_get_tuple(e.env, term, &arity, &elems)) return step::failed;
        return pack_tuple(e, term, arity, elems);
    }
    case ERL_NIF_TERM_TYPE_MAP:
        return e.opts.legacy ? step::failed : open_map(e, term);
    default:
        return step::failed;
    }
}

// The walk from `next` (or, with `s` not start, from the outcome of a step already taken),
// `g` the guess for `next`. Pauses at an element boundary once the slice has written past
// pause_at: the answer paused then names the term to go on with (0 for none, after a count).
// Legacy mode never pauses, so a failure it goes on past never has to outlive a slice.
encode_result walk(encoder& e, ERL_NIF_TERM next, guess* g, step s) {
    const bool legacy = e.opts.legacy;
    // legacy: the walk goes on past a failure (its lines are printed on the way up), and the
    // answer names the first term that failed.
    encode_result failure{encode_status::ok, 0};
    for (;;) {
        if (s == step::start) {
            if (e.out.size() > e.pause_at) return {encode_status::paused, next};
            ++e.terms;
            s = pack_one(e, next, g);
        }
        bool ok = true;
        if (s >= step::failed) {
            if (s == step::too_deep) return {encode_status::too_deep, next};
            if (s == step::no_memory) return {encode_status::no_memory, 0};
            if (s == step::later) return {encode_status::paused, next};
            if (s == step::counting) return {encode_status::paused, 0};
            if (s == step::pairs) return {encode_status::wants_pairs, next};
            if (!legacy) return {encode_status::no_encoding, next};
            if (failure.status == encode_status::ok) failure = {encode_status::no_encoding, next};
            ok = false;
        }
        s = step::start;
        // Hand the outcome up through the open containers until one of them has another
        // term to encode. A failing element makes every enclosing list print its line,
        // innermost first; a failing key still lets its value be encoded. Outside legacy
        // mode nothing fails here but a pair that is not a 2-tuple.
        for (;;) {
            if (e.stack.empty()) {
                if (failure.status != encode_status::ok) return failure;
                if (e.out.failed()) return {encode_status::no_memory, 0};
                return {encode_status::ok, 0};
            }
            frame& f = top(e);
            if (f.kind == frame_kind::list) {
                if (!ok) {
                    std::printf("bad %d %d\n", diag_list_element, f.index);
                    pop(e);
                    continue;
                }
                ERL_NIF_TERM head, tail;
                if (!enif_get_list_cell(e.env, f.rest, &head, &tail)) {
                    pop(e);
                    continue;
                }
                ++f.index;
                f.rest = tail;
                next = head;
                g = &f.g[0];
                break;
            }
            if (f.kind == frame_kind::list_stored) {
                if (static_cast<unsigned>(f.index + 1) >= f.count) {
                    pop(e);
                    continue;
                }
                ++f.index;
                next = *e.map_store.at(f.rest + static_cast<std::size_t>(f.index));
                g = &f.g[0];
                break;
            }
            if (f.in_key) {
                f.key_failed = !ok;
                f.in_key = false;
                next = f.value;
                g = e.last_binary != nullptr ? &e.last_binary->value : &f.g[1];
                break;
            }
            if (!ok || f.key_failed) {
                ok = false;
                pop(e);
                continue;
            }
            ERL_NIF_TERM key;
            if (f.kind == frame_kind::map) {
                if (static_cast<unsigned>(f.index + 1) >= f.count) {
                    pop(e);
                    continue;
                }
                ++f.index;
                const ERL_NIF_TERM* kv = e.map_store.at(f.rest + 2 * static_cast<std::size_t>(f.index));
                key = kv[0];
                f.value = kv[1];
            } else if (f.kind == frame_kind::map_saved) {
                int arity = 0;
                const ERL_NIF_TERM* kv = nullptr;
                const std::size_t at =
                    2 * static_cast<std::size_t>(static_cast<unsigned>(f.index + 1) - f.base);
                if (static_cast<unsigned>(f.index + 1) >= f.count ||
                    !enif_get_tuple(e.env, f.rest, &arity, &kv) || at + 1 >= static_cast<std::size_t>(arity)) {
                    pop(e);
                    continue;
                }
                ++f.index;
                kv += at;
                key = kv[0];
                f.value = kv[1];
            } else if (f.kind == frame_kind::map_saved_list) {
                ERL_NIF_TERM after_key;
                if (!enif_get_list_cell(e.env, f.rest, &key, &after_key) ||
                    !enif_get_list_cell(e.env, after_key, &f.value, &f.rest)) {
                    pop(e);
                    continue;
                }
                ++f.index;
            } else {
                ERL_NIF_TERM head, tail;
                if (!enif_get_list_cell(e.env, f.rest, &head, &tail)) {
                    pop(e);
                    continue;
                }
                int arity = 0;
                const ERL_NIF_TERM* pair = nullptr;
                if (!enif_get_tuple(e.env, head, &arity, &pair) || arity != 2) {
                    if (!legacy) return {encode_status::no_encoding, head};
                    if (failure.status == encode_status::ok) failure = {encode_status::no_encoding, head};
                    ok = false;
                    pop(e);
                    continue;
                }
                ++f.index;
                f.rest = tail;
                key = pair[0];
                f.value = pair[1];
            }
            f.in_key = true;
            next = key;
            g = &f.g[0];
            e.last_binary = nullptr;
            break;
        }
    }
}

// ---- pauses -------------------------------------------------------------------------------

// The guess for the term a paused walk goes on with, from the innermost frame's place.
guess* guess_at(encoder& e, guess* root) {
    if (e.stack.empty()) return root;
    frame& f = e.stack.top();
    return f.kind == frame_kind::list || f.kind == frame_kind::list_stored || f.in_key ? &f.g[0] : &f.g[1];
}

// The most elements a tuple has in the runtime.
constexpr std::size_t max_tuple_arity = (std::size_t{1} << 24) - 1;

// At a pause: the terms the walk still needs, [Next | Chain], none left in native memory.
// Chain holds the frames' terms (each frame's rest and value) in segments, newest first: the
// frames at and past `fresh` (opened, or read back and moved on, in this slice) become one
// more segment, a tuple; the frames below it have not changed since they were saved and stay
// in the segments that hold them. A pause so costs what the slice changed, not the depth. An
// open map's pairs not yet written leave the map store as a tuple of their own, once: a map
// already saved keeps its tuple.
[[nodiscard]] bool save_terms(encoder& e, ERL_NIF_TERM next, ERL_NIF_TERM* saved) {
    const ERL_NIF_TERM none = e.atoms.nil;
    const std::size_t depth = e.stack.depth();
    for (std::size_t i = e.fresh; i < depth; ++i) {
        frame& f = e.stack.at(i);
        if (f.kind == frame_kind::list_stored) {
            // Back to the list's cells, past the element being encoded: no further than this
            // slice went, as the list was opened in it.
            ERL_NIF_TERM at = f.value;
            ERL_NIF_TERM head;
            for (int k = 0; k <= f.index; ++k) (void)enif_get_list_cell(e.env, at, &head, &at);
            f.rest = at;
            f.kind = frame_kind::list;
        }
        if (f.kind == frame_kind::map) {
            // At a pause the map's frame is at a pair (index 0 or more), never before the first.
            const std::size_t from = static_cast<std::size_t>(f.index) + 1;
            const std::size_t left = 2 * (f.count - from);
            const ERL_NIF_TERM* kv = e.map_store.at(f.rest + 2 * from);
            if (left <= max_tuple_arity) {
                // One word a term, and read back by index.
                f.rest = enif_make_tuple_from_array(e.env, kv, static_cast<unsigned>(left));
                f.base = static_cast<unsigned>(from);
                f.kind = frame_kind::map_saved;
            } else {
                f.rest = enif_make_list(e.env, 0);
                for (std::size_t k = left; k-- > 0;) f.rest = enif_make_list_cell(e.env, kv[k], f.rest);
                f.kind = frame_kind::map_saved_list;
            }
        }
        if (f.rest == 0) f.rest = none;
        const bool holds_value =
            f.kind >= frame_kind::counting_list || (f.kind != frame_kind::list && f.in_key);
        if (!holds_value) f.value = none;
    }
    e.map_store.close(0);
    e.memo.forget();
    // A tuple holds fewer than 2^24 terms: a longer run of frames goes in several segments.
    constexpr std::size_t most = max_tuple_arity / 2;
    while (e.fresh < depth) {
        const std::size_t n = depth - e.fresh < most ? depth - e.fresh : most;
        const std::size_t at = e.seg_starts.open(1);
        const std::size_t words = e.map_store.open(2 * n);
        if (at == SIZE_MAX || words == SIZE_MAX) return false;
        *e.seg_starts.at(at) = e.fresh;
        ERL_NIF_TERM* w = e.map_store.at(words);
        for (std::size_t k = 0; k < n; ++k) {
            frame& f = e.stack.at(e.fresh + k);
            w[2 * k] = f.rest;
            w[2 * k + 1] = f.value;
            f.rest = 0;
            f.value = 0;
        }
        const ERL_NIF_TERM segment = enif_make_tuple_from_array(e.env, w, static_cast<unsigned>(2 * n));
        e.map_store.close(0);
        e.chain = enif_make_list_cell(e.env, segment, e.chain);
        e.seg_terms = nullptr;
        e.fresh += n;
    }
    *saved = enif_make_list_cell(e.env, next != 0 ? next : none, e.chain);
    return true;
}

// The terms save_terms gave: *next the term to go on with; the frames' terms come back from
// the chain as the walk reaches them (top()).
[[nodiscard]] bool restore_terms(encoder& e, ERL_NIF_TERM saved, ERL_NIF_TERM* next) {
    return enif_get_list_cell(e.env, saved, next, &e.chain) != 0;
}

void start_slice(encoder& e, ErlNifEnv* env) {
    e.env = env;
    e.seg_terms = nullptr;
    e.last_binary = nullptr;
    e.terms = 0;
    e.slice_base = e.out.size();
    e.pause_at = e.opts.budget > SIZE_MAX - e.slice_base ? SIZE_MAX : e.slice_base + e.opts.budget;
}

void report_slice(const encoder& e) { (void)quillon_report_work(e.env, e.terms, e.out.size() - e.slice_base); }

}  // namespace

// The walk's state between slices; its encoder writes into its own buffer.
struct encode_job {
    explicit encode_job(encoder& from) : out(std::move(from.out)), e(from.env, out, from.opts) {
        e.stack.take(from.stack);
        e.seg_starts.take(from.seg_starts);
        e.fresh = from.fresh;
    }

    pack_buffer out;
    encoder e;
};

encode_result quillon_encode(pack_buffer& out, ErlNifEnv* env, ERL_NIF_TERM term, const encode_options& opts) {
    encoder e(env, out, opts);
    guess root{};
    const encode_result r = walk(e, term, &root, step::start);
    report_slice(e);
    return r;
}

encode_result quillon_encode_start(pack_buffer& out, ErlNifEnv* env, ERL_NIF_TERM term,
                                   const encode_options& opts, encode_job_memory place, void* ctx,
                                   encode_job** job, ERL_NIF_TERM* saved) {
    encoder e(env, out, opts);
    start_slice(e, env);
    guess root{};
    const encode_result r = walk(e, term, &root, step::start);
    report_slice(e);
    if (r.status != encode_status::paused && r.status != encode_status::wants_pairs) return r;
    e.chain = enif_make_list(env, 0);
    const ERL_NIF_TERM next = r.status == encode_status::paused ? r.culprit : 0;
    if (!save_terms(e, next, saved)) return {encode_status::no_memory, 0};
    void* memory = place(ctx, sizeof(encode_job));
    if (memory == nullptr) return {encode_status::no_memory, 0};
    *job = new (memory) encode_job(e);
    return {r.status, r.status == encode_status::paused ? 0 : r.culprit};
}

encode_result quillon_encode_resume(encode_job& job, ErlNifEnv* env, ERL_NIF_TERM saved_in, ERL_NIF_TERM* saved,
                                    ERL_NIF_TERM pairs) {
    encoder& e = job.e;
    start_slice(e, env);
    ERL_NIF_TERM next = 0;
    if (!restore_terms(e, saved_in, &next)) return {encode_status::no_memory, 0};
    step s = step::start;
    if (pairs != 0) {
        // The map's frame of pairs, opened by the last slice, takes its list.
        if (e.stack.empty() || top(e).kind != frame_kind::pairs || !enif_is_list(env, pairs)) {
            return {encode_status::no_memory, 0};
        }
        e.stack.top().rest = pairs;
        s = step::opened;
    } else if (!e.stack.empty() && top(e).kind >= frame_kind::counting_list) {
        s = e.stack.top().kind == frame_kind::body ? go_on_body(e) : go_on_counting(e, &next);
    }
    guess root{};
    const encode_result r = walk(e, next, guess_at(e, &root), s);
    report_slice(e);
    if (r.status == encode_status::paused || r.status == encode_status::wants_pairs) {
        if (!save_terms(e, r.status == encode_status::paused ? r.culprit : 0, saved)) {
            return {encode_status::no_memory, 0};
        }
        if (r.status == encode_status::paused) return {encode_status::paused, 0};
    }
    return r;
}

pack_buffer& quillon_encode_output(encode_job& job) { return job.out; }

void quillon_encode_job_release(encode_job& job) { job.~encode_job(); }
