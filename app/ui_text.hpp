// Texts of the window and its dialogs: plural forms with their count filled in, and the line
// splitting used for pasted and loaded text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "i18n.hpp"

namespace velmora::ui {

using i18n::tr;

// Replaces every `placeholder` in `text` with `value`.
inline std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size()) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// The plural form for `n`, with "%n" replaced by `n`, grouped for the locale, after translation.
inline std::string count(std::size_t n, const char* singular, const char* plural) {
    return replace_all(i18n::tr_n(singular, plural, n), "%n", i18n::grouped(n));
}

// The lines of `text`, split at "\n", each without one "\r" at its end.
inline std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace velmora::ui
