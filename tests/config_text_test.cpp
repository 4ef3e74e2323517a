// The custom-configuration reader: every fault with its description and position, and what the
// reader makes of texts it accepts.
#include <gtest/gtest.h>

#include <string>

#include "config_text.hpp"

namespace velmora {
namespace {

using nlohmann::ordered_json;

struct FaultCase {
    const char* name;
    std::string text;
    const char* description;
    std::uint64_t line;
    std::uint64_t column;
};

class ConfigTextFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ConfigTextFault, NamesTheFaultAndWhereItStands) {
    const FaultCase& c = GetParam();
    const auto parsed = config_text::parse(c.text);
    // The message after the assertion is built only when it fails, which is when parsing
    // succeeded, so dumping the value there is valid.
    ASSERT_FALSE(parsed.has_value()) << parsed->dump();
    EXPECT_EQ(parsed.error().message, c.description);
    EXPECT_EQ(parsed.error().line, c.line);
    EXPECT_EQ(parsed.error().column, c.column);
}

// nested(3) gives "[[[]]]". nested(127) parses, while nested(128) exceeds the recursion limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigTextFault,
    testing::Values(
        FaultCase{"EmptyText", "", "EOF while parsing a value", 1, 0},
        FaultCase{"OnlyWhiteSpace", " \n\t ", "EOF while parsing a value", 2, 2},
        FaultCase{"Prose", "Select a server first.", "expected value", 1, 1},
        FaultCase{"OpenList", "[1, 2", "EOF while parsing a list", 1, 5},
        FaultCase{"OpenObject", "{\"a\": 1", "EOF while parsing an object", 1, 7},
        FaultCase{"OpenObjectAfterKey", "{\"a\"", "EOF while parsing an object", 1, 4},
        FaultCase{"OpenString", "{\"a\": \"abc", "EOF while parsing a string", 1, 10},
        FaultCase{"StringEndsInEscape", "\"ab\\", "EOF while parsing a string", 1, 4},
        FaultCase{"ShortHexEscape", "\"\\u12", "EOF while parsing a string", 1, 5},
        FaultCase{"ValueMissingAfterColon", "{\"a\":", "EOF while parsing a value", 1, 5},
        FaultCase{"ValueMissingAfterComma", "[1,", "EOF while parsing a value", 1, 3},
        FaultCase{"LiteralCutShort", "tru", "EOF while parsing a value", 1, 3},
        FaultCase{"MinusAlone", "-", "EOF while parsing a value", 1, 1},
        FaultCase{"FractionCutShort", "1.", "EOF while parsing a value", 1, 2},
        FaultCase{"ExponentCutShort", "1e", "EOF while parsing a value", 1, 2},
        FaultCase{"MissingColon", "{\"a\" 1}", "expected `:`", 1, 6},
        FaultCase{"MissingCommaInList", "[1 2]", "expected `,` or `]`", 1, 4},
        FaultCase{"MissingCommaInObject", "{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}`", 3, 3},
        FaultCase{"MisspeltLiteral", "[nul1]", "expected ident", 1, 5},
        FaultCase{"LeadingComma", "[,1]", "expected value", 1, 2},
        FaultCase{"SingleQuotes", "{\"a\": 'b'}", "expected value", 1, 7},
        FaultCase{"UnknownEscape", "\"a\\x\"", "invalid escape", 1, 4},
        FaultCase{"BadHexDigits", "\"\\u12G4\"", "invalid escape", 1, 7},
        FaultCase{"LeadingZero", "01", "invalid number", 1, 2},
        FaultCase{"MinusLetter", "-a", "invalid number", 1, 2},
        FaultCase{"FractionWithoutDigits", "[1.e5]", "invalid number", 1, 4},
        FaultCase{"ExponentWithoutDigits", "1e+x", "invalid number", 1, 4},
        FaultCase{"HugeNumber", "[1e400]", "number out of range", 1, 6},
        FaultCase{"ExponentBeyond32Bits", "1e99999999999", "number out of range", 1, 12},
        FaultCase{"InvalidUtf8InString", "\"a\xff\"", "invalid unicode code point", 1, 4},
        FaultCase{"RawTab", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        FaultCase{"RawNewline", "{\"a\": \"x\ny\"}", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        FaultCase{"NumberKey", "{1: 2}", "key must be a string", 1, 2},
        FaultCase{"KeyAfterComma", "{\"a\": 1, b: 2}", "key must be a string", 1, 10},
        FaultCase{"LoneTrailingSurrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        FaultCase{"LeadingSurrogateThenLetter", "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        FaultCase{"TrailingCommaInList", "[1, 2,]", "trailing comma", 1, 7},
        FaultCase{"TrailingCommaInObject", "{\"a\": 1,\n}", "trailing comma", 2, 1},
        FaultCase{"TextAfterObject", "{\"a\": 1}x", "trailing characters", 1, 9},
        FaultCase{"SecondValue", "{} {}", "trailing characters", 1, 4},
        FaultCase{"SurrogateWithoutSecondEscape", "\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
        FaultCase{"SurrogateWithOtherEscape", "\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        FaultCase{"NestedTooDeep", nested(128), "recursion limit exceeded", 1, 128},
        FaultCase{"NestedTooDeepInObjects", "{\"a\":" + nested(127), "recursion limit exceeded", 1, 132}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST(ConfigText, FaultTextCarriesItsPosition) {
    const auto parsed = config_text::parse("{\"a\" 1}");
    ASSERT_FALSE(parsed.has_value());
    // to_string appends " at line L column C" to the message.
    EXPECT_EQ(parsed.error().to_string(), "expected `:` at line 1 column 6");
}

struct ValueCase {
    const char* name;
    std::string text;
    // ordered_json keeps keys in insertion order, so the key order in the expected value is
    // checked as well.
    ordered_json expected;
};

class ConfigTextValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ConfigTextValue, ReadsTheValue) {
    const ValueCase& c = GetParam();
    const auto parsed = config_text::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    // Equality alone compares numbers by value, so -0.0 would match an integer 0. The dump
    // comparison below catches the difference.
    EXPECT_EQ(*parsed, c.expected);
    // Order and kind of number matter for what is written back: compare the text too.
    EXPECT_EQ(parsed->dump(), c.expected.dump());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigTextValue,
    testing::Values(
        ValueCase{"RepeatedKeyTakesTheLast", "{\"log\": 1, \"x\": 2, \"log\": 3}", ordered_json{{"log", 3}, {"x", 2}}},
        ValueCase{"ArrayAtTop", " [1, \"a\", null, true, false] ", ordered_json::array({1, "a", nullptr, true, false})},
        ValueCase{"NumberAtTop", "\r\n42\n", ordered_json(42u)},
        ValueCase{"NegativeInteger", "-9223372036854775808", ordered_json(std::numeric_limits<std::int64_t>::min())},
        ValueCase{"IntegerBeyond64Bits", "18446744073709551616", ordered_json(18446744073709551616.0)},
        ValueCase{"NegativeZeroIsADouble", "-0", ordered_json(-0.0)},
        ValueCase{"FractionAndExponent", "[0.5, 1E2, 2e-1, 0e99999999999]", ordered_json::array({0.5, 100.0, 0.2, 0.0})},
        ValueCase{"Escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", ordered_json("\"\\/\b\f\n\r\t\u00e9\U0001F600")},
        ValueCase{"Utf8Kept", "{\"naïve\": \"日本\"}", ordered_json{{"naïve", "日本"}}},
        ValueCase{"DeepestNesting", nested(127), [] {
                      // Starting from the innermost empty array, 126 wrappings give 127 levels,
                      // matching nested(127).
                      ordered_json value = ordered_json::array();
                      for (int i = 1; i < 127; ++i) value = ordered_json::array({value});
                      return value;
                  }()}),
    [](const testing::TestParamInfo<ValueCase>& param) { return std::string(param.param.name); });

TEST(ConfigTextStatistics, ReplacesTheApiAndAddsStatsOnlyWhenMissing) {
    const auto empty = config_text::with_statistics(ordered_json::object(), 40123);
    EXPECT_EQ(empty.dump(),
              R"({"api":{"tag":"api","listen":"127.0.0.1:40123","services":["StatsService"]},"stats":{}})");

    const ordered_json own{{"api", {{"tag", "mine"}}}, {"stats", {{"keep", true}}}, {"log", {{"loglevel", "debug"}}}};
    const auto patched = config_text::with_statistics(own, 9);
    EXPECT_EQ(patched.at("api").at("listen"), "127.0.0.1:9");
    EXPECT_EQ(patched.at("api").at("tag"), "api");
    EXPECT_EQ(patched.at("stats"), (ordered_json{{"keep", true}}));
    EXPECT_EQ(patched.at("log"), own.at("log"));

    // Not an object: nothing to patch, the engine refuses it itself.
    EXPECT_EQ(config_text::with_statistics(ordered_json::array({1}), 9), ordered_json::array({1}));
}

}  // namespace
}  // namespace velmora
