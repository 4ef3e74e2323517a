// The engine's access-log lines as events, and the short byte and rate texts of the traffic
// display. Pure functions: no state, no I/O, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::access {

// One connection the engine accepted or rejected.
struct AccessEvent {
    std::string time;  // clock time without its fraction, e.g. "12:34:56"; empty when absent
    std::string target;  // the destination as written, without network prefix and label (and,
                         // on a rejected line, without the engine's reason, which is not kept)
    std::string inbound;  // before the arrow in the brackets; empty without an arrow
    std::string outbound;  // the first word after the arrow, or the whole route without one
    std::optional<std::string> network;  // "tcp" or "udp" from the destination's prefix
    std::optional<std::string> label;  // a word of 1-7 capital letters before the destination
    bool rejected = false;

    bool operator==(const AccessEvent&) const = default;
};

// An event for "DATE TIME from SRC accepted DEST [IN -> OUT] ..." or "DATE TIME from SRC rejected
// DEST REASON", nothing for any other line. The arrows " >> ", " -> " and " ==> " are read alike; a
// route without one ("[local]", "[proxy]") is the outbound alone. The route starts at a "[" that
// begins a word, so an IPv6 destination keeps its brackets; a rejected line has no route.
std::optional<AccessEvent> parse_line(std::string_view line);

// "999 B", "1.2 kB", "100 kB", "1.0 MB", ... up to TB (units of 1000).
std::string format_bytes(std::uint64_t bytes);

// format_bytes of the rate made a whole count (NaN and negatives as 0, clamped at 2^64-1),
// followed by "/s".
std::string format_rate(double bytes_per_second);

}  // namespace velmora::access
