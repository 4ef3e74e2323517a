// How the connections dialog writes one access event: the time, then the network, label and
// destination with the verdict, in the colour of the verdict's tag.
#pragma once

#include <string>
#include <string_view>

#include "access.hpp"

namespace velmora::app {

struct AccessLine {
    std::string time;     // the event's time and two blanks, shown in the "time" tag
    std::string rest;     // network, label, destination, mark and verdict word
    std::string_view tag; // "rejected", "block", "proxy" or "direct"
};

// The verdict row of an event: the first of rejected, block, proxy, local (a DNS lookup), direct
// and any other outbound tag (shown as it is) that fits.
struct Verdict {
    std::string_view mark;  // "✕" or "→"
    std::string word;       // translated, except an unknown outbound tag
    std::string_view tag;
};
Verdict access_verdict(const access::AccessEvent& event);

AccessLine format_access_line(const access::AccessEvent& event);

}  // namespace velmora::app
