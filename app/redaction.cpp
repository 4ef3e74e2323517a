#include "redaction.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "string_search.hpp"

namespace velmora::connection {

namespace {

constexpr std::string_view redacted = "[redacted]";

// Known values of this length or more are taken out wherever they stand: the engine quotes them
// glued to other text (after "user:" in an address, after a cipher name and a colon, before
// ".vless"), and a value that long hardly occurs by chance inside other words. A shorter one
// occurs inside times, ports and words all over the engine's text.
constexpr std::size_t anywhere_length = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
// The characters of Base64 (both alphabets, with padding) and of UUIDs.
bool is_token_char(char c) {
    return is_digit(c) || is_letter(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

// A UUID, with or without its dashes; or a run long enough for a key or an id in Base64 that mixes
// letters and digits as random text does. Paths (which begin with "/") and words are left alone.
bool looks_secret(std::string_view token) {
    if (token.size() >= 32 && token.size() <= 36) {
        std::size_t hex = 0;
        bool other = false;
        for (const char c : token) {
            if (is_hex(c)) {
                ++hex;
            } else if (c != '-') {
                other = true;
            }
        }
        if (!other && hex == 32) return true;
    }
    if (token.size() < 20 || token.starts_with('/')) return false;
    return std::ranges::any_of(token, is_digit) && std::ranges::any_of(token, is_letter);
}

// The characters beyond ASCII that end a word as a space does: quotation marks and spaces. Other
// characters beyond ASCII are taken as parts of letters.
bool ends_word(char32_t c) {
    switch (c) {
        case 0x00A0: case 0x00AB: case 0x00BB: case 0x2039: case 0x203A: case 0x202F: case 0x205F:
        case 0x3000: case 0x300C: case 0x300D: case 0x300E: case 0x300F:
            return true;
        default:
            return (c >= 0x2000 && c <= 0x200B) || (c >= 0x2018 && c <= 0x201F);
    }
}

// The character that begins at `at` (a lead byte), as far as `ends_word` needs it: a broken
// sequence reads as a letter.
char32_t decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || at + length > text.size()) return U'a';
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return U'a';
        c = (c << 6) | (next & 0x3F);
    }
    return c;
}

// The character that ends just before `end`.
char32_t decode_before(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return decode_at(text, at);
}

// Whether the character just before `at`, or the one at `at`, is part of a word.
bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    const char c = text[at - 1];
    return is_ascii(c) ? is_alnum(c) : !ends_word(decode_before(text, at));
}
bool word_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const char c = text[at];
    return is_ascii(c) ? is_alnum(c) : !ends_word(decode_at(text, at));
}

// Whether text[at] joins two parts of one word: "-", "_" and "+" between two word characters
// ("custom-id", "my_host"), ":", "." and "/" between two digits ("12:34:01.5", "127.0.0.1",
// "2026/08/19"). Between anything else they end words, as spaces, quotes, "@" and "=" always do.
bool joins(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '-' || c == '_' || c == '+') return word_before(text, at) && word_at(text, at + 1);
    if (c == ':' || c == '.' || c == '/') {
        return at > 0 && at + 1 < text.size() && is_digit(text[at - 1]) && is_digit(text[at + 1]);
    }
    return false;
}

// Whether no word runs on into position `at` from before it, or on from `at` on.
bool word_may_begin(std::string_view text, std::size_t at) {
    return !word_before(text, at) && !(at > 0 && joins(text, at - 1));
}
bool word_may_end(std::string_view text, std::size_t at) {
    return !word_at(text, at) && !(at < text.size() && joins(text, at));
}

// Disjoint runs [begin, end), in order, that cover every range added so far. Ranges arrive in order
// of their end; one may reach back over earlier runs, which it then swallows: each run is taken in
// and swallowed at most once, so the whole costs one step per range.
class Cover {
public:
    void add(std::size_t begin, std::size_t end) {
        // Touching runs merge too: two values side by side are one marker, not two that show where
        // one ends.
        while (!runs_.empty() && runs_.back().second >= begin) {
            begin = std::min(begin, runs_.back().first);
            end = std::max(end, runs_.back().second);
            runs_.pop_back();
        }
        runs_.emplace_back(begin, end);
    }
    // Sets covered[i] for every position of every run.
    void mark(std::vector<bool>& covered) const {
        for (const auto& [begin, end] : runs_) std::fill(covered.begin() + begin, covered.begin() + end, true);
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

// Marks every occurrence of a long known value, and of a short one where it stands as a word of its
// own or is glued to a long one (its neighbour is then a marker, not a word).
void cover_known(std::string_view text, std::span<const std::string> secrets, std::vector<bool>& covered) {
    std::vector<std::string> long_values, short_values;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        (secret.size() >= anywhere_length ? long_values : short_values).push_back(secret);
    }
    Cover long_cover;
    text::StringSearch(long_values).longest_ending(text, [&](std::size_t end, std::size_t length) {
        long_cover.add(end - length, end);
    });
    long_cover.mark(covered);
    const auto glued = [&](std::size_t at) { return at < covered.size() && covered[at]; };
    Cover short_cover;
    text::StringSearch(short_values).each(text, [&](std::size_t end, std::size_t length) {
        const std::size_t begin = end - length;
        const bool open = (begin > 0 && glued(begin - 1)) || glued(begin) || word_may_begin(text, begin);
        const bool closed = glued(end) || glued(end - 1) || word_may_end(text, end);
        if (open && closed) short_cover.add(begin, end);
    });
    short_cover.mark(covered);
}

// Whether text[begin, end) is a label of a dotted host name: letters, digits and hyphens joined
// to another label by a dot. Such a name is the server's or one the engine looked up; a load
// balancer's long label mixes letters and digits like a key, and the values the engine was
// given are taken out by the known list. Text already covered is no part of a name.
bool in_host_name(std::string_view text, const std::vector<bool>& covered, std::size_t begin, std::size_t end) {
    const auto label = text.substr(begin, end - begin);
    if (!std::ranges::all_of(label, [](char c) { return is_alnum(c) || c == '-'; })) return false;
    const auto alnum_at = [&](std::size_t at) { return !covered[at] && is_alnum(text[at]); };
    const bool dot_after = end + 1 < text.size() && text[end] == '.' && !covered[end] && alnum_at(end + 1);
    const bool dot_before = begin >= 2 && text[begin - 1] == '.' && !covered[begin - 1] && alnum_at(begin - 2);
    return dot_after || dot_before;
}

// Marks the tokens shaped like ids and keys among the text not covered yet; covered text ends a
// token, as the marker that replaces it would.
void cover_tokens(std::string_view text, std::vector<bool>& covered) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (covered[i] || !is_token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !covered[end] && is_token_char(text[end])) ++end;
        if (looks_secret(text.substr(i, end - i)) && !in_host_name(text, covered, i, end)) {
            std::fill(covered.begin() + i, covered.begin() + end, true);
        }
        i = end;
    }
}

// Marks what follows the engine's "invalid UUID: " up to the end of its line: the id as the user
// gave it.
void cover_refused_ids(std::string_view text, std::vector<bool>& covered) {
    constexpr std::string_view quote = "invalid UUID: ";
    for (std::size_t at = text.find(quote); at != std::string_view::npos; at = text.find(quote, at)) {
        const std::size_t begin = at + quote.size();
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        std::fill(covered.begin() + begin, covered.begin() + end, true);
        at = end;
    }
}

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> secrets) {
    std::vector<bool> covered(text.size(), false);
    cover_known(text, secrets, covered);
    cover_tokens(text, covered);
    cover_refused_ids(text, covered);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!covered[i]) {
            out += text[i++];
            continue;
        }
        out += redacted;
        while (i < text.size() && covered[i]) ++i;
    }
    return out;
}

}  // namespace velmora::connection
