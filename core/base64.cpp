/*
 * Decodes and encodes Base64 through two 256-entry lookup tables built at compile time, one per
 * alphabet. decode strips any required padding, then packs six bits per character into a 24-bit
 * group and emits three bytes for every four characters, finishing a two- or three-character tail
 * itself. decode_any tries the strict variants in a fixed order, and encode walks the input three
 * bytes at a time, writing the leftover one or two bytes separately.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace velmora::base64 {

namespace {

constexpr std::string_view standard_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t invalid = 0xFF;

// Each byte outside the alphabet maps to invalid and each alphabet character to its index 0-63, so
// one lookup both validates and decodes a character.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view chars) {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto standard_table = make_table(standard_chars);
constexpr auto url_safe_table = make_table(url_safe_chars);

}  // namespace

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    if (padding == Padding::Required) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two "=", and only as the filling of the last group.
        if (text.ends_with("==")) text.remove_suffix(2);
        else if (text.ends_with('=')) text.remove_suffix(1);
    }
    // A single leftover character holds six bits, less than one byte, so such lengths are refused;
    // "QQ==" with its "==" removed leaves "QQ", length 2, which passes.
    if (text.size() % 4 == 1) return std::nullopt;
    const auto& table = alphabet == Alphabet::Standard ? standard_table : url_safe_table;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t in_group = 0;
    for (const char c : text) {
        const std::uint8_t value = table[static_cast<unsigned char>(c)];
        if (value == invalid) return std::nullopt;  // "=" inside the text lands here too
        group = (group << 6) | value;
        if (++in_group == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            in_group = 0;
        }
    }
    // Two characters carry 12 bits, one byte plus four leftover bits. For "QQ" ('Q' is 16), group
    // = 16*64+16 = 1040, 1040 & 0x0F = 0, and 1040 >> 4 = 65, the single byte 'A'.
    if (in_group == 2) {
        if (group & 0x0F) return std::nullopt;  // leftover bits must be zero
        out += static_cast<char>(group >> 4);
    } else if (in_group == 3) {
        if (group & 0x03) return std::nullopt;
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

std::optional<std::string> decode_any(std::string_view text) {
    for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
        for (const auto padding : {Padding::Required, Padding::Forbidden}) {
            // The first variant that succeeds wins, so a text valid under several variants takes
            // the bytes of the earliest one.
            if (auto bytes = decode(text, alphabet, padding)) return bytes;
        }
    }
    return std::nullopt;
}

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
    const std::string_view chars = alphabet == Alphabet::Standard ? standard_chars : url_safe_chars;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Writing the test as i + 3 <= size rather than i < size - 3 avoids an unsigned wrap when the
    // input is shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
            static_cast<unsigned char>(bytes[i + 2]);
        out += chars[group >> 18];
        out += chars[(group >> 12) & 0x3F];
        out += chars[(group >> 6) & 0x3F];
        out += chars[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second with four zero low bits, and takes "=="; two bytes
    // fill three characters and take a single "=".
    if (rest == 1) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += chars[group >> 18];
        out += chars[(group >> 12) & 0x3F];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out += chars[group >> 18];
        out += chars[(group >> 12) & 0x3F];
        out += chars[(group >> 6) & 0x3F];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace velmora::base64
