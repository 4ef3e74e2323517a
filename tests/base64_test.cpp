/*
 * Tests the base64 codec. decode, with a chosen alphabet and padding rule, must reject any text
 * not in exactly that form. decode_any accepts either alphabet with complete padding or none, and
 * encode round-trips through both decoders. Expected results are optionals: an empty optional
 * means rejection, while an optional holding "" is a valid empty decode.
 */
#include "base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velmora;
using base64::Alphabet;
using base64::Padding;

namespace {
// An empty optional, compared against decode results to mean that the input was refused.
const std::optional<std::string> refused;
}

TEST(Base64Decode, EachVariantIsStrict) {
    struct Case {
        std::string text;
        Alphabet alphabet;
        Padding padding;
        std::optional<std::string> bytes;
    };
    // Leftover bits must be zero. In "QQ", Q is 010000, giving byte 01000001 ('A') and leftover
    // 0000. In "QR", R is 010001, which leaves 0001, so it is refused. "+/+/" gives 111110 111111
    // twice, which is FB FF BF.
    const Case cases[] = {
        {"", Alphabet::Standard, Padding::Required, ""},
        {"", Alphabet::UrlSafe, Padding::Forbidden, ""},
        {"QQ==", Alphabet::Standard, Padding::Required, "A"},
        {"QUI=", Alphabet::Standard, Padding::Required, "AB"},
        {"QUJD", Alphabet::Standard, Padding::Required, "ABC"},  // no filling needed
        {"QQ=", Alphabet::Standard, Padding::Required, refused},   // partial filling
        {"QQ", Alphabet::Standard, Padding::Required, refused},    // filling missing
        {"QUJD====", Alphabet::Standard, Padding::Required, refused},
        {"====", Alphabet::Standard, Padding::Required, refused},
        {"Q===", Alphabet::Standard, Padding::Required, refused},
        {"QQ==QQ==", Alphabet::Standard, Padding::Required, refused},  // "=" inside
        {"QQ", Alphabet::Standard, Padding::Forbidden, "A"},
        {"QUI", Alphabet::Standard, Padding::Forbidden, "AB"},
        {"QQ==", Alphabet::Standard, Padding::Forbidden, refused},
        {"QUJDR", Alphabet::Standard, Padding::Forbidden, refused},  // one character left over
        {"QR", Alphabet::Standard, Padding::Forbidden, refused},     // leftover bits not zero
        {"QUJ", Alphabet::Standard, Padding::Forbidden, refused},    // leftover bits not zero
        {"QR==", Alphabet::Standard, Padding::Required, refused},
        {"+/+/", Alphabet::Standard, Padding::Required, "\xFB\xFF\xBF"},
        {"-_-_", Alphabet::Standard, Padding::Required, refused},
        {"-_-_", Alphabet::UrlSafe, Padding::Required, "\xFB\xFF\xBF"},
        {"+/+/", Alphabet::UrlSafe, Padding::Forbidden, refused},
        {"QU JD", Alphabet::Standard, Padding::Forbidden, refused},  // white space inside
        {"QUJD\n", Alphabet::Standard, Padding::Forbidden, refused},
        {"AAAA", Alphabet::UrlSafe, Padding::Forbidden, std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        // The scoped enums are cast to int so that failure messages show which variant failed.
        EXPECT_EQ(base64::decode(c.text, c.alphabet, c.padding), c.bytes)
            << ::testing::PrintToString(c.text) << " alphabet " << static_cast<int>(c.alphabet) << " padding "
            << static_cast<int>(c.padding);
    }
}

TEST(Base64Decode, AnyVariantInFixedOrder) {
    struct Case { std::string text; std::optional<std::string> bytes; };
    // "-_8" is 111110 111111 111100, which gives FB FF with leftover 00. A single "=" is neither
    // complete padding nor none, and mixing '+' with '_' is refused.
    const Case cases[] = {
        {"YTpi", "a:b"},
        {"YTpiYw==", "a:bc"},
        {"YTpiYw", "a:bc"},
        {"YTpiYw=", refused},      // neither complete filling nor none
        {"-_8", "\xFB\xFF"},       // URL-safe, unpadded
        {"-_8=", "\xFB\xFF"},      // URL-safe, padded
        {"+_8", refused},          // the two alphabets mixed
        {" YTpi", refused},        // the caller trims; the decoder does not
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::decode_any(c.text), c.bytes) << ::testing::PrintToString(c.text);
}

TEST(Base64Encode, RoundTripsInEveryVariant) {
    // Lengths 0 to 4 cover every remainder mod 3. The bytes 0xFB and 0xFF reach the characters
    // that differ between alphabets. The length argument keeps the leading NUL that a plain
    // literal would cut off.
    const std::string samples[] = {"", "a", "ab", "abc", "abcd", std::string("\0\xFF\xFE\xFB", 4), "aes-128-gcm:p@ss"};
    for (const auto& bytes : samples) {
        for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
            for (const bool pad : {true, false}) {
                const auto text = base64::encode(bytes, alphabet, pad);
                // Padded output must pass Required decoding and unpadded output Forbidden
                // decoding, each under its own alphabet.
                EXPECT_EQ(base64::decode(text, alphabet, pad ? Padding::Required : Padding::Forbidden), bytes);
                EXPECT_EQ(base64::decode_any(text), bytes);
            }
        }
    }
    // Two bytes encode to three characters, so padding adds a single "=".
    EXPECT_EQ(base64::encode("\xFB\xFF", Alphabet::Standard, true), "+/8=");
    EXPECT_EQ(base64::encode("\xFB\xFF", Alphabet::UrlSafe, false), "-_8");
    EXPECT_EQ(base64::encode("a", Alphabet::Standard, true), "YQ==");
}
