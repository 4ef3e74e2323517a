// Numbers written for people: digits in groups, as a locale's LC_NUMERIC describes them.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// `n` in digits grouped as a locale's LC_NUMERIC says: `separator` between groups whose sizes,
// from the right, are the bytes of `grouping` (the last one repeats; CHAR_MAX ends the grouping).
inline std::string group_digits(std::uint64_t n, std::string_view separator, std::string_view grouping) {
    const std::string digits = std::to_string(n);
    if (separator.empty() || grouping.empty()) return digits;
    std::vector<std::size_t> cuts;  // group lengths from the right
    std::size_t covered = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; covered < digits.size(); ++i) {
        if (i < grouping.size()) {
            const char next = grouping[i];
            if (next == CHAR_MAX || next <= 0) break;
            size = static_cast<unsigned char>(next);
        }
        if (covered + size >= digits.size()) break;
        covered += size;
        cuts.push_back(covered);
    }
    std::string out = digits;
    for (const std::size_t cut : cuts) out.insert(digits.size() - cut, separator);
    return out;
}

}  // namespace velmora::text
