// Fuzz target: the unpacker (pieces.cpp, with decode_call.cpp and options.cpp), its state and
// quillon:feed/2's native call, on arbitrary bytes, with the runtime's term functions played by
// fake_nif.cpp (which makes the calls a feed reschedules, in turn). The input's first two bytes
// choose the decode options (fuzz::read_input), the third the dialect, the budget, the cap
// (max_buffer) and whether the pieces are parts of one binary, the fourth where and how a state
// is damaged; the rest is the stream.
//
// What must hold:
// - Cut into pieces at points drawn from its bytes (empty pieces, single bytes, long ones), the
//   stream fed piece by piece gives, after all of it, the values that one decode of the values
//   laid end to end gives and holds the bytes of its incomplete tail; or, where that decode
//   fails, the same reason at the same offset with the values before it (max_elements' too_large
//   included); or too_large at an offset no later than that of the value the cap stopped,
//   holding nothing past the cap.
// - Every state a feed gives reads back with a head of the form quillon_state_head_write makes,
//   which writes it again to the same bytes, and holds no more than the cap.
// - Fed twice with the same piece, a state gives the same answer.
// - A state damaged at one piece (a field of its head changed, a byte of it flipped, its head
//   cut, its held pieces or counters replaced, its options' native form read, changed and
//   written again, a byte of that form flipped or the form cut or grown) answers
//   not_an_unpacker, an error, or a state that holds no more than the cap of the options it
//   carries; never a crash, a sanitizer report or a hang.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "answers.hpp"
#include "decode_call.hpp"
#include "decoder.hpp"
#include "fake_nif.hpp"
#include "fuzz_support.hpp"
#include "options.hpp"
#include "pause.hpp"
#include "pieces.hpp"

namespace {

using fake_nif::kind;

ErlNifEnv* env() { return fake_nif::env(); }

ERL_NIF_TERM nil() { return fake_nif::empty_list(); }

// The state a fresh unpacker has, made as unpacker/1 makes it.
ERL_NIF_TERM fresh_state(ERL_NIF_TERM options) {
    feed_state st;
    std::uint8_t head[quillon_state_head_max];
    const std::size_t n = quillon_state_head_write(st, head);
    const ERL_NIF_TERM parts[] = {fake_nif::binary(head, n), options, nil(), nil()};
    return fake_nif::tuple(parts, 4);
}

// One feed, its rescheduled calls made.
ERL_NIF_TERM feed(ERL_NIF_TERM state, ERL_NIF_TERM piece) {
    const ERL_NIF_TERM args[] = {state, piece};
    return fake_nif::finish(env(), quillon_feed(env(), 2, args));
}

bool is_atom(ERL_NIF_TERM t, const char* name) {
    const fake_nif::node& n = fake_nif::get(t);
    return n.k == kind::atom && std::strcmp(n.name, name) == 0;
}

// The bytes a state holds, checking its head's form on the way.
std::uint64_t held_by(ERL_NIF_TERM state) {
    const fake_nif::node& t = fake_nif::get(state);
    fuzz::expect(t.k == kind::tuple && t.size == 4, "a feed gave a state of another shape", t.size);
    const fake_nif::node& h = fake_nif::get(fake_nif::element(t, 0));
    fuzz::expect(h.k == kind::binary, "a state's head is no binary");
    feed_state st;
    fuzz::expect(quillon_state_head_read(h.bytes, h.size, &st), "a feed gave a head it cannot read", h.size);
    std::uint8_t again[quillon_state_head_max];
    const std::size_t n = quillon_state_head_write(st, again);
    fuzz::expect(n == h.size && std::memcmp(again, h.bytes, n) == 0, "a head read and written again differs",
                 n);
    const ERL_NIF_TERM arg[] = {state};
    ErlNifUInt64 held = 0;
    fuzz::expect(enif_get_uint64(env(), quillon_unpacker_buffered(env(), 1, arg), &held) != 0,
                 "buffered refused a state a feed gave");
    fuzz::expect(held == st.held, "buffered says other than the head", held, st.held);
    return held;
}

// The list's terms, appended to *out.
void append_terms(ERL_NIF_TERM list, std::vector<ERL_NIF_TERM>* out) {
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env(), list, &head, &list)) out->push_back(head);
}

// The options' native form read, one setting changed as `noise` says, and written again: a
// form that reads well, of other options than the state was made with.
ERL_NIF_TERM other_options(ERL_NIF_TERM options, std::uint64_t noise) {
    codec_options o;
    fuzz::expect(quillon_native_options(env(), options, &o), "a state's options do not read back");
    const std::uint64_t caps[] = {0, 3, 40, UINT64_MAX};
    const std::uint64_t pick = noise >> 3;
    switch (noise % 5) {
    case 0:
        o.max_buffer = caps[pick % 4];
        break;
    case 1:
        o.decode.max_depth = static_cast<std::size_t>(pick % 40);
        break;
    case 2:
        o.budget = static_cast<std::size_t>(pick % 8);
        break;
    case 3:
        o.decode.max_elements = pick % 16;
        break;
    default:
        o.decode.dialect = o.decode.dialect == wire::dialect::raw ? wire::dialect::current : wire::dialect::raw;
        break;
    }
    ERL_NIF_TERM out;
    fuzz::expect(quillon_make_native_options(env(), o, &out), "no native options");
    return out;
}

// A copy of the state with its head, held pieces, counters or options damaged as `how` says.
ERL_NIF_TERM damaged(ERL_NIF_TERM state, std::uint8_t how, std::uint64_t noise) {
    const fake_nif::node& t = fake_nif::get(state);
    ERL_NIF_TERM parts[4];
    for (std::size_t i = 0; i < 4; ++i) parts[i] = fake_nif::element(t, i);
    const fake_nif::node& h = fake_nif::get(parts[0]);
    std::vector<std::uint8_t> bytes(h.bytes, h.bytes + h.size);
    feed_state st;
    (void)quillon_state_head_read(bytes.data(), bytes.size(), &st);
    const std::uint64_t small = noise % 8;
    switch (how % 16) {
    case 0:
        st.fed ^= noise;
        break;
    case 1:
        st.held ^= noise;
        break;
    case 2:
        st.held += small;
        break;
    case 3:
        st.depth += small;
        break;
    case 4:
        st.pause.skip ^= noise;
        break;
    case 5:
        st.pause.unit_len = static_cast<std::size_t>(noise % quillon_scan_unit_max);
        break;
    case 6:
        bytes[noise % bytes.size()] ^= static_cast<std::uint8_t>(1 + (noise >> 8) % 255);
        break;
    case 7:
        bytes.resize(noise % bytes.size());
        break;
    case 8: {
        const std::uint8_t junk[] = {0x92, 0xc1, 0x01, 0xdd};
        const ERL_NIF_TERM piece = fake_nif::binary(junk, 1 + small % 4);
        parts[2] = fake_nif::list(&piece, 1, small % 2 == 0 ? nil() : parts[2]);
        break;
    }
    case 9: {
        const ERL_NIF_TERM counters[] = {fake_nif::uinteger(noise), fake_nif::uinteger(small)};
        parts[3] = fake_nif::list(counters, 1 + small % 2, nil());
        break;
    }
    case 10:
        parts[2] = nil();
        break;
    case 11:
        parts[1] = parts[0];
        break;
    case 12:
        parts[1] = other_options(parts[1], noise);
        break;
    default: {
        // The options' form by its bytes: one flipped, or the form cut or a byte longer.
        const fake_nif::node& o = fake_nif::get(parts[1]);
        std::vector<std::uint8_t> form(o.bytes, o.bytes + o.size);
        if (how % 16 == 13) {
            form[noise % form.size()] ^= static_cast<std::uint8_t>(1 + (noise >> 8) % 255);
        } else if (small % 2 == 0) {
            form.resize(noise % form.size());
        } else {
            form.push_back(static_cast<std::uint8_t>(noise >> 8));
        }
        parts[1] = fake_nif::binary(form.data(), form.size());
        break;
    }
    }
    if (how % 16 < 6) {
        bytes.assign(quillon_state_head_max, 0);
        bytes.resize(quillon_state_head_write(st, bytes.data()));
    }
    parts[0] = fake_nif::binary(bytes.data(), bytes.size());
    return fake_nif::tuple(parts, 4);
}

void check(const std::uint8_t* data, std::size_t size) {
    const fuzz::input in = fuzz::read_input(data, size);
    if (in.size < 2) return;
    const std::uint8_t choice = in.data[0];
    const std::uint8_t harm = in.data[1];
    const std::uint8_t* stream = in.data + 2;
    const std::size_t n = in.size - 2;

    codec_options opts = quillon_defaults(option_family::unpacker);
    opts.decode = fuzz::in_dialect(in.opts, (choice & 1) != 0 ? wire::dialect::raw : wire::dialect::current);
    const std::size_t budgets[] = {0, 1, 7, 131072};
    opts.budget = budgets[(choice >> 1) % 4];
    const std::uint64_t caps[] = {UINT64_MAX, 0, 3, 40, 300, 1000, 64, UINT64_MAX};
    opts.max_buffer = caps[(choice >> 3) % 8];
    ERL_NIF_TERM options;
    fuzz::expect(quillon_make_native_options(env(), opts, &options), "no native options");

    // The values laid end to end, decoded in one go from contiguous bytes.
    decode_job job;
    quillon_job_start(&job, opts.decode, true, 0);
    const job_run whole = quillon_job_run(&job, env(), stream, n, SIZE_MAX, 0);
    fuzz::expect(job.done, "a decode with no budget stopped");
    std::vector<ERL_NIF_TERM> want;
    append_terms(whole.term, &want);
    const bool whole_ok = job.status == decode_status::complete || job.status == decode_status::incomplete;

    std::uint64_t seed = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;
    fuzz::cutter cuts{seed | 1};
    const std::size_t harm_at = harm >> 4;

    const ERL_NIF_TERM all = fake_nif::binary(stream, n);
    ERL_NIF_TERM state = fresh_state(options);
    std::vector<ERL_NIF_TERM> got;
    std::size_t pos = 0;
    for (std::size_t k = 0;; ++k) {
        const std::size_t len = cuts.piece(n - pos, false);
        // Parts of one binary (whose pieces the join copies as one run), or copies of their own.
        const ERL_NIF_TERM piece = (choice & 64) != 0 ? enif_make_sub_binary(env(), all, pos, len)
                                                      : fake_nif::binary(stream + pos, len);
        if (k == harm_at && (harm & 15) < 15) {
            // Whatever a damaged state answers, it must answer it whole.
            const ERL_NIF_TERM bad = feed(damaged(state, harm & 15, cuts.next()), piece);
            const fake_nif::node& b = fake_nif::get(bad);
            if (b.k == kind::tuple && b.size == 3 && is_atom(fake_nif::element(b, 0), "ok")) {
                // Under the cap of the options the state carries, which damage may have changed.
                const ERL_NIF_TERM next = fake_nif::element(b, 2);
                codec_options carried;
                fuzz::expect(quillon_native_options(env(), fake_nif::element(fake_nif::get(next), 1), &carried),
                             "a damaged state's feed gave options that do not read");
                fuzz::expect(held_by(next) <= carried.max_buffer, "a damaged state's feed holds past the cap");
            } else {
                fuzz::expect(is_atom(bad, "not_an_unpacker") || (b.k == kind::tuple && b.size == 3 &&
                                                                 is_atom(fake_nif::element(b, 0), "error")),
                             "a damaged state answered something else");
            }
        }
        const ERL_NIF_TERM answer = feed(state, piece);
        fuzz::expect(fake_nif::equal(answer, feed(state, piece)),
                     "the same state and piece answered twice apart", pos, len);
        const fake_nif::node& a = fake_nif::get(answer);
        fuzz::expect(a.k == kind::tuple && a.size == 3, "a feed answered no 3-tuple", pos);
        if (is_atom(fake_nif::element(a, 0), "error")) {
            const fake_nif::node& e = fake_nif::get(fake_nif::element(a, 1));
            const ERL_NIF_TERM reason = fake_nif::element(e, 0);
            ErlNifUInt64 at = 0;
            fuzz::expect(enif_get_uint64(env(), fake_nif::element(e, 1), &at) != 0, "an error with no offset");
            append_terms(fake_nif::element(a, 2), &got);
            // max_elements refuses the header that the whole decode refuses too; else too_large is
            // max_buffer's.
            const bool same_refusal = job.status == decode_status::too_large && at == job.end;
            if (is_atom(reason, "too_large") && !same_refusal) {
                // The cap stopped a value at `at` that the whole decode may have taken.
                fuzz::expect(opts.max_buffer != UINT64_MAX, "too_large with no cap", at);
                fuzz::expect(whole_ok || at <= job.end, "too_large past the value that fails", at, job.end);
                fuzz::expect(got.size() <= want.size(), "more values before too_large than in all", got.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    fuzz::expect(fake_nif::equal(got[i], want[i]), "a value before too_large differs", i);
                }
                return;
            }
            fuzz::expect(!whole_ok, "a feed failed where the whole decode did not", at);
            fuzz::expect(is_atom(reason, quillon_decode_reason(job.status)), "a feed failed for another reason",
                         at);
            fuzz::expect(at == job.end, "a feed failed at another offset (feed, whole)", at, job.end);
            fuzz::expect(got.size() == want.size(), "a failed feed gave other values before it", got.size(),
                         want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                fuzz::expect(fake_nif::equal(got[i], want[i]), "a value before the failure differs", i);
            }
            return;
        }
        fuzz::expect(is_atom(fake_nif::element(a, 0), "ok"), "a feed answered neither ok nor error", pos);
        append_terms(fake_nif::element(a, 1), &got);
        state = fake_nif::element(a, 2);
        const std::uint64_t held = held_by(state);
        fuzz::expect(held <= opts.max_buffer, "a state holds past the cap", held);
        pos += len;
        if (pos == n) {
            fuzz::expect(whole_ok, "the feed of all the bytes did not fail where the whole decode did",
                         job.end);
            fuzz::expect(got.size() == want.size(), "the feed of all the bytes gave other values (feed, whole)",
                         got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                fuzz::expect(fake_nif::equal(got[i], want[i]), "a fed value differs", i);
            }
            fuzz::expect(held == n - job.end, "the feed holds other than the tail (feed, whole)", held,
                         n - job.end);
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (!quillon_pause_load(env())) fuzz::expect(false, "no resource types");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(data, size);
    fake_nif::reset();
    return 0;
}
