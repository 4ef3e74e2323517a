// Reading a QR code from the screen: this program shows a code on the virtual X display, and a
// stand-in Screenshot portal on its private bus captures that display into a file.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "portal_stand_in.hpp"
#include "portal_test.hpp"
#include "qr.hpp"
#include "runtime.hpp"
#include "shown_code.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using testing::PortalAnswer;
using testing::PortalStandIn;

// The result must equal this text exactly, so the code yields the link with its fragment still
// percent-encoded.
const std::string link = "vless://7f1c2b3a-1111-4222-8333-944455556666@127.0.0.1:8443?security=none#Screen%20%26%20Code";

// Shows the code in a window on the display and waits until it has been drawn.
class ShownCode : public ::testing::Test {
protected:
    // One window shows the code for the whole suite; it is deleted after the last test.
    static void SetUpTestSuite() {
        gtk_init();
        code_ = new testing::ShownCode(link);
    }
    static void TearDownTestSuite() { delete code_; }

    // Runs the screen read to its end, keeping the main loop turning meanwhile.
    static qr::Result read_screen() {
        auto future = boost::asio::co_spawn(runtime::runtime().get_executor(), qr::read_from_screen(),
                                            boost::asio::use_future);
        // Polls the future without blocking and turns the default main context between polls; a
        // blocking get() would stop the main loop for the entire read.
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return future.get();
    }

    static testing::ShownCode* code_;
};

testing::ShownCode* ShownCode::code_ = nullptr;

TEST_F(ShownCode, ReadsTheCodeOnTheScreenAndDeletesTheScreenshot) {
    testing::TempDir folder;
    PortalStandIn portal(PortalStandIn::Screenshot);
    portal.set_screenshot_folder(folder.path().string());
    const qr::Result read = read_screen();
    // If the read fails, the error text is printed in the mismatch.
    EXPECT_EQ(read.value_or("error: " + read.error_or("")), link);

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Screenshot");
    EXPECT_EQ(calls[0].parent_window, "");
    // Only modal, interactive and handle_token are sent; the lines below check each of them.
    EXPECT_EQ(g_variant_n_children(calls[0].options), 3u) << g_variant_print(calls[0].options, TRUE);
    EXPECT_EQ(testing::option_text(calls[0].options, "modal"), "true");
    EXPECT_EQ(testing::option_text(calls[0].options, "interactive"), "false");
    EXPECT_EQ(testing::option_type(calls[0].options, "handle_token"), "s");

    const auto shots = portal.screenshots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_NE(shots[0].find(' '), std::string::npos) << "the file name holds a space, sent as %20";
    EXPECT_FALSE(std::filesystem::exists(shots[0]));
}

TEST_F(ShownCode, AScreenshotWithoutACodeIsDeletedToo) {
    testing::TempDir folder;
    PortalStandIn portal(PortalStandIn::Screenshot);
    const auto blank = folder / "blank shot.png";
    GdkPixbuf* white = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    gdk_pixbuf_fill(white, 0xffffffff);
    testing::save_pixbuf(white, blank, "png");
    g_object_unref(white);
    char* uri = g_filename_to_uri(blank.c_str(), nullptr, nullptr);
    portal.answer("Screenshot", PortalAnswer{.results = std::string("{'uri': <'") + uri + "'>}"});
    g_free(uri);
    // A screenshot that holds no code still ends in an error, and the file the portal named is
    // removed anyway.
    EXPECT_EQ(read_screen(), qr::Result(std::unexpected("no QR code found")));
    EXPECT_FALSE(std::filesystem::exists(blank));
}

TEST_F(ShownCode, RefusalsAndOddAnswersTouchNoFile) {
    testing::TempDir folder;
    const auto bystander = folder / "keep.png";
    testing::write_file(bystander, "not to be deleted");
    PortalStandIn portal(PortalStandIn::Screenshot);
    portal.set_screenshot_folder(folder.path().string());
    struct Case {
        PortalAnswer answer;
        std::string error;
    };
    // Cancel and failure codes, a uri that is not a plain file uri, a file uri with a host even
    // though it names a real file, and results without a text "uri": each must give its own error
    // and delete nothing.
    const Case cases[] = {
        {PortalAnswer{.code = 1}, "the portal request was cancelled"},
        {PortalAnswer{.code = 2}, "the portal request failed (response 2)"},
        {PortalAnswer{.results = "{'uri': <'https://example.test/keep.png'>}"},
         "unexpected screenshot uri https://example.test/keep.png"},
        {PortalAnswer{.results = "{'uri': <'file://localhost" + bystander.string() + "'>}"},
         "unexpected screenshot uri file://localhost" + bystander.string()},
        {PortalAnswer{.results = "@a{sv} {}"}, "unexpected portal answer: no \"uri\" text in the results"},
        {PortalAnswer{.results = "{'uri': <7>}"}, "unexpected portal answer: no \"uri\" text in the results"},
    };
    for (const auto& c : cases) {
        portal.answer("Screenshot", c.answer);
        EXPECT_EQ(read_screen(), qr::Result(std::unexpected(c.error))) << c.error;
    }
    EXPECT_TRUE(portal.screenshots().empty());
    // The file named in a rejected uri is still there.
    EXPECT_TRUE(std::filesystem::exists(bystander));
}

TEST_F(ShownCode, WithoutAPortalTheCallError) {
    const qr::Result result = read_screen();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), ::testing::StartsWith("portal call failed: org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST_F(ShownCode, APortalThatNeverAnswersHoldsNoRuntimeWorker) {
    PortalStandIn portal(PortalStandIn::Screenshot);
    portal.answer("Screenshot", PortalAnswer{.never_respond = true});
    // More waiting reads than the runtime has workers.
    std::vector<std::future<qr::Result>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(boost::asio::co_spawn(runtime::runtime().get_executor(), qr::read_from_screen(),
                                                boost::asio::use_future));
    }
    // All four reads have reached the portal and are now waiting for an answer that never comes.
    ASSERT_TRUE(portal.wait_for_calls("Screenshot", 4));
    auto ping = boost::asio::co_spawn(
        runtime::runtime().get_executor(), []() -> boost::asio::awaitable<int> { co_return 7; }, boost::asio::use_future);
    // A trivial coroutine must still finish within 2 s, showing that the waiting reads do not hold
    // the runtime's workers.
    ASSERT_EQ(ping.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(ping.get(), 7);
    // The four reads are all still pending.
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The waiting reads are left behind with the process; the portal goes away first. Kept where
    // the leak checker still sees them, since they stay on purpose.
    static auto* left_behind = new std::vector<std::future<qr::Result>>();
    for (auto& w : waiting) left_behind->push_back(std::move(w));
}

}  // namespace
}  // namespace velmora
