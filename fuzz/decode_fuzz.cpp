// Fuzz target: quillon_decode_value, the decoder of unpack_stream/1 and unpack/2, on arbitrary
// bytes in both dialects, with the runtime's term functions played by fake_nif.cpp. The
// input's first two bytes choose return_maps, tag_bin, timestamps, non_finite_atoms, max_depth
// and max_elements (fuzz::read_input); the rest is the MessagePack input data[0, n).
//
// What must hold, in each dialect:
// - The decoder's verdict and end offset are quillon_scan_value's with the same options (for a
//   header past max_elements, the header's offset), it never reports missing memory, and every
//   prefix shorter than a complete value, or ending before a refused header, is incomplete for
//   it too.
// - Stopped past a budget (every element, or one drawn from the first byte's top bits) and
//   gone on from what each run handed back, the decode gives the same verdict, end and term,
//   and decoding the values laid end to end gives each value as decoding from its offset does.
// - The older dialect is today's without bin, ext and str 8: where today's finds a value
//   malformed so does it; where today's finds a whole value it finds the same one, or
//   malformed exactly when the value uses one of those forms.
// - A complete value is at most max_depth containers deep, holds no type -1 ext that is not
//   a timestamp, and scans complete at the same end with max_depth at its depth, malformed
//   with one less; its containers declare at most max_elements elements, and it scans complete
//   with max_elements at that count, too_large with one less. It decodes to the term of what
//   msgpack-c decodes from the same bytes (for a value no deeper than msgpack-c's 32 levels):
//   nil, true and false atoms; integers; floats (float 32 widened); str as binaries; bin as
//   binaries or, with tag_bin, {bin, Binary}; ext as {ext, Type, Data}, or
//   {timestamp, Seconds, Nanoseconds} for type -1 with timestamps (or the UTC DateTime struct of
//   its instant, to the microsecond); arrays as proper lists; maps as {[{Key, Value}, ...]} in
//   order or, with return_maps, Erlang maps in which a repeated key has its last value. A NaN
//   or infinite float anywhere in it is answered as unrepresentable instead; with
//   non_finite_atoms it is the atom nan (any NaN), infinity or neg_infinity.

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

bool has_non_finite(const msgpack_object& tree) {
    return fuzz::any_object(tree, [](const msgpack_object& o) {
        return (o.type == MSGPACK_OBJECT_FLOAT32 || o.type == MSGPACK_OBJECT_FLOAT64) &&
               !std::isfinite(o.via.f64);
    });
}

// The atom that non_finite_atoms gives for a NaN or an infinity.
const char* non_finite_name(double d) {
    if (std::isnan(d)) return "nan";
    return d > 0 ? "infinity" : "neg_infinity";
}

// The integer value of the pair of `map` whose key is the atom `name`.
bool field(const fake_nif::node& map, const char* name, std::int64_t* value) {
    for (std::size_t i = 0; i < map.size; ++i) {
        const fake_nif::node& k = fake_nif::get(fake_nif::map_key(map, i));
        if (k.k != kind::atom || std::strcmp(k.name, name) != 0) continue;
        const fake_nif::node& v = fake_nif::get(fake_nif::map_value(map, i));
        if (v.k != kind::integer || v.is_big || (v.is_unsigned && v.u > INT64_MAX)) return false;
        *value = v.is_unsigned ? static_cast<std::int64_t>(v.u) : v.i;
        return true;
    }
    return false;
}

bool atom_field(const fake_nif::node& map, const char* name, const char* atom) {
    for (std::size_t i = 0; i < map.size; ++i) {
        const fake_nif::node& k = fake_nif::get(fake_nif::map_key(map, i));
        if (k.k != kind::atom || std::strcmp(k.name, name) != 0) continue;
        const fake_nif::node& v = fake_nif::get(fake_nif::map_value(map, i));
        return v.k == kind::atom && std::strcmp(v.name, atom) == 0;
    }
    return false;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The leap years before year y, counted from year 1 (back from it for y below 1).
std::int64_t leaps_before(std::int64_t y) {
    return floor_div(y - 1, 4) - floor_div(y - 1, 100) + floor_div(y - 1, 400);
}

// Whether t is the UTC DateTime of the timestamp: a valid date and time whose day, counted in
// years of 365 days and their leap days from 1970, and whose second of that day are the
// timestamp's (the decoder counts the other way, from days to a date).
bool is_datetime_of(ERL_NIF_TERM t, std::int64_t seconds, std::uint32_t nanoseconds) {
    const fake_nif::node& n = fake_nif::get(t);
    if (n.k != kind::map || n.size != 13 || !atom_field(n, "__struct__", "Elixir.DateTime") ||
        !atom_field(n, "calendar", "Elixir.Calendar.ISO")) {
        return false;
    }
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, utc = 1, std_ = 1;
    if (!field(n, "year", &y) || !field(n, "month", &mo) || !field(n, "day", &d) || !field(n, "hour", &h) ||
        !field(n, "minute", &mi) || !field(n, "second", &s) || !field(n, "utc_offset", &utc) ||
        !field(n, "std_offset", &std_) || utc != 0 || std_ != 0) {
        return false;
    }
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h < 0 ||
        h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
        return false;
    }
    std::int64_t day = 365 * (y - 1970) + leaps_before(y) - leaps_before(1970) + d - 1;
    for (std::int64_t m = 1; m < mo; ++m) day += month_days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    const std::int64_t rest = seconds % 86400;
    if (day != floor_div(seconds, 86400) || h * 3600 + mi * 60 + s != (rest < 0 ? rest + 86400 : rest)) {
        return false;
    }
    bool micro = false, zone = false, abbr = false;
    for (std::size_t i = 0; i < n.size; ++i) {
        const char* key = fake_nif::get(fake_nif::map_key(n, i)).name;
        const ERL_NIF_TERM v = fake_nif::map_value(n, i);
        const fake_nif::node& vn = fake_nif::get(v);
        if (std::strcmp(key, "microsecond") == 0) {
            micro = vn.k == kind::tuple && vn.size == 2 &&
                    fuzz::is_integer(fake_nif::element(vn, 0), nanoseconds / 1000) &&
                    fuzz::is_integer(fake_nif::element(vn, 1), 6);
        }
        if (std::strcmp(key, "time_zone") == 0) zone = fuzz::is_binary(v, "Etc/UTC", 7);
        if (std::strcmp(key, "zone_abbr") == 0) abbr = fuzz::is_binary(v, "UTC", 3);
    }
    return micro && zone && abbr;
}

// Whether t is the term of o under the options.
bool matches(ERL_NIF_TERM t, const msgpack_object& o, const decode_options& opts) {
    const fake_nif::node& n = fake_nif::get(t);
    switch (o.type) {
    case MSGPACK_OBJECT_NIL:
        return n.k == kind::atom && n.atom == fake_nif::atom_name::nil;
    case MSGPACK_OBJECT_BOOLEAN:
        return n.k == kind::atom &&
               n.atom == (o.via.boolean ? fake_nif::atom_name::true_ : fake_nif::atom_name::false_);
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
        return fuzz::is_uinteger(t, o.via.u64);
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
        return fuzz::is_integer(t, o.via.i64);
    case MSGPACK_OBJECT_FLOAT32:
    case MSGPACK_OBJECT_FLOAT64:
        if (!std::isfinite(o.via.f64)) {
            return opts.non_finite_atoms && n.k == kind::atom &&
                   std::strcmp(n.name, non_finite_name(o.via.f64)) == 0;
        }
        return n.k == kind::real && fuzz::bits_of(n.d) == fuzz::bits_of(o.via.f64);
    case MSGPACK_OBJECT_STR:
        return fuzz::is_binary(t, o.via.str.ptr, o.via.str.size);
    case MSGPACK_OBJECT_BIN:
        if (!opts.tag_bin) return fuzz::is_binary(t, o.via.bin.ptr, o.via.bin.size);
        return fuzz::is_tagged(n, "bin", 2) &&
               fuzz::is_binary(fake_nif::element(n, 1), o.via.bin.ptr, o.via.bin.size);
    case MSGPACK_OBJECT_EXT: {
        msgpack_timestamp ts;
        if (o.via.ext.type == -1 && opts.datetime) {
            return fuzz::timestamp_of(o, &ts) && is_datetime_of(t, ts.tv_sec, ts.tv_nsec);
        }
        if (o.via.ext.type == -1 && opts.timestamps) {
            return fuzz::timestamp_of(o, &ts) && fuzz::is_tagged(n, "timestamp", 3) &&
                   fuzz::is_integer(fake_nif::element(n, 1), ts.tv_sec) &&
                   fuzz::is_integer(fake_nif::element(n, 2), ts.tv_nsec);
        }
        return fuzz::is_tagged(n, "ext", 3) && fuzz::is_integer(fake_nif::element(n, 1), o.via.ext.type) &&
               fuzz::is_binary(fake_nif::element(n, 2), o.via.ext.ptr, o.via.ext.size);
    }
    case MSGPACK_OBJECT_ARRAY:
        return fuzz::list_holds(t, o.via.array.size, [&](ERL_NIF_TERM e, std::size_t i) {
            return matches(e, o.via.array.ptr[i], opts);
        });
    case MSGPACK_OBJECT_MAP: {
        const msgpack_object_kv* kv = o.via.map.ptr;
        if (opts.return_maps) {
            return fuzz::map_holds(
                t, o.via.map.size, [&](std::size_t i, ERL_NIF_TERM k) { return matches(k, kv[i].key, opts); },
                [&](std::size_t i, ERL_NIF_TERM v) { return matches(v, kv[i].val, opts); });
        }
        if (n.k != kind::tuple || n.size != 1) return false;
        return fuzz::list_holds(fake_nif::element(n, 0), o.via.map.size, [&](ERL_NIF_TERM e, std::size_t i) {
            const fake_nif::node& pair = fake_nif::get(e);
            return pair.k == kind::tuple && pair.size == 2 &&
                   matches(fake_nif::element(pair, 0), kv[i].key, opts) &&
                   matches(fake_nif::element(pair, 1), kv[i].val, opts);
        });
    }
    }
    return false;
}

// The decoder's verdict folded like fuzz::scan's; *term is set for a complete value,
// *unrepresentable for a whole value holding a NaN or infinite float, *refused_at for a header
// past max_elements.
std::size_t decode(const std::uint8_t* data, std::size_t len, const decode_options& opts, ERL_NIF_TERM* term,
                   bool* unrepresentable, std::size_t* refused_at) {
    const decode_result r = quillon_decode_value(fake_nif::env(), data, len, opts);
    *unrepresentable = r.status == decode_status::unrepresentable;
    switch (r.status) {
    case decode_status::too_large:
        *refused_at = r.end;
        return fuzz::too_large_mark;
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

bool prefix_incomplete(const std::uint8_t* data, std::size_t k, const decode_options& opts) {
    ERL_NIF_TERM unused = 0;
    bool no_float = false;
    std::size_t no_header = 0;
    return decode(data, k, opts, &unused, &no_float, &no_header) == fuzz::incomplete_mark;
}

// Checks one dialect's decoding of data[0, len); gives the verdict.
std::size_t check_dialect(const std::uint8_t* data, std::size_t len, const decode_options& opts) {
    ERL_NIF_TERM term = 0;
    bool unrepresentable = false;
    std::size_t refused = 0;
    std::size_t scan_refused = 0;
    const std::size_t got = decode(data, len, opts, &term, &unrepresentable, &refused);
    const std::size_t want = fuzz::scan(data, len, opts, &scan_refused);
    fuzz::expect(got == want, "the decoder and the scan disagree (decoder, scan)", got, want);
    if (got == fuzz::too_large_mark) {
        fuzz::expect(refused == scan_refused, "refused at other headers (decoder, scan)", refused,
                     scan_refused);
        fuzz::expect(prefix_incomplete(data, refused, opts), "the bytes before a refused header not incomplete",
                     refused);
    }
    if (!fuzz::is_whole(got)) return got;

    const std::size_t step = got / 8 + 1;
    for (std::size_t k = 0; k < got; k += step) {
        fuzz::expect(prefix_incomplete(data, k, opts), "prefix of a value not incomplete", k, got);
    }
    fuzz::expect(got == 1 || prefix_incomplete(data, got - 1, opts), "prefix of a value not incomplete",
                 got - 1, got);

    fuzz::zone z;
    msgpack_object obj;
    std::size_t off = 0;
    const msgpack_unpack_return ret = fuzz::msgpack_decode(data, got, z, &obj, &off);
    if (ret == MSGPACK_UNPACK_NOMEM_ERROR && opts.max_depth > fuzz::msgpack_c_depth) return got;
    fuzz::expect(ret == MSGPACK_UNPACK_SUCCESS && off == got, "msgpack-c refuses a value the decoder took", ret,
                 off);

    const std::size_t depth = fuzz::depth_of(obj);
    fuzz::expect(depth <= opts.max_depth, "a value deeper than max_depth taken (depth, max_depth)", depth,
                 opts.max_depth);
    decode_options limit = opts;
    limit.max_depth = depth;
    fuzz::expect(fuzz::scan(data, len, limit) == got, "not whole with max_depth at its depth", depth, got);
    if (depth > 0) {
        limit.max_depth = depth - 1;
        fuzz::expect(fuzz::scan(data, len, limit) == fuzz::malformed_mark,
                     "whole with max_depth below its depth", depth, got);
    }
    const std::uint64_t elements = fuzz::elements_of(obj);
    fuzz::expect(elements <= opts.max_elements, "a value past max_elements taken (elements, max_elements)",
                 elements, opts.max_elements);
    limit = opts;
    limit.max_elements = elements;
    fuzz::expect(fuzz::scan(data, len, limit) == got, "not whole with max_elements at its count", elements,
                 got);
    if (elements > 0) {
        limit.max_elements = elements - 1;
        fuzz::expect(fuzz::scan(data, len, limit) == fuzz::too_large_mark,
                     "whole with max_elements below its count", elements, got);
    }
    fuzz::expect(!fuzz::has_bad_timestamp(obj), "a type -1 ext that is no timestamp taken", got);
    if (opts.dialect == wire::dialect::raw) {
        fuzz::expect(!fuzz::uses_current_forms(obj, data), "the older dialect took a form it does not have",
                     got);
    }
    if (has_non_finite(obj) && !opts.non_finite_atoms) {
        fuzz::expect(unrepresentable, "a NaN or infinite float decoded to a term");
    } else {
        fuzz::expect(!unrepresentable && matches(term, obj, opts), "the decoded term is not msgpack-c's value",
                     got);
    }
    return got;
}

// Runs a job to its end, stopping past `budget` bytes each run and going on from what the run
// handed back, the job moved to another place at every stop as the NIF moves it into its
// resource. Gives the last run's term.
ERL_NIF_TERM run_paused(decode_job* job, const std::uint8_t* data, std::size_t len, std::size_t budget) {
    decode_job other;
    decode_job* at = job;
    ERL_NIF_TERM keep = 0;
    for (std::size_t runs = 0;; ++runs) {
        const job_run r = quillon_job_run(at, fake_nif::env(), data, len, budget, keep);
        if (at->done) {
            if (at != job) quillon_job_move(job, at);
            return r.term;
        }
        // A run reads a byte, or puts an element of a closing array in its list, at least.
        fuzz::expect(runs <= 2 * len, "runs that stopped made no progress (runs, bytes)", runs, len);
        decode_job* to = at == job ? &other : job;
        quillon_job_move(to, at);
        at = to;
        keep = r.term;
    }
}

// A budget drawn from the input's flags: every element, one byte, or a few.
std::size_t budget_of(const std::uint8_t* raw, std::size_t size) {
    const unsigned pick = size > 0 ? raw[0] >> 5 : 0;
    constexpr std::size_t budgets[] = {0, 1, 2, 3, 7, 16, 61, 1000};
    return budgets[pick];
}

// Stopped past the budget and gone on, a decode answers as in one go: one value, and the
// values laid end to end, value by value.
void check_paused(const std::uint8_t* data, std::size_t len, const decode_options& opts, std::size_t budget) {
    const decode_result whole = quillon_decode_value(fake_nif::env(), data, len, opts);
    for (const std::size_t b : {std::size_t{0}, budget}) {
        decode_job job;
        quillon_job_start(&job, opts, false, 0);
        const ERL_NIF_TERM t = run_paused(&job, data, len, b);
        fuzz::expect(job.status == whole.status, "a paused decode's verdict differs (paused, whole)",
                     static_cast<int>(job.status), static_cast<int>(whole.status));
        if (whole.status == decode_status::too_large) {
            fuzz::expect(job.end == whole.end, "a paused decode refused another header (paused, whole)",
                         job.end, whole.end);
        }
        if (whole.status == decode_status::complete) {
            fuzz::expect(job.end == whole.end && fake_nif::equal(t, whole.term),
                         "a paused decode's value differs (end, whole end)", job.end, whole.end);
        }
    }
    // The values: each as one value from where the last ended.
    decode_job job;
    quillon_job_start(&job, opts, true, 0);
    ERL_NIF_TERM list = run_paused(&job, data, len, budget);
    std::size_t pos = 0;
    for (;;) {
        const decode_result r = quillon_decode_value(fake_nif::env(), data + pos, len - pos, opts);
        if (pos == len || r.status != decode_status::complete) {
            const decode_status want = pos == len ? decode_status::complete : r.status;
            fuzz::expect(job.status == want, "the values' verdict differs (values, value by value)",
                         static_cast<int>(job.status), static_cast<int>(want));
            // Each value counts its own elements: a refused header is where it is in that value.
            const std::size_t at = want == decode_status::too_large ? pos + r.end : pos;
            fuzz::expect(job.end == at, "the values end elsewhere (values, value by value)", job.end, at);
            fuzz::expect(fake_nif::get(list).k == kind::empty_list, "values past the last one", pos);
            return;
        }
        const fake_nif::node& cell = fake_nif::get(list);
        fuzz::expect(cell.k == kind::cons && fake_nif::equal(cell.head, r.term),
                     "a value of the values differs", pos);
        list = cell.tail;
        pos += r.end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_nif::reset();
    const fuzz::input in = fuzz::read_input(data, size);
    const decode_options current = fuzz::in_dialect(in.opts, wire::dialect::current);
    const std::size_t now = check_dialect(in.data, in.size, current);
    const std::size_t old = check_dialect(in.data, in.size, fuzz::in_dialect(in.opts, wire::dialect::raw));

    if (now == fuzz::malformed_mark) {
        fuzz::expect(old == fuzz::malformed_mark, "the older dialect takes what today's finds malformed", old);
    } else if (now == fuzz::too_large_mark) {
        // The same containers in both: the older dialect refuses the same header, or a form it
        // does not have before it.
        fuzz::expect(old == fuzz::too_large_mark || old == fuzz::malformed_mark,
                     "the older dialect takes what today's refuses", old);
    } else if (now == fuzz::incomplete_mark) {
        fuzz::expect(!fuzz::is_whole(old), "the older dialect takes what today's finds incomplete", old);
    } else {
        fuzz::zone z;
        msgpack_object obj;
        std::size_t off = 0;
        // Past msgpack-c's 32 levels it cannot say which forms the value uses.
        if (fuzz::msgpack_decode(in.data, now, z, &obj, &off) != MSGPACK_UNPACK_SUCCESS) return 0;
        const std::size_t want = fuzz::uses_current_forms(obj, in.data) ? fuzz::malformed_mark : now;
        fuzz::expect(old == want, "the older dialect's verdict on a whole value (older, expected)", old, want);
    }
    const std::size_t budget = budget_of(data, size);
    check_paused(in.data, in.size, current, budget);
    check_paused(in.data, in.size, fuzz::in_dialect(in.opts, wire::dialect::raw), budget);
    return 0;
}
