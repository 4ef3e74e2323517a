#include "access.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "text.hpp"

namespace velmora::access {

namespace {

// The first word of `text` (words are separated by Unicode white space); empty when none.
std::string_view first_word(std::string_view text) {
    text = text::trim(text);
    return text.substr(0, text::find_white_space(text));
}

// The second word of `prefix`, cut at its first ".".
std::string clock_time(std::string_view prefix) {
    const std::string_view words = text::trim(prefix);
    const auto gap = text::find_white_space(words);
    if (gap == std::string_view::npos) return {};
    const std::string_view word = first_word(words.substr(gap));
    return std::string(word.substr(0, word.find('.')));
}

bool is_label(std::string_view word) {
    if (word.empty() || word.size() > 7) return false;
    for (const char c : word) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// Where the route's "[" stands in the text after the verdict: the first "[" that begins a word. A
// "[" inside a word belongs to the destination, such as an IPv6 address in "tcp:[2001:db8::1]:443".
std::size_t route_start(std::string_view rest) {
    for (std::size_t at = rest.find('['); at != std::string_view::npos; at = rest.find('[', at + 1)) {
        if (at == 0 || rest[at - 1] == ' ' || rest[at - 1] == '\t') return at;
    }
    return std::string_view::npos;
}

// The destination of a rejected line's "DEST REASON": its first word, with a label word and its
// space before it; nothing when the text starts with a blank (the engine writes an empty
// destination as two blanks).
std::string_view rejected_destination(std::string_view rest) {
    const auto word_end = text::find_white_space(rest);
    if (word_end == std::string_view::npos) return rest;
    if (rest[word_end] == ' ' && is_label(rest.substr(0, word_end))) {
        const std::string_view after = rest.substr(word_end + 1);
        const auto next_end = std::min(text::find_white_space(after), after.size());
        if (next_end > 0) return rest.substr(0, word_end + 1 + next_end);
    }
    return rest.substr(0, word_end);
}

}  // namespace

std::optional<AccessEvent> parse_line(std::string_view line) {
    constexpr std::string_view from = " from ";
    const auto from_at = line.find(from);
    if (from_at == std::string_view::npos) return std::nullopt;
    const std::string_view after_from = line.substr(from_at + from.size());

    AccessEvent event;
    std::size_t verdict_end = 0;
    if (const auto at = after_from.find(" accepted "); at != std::string_view::npos) {
        verdict_end = at + std::string_view(" accepted ").size();
    } else if (const auto at2 = after_from.find(" rejected "); at2 != std::string_view::npos) {
        verdict_end = at2 + std::string_view(" rejected ").size();
        event.rejected = true;
    } else {
        return std::nullopt;
    }
    event.time = clock_time(line.substr(0, from_at));

    const std::string_view rest = after_from.substr(verdict_end);
    std::string_view destination;
    std::string_view route;
    if (event.rejected) {
        // "rejected DEST REASON": the engine writes no route here, and its reason may hold
        // anything, brackets included; only the destination is kept.
        destination = rejected_destination(rest);
    } else {
        const auto open = route_start(rest);
        destination = text::trim(rest.substr(0, open));
        if (open != std::string_view::npos) {
            route = rest.substr(open + 1);
            route = route.substr(0, route.find(']'));
        }
    }

    static constexpr std::array<std::string_view, 3> arrows = {" >> ", " -> ", " ==> "};
    bool arrow_found = false;
    for (const auto arrow : arrows) {
        if (const auto at = route.find(arrow); at != std::string_view::npos) {
            event.inbound = text::trim(route.substr(0, at));
            event.outbound = first_word(route.substr(at + arrow.size()));
            arrow_found = true;
            break;
        }
    }
    if (!arrow_found) event.outbound = first_word(route);

    if (const auto space = destination.find(' '); space != std::string_view::npos && is_label(destination.substr(0, space))) {
        event.label = std::string(destination.substr(0, space));
        destination = text::trim(destination.substr(space + 1));
    }
    if (destination.starts_with("tcp:")) {
        event.network = "tcp";
        destination.remove_prefix(4);
    } else if (destination.starts_with("udp:")) {
        event.network = "udp";
        destination.remove_prefix(4);
    } else if (destination.starts_with("//")) {
        event.network = "tcp";
        destination.remove_prefix(2);
    }
    event.target = std::string(destination);
    return event;
}

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} B", bytes);
    static constexpr std::array<const char*, 4> units = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // fmt rounds to nearest with ties to even on the exact binary value, as asked.
    if (value < 100.0) return fmt::format("{:.1f} {}", value, units[unit]);
    return fmt::format("{:.0f} {}", value, units[unit]);
}

std::string format_rate(double bytes_per_second) {
    std::uint64_t count = 0;
    // Clamped before the cast: NaN, negatives and values past 2^64 are undefined to convert.
    if (std::isnan(bytes_per_second) || bytes_per_second <= 0.0) {
        count = 0;
    } else if (bytes_per_second >= 18446744073709551616.0) {
        count = UINT64_MAX;
    } else {
        count = static_cast<std::uint64_t>(bytes_per_second);
    }
    return format_bytes(count) + "/s";
}

}  // namespace velmora::access
