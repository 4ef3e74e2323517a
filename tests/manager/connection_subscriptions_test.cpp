// Adding and updating subscriptions through the manager, against a loopback HTTPS server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "harness.hpp"
#include "pki_fixture.hpp"
#include "test_server.hpp"
#include "toast_recorder.hpp"

namespace velmora {
namespace {

using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_until;
using testing::Reply;
using testing::TestServer;
using testing::toasts_of;

std::string link(int i) {
    return "vless://0b7c4f7e-6d2a-4c1b-9f3e-" + std::to_string(100000000000 + i) + "@127.0.0." + std::to_string(1 + i % 200) +
           ":" + std::to_string(1000 + i) + "?security=tls&type=tcp#Node%20" + std::to_string(i);
}

std::string links(int from, int count) {
    std::string body;
    for (int i = from; i < from + count; ++i) body += link(i) + "\n";
    return body;
}

class ManagerSubscriptions : public testing::PkiTest {
protected:
    void SetUp() override {
        LogRecorder::instance().clear();
        server_ = TestServer::tls([this](const testing::ReceivedRequest& request) { return reply(request); },
                                  pki().server_cert_pem, pki().server_key_pem);
    }

    // What the provider answers; the test sets it.
    Reply reply(const testing::ReceivedRequest&) {
        const std::lock_guard lock(mutex_);
        return next_;
    }
    void answer(Reply reply) {
        const std::lock_guard lock(mutex_);
        next_ = std::move(reply);
    }
    std::string address() const { return server_->url("/sub/secret-path?token=hunter2"); }

    ManagerOptions options() const { return ManagerOptions{.ca_bundle = pki().ca_file}; }

    // Adds the subscription and waits for the toast and the lists.
    std::vector<std::string> add(ManagerHandle& manager) {
        auto* window = testing::make_toast_recorder();
        manager->add_subscription(address(), VELMORA_TOASTER(window));
        EXPECT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); }));
        auto toasts = toasts_of(window);
        g_object_unref(window);
        return toasts;
    }

    // Log lines and toasts never carry the address's path or query.
    void expect_no_secret(const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            EXPECT_EQ(text.find("secret-path"), std::string::npos) << text;
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        }
    }

    PrivateHome home;
    std::mutex mutex_;
    Reply next_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(ManagerSubscriptions, AddingShowsWhatCameAndRefusesWhatCannotBeRead) {
    struct Case {
        std::string name;
        Reply reply;
        std::string toast;
        std::size_t subscriptions_after;
    };
    const std::vector<Case> cases = {
        {"one server", Reply{.body = links(0, 1)}, "1 server added.", 1},
        {"three servers", Reply{.body = links(10, 3)}, "3 servers added.", 2},
        {"clash", Reply{.body = "proxies:\n  - name: a\n"},
         "This subscription is in Clash format, which Velmora does not support yet.", 2},
        {"empty", Reply{.body = ""}, "The subscription could not be read. Check the address.", 2},
        {"status", Reply{.status = 503, .body = "busy"}, "Could not download the connection engine. Try again later.", 2},
    };
    ManagerHandle manager(options());
    for (const auto& c : cases) {
        answer(c.reply);
        const auto toasts = add(manager);
        EXPECT_EQ(toasts, std::vector<std::string>{c.toast}) << c.name;
        EXPECT_EQ(manager->profiles().subscriptions.size(), c.subscriptions_after) << c.name;
        expect_no_secret(toasts);
    }
    EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 4u);
    EXPECT_EQ(g_list_model_get_n_items(manager->subscriptions()), 2u);
    EXPECT_TRUE(manager.flag("has-subscriptions"));
    expect_no_secret(LogRecorder::instance().lines());
    manager->finish_saving();
    auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->servers.size(), 4u);
}

TEST_F(ManagerSubscriptions, ManualUpdatesToastTheCountAndFailuresChangeNothing) {
    answer(Reply{.body = links(0, 2)});
    ManagerHandle manager(options());
    add(manager);
    const std::string id = manager->profiles().subscriptions.at(0).id;
    const auto before = manager->profiles().servers;
    manager->set_latency(before[0].id, 77);

    struct Case {
        std::string name;
        Reply reply;
        std::string toast;
    };
    const std::vector<Case> failures = {
        {"status", Reply{.status = 404}, "Could not download the connection engine. Try again later."},
        {"clash", Reply{.body = "proxy-groups:\n"}, "This subscription is in Clash format, which Velmora does not support yet."},
        {"no server", Reply{.body = "just text"}, "The subscription could not be read. Check the address."},
    };
    auto* window = testing::make_toast_recorder();
    auto update = [&] {
        const auto shown = toasts_of(window).size();
        manager->update_subscription(id, VELMORA_TOASTER(window));
        auto* row = g_list_model_get_item(manager->subscriptions(), 0);
        gboolean updating = FALSE;
        g_object_get(row, "updating", &updating, nullptr);
        g_object_unref(row);
        EXPECT_TRUE(updating);
        EXPECT_TRUE(pump_until([&] { return toasts_of(window).size() > shown; }));
        return toasts_of(window).back();
    };
    for (const auto& c : failures) {
        answer(c.reply);
        EXPECT_EQ(update(), c.toast) << c.name;
        EXPECT_EQ(manager->profiles().servers, before) << c.name;
        EXPECT_EQ(manager->latency(before[0].id), 77) << c.name;
        auto* row = g_list_model_get_item(manager->subscriptions(), 0);
        gboolean updating = TRUE;
        g_object_get(row, "updating", &updating, nullptr);
        g_object_unref(row);
        EXPECT_FALSE(updating) << c.name;
    }

    answer(Reply{.body = links(0, 1)});
    EXPECT_EQ(update(), "Subscription updated: 1 server.");
    answer(Reply{.body = links(0, 5)});
    EXPECT_EQ(update(), "Subscription updated: 5 servers.");
    // The unchanged servers kept their ids; the row kept its latency through the refreshes.
    const auto after = manager->profiles().servers;
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(manager->latency(before[0].id), 77);
    expect_no_secret(toasts_of(window));
    g_object_unref(window);
}

TEST_F(ManagerSubscriptions, AServerRemovedWhileTheAddedRowsAreMadeStaysRemoved) {
    answer(Reply{.body = links(0, 10)});
    ManagerOptions small_steps = options();
    small_steps.servers_per_turn = 3;
    ManagerHandle manager(std::move(small_steps));
    auto* window = testing::make_toast_recorder();
    manager->add_subscription(address(), VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty(); }));
    g_object_unref(window);
    ASSERT_TRUE(manager->rebuilding_lists());
    const std::string removed = manager->profiles().servers.at(4).id;
    manager->remove_server(removed);
    ASSERT_TRUE(pump_until([&] { return !manager->rebuilding_lists(); }));
    testing::pump_for(std::chrono::milliseconds(20));
    std::vector<std::string> stored;
    for (const auto& entry : manager->profiles().servers) stored.push_back(entry.id);
    const std::vector<std::string> shown = testing::texts(manager->servers(), "id");
    EXPECT_EQ(stored.size(), 9u);
    EXPECT_EQ(shown, stored);
    EXPECT_EQ(std::ranges::count(shown, removed), 0);
}

// A subscription downloaded while the store is still being read joins the stored servers once the
// store has been read, and its toast comes only then.
TEST_F(ManagerSubscriptions, ASubscriptionAddedDuringTheReadJoinsTheStoredServers) {
    Profiles stored;
    stored.servers.push_back(ServerEntry::create(Server{.name = "Kept", .protocol = Protocol::Socks, .address = "127.0.0.1",
                                                        .port = 1080, .auth = Auth::UserPass{}}));
    stored.local_port = 3999;
    ASSERT_TRUE(stored.save(home.profiles_file()));
    answer(Reply{.body = links(0, 3)});
    testing::ReadGate gate;
    ManagerOptions held = options();
    held.before_store_read = gate.hook();
    {
        ManagerHandle manager(ManagerHandle::Loading{}, std::move(held));
        auto* window = testing::make_toast_recorder();
        manager->add_subscription(address(), VELMORA_TOASTER(window));
        // The download ends well before the read.
        ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 1; }));
        testing::pump_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(toasts_of(window).empty());
        gate.release();
        ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); }));
        EXPECT_EQ(toasts_of(window), std::vector<std::string>{"3 servers added."});
        EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 4u);
        EXPECT_EQ(g_list_model_get_n_items(manager->subscriptions()), 1u);
        g_object_unref(window);
        manager->finish_saving();
    }
    auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->servers.size(), 4u);
    EXPECT_EQ(saved->subscriptions.size(), 1u);
    EXPECT_EQ(saved->local_port, 3999);
}

TEST_F(ManagerSubscriptions, AClosedWindowGetsNoToastButTheStoreChanges) {
    answer(Reply{.body = links(0, 1)});
    ManagerHandle manager(options());
    add(manager);
    const std::string id = manager->profiles().subscriptions.at(0).id;
    answer(Reply{.body = links(0, 3), .head_delay = std::chrono::milliseconds(100)});
    auto* window = testing::make_toast_recorder();
    manager->update_subscription(id, VELMORA_TOASTER(window));
    g_object_unref(window);  // the window is closed while the download runs
    EXPECT_TRUE(pump_until([&] { return manager->profiles().servers.size() == 3; }));
}

TEST_F(ManagerSubscriptions, DueSubscriptionsUpdateOnceAtStartAndFailuresOnlyLog) {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    Profiles profiles;
    profiles.subscriptions = {
        Subscription{.id = "never", .url = address(), .name = "never", .last_update = 0},
        Subscription{.id = "hour-ago", .url = address(), .name = "hour", .last_update = now - 3600},
        Subscription{.id = "every-start", .url = address(), .name = "zero", .last_update = now, .update_interval = 0},
    };
    ASSERT_TRUE(profiles.save(home.profiles_file()));
    answer(Reply{.status = 500});
    ManagerHandle manager(options());
    manager->update_due_subscriptions();
    EXPECT_EQ(LogRecorder::instance().matching("is due for update"),
              (std::vector<std::string>{"info velmora::connection: subscription never is due for update",
                                        "info velmora::connection: subscription every-start is due for update"}));
    EXPECT_TRUE(pump_until([] {
        return LogRecorder::instance().matching("warning velmora::connection: automatic subscription update failed: ").size() == 2;
    }));
    EXPECT_EQ(manager->profiles().subscriptions, profiles.subscriptions);
    expect_no_secret(LogRecorder::instance().lines());
}

}  // namespace
}  // namespace velmora
