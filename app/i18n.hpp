// Translation of user texts in the "velmora" domain. Placeholders such as "%n" are replaced in the
// translated text afterwards (see fill).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <glib/gi18n-lib.h>

namespace velmora::i18n {

inline constexpr const char* domain = "velmora";

inline std::string tr(const char* text) { return g_dgettext(domain, text); }

inline std::string tr_n(const char* singular, const char* plural, std::uint64_t count) {
    return g_dngettext(domain, singular, plural, static_cast<gulong>(count));
}

// Replaces the first `placeholder` in `text` with `value`.
inline std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace velmora::i18n
