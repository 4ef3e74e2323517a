#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

using namespace velmora;

TEST(Trim, RemovesEveryUnicodeWhiteSpaceCharacter) {
    // All 25 code points with the White_Space property, in UTF-8.
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    ASSERT_EQ(std::size(spaces), 25u);
    for (const char* space : spaces) {
        const std::string padded = std::string(space) + "a b" + space + space;
        EXPECT_EQ(text::trim(padded), "a b") << "code point bytes: " << ::testing::PrintToString(space);
    }
}

TEST(Trim, KeepsNonWhiteSpaceAndBrokenBytes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width space is not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes stop the trimming
        {" \xC2", "\xC2"},                          // truncated sequence at the end
        {"\xE3\x80\x80\xE3\x80\x80", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(WhiteSpace, RemovedAndFoundAnywhere) {
    constexpr auto none = std::string_view::npos;
    struct Case { std::string in, without; bool contains; std::size_t first; };
    const Case cases[] = {
        {"", "", false, none},
        {"abc", "abc", false, none},
        {" a\tb\r\nc ", "abc", true, 0},
        {"a\xE2\x80\xA8" "b\xE3\x80\x80" "c", "abc", true, 1},   // line separator, ideographic space
        {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", false, none},  // zero width space stays
        {"\xFF \xC2", "\xFF\xC2", true, 1},                 // broken bytes stay as they are
        {"\xC3\x84\xC2\xA0x", "\xC3\x84x", true, 2},              // no-break space after a letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::remove_white_space(c.in), c.without) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text::contains_white_space(c.in), c.contains) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text::find_white_space(c.in), c.first) << ::testing::PrintToString(c.in);
    }
}

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(text::ascii_lower("VLESS://Host-ÄÖ.Example"), "vless://host-ÄÖ.example");
    EXPECT_EQ(text::ascii_lower("\xC3\x84"), "\xC3\x84");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case { std::string in, out; };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\x80" "b", "a" + r + "b"},
        {"\xE2\x82", r},                    // truncated three-byte sequence: one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xF0\x9F\x98", r},                 // truncated four-byte sequence
        {"\xED\xA0\x80", r + r + r},         // surrogate: lead valid, second byte out of range
        {"\xC0\xAF", r + r},                 // overlong lead byte
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(UuidV4, HasVersionAndVariantBitsAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = text::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
        for (std::size_t pos = 0; pos < id.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) continue;
            EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(EscapeForLog, LeavesOnlyPrintableTextAndMarksWhatItChanged) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"Frankfurt \xC3\xA9 \xE2\x98\x83", "Frankfurt \xC3\xA9 \xE2\x98\x83"},  // UTF-8 text stays
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},                      // C0 escape, DEL
        {"\xC2\x85next\xC2\x9B" "31m", "\\u0085next\\u009b31m"},  // C1: NEL, CSI
        {"\xC2\xA0", "\xC2\xA0"},                              // the first code point after C1 stays
        {"\x9B" "31m\xFF\xE2\x98", "\\x9b31m\\xff\\xe2\\x98"},   // bytes that are not UTF-8
        {"C:\\x41", "C:\\\\x41"},  // a backslash in the text cannot pose as one of the escapes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::escape_for_log(c.in), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(Readable, DropsControlsAndTurnsTheirWhiteSpaceIntoSpaces) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case { std::string in, readable, lines; };
    const Case cases[] = {
        {"", "", ""},
        {"Frankfurt \xC3\xA9 \xE2\x98\x83", "Frankfurt \xC3\xA9 \xE2\x98\x83", "Frankfurt \xC3\xA9 \xE2\x98\x83"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m", "[31mred[0m"},
        {std::string("nul\0x\x07\x7f", 7), "nulx", "nulx"},           // NUL, BEL, DEL
        {"a\tb\vc\fd\re", "a b c d e", "a b c d e"},
        {"one\r\ntwo\n", "one  two ", "one \ntwo\n"},
        {"\xC2\x85next\xC2\x9B" "31m\xC2\x9F", " next31m", " next31m"},  // C1: NEL, CSI, APC
        {"\xC2\xA0\xE2\x80\x8B", "\xC2\xA0\xE2\x80\x8B", "\xC2\xA0\xE2\x80\x8B"},  // not controls
        {"\x9B" "31m\xFF", r + "31m" + r, r + "31m" + r},  // a lone C1 byte is no character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::readable(c.in), c.readable) << ::testing::PrintToString(c.in);
        EXPECT_EQ(text::readable_lines(c.in), c.lines) << ::testing::PrintToString(c.in);
    }
}

TEST(ReadableName, IsNoneWhenNothingShows) {
    struct Case { std::string in; std::optional<std::string> name; };
    const Case cases[] = {
        {"Work", "Work"},
        {"", std::nullopt},
        {" \t\xC2\xA0\xE3\x80\x80", std::nullopt},                      // white space only
        {std::string("\0", 1), std::nullopt},
        {"\x1b", std::nullopt},
        {"\xC2\x9B\x7f", std::nullopt},
        {"\xE2\x80\x8B", std::nullopt},                                  // zero-width space
        {"\xEF\xBB\xBF\xE2\x80\x8D\xE2\x81\xA0\xC2\xAD", std::nullopt},  // BOM, ZWJ, word joiner, soft hyphen
        {"\xE2\x80\xAE\xE2\x81\xA6", std::nullopt},                      // bidirectional overrides
        {"\xE3\x85\xA4", std::nullopt},                                  // Hangul filler
        {"\x1b[31mred", "[31mred"},
        {std::string("\0 Work\t\x1b", 8), "Work"},                       // trimmed once the controls are gone
        {"Line\none", "Line one"},
        {"\xE2\x80\x8BWork", "\xE2\x80\x8BWork"},                        // what shows keeps its neighbours
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xE2\x80\x8B\xFF", "\xE2\x80\x8B\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::readable_name(c.in), c.name) << ::testing::PrintToString(c.in);
}
