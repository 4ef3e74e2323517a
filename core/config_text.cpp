/*
 * Reads JSON text strictly into an ordered_json that keeps members in written order, and adds the
 * statistics API to such a document. Reader walks the text once by a single byte index. Each
 * method starts where its comment says and leaves the index after what it consumed. A fault is
 * thrown as a Fault that unwinds the whole read. parse catches it and turns its byte count into a
 * line and a column.
 */
#include "config_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace velmora::config_text {

namespace {

using nlohmann::ordered_json;

// A fault found while reading; carries the description and the byte count up to where it stands.
struct Fault {
    // Every fail call passes a string literal, so this view still points at valid text when parse
    // reads it after the throw.
    std::string_view description;
    std::size_t end;  // bytes of the text read when the fault was found, the faulty one included
};

// Checks lead and continuation bytes, then refuses overlong forms, points above 0x10FFFF and
// surrogates: C0 80 decodes to 0 with length 2, which is below smallest[2] and so refused.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused rather than read past it.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Encodes one code point; callers pass no surrogate and nothing above 0x10FFFF. For example 0xE9
// gives the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A reader over the text. A fault either stands at the bytes consumed so far (`fail`) or also
// takes in the byte looked at next (`fail_peeked`), as the descriptions' positions require.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly one value with only white space after it: "1 2" fails with trailing characters, and
    // the fault counts the 2 itself.
    ordered_json document() {
        ordered_json value = any();
        if (skip_white_space()) fail_peeked("trailing characters");
        return value;
    }

private:
    [[noreturn]] void fail(std::string_view description) const { throw Fault{description, index_}; }
    // The clamp keeps a fault found at the end of the text at the text's full length, not one byte
    // beyond it.
    [[noreturn]] void fail_peeked(std::string_view description) const {
        throw Fault{description, std::min(index_ + 1, text_.size())};
    }

    bool at_end() const { return index_ >= text_.size(); }
    char peek() const { return text_[index_]; }
    // The next byte, or 0 at the end (which no caller takes for anything it looks for).
    char peek_or_null() const { return at_end() ? '\0' : text_[index_]; }

    // Skips blanks, tabs, line feeds and carriage returns; true when a byte follows.
    bool skip_white_space() {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
            ++index_;
        }
        return false;
    }

    // Dispatches on the first byte after white space. Literals and the minus sign consume that
    // byte here, so ident and number(false) start one byte later, while brackets are consumed
    // inside nested after the depth check.
    ordered_json any() {
        if (!skip_white_space()) fail_peeked("EOF while parsing a value");
        switch (peek()) {
        case 'n':
            ++index_;
            ident("ull");
            return nullptr;
        case 't':
            ++index_;
            ident("rue");
            return true;
        case 'f':
            ++index_;
            ident("alse");
            return false;
        case '-':
            ++index_;
            return number(false);
        case '"':
            ++index_;
            return string();
        case '[':
            return nested([this] { return array(); });
        case '{':
            return nested([this] { return object(); });
        default:
            if (peek() >= '0' && peek() <= '9') return number(true);
            fail_peeked("expected value");
        }
    }

    template <typename F>
    ordered_json nested(F&& body) {
        // Depth is counted before the bracket is consumed, so the fault includes the bracket that
        // went over max_nesting. A thrown fault skips the decrement, which does no harm as it ends
        // the whole read.
        if (++depth_ > max_nesting) fail_peeked("recursion limit exceeded");
        ++index_;
        ordered_json value = body();
        --depth_;
        return value;
    }

    // Each byte is consumed before it is compared, so "nux" faults after the x, and "nu" at the
    // end of the text faults with EOF.
    void ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) fail("EOF while parsing a value");
            const char c = text_[index_++];
            if (c != expected) fail("expected ident");
        }
    }

    // After the opening bracket.
    ordered_json array() {
        ordered_json out = ordered_json::array();
        bool first = true;
        while (true) {
            // Each round expects `]` or, after the first element, a comma and another value:
            // "[1,]" fails as a trailing comma and "[1 2]" as a missing comma, both counting the
            // offending byte.
            if (!skip_white_space()) fail_peeked("EOF while parsing a list");
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') fail_peeked("expected `,` or `]`");
                ++index_;
                if (!skip_white_space()) fail_peeked("EOF while parsing a value");
                if (peek() == ']') fail_peeked("trailing comma");
            }
            first = false;
            out.push_back(any());
        }
        ++index_;
        return out;
    }

    // After the opening brace.
    ordered_json object() {
        ordered_json out = ordered_json::object();
        bool first = true;
        while (true) {
            if (!skip_white_space()) fail_peeked("EOF while parsing an object");
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') fail_peeked("expected `,` or `}`");
                ++index_;
                if (!skip_white_space()) fail_peeked("EOF while parsing a value");
                if (peek() == '}') fail_peeked("trailing comma");
            }
            if (peek() != '"') fail_peeked("key must be a string");
            first = false;
            ++index_;
            std::string key = string();
            if (!skip_white_space()) fail_peeked("EOF while parsing an object");
            if (peek() != ':') fail_peeked("expected `:`");
            ++index_;
            // A repeated key keeps its first place and takes the later value.
            out[key] = any();
        }
        ++index_;
        return out;
    }

    // After the opening quote.
    std::string string() {
        // Raw bytes are copied one by one and escapes are decoded into out; start marks the first
        // byte after the quote for the UTF-8 check on the raw text at the end.
        std::string out;
        const std::size_t start = index_;
        while (true) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = text_[index_];
            if (c == '"') {
                ++index_;
                break;
            }
            if (c == '\\') {
                ++index_;
                escape(out);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                ++index_;
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                out += c;
                ++index_;
            }
        }
        // Only raw bytes can be malformed; what escapes produced is valid by construction.
        if (!is_valid_utf8(text_.substr(start, index_ - start))) fail("invalid unicode code point");
        return out;
    }

    void escape(std::string& out) {
        if (at_end()) fail("EOF while parsing a string");
        const char c = text_[index_++];
        switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': unicode_escape(out); return;
        default: fail("invalid escape");
        }
    }

    std::uint32_t hex_escape() {
        // With fewer than four bytes left the index jumps to the end, so the fault stands at the
        // end of the text.
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            fail("EOF while parsing a string");
        }
        std::uint32_t value = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_value(text_[index_ + k]);
            valid = valid && digit >= 0;
            value = (value << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        index_ += 4;
        if (!valid) fail("invalid escape");
        return value;
    }

    // After "\u": one code point, or a surrogate pair written as two escapes.
    void unicode_escape(std::string& out) {
        // A pair gives 0x10000 plus ten bits from each half: D83D followed by DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        const std::uint32_t first = hex_escape();
        // A first escape in DC00..DFFF cannot start a pair and is refused; anything outside
        // D800..DBFF stands alone.
        if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return;
        }
        // A high surrogate must be followed directly by a second backslash-u escape.
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = text_[index_++];
            if (c != expected) fail("unexpected end of hex escape");
        }
        const std::uint32_t second = hex_escape();
        if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    }

    bool digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
    void skip_digits() {
        while (digit_next()) ++index_;
    }

    // From the first digit (after a minus sign when `positive` is false).
    ordered_json number(bool positive) {
        // start includes the minus sign, so the text handed to the converters carries it.
        const std::size_t start = positive ? index_ : index_ - 1;
        if (at_end()) fail("EOF while parsing a value");
        const char lead = text_[index_++];
        // A leading zero may not be followed by another digit: "01" faults counting the 1.
        if (lead == '0') {
            if (digit_next()) fail_peeked("invalid number");
        } else if (lead >= '1' && lead <= '9') {
            skip_digits();
        } else {
            fail("invalid number");
        }
        bool integer = true;
        if (peek_or_null() == '.') {
            integer = false;
            ++index_;
            // "1." faults with EOF at the end of the text, and "1.x" as an invalid number counting
            // the x.
            if (!digit_next()) fail_peeked(at_end() ? "EOF while parsing a value" : "invalid number");
            skip_digits();
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            integer = false;
            exponent(text_.substr(start, index_ - start));
        }
        const std::string digits(text_.substr(start, index_ - start));
        if (integer) {
            // errno is cleared so an overflow report comes from this call only. An integer that
            // does not fit falls through to a double: 18446744073709551616 overflows strtoull and
            // comes back as a double near 1.8e19.
            errno = 0;
            char* end = nullptr;
            if (positive) {
                const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
                if (errno == 0) return static_cast<std::uint64_t>(value);
            } else {
                const long long value = std::strtoll(digits.c_str(), &end, 10);
                // "-0" is a double, as a negative zero cannot be an integer.
                if (errno == 0 && value != 0) return static_cast<std::int64_t>(value);
            }
        }
        // strtod reads the whole checked text, fraction and exponent included, and only an
        // infinite result is refused: "1e400" gets here and faults at the end of the number.
        const double value = std::strtod(digits.c_str(), nullptr);
        if (std::isinf(value)) fail("number out of range");
        return value;
    }

    // At "e" or "E"; `mantissa` is the number's text before it.
    void exponent(std::string_view mantissa) {
        ++index_;
        bool positive_exponent = true;
        if (peek_or_null() == '+') {
            ++index_;
        } else if (peek_or_null() == '-') {
            positive_exponent = false;
            ++index_;
        }
        if (at_end()) fail("EOF while parsing a value");
        const char first = text_[index_++];
        if (first < '0' || first > '9') fail("invalid number");
        // An exponent beyond 32 bits makes a non-zero number infinite; the fault stands at the
        // digit where the exponent grew too large.
        std::int64_t value = first - '0';
        // A mantissa with no non-zero digit, such as "0.0" or "-0", stays zero under any exponent.
        const bool zero_mantissa = mantissa.find_first_of("123456789") == std::string_view::npos;
        while (digit_next()) {
            value = value * 10 + (text_[index_++] - '0');
            if (value > std::numeric_limits<std::int32_t>::max()) {
                // With a zero mantissa or a negative exponent the value cannot become infinite, so
                // the remaining digits are skipped and strtod is left to read them.
                if (!zero_mantissa && positive_exponent) fail("number out of range");
                skip_digits();
                return;
            }
        }
    }

    // A view only: the text passed to the constructor must outlive the Reader.
    std::string_view text_;
    std::size_t index_ = 0;
    // Brackets open at the current index, compared with max_nesting.
    int depth_ = 0;
};

}  // namespace

std::expected<ordered_json, JsonError> parse(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (const Fault& fault) {
        const std::string_view read = text.substr(0, fault.end);
        const std::size_t last_newline = read.rfind('\n');
        const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
        std::uint64_t line = 1;
        for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n';
        return std::unexpected(JsonError{std::string(fault.description), line, fault.end - line_start});
    }
}

// A non-object comes back unchanged. An existing api member is overwritten where it stands, a new
// one goes at the end, and an existing stats member is kept as it is.
ordered_json with_statistics(ordered_json document, std::uint16_t stats_port) {
    if (!document.is_object()) return document;
    document["api"] = ordered_json{
        {"tag", "api"},
        {"listen", fmt::format("127.0.0.1:{}", stats_port)},
        {"services", ordered_json::array({"StatsService"})},
    };
    if (!document.contains("stats")) document["stats"] = ordered_json::object();
    return document;
}

}  // namespace velmora::config_text
