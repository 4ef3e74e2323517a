/*
 * Checks the pure steps a connection session builds on: how engine_document turns a stored custom
 * text into the engine's document, how traffic_sample derives rates from two counter readings, and
 * how restart_delay and short_duration give and print the wait before a restart. Custom texts must
 * read as a JSON object under the same reader as config_text::parse, and faults come back as
 * CoreError::CustomConfig. Every engine_document call passes 41000 as the API port, which our_api
 * expects.
 */
#include "session_steps.hpp"

#include "config_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::connection;
using namespace std::chrono_literals;

namespace {

// A fixed loopback SOCKS server on local port 20800, so that cases differ only in the custom text;
// nullopt means no custom document.
SessionParams with_override(std::optional<std::string> text) {
    SessionParams params;
    params.server = Server{"test", Protocol::Socks, "127.0.0.1", 1080, Auth::UserPass{}, Transport::Tcp{}, Security::None{}};
    params.local_port = 20800;
    params.config_override = std::move(text);
    return params;
}

// The "api" section engine_document is expected to put in any custom document for port 41000: its
// listen address carries that port.
const nlohmann::json our_api = {
    {"tag", "api"},
    {"listen", "127.0.0.1:41000"},
    {"services", {"StatsService"}},
};

}  // namespace

TEST(EngineDocument, CustomDocumentsGetOurApiAndKeepTheRest) {
    struct Case {
        const char* text;
        nlohmann::json expected;
    };
    // Even "{}" gains an "api" and an empty "stats"; every other key passes through unchanged.
    const std::vector<Case> cases = {
        {"{}", {{"api", our_api}, {"stats", nlohmann::json::object()}}},
        // Its own "stats" stays; its "api" is replaced.
        {R"({"stats": {"keep": 1}, "api": {"tag": "mine", "listen": "0.0.0.0:1"}})",
         {{"api", our_api}, {"stats", {{"keep", 1}}}}},
        {R"({"log": {"loglevel": "debug"}, "outbounds": [{"tag": "proxy"}]})",
         {{"api", our_api},
          {"stats", nlohmann::json::object()},
          {"log", {{"loglevel", "debug"}}},
          {"outbounds", {{{"tag", "proxy"}}}}}},
    };
    for (const auto& c : cases) {
        auto document = engine_document(with_override(c.text), 41000);
        ASSERT_TRUE(document) << c.text << ": " << document.error();
        EXPECT_EQ(*document, c.expected) << c.text;
    }
}

TEST(EngineDocument, ValuesThatAreNoObjectAreRefused) {
    // Each text is valid JSON but no object, so the refusal comes from the object check, not from
    // the reader.
    for (const char* text : {"[1, 2]", "42", "null", "\"inbounds\""}) {
        auto document = engine_document(with_override(text), 41000);
        ASSERT_FALSE(document) << text;
        const auto* custom = document.error().get_if<CoreError::CustomConfig>();
        ASSERT_NE(custom, nullptr) << text << ": " << document.error();
        EXPECT_EQ(custom->message, "the custom configuration must be a JSON object") << text;
    }
}

// The connection reads the stored text as the dialog's check read it: the same faults with the
// same words and positions, so what the user saw in the dialog is what a failed start says.
TEST(EngineDocument, FaultsReadAsTheDialogsCheckReadsThem) {
    // Each text is a fault to the check; the last nests 200 arrays, deeper than the check accepts.
    const std::vector<std::string> texts = {
        "{\n  \"log\": {\n  }\n  \"dns\": 1\n}",
        "{\"log\": ",
        "",
        "Select a server first.",
        "{\"a\": 'b'}",
        "{\"a\": 1,}",
        // Deeper than the check reads; a reader without that limit would start the engine.
        "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}",
    };
    for (const auto& text : texts) {
        // The check must refuse the text first, so a text it accepted cannot make the comparison
        // below pass vacuously.
        const auto checked = config_text::parse(text);
        ASSERT_FALSE(checked) << text;
        auto document = engine_document(with_override(text), 41000);
        ASSERT_FALSE(document) << text;
        const auto* custom = document.error().get_if<CoreError::CustomConfig>();
        ASSERT_NE(custom, nullptr) << text << ": " << document.error();
        EXPECT_EQ(custom->message, checked.error().to_string()) << text;
    }
}

TEST(EngineDocument, ARepeatedKeyKeepsItsLastValueAsInTheCheck) {
    // "log" keeps its second value; both "api" values give way to ours.
    auto document = engine_document(
        with_override(R"({"log": {"loglevel": "debug"}, "log": {"loglevel": "none"}, "api": 1, "api": 2})"), 41000);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(*document, (nlohmann::json{{"api", our_api}, {"stats", nlohmann::json::object()}, {"log", {{"loglevel", "none"}}}}));
}

TEST(EngineDocument, WithoutACustomDocumentTheBuiltOneCarriesTheApiPort) {
    auto document = engine_document(with_override(std::nullopt), 41000);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ((*document)["api"]["listen"], "127.0.0.1:41000");
    EXPECT_TRUE(document->contains("stats"));
}

TEST(TrafficSamples, RatesAreTheGrowthOverTheElapsedTime) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    struct Case {
        const char* name;
        std::optional<CounterReading> previous;
        CounterReading now;
        TrafficSample expected;
    };
    // "one second": uplink 1000 to 3000 gives 2000 and downlink 10 to 4010 gives 4000; "over a
    // skipped sample" spreads 2000 over 2 s, giving 1000; a counter that went down gives rate 0
    // for that counter only; zero or negative elapsed time counts as 1 ms, so 2 bytes give 2000.
    const std::vector<Case> cases = {
        {"first sample", std::nullopt, {t0, 500, 700}, {500, 700, 0, 0}},
        {"one second", CounterReading{t0, 1000, 10}, {t0 + 1s, 3000, 4010}, {3000, 4010, 2000, 4000}},
        {"over a skipped sample", CounterReading{t0, 1000, 0}, {t0 + 2s, 3000, 0}, {3000, 0, 1000, 0}},
        {"counter went down", CounterReading{t0, 5000, 5000}, {t0 + 1s, 100, 6000}, {100, 6000, 0, 1000}},
        {"no time passed", CounterReading{t0, 0, 0}, {t0, 2, 0}, {2, 0, 2000, 0}},
        {"clock went back", CounterReading{t0, 0, 0}, {t0 - 1s, 1, 0}, {1, 0, 1000, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(traffic_sample(c.previous, c.now), c.expected) << c.name;
}

TEST(RestartDelays, DoubleFromTheBaseUpToTheLimit) {
    // The delay is the base doubled once per attempt, capped at the limit: 3 gives 8 s, and 4 or
    // 40 stay at 8 s.
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> ladder = {
        {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 8s}, {40, 8s}};
    for (const auto& [attempts, delay] : ladder) EXPECT_EQ(restart_delay(attempts, 1s, 8s), delay) << attempts;
    // 30 ms doubled twice is 120 ms, capped to 100 ms.
    EXPECT_EQ(restart_delay(2, 30ms, 100ms), 100ms);
    EXPECT_EQ(short_duration(1s), "1s");
    EXPECT_EQ(short_duration(4s), "4s");
    // Durations under a second print in milliseconds.
    EXPECT_EQ(short_duration(250ms), "250ms");
}
