/*
 * Runs the one scan loop with a sink that builds nothing, over a whole buffer with local counters
 * or over one piece, where the caller's pause and counters carry the position between calls.
 */
#include "scan.hpp"

decode_status quillon_scan_value(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                                 std::size_t* end) {
    scan_counters owed;
    std::uint64_t declared = 0;
    std::size_t elements = 0;
    scan::judge_sink<false> s{&owed, &elements};
    scan::cursor c{data, data + len, data + len, &declared};
    (void)scan::run(s, wire::heads(opts.dialect), opts, c);  // to the end: a verdict
    if (s.status == decode_status::complete || s.status == decode_status::too_large) {
        *end = static_cast<std::size_t>(c.p - data);
    }
    return s.status;
}

decode_status quillon_scan_resume(const std::uint8_t* data, std::size_t len, const decode_options& opts,
                                  scan_pause* pause, scan_counters* owed, std::size_t* end) {
    std::size_t elements = 0;
    scan::judge_sink<true> s{owed, &elements};
    scan::cursor c{data, data + len, data + len, &pause->declared};
    // The step must be tested before the status: an empty piece pauses with s.status still at its
    // initial complete.
    if (scan::run(s, wire::heads(opts.dialect), opts, c, pause) == scan::step::paused) {
        return decode_status::incomplete;
    }
    // The pause's other fields are already clear here; a leftover count would eat into the next
    // value's max_elements.
    if (s.status == decode_status::complete) pause->declared = 0;
    if (s.status == decode_status::complete || s.status == decode_status::too_large) {
        *end = static_cast<std::size_t>(c.p - data);
    }
    return s.status;
}
