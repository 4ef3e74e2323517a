// libFuzzer target: share link reading and writing, the URL parser and Base64 on arbitrary text.
#include <cstdint>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base64.hpp"
#include "links.hpp"
#include "url.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The shadowsocks plugin warning would be written for a good share of the inputs; the loggers
    // take their level from the default logger when they are made.
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto parsed = links::parse_links(input);
    for (const Server& server : parsed.servers) {
        // Whatever was read can be written, and the written link can be read without harm.
        const auto link = links::to_link(server);
        if (!link) __builtin_trap();
        (void)links::parse_link(*link);
    }
    (void)links::parse_link(input);

    // The normal form of a URL is a fixed point: reading it again gives the same text.
    if (const auto url = url::parse(input)) {
        const std::string once = url->serialize();
        const auto again = url::parse(once);
        if (!again || again->serialize() != once) __builtin_trap();
    }
    (void)url::parse_form(input);
    (void)base64::decode_any(input);
    return 0;
}
