/*
 * Tests the JSON layer: json::parse builds a Node tree and reports syntax, duplicate-key, UTF-8
 * and depth errors with a line and column, and json::read hands parsed text to a reader callback
 * whose typed failures come back as positioned error text. dump_pretty and Writer produce
 * two-space-indented text and refuse invalid UTF-8. The helpers read_error and parse_error reduce
 * each Result to its error string, empty on success, so a case can compare either the whole
 * message or just its prefix.
 */
#include "json.hpp"
#include "json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;

namespace {

// Reads `text` with `reader` and returns the error's full text, or "" when it succeeded.
template <typename F>
std::string read_error(std::string_view text, F reader) {
    auto result = json::read(text, reader);
    // A success maps to "", so comparing against "" checks success; to_string() gives the whole
    // message including its position.
    return result ? std::string() : result.error().to_string();
}

std::string parse_error(std::string_view text) {
    auto result = json::parse(text);
    return result ? std::string() : result.error().to_string();
}

}  // namespace

TEST(JsonParse, RefusesDuplicateKeysAtAnyLevel) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 13"},
        {"{\"x\": {\n  \"b\": true,\n  \"b\": false}}", "duplicate field `b` at line 3 column 6"},
        {R"([{"k": 1}, {"k": 1, "k": 1}])", "duplicate field `k`"},
        {R"({"o": [[{"deep": null, "deep": null}]]})", "duplicate field `deep`"},
    };
    // Only the expected message's length is compared, so cases that give no position ignore it.
    // For example, in {"a": 1, "a": 2} column 13 is the colon after the second "a", and in the
    // three-line case column 6 is the colon after the second "b".
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text).substr(0, std::string(c.message).size()), c.message) << c.text;
    // Equal keys in different objects are fine.
    EXPECT_TRUE(json::parse(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}]})"));
}

// The first document starts with a line-2 comment whose wording is not repeated here.
TEST(JsonParse, SyntaxErrorsCarryLineAndColumnButNoInputText) {
    struct Case { std::string text; std::string position; };
    const Case cases[] = {
        {"", "at line 1 column 1"},
        {"   \n  ", "at line 2 column 3"},
        {"{\"a\": 1,\n}", "at line 2 column 1"},
        {"{\"a\": tru}", "at line 1 column 7"},
        {"{} {}", "at line 1 column 4"},
        {"{\"a\": \"secret-token\x01\"}", "at line 1"},
    };
    for (const auto& c : cases) {
        const std::string error = parse_error(c.text);
        EXPECT_NE(error.find(c.position), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(error.find("last read"), std::string::npos) << error;
    }
}

TEST(JsonParse, RefusesInvalidUtf8) {
    // A lone 0xFF byte in a value and a two-byte lead byte cut short in a key are both refused,
    // while a valid é and a four-byte emoji pass.
    EXPECT_NE(parse_error("{\"a\": \"\xFF\"}"), "");
    EXPECT_NE(parse_error("{\"\xC3\": 1}"), "");
    EXPECT_EQ(parse_error("{\"caf\xC3\xA9\": \"\xF0\x9F\x98\x80\"}"), "");
}

TEST(JsonParse, LimitsNesting) {
    // 128 levels of arrays are accepted.
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "");
    const std::string deep(100000, '[');
    // The unclosed arrays are still reported by the recursion limit rather than by the missing
    // brackets.
    EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
}

// 2^64-1 stays Unsigned and one more becomes Float; "-0" counts as Negative, and any fraction or
// exponent makes the value Float even when its value is integral.
TEST(JsonParse, KeepsIntegersApartFromNegativesAndFractions) {
    struct Case { const char* text; json::Type type; };
    const Case cases[] = {
        {"0", json::Type::Unsigned},
        {"18446744073709551615", json::Type::Unsigned},
        {"18446744073709551616", json::Type::Float},
        {"-1", json::Type::Negative},
        {"-0", json::Type::Negative},
        {"1.0", json::Type::Float},
        {"1e2", json::Type::Float},
        {"null", json::Type::Null},
    };
    for (const auto& c : cases) {
        auto node = json::parse(c.text);
        ASSERT_TRUE(node) << c.text;
        EXPECT_EQ(node->type(), c.type) << c.text;
    }
}

TEST(JsonRead, UnsignedReadsFollowTheNumberRules) {
    const auto u16 = [](const json::Node& n) { return json::read_unsigned<std::uint16_t>(n); };
    struct Case { const char* text; const char* error; };
    const Case cases[] = {
        {"65535", ""},
        {"0", ""},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"-0", "invalid value: integer `0`, expected u16"},
        {"1.0", "invalid type: floating point `1`, expected u16"},
        {"1e2", "invalid type: floating point `100`, expected u16"},
        {"\"443\"", "invalid type: string, expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
    };
    // An empty expected error is a prefix of every string, so success cases are also checked for
    // an exactly empty error.
    for (const auto& c : cases) {
        const std::string error = read_error(c.text, u16);
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.text;
        if (*c.error == 0) {
            EXPECT_EQ(error, "") << c.text;
        }
    }
    // The largest uint64 value is read without loss.
    auto big = json::read("18446744073709551615", [](const json::Node& n) { return json::read_unsigned<std::uint64_t>(n); });
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 18446744073709551615u);
}

// ObjectReader's description "struct Thing" is what a non-object input is reported against. Keys
// other than the required one, such as "x" holding nested values, are passed over.
TEST(JsonRead, ObjectReaderNamesMissingKeysAndRecords) {
    const auto reader = [](const json::Node& n) {
        const json::ObjectReader o(n, "struct Thing");
        return json::read_string(o.required("name"));
    };
    // 23 is the length of "missing field `name` at", so the position that follows is not compared.
    EXPECT_EQ(read_error(R"({"other": 1})", reader).substr(0, 23), "missing field `name` at");
    EXPECT_EQ(read_error("[1, 2]", reader), "invalid type: sequence, expected struct Thing at line 1 column 1");
    // 44 is the length of the full "invalid type: integer `5`, expected a string" text, position
    // excluded.
    EXPECT_EQ(read_error(R"({"name": 5})", reader).substr(0, 44), "invalid type: integer `5`, expected a string");
    auto ok = json::read(R"({"x": [1, {"y": 2}], "name": "n"})", reader);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "n");
}

// tag() takes the exact-case text of a variant or an unsigned index below the count (3 here) and
// returns the index. The key is found even after other fields.
TEST(JsonRead, TagsByTextOrPositionWhereverTheKeyStands) {
    static constexpr std::string_view tags[] = {"tcp", "ws", "grpc"};
    const auto reader = [](const json::Node& n) { return json::ObjectReader(n, "enum").tag("kind", tags); };
    struct Case { const char* text; std::size_t index; const char* error; };
    const Case cases[] = {
        {R"({"kind": "ws"})", 1, ""},
        {R"({"path": "/", "kind": "grpc"})", 2, ""},
        {R"({"kind": 0})", 0, ""},
        {R"({"kind": 3})", 0, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"kind": "WS"})", 0, "unknown variant, expected one of `tcp`, `ws`, `grpc`"},
        {R"({"kind": -1})", 0, "invalid type: integer `-1`, expected variant identifier"},
        {R"({"kind": null})", 0, "invalid type: null, expected variant identifier"},
        {R"({"path": "/"})", 0, "missing field `kind`"},
    };
    for (const auto& c : cases) {
        auto result = json::read(c.text, reader);
        if (*c.error == 0) {
            ASSERT_TRUE(result) << c.text << ": " << result.error().to_string();
            EXPECT_EQ(*result, c.index) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            // message is compared whole; unlike to_string(), it carries no position.
            EXPECT_EQ(result.error().message, c.error) << c.text;
        }
    }
}

TEST(JsonRead, ChoiceErrorsDoNotRepeatTheText) {
    static constexpr std::string_view texts[] = {"a", "b"};
    // The input is 9 characters long, so column 10 is just past its closing quote. The unknown
    // text itself never appears in the error.
    const std::string error = read_error(R"("hunter2")", [](const json::Node& n) { return json::read_choice(n, texts); });
    EXPECT_EQ(error, "unknown variant, expected one of `a`, `b` at line 1 column 10");
}

TEST(JsonDump, WritesTwoSpaceIndentWithoutFinalNewlineAndRefusesBrokenText) {
    nlohmann::ordered_json doc;
    doc["z"] = 1;
    doc["a"] = nlohmann::ordered_json::array();
    doc["t"] = "tab\there\x01";
    auto text = json::dump_pretty(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"z\": 1,\n  \"a\": [],\n  \"t\": \"tab\\there\\u0001\"\n}");

    nlohmann::json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(*json::dump_pretty(sorted), "{\n  \"a\": 2,\n  \"z\": 1\n}");

    // Adding a key with a stray 0xFF byte makes the whole dump fail.
    doc["bad"] = std::string("\xFF");
    auto broken = json::dump_pretty(doc);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("invalid UTF-8"), std::string::npos) << broken.error().message;
}

// key() chains into value or begin_array/begin_object, and each begin must be matched by its end
// before the rvalue finish(). Empty containers come out as [] and {}, and an empty optional as
// null.
TEST(JsonWriter, MatchesTheDocumentLayoutAndEscapes) {
    json::Writer out;
    out.begin_object();
    // Quote, backslash and control characters are escaped, while 0x7f, UTF-8 bytes and '/' pass
    // through unchanged.
    out.key("text").value(std::string_view("q\" b\\ \b\f\n\r\t \x01\x1f \x7f caf\xC3\xA9 /"));
    out.key("empty_list").begin_array();
    out.end_array();
    out.key("empty_object").begin_object();
    out.end_object();
    out.key("list").begin_array();
    // The uint64 maximum and the int64 minimum are written exactly.
    out.value(std::uint64_t{18446744073709551615u});
    out.value(std::int64_t{-9223372036854775807 - 1});
    out.value(false);
    out.null();
    out.begin_object();
    out.key("k").value(std::optional<std::string>{});
    out.end_object();
    out.end_array();
    out.end_object();
    auto text = std::move(out).finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n"
                     "  \"text\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f caf\xC3\xA9 /\",\n"
                     "  \"empty_list\": [],\n"
                     "  \"empty_object\": {},\n"
                     "  \"list\": [\n"
                     "    18446744073709551615,\n"
                     "    -9223372036854775808,\n"
                     "    false,\n"
                     "    null,\n"
                     "    {\n"
                     "      \"k\": null\n"
                     "    }\n"
                     "  ]\n"
                     "}");
    // nlohmann reads back exactly what was written.
    EXPECT_EQ(nlohmann::ordered_json::parse(*text)["text"], "q\" b\\ \b\f\n\r\t \x01\x1f \x7f caf\xC3\xA9 /");

    // A truncated UTF-8 lead byte makes finish() fail even though the structure is complete.
    json::Writer bad;
    bad.begin_array();
    bad.value(std::string_view("\xC3"));
    bad.end_array();
    EXPECT_FALSE(std::move(bad).finish());
}

TEST(JsonParse, LongStringsAndKeysArriveWhole) {
    // Long texts with escapes reach the tree in several pieces; they must be joined in order.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "ab\\n\\u00e9" + std::to_string(i);
    const std::string document = "{\"" + text + "\": \"" + text + "\"}";
    auto node = json::parse(document);
    ASSERT_TRUE(node) << node.error().to_string();
    // The object holds its members as key/value pairs in order. The value's string alternative
    // must equal the key's text exactly.
    const auto& members = std::get<json::Node::Object>(node->value);
    ASSERT_EQ(members.size(), 1u);
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "ab\n\xC3\xA9" + std::to_string(i);
    EXPECT_EQ(members[0].key, expected);
    EXPECT_EQ(std::get<std::string>(members[0].value.value), expected);
}
