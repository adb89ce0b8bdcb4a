// Fuzz target: quillon_scan_value and quillon_scan_resume (the scan of quillon:feed/2) on
// arbitrary bytes in both dialects, checked against themselves on prefixes and pieces of the
// input and against msgpack-c's decoder on every value the scan accepts. The input's first two
// bytes choose the options (fuzz::read_input; for the scan only max_depth and max_elements
// matter); the rest is the MessagePack input data[0, n).
//
// What must hold, in each dialect:
// - Prefixes: as the input grows byte by byte the outcome is "incomplete" until it becomes
//   "complete at e", "malformed" or "refused at the header at h" (past max_elements), and then
//   stays exactly that. A complete value is
//   complete first at k = e, so every shorter prefix is incomplete, and bytes after it
//   never change the answer.
// - Pieces: the input cut at points drawn from its bytes (empty pieces and single bytes
//   too), scanned piece by piece with quillon_scan_resume, the counters of the open
//   containers handed to the caller between pieces now and then, gives the verdict and end
//   offset of quillon_scan_value on the whole input (the refused header's offset, though it
//   began in an earlier piece), and a complete value leaves the pause and the counters fresh.
// - Budgets: the one loop (scan::run) with the sink that makes nothing, stopped at budgets
//   drawn from the input and resumed, over the whole input and over pieces of it (both cuts
//   at once: a budget ends inside a piece, a piece inside a unit), gives that same verdict
//   and end, counts the elements it began once each however it was stopped, and never reads
//   past a budget's end by more than the element it began there.
// - Complete at e: msgpack-c decodes data[0, e) to its end, and data[0, n) up to e (for a
//   value no deeper than its 32 levels); the tree is at most max_depth containers deep, declares
//   at most max_elements elements and, in the older dialect, uses no bin, ext or str 8.
// - Written again with the oracle in the dialect's forms, the tree scans complete at exactly
//   the written length, decodes to the same value, and writing that value gives the same
//   bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <msgpack.h>

#include "decoder.hpp"
#include "fuzz_support.hpp"
#include "scan.hpp"

namespace {

void check_prefixes(const std::uint8_t* data, std::size_t n, std::size_t whole, std::size_t refused,
                    const decode_options& opts) {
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
        std::size_t at = 0;
        const std::size_t r = fuzz::scan(data, k, opts, &at);
        if (whole == fuzz::malformed_mark || whole == fuzz::too_large_mark) {
            // Malformed or refused once the offending byte or header is in; before that only
            // incomplete.
            fuzz::expect(r == fuzz::incomplete_mark || r == whole, "prefix of malformed or refused input", k,
                         r);
            if (r == fuzz::too_large_mark) {
                fuzz::expect(at == refused, "a prefix refused at another header (prefix, whole)", at, refused);
            } else if (r == fuzz::incomplete_mark && whole == fuzz::too_large_mark) {
                // A container's header is 5 bytes at most.
                fuzz::expect(k < refused + 5, "refused only long after its header", k, refused);
            }
            if (r == whole) {
                fuzz::expect(fuzz::scan(data, k + 1, opts) == whole, "malformed or refused then not", k, n);
            }
        } else if (whole == fuzz::incomplete_mark || k < whole) {
            fuzz::expect(r == fuzz::incomplete_mark, "prefix shorter than the value is not incomplete", k, r);
        } else {
            fuzz::expect(r == whole, "complete value moved when bytes were appended", k, r);
        }
    }
}

// The caller's record of the counters below the loaded ones, innermost last.
bool fetch_held(void* ctx, std::uint64_t* counter) {
    auto* held = static_cast<std::vector<std::uint64_t>*>(ctx);
    if (held->empty()) return false;
    *counter = held->back();
    held->pop_back();
    return true;
}

void check_pieces(const std::uint8_t* data, std::size_t n, std::size_t whole, std::size_t refused,
                  const decode_options& opts) {
    std::uint64_t seed = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;
    fuzz::cutter cuts{seed | 1};
    const bool bytewise = cuts.next() % 8 == 0;

    scan_pause pause;
    scan_counters owed;
    std::vector<std::uint64_t> held;
    owed.fetch = fetch_held;
    owed.ctx = &held;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t len = cuts.piece(n - pos, bytewise);
        std::size_t end = 0;
        const decode_status s = quillon_scan_resume(data + pos, len, opts, &pause, &owed, &end);
        fuzz::expect(owed.saved == held.size(), "the scan lost count of the counters it fetched", owed.saved,
                     held.size());
        if (s == decode_status::complete) {
            fuzz::expect(end != 0 && end <= len && pos + end == whole,
                         "complete in pieces elsewhere (got, whole)", pos + end, whole);
            fuzz::expect(pause.skip == 0 && pause.unit_len == 0 && !pause.doomed && pause.declared == 0 &&
                             owed.loaded.size() == 0 && owed.saved == 0,
                         "a complete value left the pause or the counters behind", pos + end);
            return;
        }
        if (s == decode_status::too_large) {
            // The header ends at `end` and may have begun in the pieces before.
            fuzz::expect(end <= len && pause.unit_len <= pos + end && pos + end - pause.unit_len == refused &&
                             whole == fuzz::too_large_mark,
                         "refused in pieces elsewhere (at, whole's)", pos + end - pause.unit_len, refused);
            return;
        }
        fuzz::expect(s == decode_status::incomplete || s == decode_status::malformed,
                     "an unexpected answer in pieces (answer, piece at)", static_cast<int>(s), pos);
        if (s == decode_status::malformed) {
            fuzz::expect(whole == fuzz::malformed_mark, "malformed in pieces, not whole (at, whole)", pos,
                         whole);
            return;
        }
        pos += len;
        if (pos == n) {
            fuzz::expect(whole == fuzz::incomplete_mark, "incomplete in pieces, not whole (whole)", whole);
            return;
        }
        // The caller keeps the counters, as quillon:feed/2 does in its pause term.
        if (cuts.next() % 2 == 0) {
            for (std::size_t i = 0; i < owed.loaded.size(); ++i) held.push_back(*owed.loaded.at(i));
            owed.saved += owed.loaded.size();
            owed.loaded.close(0);
        }
    }
}

// The number the verdict of a scan::run that stopped with `st` and status `s` folds into (see
// fuzz::scan): `end` past the value when complete, `refused` the header of too_large.
std::size_t folded(scan::step st, decode_status s, std::size_t end, std::size_t refused,
                   std::size_t* refused_at) {
    if (st == scan::step::paused) return fuzz::incomplete_mark;
    switch (s) {
    case decode_status::complete:
        return end;
    case decode_status::incomplete:
        return fuzz::incomplete_mark;
    case decode_status::malformed:
        return fuzz::malformed_mark;
    case decode_status::too_large:
        *refused_at = refused;
        return fuzz::too_large_mark;
    default:
        break;
    }
    fuzz::fail("unexpected answer of the budgeted scan", static_cast<long long>(s), 0);
}

// A budget: mostly small (a stop at nearly every element), now and then none.
std::size_t budget(fuzz::cutter& cuts, std::size_t left) {
    const std::uint64_t r = cuts.next();
    if (r % 8 == 0) return left;
    return static_cast<std::size_t>((r >> 8) % (r % 2 == 0 ? 4 : 40));
}

void check_budgets(const std::uint8_t* data, std::size_t n, std::size_t whole, std::size_t refused,
                   const decode_options& opts) {
    std::uint64_t seed = 7809847782465536322ULL;
    for (std::size_t i = 0; i < n; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;
    fuzz::cutter cuts{seed | 1};
    const wire::head_table& heads = wire::heads(opts.dialect);

    // The whole input, stopped at each budget's end as a decode's run is, at least one element
    // a run.
    std::size_t elements_once = 0;
    {
        scan_counters owed;
        std::uint64_t declared = 0;
        std::size_t elements = 0;
        scan::judge_sink<false> sink{&owed, &elements};
        scan::cursor c{data, data, data + n, &declared};
        scan::step st = scan::step::paused;
        std::size_t runs = 0;
        while (st == scan::step::paused) {
            const auto left = static_cast<std::size_t>(c.end - c.p);
            const std::size_t b = budget(cuts, left);
            c.stop_at = b >= left ? c.end : c.p + b + 1;
            const std::size_t before = elements;
            const std::uint8_t* const limit = c.stop_at;
            st = scan::run(sink, heads, opts, c);
            fuzz::expect(st == scan::step::paused || st == scan::step::verdict, "the budgeted scan yielded",
                         static_cast<int>(st), runs);
            if (st == scan::step::paused) {
                fuzz::expect(c.p >= limit && c.p < c.end, "paused before its budget's end or at the end",
                             static_cast<std::size_t>(c.p - data), static_cast<std::size_t>(limit - data));
                fuzz::expect(elements > before, "a run read no element", runs, 0);
            }
            ++runs;
        }
        std::size_t at = 0;
        const std::size_t got = folded(st, sink.status, static_cast<std::size_t>(c.p - data),
                                       static_cast<std::size_t>(c.p - data), &at);
        fuzz::expect(got == whole, "budgeted scan's verdict differs from the whole buffer's (got, whole)", got,
                     whole);
        if (got == fuzz::too_large_mark) {
            fuzz::expect(at == refused, "budgeted scan refused elsewhere", at, refused);
        }
        elements_once = elements;
    }
    {
        // Once more without stops: the elements begun are the same.
        scan_counters owed;
        std::uint64_t declared = 0;
        std::size_t elements = 0;
        scan::judge_sink<false> sink{&owed, &elements};
        scan::cursor c{data, data + n, data + n, &declared};
        (void)scan::run(sink, heads, opts, c);
        fuzz::expect(elements == elements_once, "stops changed the elements counted (unstopped, stopped)",
                     elements, elements_once);
    }

    // Pieces, each read in budgets.
    const bool bytewise = cuts.next() % 8 == 0;
    scan_pause pause;
    scan_counters owed;
    std::size_t elements = 0;
    scan::judge_sink<true> sink{&owed, &elements};
    std::size_t pos = 0;
    for (;;) {
        const std::size_t len = cuts.piece(n - pos, bytewise);
        scan::cursor c{data + pos, data + pos, data + pos + len, &pause.declared};
        scan::step st = scan::step::paused;
        while (st == scan::step::paused && c.p < c.end) {
            const auto left = static_cast<std::size_t>(c.end - c.p);
            const std::size_t b = budget(cuts, left);
            c.stop_at = b >= left ? c.end : c.p + b + 1;
            st = scan::run(sink, heads, opts, c, &pause);
        }
        if (st == scan::step::paused && len == 0) st = scan::run(sink, heads, opts, c, &pause);
        if (st == scan::step::verdict) {
            const auto end = static_cast<std::size_t>(c.p - data);
            std::size_t at = 0;
            const std::size_t got = folded(st, sink.status, end, end - pause.unit_len, &at);
            fuzz::expect(got == whole, "budgeted pieces' verdict differs from the whole buffer's (got, whole)",
                         got, whole);
            if (got == fuzz::too_large_mark) {
                fuzz::expect(at == refused, "budgeted pieces refused elsewhere", at, refused);
            }
            return;
        }
        fuzz::expect(c.p == c.end, "pieces paused inside a piece", static_cast<std::size_t>(c.p - data), pos);
        pos += len;
        if (pos == n) {
            fuzz::expect(whole == fuzz::incomplete_mark, "incomplete in budgeted pieces, not whole (whole)",
                         whole);
            return;
        }
    }
}

// Decodes data[0, len) with msgpack-c; the value must end at `end`. False when it is deeper
// than msgpack-c goes, which only a max_depth past its limit lets through.
bool decode(const std::uint8_t* data, std::size_t len, std::size_t end, const decode_options& opts,
            fuzz::zone& z, msgpack_object* obj) {
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(data, len, z, obj, &off);
    if (ret == MSGPACK_UNPACK_NOMEM_ERROR && opts.max_depth > fuzz::msgpack_c_depth) return false;
    const bool decoded = ret == (len == end ? MSGPACK_UNPACK_SUCCESS : MSGPACK_UNPACK_EXTRA_BYTES);
    fuzz::expect(decoded, "msgpack-c refuses a value the scan accepted (its result, the value's end)", ret,
                 end);
    fuzz::expect(off == end, "msgpack-c ends the value elsewhere", off, end);
    return true;
}

void check_value(const std::uint8_t* data, std::size_t n, std::size_t end, const decode_options& opts) {
    fuzz::zone z;
    msgpack_object obj;
    if (!decode(data, end, end, opts, z, &obj)) return;
    fuzz::expect(fuzz::depth_of(obj) <= opts.max_depth, "accepted value nests too deep", fuzz::depth_of(obj),
                 opts.max_depth);
    fuzz::expect(fuzz::elements_of(obj) <= opts.max_elements, "accepted value declares too many elements",
                 fuzz::elements_of(obj), opts.max_elements);
    if (opts.dialect == wire::dialect::raw) {
        fuzz::expect(!fuzz::uses_current_forms(obj, data), "the older dialect took a form it does not have",
                     end);
    }
    if (n > end) {
        fuzz::zone z_all;
        msgpack_object obj_all;
        (void)decode(data, n, end, opts, z_all, &obj_all);
        fuzz::expect(fuzz::same(obj, obj_all), "bytes after the value changed it");
    }

    fuzz::oracle once{opts.dialect, {}};
    fuzz::write_object(once, obj);
    const std::size_t written = once.bytes.size();
    fuzz::expect(fuzz::scan(once.bytes.data(), written, opts) == written, "written value does not scan whole",
                 written, 0);

    fuzz::zone z_again;
    msgpack_object again;
    (void)decode(once.bytes.data(), written, written, opts, z_again, &again);
    fuzz::expect(fuzz::same(obj, again), "written value decodes to something else");

    fuzz::oracle twice{opts.dialect, {}};
    fuzz::write_object(twice, again);
    fuzz::expect(twice.bytes == once.bytes, "writing the value again gives other bytes", twice.bytes.size(),
                 written);
}

void check_dialect(const std::uint8_t* data, std::size_t n, const decode_options& opts) {
    std::size_t refused = 0;
    const std::size_t whole = fuzz::scan(data, n, opts, &refused);
    check_prefixes(data, n, whole, refused, opts);
    check_pieces(data, n, whole, refused, opts);
    check_budgets(data, n, whole, refused, opts);
    if (fuzz::is_whole(whole)) check_value(data, n, whole, opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::input in = fuzz::read_input(data, size);
    check_dialect(in.data, in.size, fuzz::in_dialect(in.opts, wire::dialect::current));
    check_dialect(in.data, in.size, fuzz::in_dialect(in.opts, wire::dialect::raw));
    return 0;
}
