// Autostart through the Background portal, against a stand-in portal on this program's own bus.
#include "autostart.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal_request.hpp"
#include "portal_stand_in.hpp"
#include "portal_test.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using portal::Error;
using testing::PortalAnswer;
using testing::PortalStandIn;

// Runs autostart::request_background on the shared runtime and blocks the test thread until its
// Result is ready, so in the tests that use it each request finishes before the next one starts.
portal::Result<bool> request(bool wanted) { return runtime::runtime().block_on(autostart::request_background(wanted)); }

TEST(Autostart, SendsTheOptionsWithTheirTypesAndNoParentWindow) {
    PortalStandIn portal;
    ASSERT_TRUE(request(true));
    ASSERT_TRUE(request(false));
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    std::set<std::string> tokens;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        EXPECT_EQ(call.method, "RequestBackground");
        EXPECT_EQ(call.parent_window, "");
        // Exactly five options are required, so any extra option fails here. The printed
        // dictionary shows what was actually sent.
        EXPECT_EQ(g_variant_n_children(call.options), 5u) << g_variant_print(call.options, TRUE);
        EXPECT_EQ(testing::option_type(call.options, "reason"), "s");
        EXPECT_EQ(testing::option_string(call.options, "reason"), "Velmora keeps your connection available from the tray.");
        EXPECT_EQ(testing::option_type(call.options, "autostart"), "b");
        // The first call was made with true and the second with false, so the recorded calls keep
        // that order.
        EXPECT_EQ(testing::option_text(call.options, "autostart"), i == 0 ? "true" : "false");
        EXPECT_EQ(testing::option_type(call.options, "commandline"), "as");
        EXPECT_EQ(testing::option_text(call.options, "commandline"), "['velmora', '--start-minimized']");
        EXPECT_EQ(testing::option_type(call.options, "dbus-activatable"), "b");
        EXPECT_EQ(testing::option_text(call.options, "dbus-activatable"), "false");
        EXPECT_EQ(testing::option_type(call.options, "handle_token"), "s");
        const std::string token = testing::option_string(call.options, "handle_token");
        // The set keeps one entry per distinct token. Two calls therefore reach a size of 2 only
        // when their tokens differ.
        tokens.insert(token);
        // The request sits where the caller predicted it from its own unique name.
        EXPECT_EQ(call.request_path, testing::portal_handle_path("request", call.sender, token));
    }
    EXPECT_EQ(tokens.size(), 2u) << "each request has a fresh token";
}

// The boolean result follows the "autostart" entry alone, not the value that was wanted or the
// "background" entry. For example, wanted false with {'autostart': <true>} yields true, and wanted
// true with 'autostart' false yields false.
TEST(Autostart, ReturnsThePortalsAnswerAsItIs) {
    PortalStandIn portal;
    struct Case {
        bool wanted;
        const char* results;
        bool expected;
    };
    const Case cases[] = {
        {true, "{'background': <true>, 'autostart': <true>}", true},
        {true, "{'background': <true>, 'autostart': <false>}", false},
        {false, "{'background': <false>, 'autostart': <false>}", false},
        {false, "{'autostart': <true>}", true},
    };
    for (const auto& c : cases) {
        portal.answer("RequestBackground", PortalAnswer{.results = c.results});
        const auto result = request(c.wanted);
        ASSERT_TRUE(result) << c.results << ": " << result.error().to_string();
        EXPECT_EQ(*result, c.expected) << c.results;
    }
}

// The first answer is set with before_reply and the second with moved_handle. Both must still
// yield true, and the second recorded request path must end in /moved1.
TEST(Autostart, AnswerOrderAndMovedRequestsAreFollowed) {
    PortalStandIn portal;
    for (const auto& answer : {PortalAnswer{.before_reply = true}, PortalAnswer{.moved_handle = true}}) {
        portal.answer("RequestBackground", answer);
        const auto result = request(true);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_TRUE(*result);
    }
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].request_path.ends_with("/moved1")) << calls[1].request_path;
}

// Waiting for the user's decision holds none of the runtime's two workers.
TEST(Autostart, WaitingRequestsLeaveTheRuntimeFree) {
    PortalStandIn portal;
    // Each answer is held for 1500 ms, far longer than the 300 ms the probes below may take. All
    // three requests are therefore still pending while the workers are probed.
    portal.answer("RequestBackground", PortalAnswer{.delay = std::chrono::milliseconds(1500)});
    std::vector<std::future<portal::Result<bool>>> waiting;
    for (int i = 0; i < 3; ++i) {
        // spawn with use_future returns a future instead of blocking. Three requests wait at once,
        // one more than the runtime has workers.
        waiting.push_back(runtime::runtime().spawn(autostart::request_background(true), boost::asio::use_future));
    }
    ASSERT_TRUE(portal.wait_for_calls("RequestBackground", 3));
    // Both workers answer while all three requests still wait.
    for (int i = 0; i < 2; ++i) {
        // This is a trivial coroutine that returns 7. If three waiting requests each occupied a
        // worker, neither of the two workers could run it within 300 ms.
        auto answered = runtime::runtime().spawn([]() -> boost::asio::awaitable<int> { co_return 7; }(), boost::asio::use_future);
        ASSERT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    }
    // A zero-length wait checks without blocking that the requests are still pending. This shows
    // the probes did not simply run after the answers arrived.
    for (auto& request : waiting) EXPECT_EQ(request.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    for (auto& request : waiting) {
        // get blocks until the delayed answer for this request arrives.
        const auto result = request.get();
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_TRUE(*result);
    }
}

// Response code 1 maps to Cancelled and code 2 to Failed, with the code in the text. A Response of
// the wrong signature, or results typed a{sb} instead of a{sv}, is BadAnswer naming both types. A
// missing or non-boolean "autostart" is BadAnswer naming the key or its type letter.
TEST(Autostart, RefusalsAndMalformedAnswersAreErrors) {
    PortalStandIn portal;
    struct Case {
        const char* name;
        PortalAnswer answer;
        Error::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"dismissed", {.code = 1, .results = "@a{sv} {}"}, Error::Kind::Cancelled, "the portal request was cancelled"},
        {"failed", {.code = 2, .results = "@a{sv} {}"}, Error::Kind::Failed, "the portal request failed (response 2)"},
        {"a Response of another shape", {.raw_response = "('granted',)"}, Error::Kind::BadAnswer,
         "unexpected portal answer: Response of type (s), not (ua{sv})"},
        {"results of another type", {.raw_response = "(uint32 0, {'autostart': true})"}, Error::Kind::BadAnswer,
         "unexpected portal answer: Response of type (ua{sb}), not (ua{sv})"},
        {"no autostart result", {.results = "{'background': <true>}"}, Error::Kind::BadAnswer,
         "unexpected portal answer: no \"autostart\" result"},
        {"autostart no boolean", {.results = "{'autostart': <'yes'>}"}, Error::Kind::BadAnswer,
         "unexpected portal answer: \"autostart\" of type s"},
        {"autostart a number", {.results = "{'autostart': <uint32 1>}"}, Error::Kind::BadAnswer,
         "unexpected portal answer: \"autostart\" of type u"},
    };
    for (const auto& c : cases) {
        portal.answer("RequestBackground", c.answer);
        const auto result = request(true);
        // ASSERT_FALSE stops the case before error() is read on a successful result.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    }
}

TEST(Autostart, NoPortalOrNoBackgroundInterfaceIsACallError) {
    {
        const auto result = request(true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::Call);
        EXPECT_EQ(result.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
        EXPECT_TRUE(result.error().to_string().starts_with("portal call failed: org.freedesktop.DBus.Error.ServiceUnknown: "))
            << result.error().to_string();
    }
    PortalStandIn portal(PortalStandIn::GlobalShortcuts);
    const auto result = request(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::Call);
    // The prefix check accepts any of the bus's Unknown errors, such as UnknownMethod or
    // UnknownInterface.
    EXPECT_TRUE(result.error().name.starts_with("org.freedesktop.DBus.Error.Unknown")) << result.error().name;
    EXPECT_TRUE(portal.calls().empty());
}

TEST(Autostart, TheReasonIsTranslated) {
    testing::TempDir dir;
    const testing::TestCatalogue catalogue(dir.path());
    // An active catalogue is a precondition: without it the reason would stay the untranslated
    // text checked in the first test.
    ASSERT_TRUE(catalogue.active());
    PortalStandIn portal;
    ASSERT_TRUE(request(true));
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(testing::option_string(calls[0].options, "reason"), "Velmora hält Ihre Verbindung im Infobereich bereit.");
}

}  // namespace
}  // namespace velmora
