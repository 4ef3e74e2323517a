// The global shortcut through the GlobalShortcuts portal, against a stand-in portal on this
// program's own bus.
#include "shortcuts.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "portal_stand_in.hpp"
#include "portal_test.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using portal::Error;
using shortcuts::Activation;
using testing::PortalAnswer;
using testing::PortalStandIn;

// One run of the shortcut on the runtime, with its channel's receiving end.
struct ShortcutRun {
    // The receiver is held in an optional so a test can drop it with reset(). The sender moves
    // into the run, which then holds the only sending end; the future carries the run's Result.
    ShortcutRun() {
        auto [sender, receiver_end] = runtime::unbounded_channel<Activation>();
        receiver.emplace(std::move(receiver_end));
        outcome = runtime::runtime().spawn(shortcuts::run_global_shortcut(std::move(sender)), boost::asio::use_future);
    }

    // Waits for the next press; false when none comes within a while.
    bool next_press(std::chrono::milliseconds timeout = 3s) {
        // Polls every 2 ms and consumes one press; returns false when the deadline passes with
        // nothing queued.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (receiver->try_receive()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // With a 0 ms timeout this only checks whether the run has already finished.
    bool ended(std::chrono::milliseconds timeout = 3s) { return outcome.wait_for(timeout) == std::future_status::ready; }

    // Whether every sender is gone: a receive then completes at once with the end of the stream.
    bool channel_closed() {
        // The receive completes with a value if a press is still queued, with nullopt once every
        // sender is gone, and not at all while a sender lives; after 3 s the answer is false.
        auto received = receiver->async_receive(boost::asio::use_future);
        if (received.wait_for(3s) != std::future_status::ready) return false;
        return !received.get().has_value();
    }

    // Kept in an optional so that reset() can drop the receiving end.
    std::optional<runtime::Receiver<Activation>> receiver;
    std::future<portal::Result<void>> outcome;
};

// A run whose binding the portal has answered, with its session's path.
class Bound : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(portal_->wait_for_calls("BindShortcuts", 1));
        ASSERT_EQ(portal_->sessions().size(), 1u);
        session_ = portal_->sessions()[0];
    }

    std::optional<PortalStandIn> portal_{std::in_place};
    ShortcutRun run_;
    std::string session_;
};

// Expected order: CreateSession, then BindShortcuts on the session that the sender and
// session_handle_token determine. The two requests must carry different handle_tokens, and the run
// must still be going after binding.
TEST_F(Bound, CreatesASessionThenBindsTheOneShortcut) {
    const auto calls = portal_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "CreateSession");
    EXPECT_EQ(testing::option_type(calls[0].options, "handle_token"), "s");
    EXPECT_EQ(testing::option_type(calls[0].options, "session_handle_token"), "s");
    EXPECT_EQ(session_, testing::portal_handle_path("session", calls[0].sender,
                                                    testing::option_string(calls[0].options, "session_handle_token")));

    EXPECT_EQ(calls[1].method, "BindShortcuts");
    EXPECT_EQ(calls[1].session_handle, session_);
    EXPECT_EQ(calls[1].parent_window, "");
    // Printed with type annotations; the result is freed with g_free below.
    char* printed = g_variant_print(calls[1].shortcuts, TRUE);
    EXPECT_STREQ(printed,
                 "[('toggle-connection', {'description': <'Connect or disconnect Velmora'>, "
                 "'preferred_trigger': <'<Super><Alt>o'>})]");
    g_free(printed);
    EXPECT_EQ(testing::option_type(calls[1].options, "handle_token"), "s");
    EXPECT_NE(testing::option_string(calls[1].options, "handle_token"),
              testing::option_string(calls[0].options, "handle_token"));
    EXPECT_FALSE(run_.ended(0ms));
}

TEST_F(Bound, EachPressOfItsShortcutInItsSessionIsOneMessage) {
    // Three presses give exactly three messages; the 100 ms check shows there is no fourth.
    for (int i = 0; i < 3; ++i) portal_->emit_activated(session_, "toggle-connection");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_.next_press()) << "press " << i;
    EXPECT_FALSE(run_.next_press(100ms));

    // Presses of another shortcut or another session, and signals of another shape, send nothing;
    // the press after them shows they were all read.
    portal_->emit_activated(session_, "toggle-connection ");
    portal_->emit_activated(session_, "Toggle-Connection");
    portal_->emit_activated(session_ + "x", "toggle-connection");
    portal_->emit_activated("/org/freedesktop/portal/desktop/session/other/s", "toggle-connection");
    portal_->emit_raw_activated("('" + session_ + "', 'toggle-connection')");
    portal_->emit_raw_activated("('" + session_ + "', 'toggle-connection', 'now', @a{sv} {})");
    portal_->emit_raw_activated("(objectpath '" + session_ + "', 'toggle-connection', uint32 7, @a{sv} {})");
    // Only this final valid press gives a message, which shows the earlier signals were read and
    // dropped.
    portal_->emit_activated(session_, "toggle-connection");
    EXPECT_TRUE(run_.next_press());
    EXPECT_FALSE(run_.next_press(100ms));
    EXPECT_FALSE(run_.ended(0ms));
}

TEST_F(Bound, ADroppedReceiverEndsTheRunAtTheNextPress) {
    // Dropping the receiver alone does not end the run; the run stops at the next press, when it
    // has a message to send, and its Result is still a success.
    run_.receiver.reset();
    EXPECT_FALSE(run_.ended(100ms)) << "nothing ends the run before the next press";
    portal_->emit_activated(session_, "toggle-connection");
    ASSERT_TRUE(run_.ended());
    const auto result = run_.outcome.get();
    EXPECT_TRUE(result) << result.error().to_string();
}

TEST_F(Bound, ThePortalLeavingTheBusEndsTheRun) {
    portal_->emit_activated(session_, "toggle-connection");
    ASSERT_TRUE(run_.next_press());
    portal_.reset();
    ASSERT_TRUE(run_.ended());
    const auto result = run_.outcome.get();
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(run_.channel_closed());
}

// Turning the setting off and on starts a second run on the same connection; a press reaches the
// channel of its own session only.
TEST_F(Bound, TwoRunsKeepTheirPressesApart) {
    // The second run binds on the same connection and gets its own session. A press in each
    // session reaches only that session's run, and neither run receives a second message.
    ShortcutRun second;
    ASSERT_TRUE(portal_->wait_for_calls("BindShortcuts", 2));
    const auto sessions = portal_->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    ASSERT_NE(sessions[0], sessions[1]);
    portal_->emit_activated(sessions[1], "toggle-connection");
    EXPECT_TRUE(second.next_press());
    portal_->emit_activated(sessions[0], "toggle-connection");
    EXPECT_TRUE(run_.next_press());
    EXPECT_FALSE(second.next_press(100ms));
    EXPECT_FALSE(run_.next_press(0ms));
}

TEST(GlobalShortcut, SetupFailuresEndTheRunAndCloseTheChannel) {
    struct Case {
        const char* name;
        const char* method;
        PortalAnswer answer;
        Error::Kind kind;
        const char* text;
    };
    // Response codes 1 and 2 give Cancelled and Failed; malformed results give BadAnswer, and the
    // message names the missing field or the type it got.
    const Case cases[] = {
        {"binding dismissed", "BindShortcuts", {.code = 1}, Error::Kind::Cancelled, "the portal request was cancelled"},
        {"binding failed", "BindShortcuts", {.code = 2}, Error::Kind::Failed, "the portal request failed (response 2)"},
        {"session refused", "CreateSession", {.code = 2}, Error::Kind::Failed, "the portal request failed (response 2)"},
        {"no session handle", "CreateSession", {.results = "@a{sv} {}"}, Error::Kind::BadAnswer,
         "unexpected portal answer: no \"session_handle\" result"},
        {"a session handle of another type", "CreateSession", {.results = "{'session_handle': <uint32 3>}"},
         Error::Kind::BadAnswer, "unexpected portal answer: \"session_handle\" of type u"},
        {"a session handle that is no path", "CreateSession", {.results = "{'session_handle': <'not a path'>}"},
         Error::Kind::BadAnswer, "unexpected portal answer: \"session_handle\" is no object path"},
        {"a binding Response of another shape", "BindShortcuts", {.raw_response = "(uint32 0,)"}, Error::Kind::BadAnswer,
         "unexpected portal answer: Response of type (u), not (ua{sv})"},
    };
    for (const auto& c : cases) {
        PortalStandIn portal;
        portal.answer(c.method, c.answer);
        ShortcutRun run;
        // The run ends on its own after the failure, with the error's kind and text as listed and
        // its channel closed.
        ASSERT_TRUE(run.ended()) << c.name;
        const auto result = run.outcome.get();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().to_string(), c.text) << c.name;
        EXPECT_TRUE(run.channel_closed()) << c.name;
    }
}

TEST(GlobalShortcut, ASessionHandleAsObjectPathAndAMovedRequestWork) {
    PortalStandIn portal;
    portal.answer("CreateSession",
                  PortalAnswer{.results = "{'session_handle': <objectpath '@SESSION@'>}", .moved_handle = true});
    portal.answer("BindShortcuts", PortalAnswer{.before_reply = true});
    ShortcutRun run;
    ASSERT_TRUE(portal.wait_for_calls("BindShortcuts", 1));
    const std::string session = portal.sessions().at(0);
    EXPECT_EQ(portal.calls().at(1).session_handle, session);
    portal.emit_activated(session, "toggle-connection");
    EXPECT_TRUE(run.next_press());
}

TEST(GlobalShortcut, WithoutThePortalNothingIsSent) {
    {
        ShortcutRun run;
        ASSERT_TRUE(run.ended());
        const auto result = run.outcome.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
        EXPECT_TRUE(run.channel_closed());
    }
    PortalStandIn portal(PortalStandIn::Background);
    ShortcutRun run;
    ASSERT_TRUE(run.ended());
    const auto result = run.outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::Call);
    EXPECT_TRUE(run.channel_closed());
    EXPECT_TRUE(portal.calls().empty());
}

TEST(GlobalShortcut, TheDescriptionIsTranslated) {
    // The test catalogue in a temporary folder makes a translation active before the run starts.
    testing::TempDir dir;
    const testing::TestCatalogue catalogue(dir.path());
    ASSERT_TRUE(catalogue.active());
    PortalStandIn portal;
    ShortcutRun run;
    ASSERT_TRUE(portal.wait_for_calls("BindShortcuts", 1));
    // Printed without type annotations; only the description is translated, and the preferred
    // trigger is unchanged.
    char* printed = g_variant_print(portal.calls().at(1).shortcuts, FALSE);
    EXPECT_STREQ(printed,
                 "[('toggle-connection', {'description': <'Velmora verbinden oder trennen'>, "
                 "'preferred_trigger': <'<Super><Alt>o'>})]");
    g_free(printed);
}

}  // namespace
}  // namespace velmora
