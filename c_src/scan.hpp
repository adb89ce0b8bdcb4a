// The scan of MessagePack bytes, the only judge of them: one loop (scan::run) that reads the
// elements of a value and tells a sink what it found. With the sink that makes nothing it finds
// where a value ends, in a whole buffer or in pieces as they come; the builder of terms
// (build.hpp) is another sink, which this file knows nothing of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scratch.hpp"
#include "wire.hpp"

// How unpack_stream/1 and its siblings read: the seed's limit of 32 open containers.
constexpr std::size_t quillon_default_depth = 32;

struct decode_options {
    wire::dialect dialect = wire::dialect::raw;
    bool return_maps = false;                       // maps as Erlang maps (a repeated key: the later pair wins)
    bool tag_bin = false;                           // bin values as {bin, Binary}
    bool timestamps = false;                        // ext type -1 as {timestamp, Seconds, Nanoseconds}
    bool datetime = false;                          // with timestamps: as Elixir DateTime structs instead
    bool non_finite_atoms = false;                  // NaN, +Inf, -Inf as nan, infinity, neg_infinity
    std::size_t max_depth = quillon_default_depth;  // containers that may be open at once
    // The most elements (an array's, or a map's pairs) one value's containers may declare in
    // all; a header past it is refused before the value's elements are read. UINT64_MAX: no cap.
    std::uint64_t max_elements = UINT64_MAX;
};

enum class decode_status : std::uint8_t {
    complete,         // `end` is the offset past the value, `term` its term
    incomplete,       // the bytes end before the value does
    malformed,        // a byte no value may begin with, a container past max_depth, or a bad timestamp
    unrepresentable,  // a whole value holding a NaN or infinite float (the runtime has no such float),
                      // unless non_finite_atoms
    no_memory,        // a whole value, but memory for its term or the scratch to build it ran out
    too_large,        // a container's header takes the value's elements past max_elements
};

// Decides whether `data` starts with one whole value, without making any term. The input is
// read in order: a malformed byte met before the bytes run out makes it malformed, a header
// past max_elements too_large, running out first incomplete. On complete, *end is the offset
// past the value (the bytes after it are not looked at); on too_large, the offset of that
// header. Only no_memory apart from those four (for a max_depth past what fits in the object,
// when the counters cannot be had).
[[nodiscard]] decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len,
                                               const decode_options& opts, std::size_t* end);

// ---- a scan that pauses where its bytes run out ----------------------------------------
// For values that arrive in pieces: each piece is scanned once, and the scan stops at the end
// of the piece with what it takes to go on with the next one.

// The most bytes the scan must see together: an ext 32 header, its type byte and the 12
// bytes of a timestamp's data.
constexpr std::size_t quillon_scan_unit_max = 1 + 4 + 1 + 12;

// Where a paused scan stands inside the element it was reading.
struct scan_pause {
    std::uint64_t skip = 0;    // bytes of a str, bin or ext body still to pass
    bool doomed = false;       // that body is a type -1 ext's with no timestamp form: malformed once passed
    std::size_t unit_len = 0;  // bytes kept of a header (with an ext's type, a timestamp's data) begun earlier
    std::uint8_t unit[quillon_scan_unit_max] = {};
    std::uint64_t declared = 0;  // elements the value's containers declare so far, for max_elements
};

// The values still owed to the open containers. The innermost counters are here; those below
// them stay with the caller (an Erlang list, say) and are fetched one by one only when the
// scan closes its way down to them, so that resuming costs nothing for the depth.
struct scan_counters {
    scratch_stack<std::uint64_t, 64> loaded;  // innermost last
    std::size_t saved = 0;                    // counters the caller still holds below `loaded`
    // Gives the innermost counter the caller holds and drops it there; false when it cannot
    // (the caller's record of the paused scan is damaged).
    bool (*fetch)(void* ctx, std::uint64_t* counter) = nullptr;
    void* ctx = nullptr;
};

// Goes on with a scan paused at the end of earlier bytes (a fresh pause and no counters for a
// value that begins at data[0]), reading data[0, len) once. complete: the value ends at *end,
// and the pause and counters are as fresh. incomplete: all of data is read, and the pause and
// counters say where the scan stands. malformed, too_large, no_memory: as quillon_scan_value's
// on the bytes of the value laid end to end, which these answers always match (malformed too
// when fetch fails); for too_large *end is the offset past the header, which is
// pause->unit_len bytes long, so that it may have begun in earlier bytes.
[[nodiscard]] decode_status quillon_scan_resume(const std::uint8_t* data, std::size_t len,
                                                const decode_options& opts, scan_pause* pause,
                                                scan_counters* owed, std::size_t* end);

namespace scan {

using wire::head;
using wire::kind;

// ---- the judge of bytes ---------------------------------------------------------------------
// Every reader of MessagePack here, whole binaries and pieces alike, is the one loop below
// (scan::run), and it asks this one function what the element at hand is.

enum class verdict : std::uint8_t {
    value,      // a whole value of `unit` bytes
    open,       // a container's header of `unit` bytes, owing `n` values (two per pair)
    body,       // a str, bin or ext header of `unit` bytes (an ext's with its type), `n` bytes to pass
    need,       // `unit` bytes must be at hand before it can say
    malformed,  // no value begins so, or a type -1 ext that no timestamp is
};

struct element {
    verdict v;
    kind k;              // what its first byte begins
    std::uint8_t sub;    // a scalar: which one (a wire::scalar)
    std::uint8_t extra;  // bytes of its length or count field (an ext's type follows them)
    bool doomed;         // body: a type -1 ext of no timestamp's length, malformed once its body is passed
    std::size_t unit;
    std::uint64_t n;
};

// The element whose first `have` bytes (at least one) are at q. An element's unit is what must
// be seen together: its first byte and length or count field, a scalar's payload, an ext's type,
// and a timestamp's data, which is checked as a whole.
inline element judge(const wire::head_table& heads, const std::uint8_t* q, std::size_t have) {
    // A fixstr, the most common form in records (their keys), without the table.
    if ((q[0] & 0xe0u) == wire::fixstr) {
        const std::uint64_t n = q[0] & 0x1fu;
        return {n == 0 ? verdict::value : verdict::body, kind::str, 0, 0, false, 1, n};
    }
    const head h = heads.entries[q[0]];
    const std::size_t header = 1 + std::size_t{h.extra};
    const auto of = [&](verdict v, std::size_t unit, std::uint64_t n, bool doomed = false) {
        return element{v, h.k, h.fixed, h.extra, doomed, unit, n};
    };
    if (h.k == kind::bad) return of(verdict::malformed, 1, 0);
    if (have < header) return of(verdict::need, header, 0);
    if (h.k == kind::scalar) return of(verdict::value, header, 0);
    const std::uint64_t n = h.extra == 0 ? h.fixed : wire::load_length(q + 1, h.extra);
    switch (h.k) {
    case kind::str:
    case kind::bin:
        return of(n == 0 ? verdict::value : verdict::body, header, n);
    case kind::array:
        return of(verdict::open, header, n);
    case kind::map:
        return of(verdict::open, header, 2 * n);
    default:
        break;  // ext
    }
    if (have < header + 1) return of(verdict::need, header + 1, 0);
    if (static_cast<std::int8_t>(q[header]) != wire::timestamp_type) {
        return of(n == 0 ? verdict::value : verdict::body, header + 1, n);
    }
    if (n == 4 || n == 8 || n == 12) {
        const std::size_t unit = header + 1 + static_cast<std::size_t>(n);
        if (have < unit) return of(verdict::need, unit, 0);
        std::int64_t s = 0;
        std::uint32_t ns = 0;
        const bool ok = wire::read_timestamp(q + header + 1, static_cast<std::size_t>(n), &s, &ns);
        return of(ok ? verdict::value : verdict::malformed, unit, 0);
    }
    // No timestamp has this length; the verdict waits for the whole body all the same, as a
    // reader of contiguous bytes would only see it there.
    if (n == 0) return of(verdict::malformed, header + 1, 0);
    return of(verdict::body, header + 1, n, true);
}

// A container's header adds the elements it declares (a map's pairs) to its value's count, in
// *declared; false, leaving it, when that passes the cap. The scan asks this at the header,
// beside its check of depth, so a value is refused before any element it declares is read,
// and however its bytes are cut.
// Without a cap (unpack/2's default, and unpack_stream/1's) nothing is counted: the count
// would be read only to be compared with it, and every header pays for it.
inline bool declare(std::uint64_t* declared, const element& e, std::uint64_t cap) {
    if (cap == UINT64_MAX) return true;
    // A map owes two values a pair: its pairs are half of them (a shift, not a branch).
    const std::uint64_t elements = e.n >> static_cast<unsigned>(e.k == kind::map);
    if (elements > cap - *declared) return false;
    *declared += elements;
    return true;
}

// Whether the n bytes at p are all positive fixints: an array of them is one event (an Erlang
// string to a builder).
inline bool all_fixnums(const std::uint8_t* p, std::size_t n) {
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

// Whether the n elements at p are all 64-bit floats (the encoder writes every float so): each
// is then nine bytes, and the array one event.
inline bool all_float64(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i * 9] != wire::float64) return false;
    }
    return true;
}

// ---- the container counters -----------------------------------------------------------------

// A value is whole: it settles the counters of the containers it closes, fetching the caller's
// counters as it closes its way down to them. complete when the outermost closes, incomplete
// while one still owes values; malformed when a fetch fails, no_memory without room for one.
inline decode_status settle(scan_counters* owed) {
    for (;;) {
        if (owed->loaded.size() == 0) {
            if (owed->saved == 0) return decode_status::complete;
            const std::size_t at = owed->loaded.open(1);
            if (at == SIZE_MAX) return decode_status::no_memory;
            if (!owed->fetch(owed->ctx, owed->loaded.at(at))) return decode_status::malformed;
            --owed->saved;
        }
        std::uint64_t* top = owed->loaded.at(owed->loaded.size() - 1);
        if (--*top != 0) return decode_status::incomplete;
        owed->loaded.close(owed->loaded.size() - 1);
    }
}

// ---- the one loop -----------------------------------------------------------------------------
// scan::run reads elements and tells a sink what it found: every verdict on bytes is made here
// (what an element is, need, malformed, a body past the bytes, depth, max_elements, the budget's
// end); the sink only does something with what was found, and says whether to go on. A whole
// buffer, a value arriving in pieces and a run that stopped at its budget are this loop, paused
// and resumed.
//
// A sink is a struct with
//   static constexpr bool pieces   units may begin in one piece and end in the next (they wait
//                                  in a scan_pause), so the sink is given no bytes to make from
//   static constexpr bool bulk     fixints and fixstrs, and arrays of fixints only or float64s
//                                  only, come as one event each (fixint, str, fixnums, float64s)
//   decode_status status           set with every step::verdict it returns
//   std::size_t depth()            containers open
//   void began()                   an element begins
//   step value(e, at)              a whole value (an empty container too): its unit at `at`,
//                                  its body right after it (not for pieces)
//   step open(e, fits)             a container owing e.n > 0 values; fits: no more than the
//                                  bytes left, each value taking one at least
//   step passed()                  pieces: a body passed over pieces is done
//   step at_stop(c)                the bytes up to c.stop_at are read
//   step fixint(byte), step str(bytes, n), step fixnums(at, n), step float64s(at, n)
//                                  bulk: a value (str: a fixstr's)
// each step saying on (go on), yield (stop: the sink's caller goes on from its state), paused
// or verdict.

enum class step : std::uint8_t {
    on,       // go on with the next element
    paused,   // the bytes up to stop_at are read, inside a value or between values
    yield,    // the sink stops the scan; its caller knows why and goes on from there
    verdict,  // the verdict on the value is in: the sink's status
};

struct cursor {
    const std::uint8_t* p;        // where the next element begins
    const std::uint8_t* stop_at;  // where this run's budget ends (at most end)
    const std::uint8_t* end;      // where the bytes at hand end
    std::uint64_t* declared;      // elements the value's containers declare so far
};

// Reads elements from c.p until a step other than on. A verdict leaves c.p at the element it is
// about (a refused header's first byte; for pieces just past it, its length in
// pause->unit_len), complete past the value. `pause` is a pieces sink's only.
template <class Sink>
inline step run(Sink& s, const wire::head_table& heads, const decode_options& opts, cursor& c,
                scan_pause* pause = nullptr) {
    const auto verdict_in = [&s](decode_status why) {
        s.status = why;
        return step::verdict;
    };
    for (;;) {
        step st = step::on;
        if constexpr (Sink::pieces) {
            if (pause->skip != 0) {
                const auto left = static_cast<std::uint64_t>(c.end - c.p);
                const std::uint64_t take = pause->skip < left ? pause->skip : left;
                c.p += take;
                pause->skip -= take;
                if (pause->skip != 0) return step::paused;
                if (pause->doomed) return verdict_in(decode_status::malformed);
                st = s.passed();
                if (st == step::on) continue;
                return st;
            }
        }
        const std::uint8_t* at = c.p;
        if (at >= c.stop_at) return s.at_stop(c);
        s.began();
        if constexpr (Sink::bulk) {
            const std::uint8_t b0 = *at;
            if (b0 <= wire::positive_fixint_max || b0 >= wire::negative_fixint) {
                ++c.p;
                st = s.fixint(b0);
                if (st == step::on) continue;
                return st;
            }
            // A fixstr, the most common form in records (their keys and short values): its
            // length is in its first byte.
            if ((b0 & 0xe0u) == wire::fixstr) {
                const std::size_t n = b0 & 0x1fu;
                if (static_cast<std::size_t>(c.end - at) - 1 < n) {
                    s.status = decode_status::incomplete;
                    return step::verdict;
                }
                c.p = at + 1 + n;
                st = s.str(at + 1, n);
                if (st == step::on) continue;
                return st;
            }
        }
        element e;
        if constexpr (Sink::pieces) {
            // The element's unit: straight from the bytes when it lies among them, else put
            // together from the bytes kept from earlier pieces and these.
            if (pause->unit_len == 0) {
                const auto left = static_cast<std::size_t>(c.end - c.p);
                e = judge(heads, c.p, left);
                if (e.v == verdict::need) {
                    std::memcpy(pause->unit, c.p, left);
                    pause->unit_len = left;
                    c.p = c.end;
                    return step::paused;
                }
                c.p += e.unit;
            } else {
                for (;;) {
                    e = judge(heads, pause->unit, pause->unit_len);
                    if (e.v != verdict::need) break;
                    if (c.p == c.end) return step::paused;
                    const std::size_t want = e.unit - pause->unit_len;
                    const auto left = static_cast<std::size_t>(c.end - c.p);
                    const std::size_t take = want < left ? want : left;
                    std::memcpy(pause->unit + pause->unit_len, c.p, take);
                    pause->unit_len += take;
                    c.p += take;
                }
                pause->unit_len = 0;
                at = pause->unit;
            }
        } else {
            e = judge(heads, at, static_cast<std::size_t>(c.end - at));
            c.p += e.unit;
        }
        // The verdicts against the element leave c.p at it (pieces: where the unit ended).
        const auto refuse = [&](decode_status why) {
            if constexpr (!Sink::pieces) c.p = at;
            return verdict_in(why);
        };
        // A whole value goes to the sink from one place, so that the sink's making of it is
        // inlined once.
        bool whole = false;
        switch (e.v) {
        case verdict::need:
            return refuse(Sink::pieces ? decode_status::malformed : decode_status::incomplete);
        case verdict::malformed:
            return refuse(decode_status::malformed);
        case verdict::body:
            if constexpr (Sink::pieces) {
                pause->skip = e.n;
                pause->doomed = e.doomed;
                continue;
            } else {
                if (static_cast<std::size_t>(c.end - c.p) < e.n) return refuse(decode_status::incomplete);
                if (e.doomed) return refuse(decode_status::malformed);
                c.p += static_cast<std::size_t>(e.n);
                whole = true;
            }
            break;
        case verdict::value:
            whole = true;
            break;
        case verdict::open: {
            if (s.depth() >= opts.max_depth) return refuse(decode_status::malformed);
            if (!declare(c.declared, e, opts.max_elements)) {
                if constexpr (Sink::pieces) pause->unit_len = e.unit;
                return refuse(decode_status::too_large);
            }
            if (e.n == 0) {
                whole = true;
                break;
            }
            const auto left = static_cast<std::size_t>(c.end - c.p);
            // Every value takes a byte at least: a count past the bytes left cannot be whole.
            const bool fits = e.n <= left;
            if constexpr (Sink::bulk) {
                const auto n = static_cast<std::size_t>(e.n);
                const auto slice_left = static_cast<std::size_t>(c.stop_at - at);
                if (fits && e.k == kind::array && n >= 4 && n <= slice_left) {
                    if (all_fixnums(c.p, n)) {
                        const std::uint8_t* const first = c.p;
                        c.p += n;
                        st = s.fixnums(first, n);
                        break;
                    }
                    if (left / 9 >= n && n * 9 <= slice_left && all_float64(c.p, n)) {
                        const std::uint8_t* const first = c.p;
                        c.p += n * 9;
                        st = s.float64s(first, n);
                        break;
                    }
                }
            }
            st = s.open(e, fits);
            break;
        }
        }
        if (whole) st = s.value(e, at);
        if (st != step::on) return st;
    }
}

// The sink that makes nothing: it counts the values still owed to the open containers, and the
// value's verdict is complete once the outermost closes. Pieces: its units may be cut.
template <bool Pieces>
struct judge_sink {
    static constexpr bool pieces = Pieces;
    static constexpr bool bulk = false;
    scan_counters* owed;
    std::size_t* elements;  // elements begun, for the report of work
    decode_status status = decode_status::complete;

    [[nodiscard]] std::size_t depth() const { return owed->loaded.size() + owed->saved; }
    void began() { ++*elements; }
    step value(const element& /*e*/, const std::uint8_t* /*at*/) { return passed(); }
    step passed() {
        status = settle(owed);
        return status == decode_status::incomplete ? step::on : step::verdict;
    }
    step open(const element& e, bool /*fits*/) {
        const std::size_t at = owed->loaded.open(1);
        if (at == SIZE_MAX) {
            status = decode_status::no_memory;
            return step::verdict;
        }
        *owed->loaded.at(at) = e.n;
        return step::on;
    }
    step at_stop(const cursor& c) {
        if (!Pieces && c.p == c.end) {
            status = decode_status::incomplete;
            return step::verdict;
        }
        return step::paused;
    }
};

}  // namespace scan
