/*
 * These are UTF-8 text helpers that never trust their input to be well formed. decode_one checks
 * one code point against the allowed byte ranges, and every walker is built on it: trim,
 * for_each_code_point and for_each_piece. Because of that, each function cuts an invalid sequence
 * into the same maximal subparts. The subparts are replaced by U+FFFD in lossy_utf8 and the
 * readable family, escaped byte by byte for logs, and kept as they are by the white-space
 * functions. is_white_space is a fixed list, while is_invisible asks ICU. uuid_v4 stands apart and
 * builds a random identifier from the kernel's getrandom.
 */
#include "text.hpp"

#include <sys/random.h>
#include <unicode/uchar.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace velmora::text {

namespace {

// Decodes one code point at `pos`; returns its length in bytes, or nullopt when the bytes there
// are not a well-formed UTF-8 sequence. On failure `invalid_length` receives the length of the
// maximal subpart (at least 1) that must be replaced by a single U+FFFD.
std::optional<std::size_t> decode_one(std::string_view s, std::size_t pos, char32_t& code_point,
                                      std::size_t& invalid_length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    // Lead bytes 0x80 through 0xC1 and 0xF5 through 0xFF fall through to the final else with this
    // length of 1.
    invalid_length = 1;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length;
    // The bounds apply to the second byte only; later continuation bytes always take the range
    // 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 leads are excluded because they could only encode code points below 0x80 in two
    // bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // After E0, a second byte below A0 would be an overlong form. After ED, one above 9F would
        // encode a surrogate from D800 to DFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        // After F0, a second byte below 90 would be overlong. After F4, a second byte above 8F
        // would go past U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= s.size()) {
            // A truncated sequence covers the bytes seen so far. For example, E2 82 at the end of
            // the string gives invalid_length 2, which is one U+FFFD.
            invalid_length = i;
            return std::nullopt;
        }
        const unsigned char c = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // The offending byte is not counted, so it starts the next piece. For example, E2 41
            // gives length 1, and 41 then decodes as 'A'.
            invalid_length = i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For E2 82 AC, the lead gives 2, then (2<<6)|0x02 =
        // 0x82, then (0x82<<6)|0x2C = 0x20AC.
        code_point = (code_point << 6) | (c & 0x3F);
    }
    return length;
}

// The 25 code points of the Unicode White_Space property, checked without ICU.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t bad;
        const auto length = decode_one(s, begin, cp, bad);
        // Trimming from the front stops at the first invalid sequence as well as at the first
        // non-white code point.
        if (!length || !is_white_space(cp)) break;
        begin += *length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point (at most 4 bytes back).
        std::size_t start = end - 1;
        // The back step covers at most three continuation bytes and never passes `begin`.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t cp;
        std::size_t bad;
        const auto length = decode_one(s, start, cp, bad);
        // The decode has to end exactly at `end`; otherwise stray or invalid bytes stay untrimmed.
        // For example, in "a \xC2\xA0" the back step lands on C2, U+00A0 decodes as white and is
        // cut, then the space is cut, and "a" is left.
        if (!length || start + *length != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

namespace {

// Calls `visit(position, length, white)` for each code point; an invalid byte sequence counts as
// one piece that is not white space.
template <typename Visit>
void for_each_code_point(std::string_view s, Visit visit) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto byte = static_cast<unsigned char>(s[pos]);
        if (byte < 0x80) {
            // A false return from `visit` ends the walk at once.
            if (!visit(pos, 1, is_white_space(byte))) return;
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const auto length = decode_one(s, pos, cp, bad);
        // An invalid piece advances by its maximal subpart and is passed as not white.
        const std::size_t step = length ? *length : bad;
        if (!visit(pos, step, length && is_white_space(cp))) return;
        pos += step;
    }
}

}  // namespace

// Only white-space code points are dropped, and everything between them is copied as whole runs.
// Invalid bytes are kept as they are, with no replacement.
std::string remove_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t kept_from = 0;  // start of the run of characters kept so far
    for_each_code_point(s, [&](std::size_t pos, std::size_t length, bool white) {
        if (white) {
            out.append(s.substr(kept_from, pos - kept_from));
            kept_from = pos + length;
        }
        return true;
    });
    out.append(s.substr(kept_from));
    return out;
}

bool contains_white_space(std::string_view s) {
    bool found = false;
    for_each_code_point(s, [&](std::size_t, std::size_t, bool white) {
        // The walk stops on the first white piece, so `found` ends true only then. An empty string
        // never calls the visitor and gives false.
        found = white;
        return !white;
    });
    return found;
}

std::size_t find_white_space(std::string_view s) {
    std::size_t found = std::string_view::npos;
    for_each_code_point(s, [&](std::size_t pos, std::size_t, bool white) {
        // The result is the byte offset of the first white code point, or npos if there is none.
        if (white) found = pos;
        return !white;
    });
    return found;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A to Z change, so bytes of 0x80 and above are left alone and valid UTF-8 stays
        // valid.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Walks `s` in order: each well-formed code point goes to `on_code_point` (with its bytes), each
// maximal invalid subpart to `on_broken`.
template <typename OnCodePoint, typename OnBroken>
void for_each_piece(std::string_view s, OnCodePoint on_code_point, OnBroken on_broken) {
    // Unlike for_each_code_point, this walk decodes ASCII too and gives broken pieces their own
    // callback.
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        std::size_t bad;
        if (const auto length = decode_one(s, pos, cp, bad)) {
            on_code_point(cp, s.substr(pos, *length));
            pos += *length;
        } else {
            on_broken(s.substr(pos, bad));
            pos += bad;
        }
    }
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_piece(
        s, [&](char32_t, std::string_view bytes) { out.append(bytes); },
        [&](std::string_view) { out.append("\xEF\xBF\xBD"); });
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // ASCII runs are by far the most common; skip them without decoding.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        const auto length = decode_one(s, pos, cp, bad);
        // The result is false at the first invalid sequence, including a truncated one at the end
        // of the string.
        if (!length) return false;
        pos += *length;
    }
    return true;
}

namespace {

std::string readable_text(std::string_view s, bool keep_line_feeds) {
    std::string out;
    out.reserve(s.size());
    for_each_piece(
        s,
        [&](char32_t cp, std::string_view bytes) {
            // C0 controls, DEL and the C1 range count as control. A control is dropped unless it
            // is white space, which becomes a single space. A line feed is kept only with
            // keep_line_feeds. For example, "a\tb" becomes "a b", 0x07 is dropped, and U+0085
            // becomes a space.
            const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
            if (!control) out.append(bytes);
            else if (cp == '\n' && keep_line_feeds) out += '\n';
            else if (is_white_space(cp)) out += ' ';
        },
        [&](std::string_view) { out.append("\xEF\xBF\xBD"); });
    return out;
}

// Shows as nothing: a label of only such characters looks empty.
bool is_invisible(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    // This uses ICU's White_Space and Default_Ignorable_Code_Point properties, so zero-width
    // characters count as invisible.
    return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

}  // namespace

std::string readable(std::string_view s) { return readable_text(s, /*keep_line_feeds=*/false); }

std::string readable_lines(std::string_view s) { return readable_text(s, /*keep_line_feeds=*/true); }

std::optional<std::string> readable_name(std::string_view s) {
    const std::string cleaned = readable(s);
    bool shows = false;
    // The name is none when every code point is invisible, such as a run of spaces and zero-width
    // joiners. Only is_white_space code points are trimmed from the text that is returned.
    for_each_piece(
        cleaned, [&](char32_t cp, std::string_view) { shows = shows || !is_invisible(cp); },
        [&](std::string_view) { shows = true; });
    if (!shows) return std::nullopt;
    return std::string(trim(cleaned));
}

std::string escape_for_log(std::string_view s) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    // Only the low byte of `value` is printed as two hex digits, which covers every value passed
    // here, all below 0x100.
    const auto escape = [&](std::string_view prefix, char32_t value) {
        out += prefix;
        out += hex[(value >> 4) & 0xF];
        out += hex[value & 0xF];
    };
    for_each_piece(
        s,
        [&](char32_t cp, std::string_view bytes) {
            switch (cp) {
                // The backslash is doubled so that an escape in the output can never be mistaken
                // for original text.
                case '\\': out += "\\\\"; return;
                case '\n': out += "\\n"; return;
                case '\r': out += "\\r"; return;
                case '\t': out += "\\t"; return;
                default: break;
            }
            if (cp < 0x20 || cp == 0x7F) escape("\\x", cp);
            else if (cp >= 0x80 && cp <= 0x9F) escape("\\u00", cp);
            else out.append(bytes);
        },
        // Each byte of a broken sequence on its own: a lone 0x9B is a terminal's CSI.
        [&](std::string_view bytes) {
            // For example, a lone C3 is written as \xc3.
            for (const char byte : bytes) escape("\\x", static_cast<unsigned char>(byte));
        });
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from where the last
        // call stopped.
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's random source is part of the platform we require; without it no
            // identifier can be trusted to be unique.
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    // This sets version 4 in the high nibble of byte 6 and the variant bits 10 in byte 8, as UUID
    // version 4 requires.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace velmora::text
