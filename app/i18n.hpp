// Translation of user texts in the "velmora" domain. Placeholders such as "%n" are replaced in the
// translated text afterwards (see fill).
#pragma once

#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>

#include <glib/gi18n-lib.h>

#include "digit_groups.hpp"

namespace velmora::i18n {

inline constexpr const char* domain = "velmora";

inline std::string tr(const char* text) { return g_dgettext(domain, text); }

inline std::string tr_n(const char* singular, const char* plural, std::uint64_t count) {
    return g_dngettext(domain, singular, plural, static_cast<gulong>(count));
}

// `n` grouped for the user's locale ("24,000", "24.000", "24 000"); counts the user reads.
inline std::string grouped(std::uint64_t n) {
    // The user's locale, which GTK's initialisation sets once at start-up.
    const std::lconv* conv = std::localeconv();
    return text::group_digits(n, conv->thousands_sep ? conv->thousands_sep : "", conv->grouping ? conv->grouping : "");
}

// Replaces the first `placeholder` in `text` with `value`.
inline std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace velmora::i18n
