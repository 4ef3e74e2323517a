// The subscription updates that start-up runs for the subscriptions that are due, on a store an
// earlier run left: the servers are merged, the selection stays when it can, a connection follows a
// selection that had to move, and a failed download only logs and loses nothing. The provider is a
// loopback HTTPS host whose answer the test releases when the manager should see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <iostream>
#include <mutex>

#include "engine_home.hpp"
#include "links.hpp"
#include "text.hpp"
#include "test_server.hpp"
#include "toast_recorder.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::configured_server_port;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::pump_until;
using testing::Reply;

std::string node_link(int n) {
    return "vless://0b7c4f7e-6d2a-4c1b-9f3e-10000000000" + std::to_string(n) + "@127.0.0.1:" + std::to_string(1010 + n) +
           "?security=none&type=tcp#Node" + std::to_string(n) + "\n";
}

// A subscription host that holds each answer until the test releases it.
class HeldProvider {
public:
    // Each request is answered through answer() on the server's thread, so every field that method
    // touches is guarded by mutex_.
    explicit HeldProvider(const testing::TestPki& pki)
        : site_(testing::TestServer::tls([this](const testing::ReceivedRequest&) { return answer(); }, pki.server_cert_pem,
                                         pki.server_key_pem)) {}
    // A held answer is let go, and the server's thread ends before the state its handler reads.
    ~HeldProvider() {
        release();
        site_->stop();
    }

    // The next answers, held until `release`.
    void hold(Reply reply) {
        const std::lock_guard lock(mutex_);
        // The reply is kept after it is sent, so one hold serves every later request until it is
        // replaced.
        reply_ = std::move(reply);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Notified after the lock is dropped; every handler blocked in answer() wakes and rechecks
        // held_.
        changed_.notify_all();
    }
    std::size_t requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string url() const { return site_->url("/sub"); }

private:
    // Waits with the lock released until release() clears held_, then returns the kept reply.
    Reply answer() {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so requests() includes a request whose answer is still held.
        ++requests_;
        changed_.wait(lock, [&] { return !held_; });
        return reply_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Reply reply_;
    // False until the first hold, so a request before it is answered at once with a default Reply.
    bool held_ = false;
    std::size_t requests_ = 0;
    std::unique_ptr<testing::TestServer> site_;
};

class DueUpdates : public testing::EngineHome {
protected:
    void SetUp() override {
        EngineHome::SetUp();
        // The keys come first because the provider is built from them and serves their server
        // certificate.
        pki = testing::TestPki::make(home.path());
        provider.emplace(pki);
    }
    void TearDown() override {
        // The provider and its server thread go before the home's teardown runs.
        provider.reset();
        EngineHome::TearDown();
    }

    ManagerOptions with_ca() const {
        ManagerOptions o = options();
        // The manager trusts the test CA so it accepts the loopback provider's certificate.
        o.ca_bundle = pki.ca_file;
        return o;
    }

    // What an earlier run left: a server of the user's own, the subscription with Node1 and
    // Node2, `selected` (a node's name) chosen, and the subscription due.
    void earlier_run(const std::string& selected) {
        ASSERT_TRUE(profiles_with({testing::loopback_entry("own", 1001)}, "own").save(home.profiles_file()));
        ManagerHandle manager(with_ca());
        auto* window = testing::make_toast_recorder();
        provider->hold(Reply{.body = node_link(1) + node_link(2)});
        // Released at once, so this first download answers without waiting.
        provider->release();
        manager->add_subscription(provider->url(), VELMORA_TOASTER(window));
        // The toast marks that the subscription was added; waiting for the rebuild too keeps the
        // lists settled before the store is edited.
        ASSERT_TRUE(pump_until([&] { return !testing::toasts_of(window).empty() && !manager->rebuilding_lists(); }));
        g_object_unref(window);
        auto& stored = manager->profiles_mut();
        // The user's own server plus Node1 and Node2.
        ASSERT_EQ(stored.servers.size(), 3u);
        for (const auto& entry : stored.servers) {
            if (entry.server.name == selected) stored.selected = entry.id;
        }
        // A zero last update makes the subscription due at the next start.
        stored.subscriptions.at(0).last_update = 0;
        // Saved explicitly so the next manager, built from the same home, starts from this state.
        manager->save_profiles();
    }

    // The ids of the stored servers by name.
    static std::map<std::string, std::string> ids_by_name(const Profiles& profiles) {
        std::map<std::string, std::string> out;
        // A repeated name keeps the id of its last entry.
        for (const auto& entry : profiles.servers) out[entry.server.name] = entry.id;
        return out;
    }

    testing::TestPki pki;
    std::optional<HeldProvider> provider;
};

// A provider of many subscriptions ("/sub/N"), each answered with `body(N)` at once, that counts
// the requests it was asked.
class CountingProvider {
public:
    CountingProvider(const testing::TestPki& pki, std::function<std::string(int)> body)
        : body_(std::move(body)),
          site_(testing::TestServer::tls(
              [this](const testing::ReceivedRequest& request) {
                  ++arrived_;
                  // The number after the last slash selects the body, so /sub/42 is answered with
                  // body(42).
                  return Reply{.body = body_(std::stoi(request.target.substr(request.target.rfind('/') + 1)))};
              },
              pki.server_cert_pem, pki.server_key_pem)) {}

    std::string url(int n) const { return site_->url("/sub/" + std::to_string(n)); }
    std::size_t arrived() const { return arrived_; }

private:
    std::function<std::string(int)> body_;
    // Atomic because the handler increments it on the server thread while the test reads it on the
    // main thread.
    std::atomic<std::size_t> arrived_{0};
    std::unique_ptr<testing::TestServer> site_;
};

// A vless link of subscription `sub`, server `n`, in its `version`th list.
std::string numbered_link(int sub, int n, int version) {
    return "vless://0b7c4f7e-6d2a-4c1b-9f3e-100000000000@10." + std::to_string(sub) + "." + std::to_string(n / 256) + "." +
           std::to_string(n % 256) + ":" + std::to_string(1000 + version) + "?security=none&type=tcp#S" +
           std::to_string(sub) + "-" + std::to_string(n) + "-v" + std::to_string(version) + "\n";
}

// A hundred subscriptions due at once: their downloads go a few at a time, every one is merged,
// each merge in a turn of the main loop of its own, and the store is written with all of them.
TEST_F(DueUpdates, AHundredDueSubscriptionsAreAllMergedAFewAtATime) {
    constexpr int subscriptions = 100;
    // A hundred servers each, ten thousand in all beside the user's own.
    constexpr int per_subscription = 100;
    CountingProvider provider_of_all(pki, [](int sub) {
        std::string body;
        for (int n = 0; n < per_subscription; ++n) body += numbered_link(sub, n, 2);
        return body;
    });
    {
        Profiles earlier = profiles_with({testing::loopback_entry("own", 1001)}, "own");
        for (int sub = 0; sub < subscriptions; ++sub) {
            const std::string id = "sub-" + std::to_string(sub);
            earlier.subscriptions.push_back(Subscription{.id = id, .url = provider_of_all.url(sub), .name = id});
            for (int n = 0; n < per_subscription; ++n) {
                auto server = links::parse_link(text::trim(numbered_link(sub, n, 1)));
                ASSERT_TRUE(server);
                // The store starts with the version-1 list, under ids sub-K-N and with the
                // subscription's id as group.
                earlier.servers.push_back(ServerEntry{.id = id + "-" + std::to_string(n), .group = id, .server = *server});
            }
        }
        ASSERT_TRUE(earlier.save(home.profiles_file()));
    }
    ManagerHandle manager(with_ca());
    const auto merged = [&] {
        // A subscription counts as merged once its last update is set.
        return static_cast<std::size_t>(std::ranges::count_if(manager->stored().subscriptions,
                                                              [](const Subscription& s) { return s.last_update > 0; }));
    };
    // Beside the merges, at their priority: sees how many landed in one turn, how many downloads
    // were asked for and not merged yet, and how long a turn took.
    struct Turns {
        std::function<std::size_t()> merged;
        const CountingProvider& provider;
        std::size_t last = 0;
        std::size_t most_per_turn = 0;
        std::size_t most_unmerged = 0;
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
    } turns{merged, provider_of_all};
    const auto tick = +[](gpointer data) -> gboolean {
        auto& t = *static_cast<Turns*>(data);
        const auto now = std::chrono::steady_clock::now();
        // The gap between two ticks is taken as the length of one turn of the loop.
        t.longest = std::max(t.longest, now - t.at);
        t.at = now;
        const std::size_t count = t.merged();
        // The increase since the last tick is how many merges landed in that turn.
        t.most_per_turn = std::max(t.most_per_turn, count - t.last);
        t.last = count;
        const std::size_t asked = t.provider.arrived();
        // Clamped so the unsigned difference cannot wrap.
        t.most_unmerged = std::max(t.most_unmerged, asked > count ? asked - count : 0);
        return G_SOURCE_CONTINUE;
    };
    // The deleter removes the idle source on every way out of the test, a failed ASSERT included,
    // so the tick never reads turns after this frame is gone.
    const std::unique_ptr<void, void (*)(void*)> ticker(
        GUINT_TO_POINTER(g_idle_add_full(ConnectionManager::due_merge_priority, tick, &turns, nullptr)),
        [](void* id) { g_source_remove(GPOINTER_TO_UINT(id)); });

    manager->update_due_subscriptions();
    // Done only when all hundred are merged, no task runs and the lists are rebuilt, within 90
    // seconds.
    ASSERT_TRUE(pump_until([&] { return merged() == subscriptions && manager->tasks().running() == 0 &&
                                        !manager->rebuilding_lists(); }, 90s))
        << merged() << " merged";
    // Recorded as a test property as well as printed, with no assertion on it.
    RecordProperty("longest_turn_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(turns.longest).count()));
    std::cout << "longest turn of the main loop while merging: "
              << std::chrono::duration<double, std::milli>(turns.longest).count() << " ms\n";

    // At no tick were more downloads asked for and left unmerged than the manager's cap on updates
    // at once.
    EXPECT_LE(turns.most_unmerged, ConnectionManager::due_updates_at_once) << "downloads asked for and not merged";
    EXPECT_EQ(turns.most_per_turn, 1u) << "merges in one turn of the main loop";
    EXPECT_EQ(provider_of_all.arrived(), static_cast<std::size_t>(subscriptions)) << "each downloaded once";
    const auto names = testing::texts(manager->servers(), "name");
    // One own server plus every subscription server.
    ASSERT_EQ(names.size(), 1u + subscriptions * per_subscription);
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& name) { return name.ends_with("-v2"); }),
              subscriptions * per_subscription);
    // No subscription row may be left marked as updating.
    for (guint i = 0; i < g_list_model_get_n_items(manager->subscriptions()); ++i) {
        auto* row = g_list_model_get_item(manager->subscriptions(), i);
        gboolean updating = TRUE;
        g_object_get(row, "updating", &updating, nullptr);
        g_object_unref(row);
        EXPECT_FALSE(updating) << "subscription row " << i;
    }
    // Pending saves are flushed before the file is compared with the store.
    manager->finish_saving();
    const auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->servers, manager->stored().servers);
}

// An automatic update that the cap on all subscriptions' servers refuses would be refused again at
// every start: it waits for its next interval, as an update that went through does.
TEST_F(DueUpdates, AnUpdateRefusedByTheCapWaitsForItsNextInterval) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    {
        Profiles earlier = profiles_with({}, std::nullopt);
        // The full subscription was updated now and is not due; the second has no last update set
        // and is due.
        earlier.subscriptions = {Subscription{.id = "full", .url = provider->url(), .name = "full", .last_update = now},
                                 Subscription{.id = "due", .url = provider->url(), .name = "due"}};
        const ServerEntry model = testing::loopback_entry("x", 1001);
        earlier.servers.reserve(subscription::max_total_servers);
        // Stops one short of the cap, so with the one due server the store holds exactly
        // max_total_servers; a cap of 10, for example, gives nine here and one due.
        for (std::size_t i = 0; i + 1 < subscription::max_total_servers; ++i) {
            earlier.servers.push_back(ServerEntry{.id = "full-" + std::to_string(i), .group = "full", .server = model.server});
        }
        auto due_server = links::parse_link(text::trim(node_link(1)));
        ASSERT_TRUE(due_server);
        earlier.servers.push_back(ServerEntry{.id = "due-1", .group = "due", .server = *due_server});
        ASSERT_TRUE(earlier.save(home.profiles_file()));
    }
    ManagerHandle manager(with_ca());
    // One server more than the store holds for it: past the cap by one.
    provider->hold(Reply{.body = node_link(1) + node_link(2)});
    provider->release();
    const auto refused = [] { return LogRecorder::instance().matching("automatic subscription update failed").size(); };
    // Cleared after start-up so only this run's messages are counted.
    LogRecorder::instance().clear();
    manager->update_due_subscriptions();
    ASSERT_TRUE(pump_until([&] { return refused() == 1 && manager->tasks().running() == 0 && !manager->rebuilding_lists(); },
                           60s));
    // The log names the cap as the reason.
    EXPECT_NE(LogRecorder::instance().matching(std::string(subscription::too_many_servers_in_all)).size(), 0u);
    const auto& due = manager->stored().subscriptions.at(1);
    // Though refused, the update time moves to now, as for an update that went through.
    EXPECT_GE(due.last_update, now) << "waits for its next interval";
    EXPECT_EQ(std::ranges::count(manager->stored().servers, std::optional<std::string>("due"), &ServerEntry::group), 1)
        << "its servers stay as they were";
    manager->finish_saving();
    const auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->subscriptions.at(1).last_update, due.last_update) << "and so at the next start";

    // A second call straight after must find nothing due and make no request.
    const std::size_t asked = provider->requests();
    manager->update_due_subscriptions();
    ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0; }));
    EXPECT_EQ(provider->requests(), asked) << "not fetched again";
}

TEST_F(DueUpdates, ASuccessfulUpdateMergesTheServersAndKeepsTheSelectionAndTheConnection) {
    earlier_run("Node2");
    ManagerHandle manager(with_ca());
    const auto before = ids_by_name(manager->profiles());
    // The new list drops Node1, keeps Node2 and adds Node3; it is held so the connection comes up
    // first.
    provider->hold(Reply{.body = node_link(2) + node_link(3)});
    manager->update_due_subscriptions();
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); }, 15s)) << manager.text("status-text");
    // Recording starts after connecting, so only what the update causes is seen.
    NotifyRecorder notes(manager.object());
    provider->release();
    ASSERT_TRUE(pump_until([&] {
        return manager->profiles().subscriptions.at(0).last_update > 0 && !manager->rebuilding_lists();
    }));
    // Long enough for a reconnect to have begun, were one started.
    testing::pump_for(300ms);

    const auto after = ids_by_name(manager->profiles());
    EXPECT_EQ(after.count("Node1"), 0u) << "a server the provider dropped goes";
    EXPECT_EQ(after.count("Node3"), 1u) << "a new one comes";
    EXPECT_EQ(after.at("Node2"), before.at("Node2")) << "a server that stayed keeps its id";
    EXPECT_EQ(after.at("own"), before.at("own")) << "the user's own server is not the subscription's";
    EXPECT_EQ(manager->profiles().selected, before.at("Node2"));
    // Rows in stored order: the own server, then the subscription's.
    EXPECT_EQ(testing::texts(manager->servers(), "name"), (std::vector<std::string>{"own", "Node2", "Node3"}));
    EXPECT_TRUE(notes.values("busy").empty()) << "the connection is not touched";
    EXPECT_TRUE(manager.flag("connected"));
    EXPECT_EQ(LogRecorder::instance().matching("automatic subscription update failed").size(), 0u);
    end_connection(manager);
}

TEST_F(DueUpdates, AnUpdateThatRemovesTheConnectedServerMovesTheConnectionToTheNewSelection) {
    earlier_run("Node1");
    ManagerHandle manager(with_ca());
    // Node1, the connected server, is not in the new list.
    provider->hold(Reply{.body = node_link(2) + node_link(3)});
    manager->update_due_subscriptions();
    manager->connect();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); }, 15s)) << manager.text("status-text");
    // Port 1010 + 1, which is Node1's.
    EXPECT_EQ(configured_server_port(), 1011);
    NotifyRecorder notes(manager.object());
    provider->release();
    // Four status changes make up the move: disconnecting, disconnected, connecting and connected,
    // as checked below.
    ASSERT_TRUE(pump_until([&] { return notes.values("status-text").size() >= 4 && manager.flag("connected"); }, 20s))
        << manager.text("status-text");

    const auto selected = manager->profiles().selected;
    ASSERT_TRUE(selected);
    const auto names = ids_by_name(manager->profiles());
    EXPECT_EQ(names.count("Node1"), 0u);
    std::string selected_name;
    for (const auto& entry : manager->profiles().servers) {
        if (entry.id == *selected) selected_name = entry.server.name;
    }
    ASSERT_FALSE(selected_name.empty()) << "the selection names a stored server";
    EXPECT_EQ(manager.text("selected-name"), selected_name);
    // Each candidate's port: 1010 + n for Noden and 1001 for the own server.
    const std::map<std::string, int> ports = {{"own", 1001}, {"Node2", 1012}, {"Node3", 1013}};
    EXPECT_EQ(configured_server_port(), ports.at(selected_name)) << "the engine runs for the new selection";
    EXPECT_EQ(notes.values("status-text"),
              (std::vector<std::string>{"Disconnecting…", "Disconnected", "Connecting…", "Connected · local proxy only"}));
    end_connection(manager);
}

TEST_F(DueUpdates, AFailedUpdateOnlyLogsItsMessageAndLosesNothing) {
    struct Case {
        std::string name;
        Reply reply;
        std::string logged;
    };
    // Each case pairs the provider's answer with the text expected in the lowered warning.
    const std::vector<Case> cases = {
        {"server error", Reply{.status = 500}, "http status 500"},
        {"clash body", Reply{.body = "proxies:\n  - name: a\n"}, "clash/yaml"},
        {"nothing readable", Reply{.body = "no links here"}, "subscription error: "},
    };
    // Set up once: a failed update leaves the store as it was, so the subscription is still due
    // for every case.
    earlier_run("Node1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder::instance().clear();
        ManagerHandle manager(with_ca());
        const Profiles before = manager->profiles();
        provider->hold(c.reply);
        manager->update_due_subscriptions();
        manager->connect();
        ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); }, 15s)) << manager.text("status-text");
        NotifyRecorder notes(manager.object());
        provider->release();
        // The warning arrives asynchronously after the release.
        ASSERT_TRUE(pump_until([] {
            return !LogRecorder::instance().matching("automatic subscription update failed: ").empty();
        }));
        const auto warnings = LogRecorder::instance().matching("automatic subscription update failed: ");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("warning velmora::connection: ")) << warnings[0];
        std::string lowered = warnings[0];
        // Lowered so the match ignores case; the unsigned char keeps tolower's argument in range.
        std::ranges::transform(lowered, lowered.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_NE(lowered.find(c.logged), std::string::npos) << warnings[0];
        EXPECT_EQ(manager->profiles().servers, before.servers);
        EXPECT_EQ(manager->profiles().selected, before.selected);
        // Unchanged subscriptions, last update included, keep it due.
        EXPECT_EQ(manager->profiles().subscriptions, before.subscriptions) << "still due at the next start";
        auto* row = g_list_model_get_item(manager->subscriptions(), 0);
        gboolean updating = TRUE;
        g_object_get(row, "updating", &updating, nullptr);
        g_object_unref(row);
        EXPECT_FALSE(updating);
        EXPECT_TRUE(notes.values("busy").empty()) << "the connection is not touched";
        end_connection(manager);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// At start-up the due updates begin before connect-on-start connects. An update that lands while
// the connection is still being made, and moves the selection, must move the connection too.
TEST_F(DueUpdates, AnUpdateThatLandsWhileConnectingMovesTheConnectionToTheNewSelection) {
    earlier_run("Node1");
    // No engine yet, and the release host holds its answer: the connection stays in the making
    // until the test lets it go on.
    testing::HeldRelease::uninstall(home.core_dir());
    testing::HeldRelease releases(pki);
    // The release host holds its answer, so the engine download stays pending.
    releases.hold();
    ManagerOptions o = with_ca();
    // Engine and geo data come from the held host, trusted through the same test CA.
    o.session.sources = {.releases_url = releases.releases_url(), .geo_data_base = releases.geo_url(),
                         .ca_bundle = pki.ca_file};
    ManagerHandle manager(std::move(o));
    provider->hold(Reply{.body = node_link(2) + node_link(3)});

    manager->update_due_subscriptions();
    manager->connect();
    // The connection has reached the engine download and is still busy when the update is
    // released.
    ASSERT_TRUE(pump_until([&] { return releases.requests() >= 1; }, 15s));
    ASSERT_TRUE(manager.flag("busy"));
    const auto before = manager->profiles().selected;
    provider->release();
    // Node1 is gone from the new list, so the selection must move.
    ASSERT_TRUE(pump_until([&] { return manager->profiles().selected != before && !manager->rebuilding_lists(); }));
    releases.release();
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected") && !manager.flag("busy"); }, 20s))
        << manager.text("status-text");
    // The loop is pumped on and the state checked again, so a reconnect that starts only after the
    // first connect is also waited for.
    testing::pump_for(500ms);
    ASSERT_TRUE(pump_until([&] { return manager.flag("connected") && !manager.flag("busy"); }, 20s));

    std::string selected_name;
    for (const auto& entry : manager->profiles().servers) {
        if (entry.id == manager->profiles().selected) selected_name = entry.server.name;
    }
    EXPECT_EQ(manager.text("selected-name"), selected_name);
    const std::map<std::string, int> ports = {{"own", 1001}, {"Node2", 1012}, {"Node3", 1013}};
    // The selection must be one of the servers still stored.
    ASSERT_EQ(ports.count(selected_name), 1u) << selected_name;
    EXPECT_EQ(configured_server_port(), ports.at(selected_name))
        << "the window shows " << selected_name << " while the engine runs for a server that is gone";
    end_connection(manager);
}

}  // namespace
}  // namespace velmora
