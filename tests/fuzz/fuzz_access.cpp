// libFuzzer target: the access-log parser on arbitrary engine output, and the rate text on
// arbitrary doubles.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "access.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto event = access::parse_line(line)) {
        // Every field is cut from the line itself; nothing is made up.
        for (const std::string* field : {&event->target, &event->inbound, &event->outbound}) {
            if (line.find(*field) == std::string_view::npos) __builtin_trap();
        }
        if (event->network && *event->network != "tcp" && *event->network != "udp") __builtin_trap();
        if (event->label && (event->label->empty() || event->label->size() > 7)) __builtin_trap();
        if (line.find(" from ") == std::string_view::npos) __builtin_trap();
    }
    if (size >= sizeof(double)) {
        double rate = 0;
        std::memcpy(&rate, data, sizeof rate);
        (void)access::format_rate(rate);
    }
    return 0;
}
