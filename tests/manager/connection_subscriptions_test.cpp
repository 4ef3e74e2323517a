// Adding and updating subscriptions through the manager, against a loopback HTTPS server.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "harness.hpp"
#include "links.hpp"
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

// `count` different links from `from` on, each a valid server, as many as a subscription may list.
std::string many_links(int from, int count) {
    std::string body;
    for (int i = from; i < from + count; ++i) {
        body += "vless://0b7c4f7e-6d2a-4c1b-9f3e-" + std::to_string(100000000000 + i) + "@127.0.0." +
                std::to_string(1 + i % 200) + ":" + std::to_string(1000 + i % 60000) + "?security=tls&type=tcp#N" +
                std::to_string(i) + "\n";
    }
    return body;
}

// A million short links: within the body limit, far past the servers a subscription may bring.
const std::string& million_links() {
    static const std::string body = [] {
        std::string text;
        for (int i = 0; i < 1'000'000; ++i) text += "socks://10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + ":1\n";
        return text;
    }();
    return body;
}

const std::string too_many_servers =
    "This subscription lists more than 50000 servers, more than Velmora can keep. Nothing was changed.";

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds a download's hand-over to the main thread back once armed, until released; the state is
// shared with the hook, which runs on the runtime.
class MergeGate {
public:
    MergeGate() = default;
    MergeGate(const MergeGate&) = delete;
    MergeGate& operator=(const MergeGate&) = delete;
    ~MergeGate() { release(); }
    std::function<void()> hook() const {
        return [state = state_] {
            if (!state->armed) return;
            state->entered = true;
            state->opened.wait_for(std::chrono::seconds(30));
        };
    }
    void arm() { state_->armed = true; }
    bool entered() const { return state_->entered; }
    void release() {
        if (std::exchange(state_->released, true)) return;
        state_->open.set_value();
    }

private:
    struct State {
        std::atomic<bool> armed{false};
        std::atomic<bool> entered{false};
        bool released = false;
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The step a window gives an add to run before its outcome is told: records, at each run, how many
// toasts the window had been told by then.
class OutcomeStep {
public:
    explicit OutcomeStep(TestToastRecorder* window) : state_(std::make_shared<State>(window)) {}
    std::function<void()> step() const {
        return [state = state_] { state->runs.push_back(toasts_of(state->window).size()); };
    }
    const std::vector<std::size_t>& runs() const { return state_->runs; }

private:
    struct State {
        explicit State(TestToastRecorder* shown) : window(TEST_TOAST_RECORDER(g_object_ref(shown))) {}
        ~State() { g_object_unref(window); }
        TestToastRecorder* window;
        std::vector<std::size_t> runs;
    };
    std::shared_ptr<State> state_;
};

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
    // What a failed download says: the provider named by its host alone.
    std::string not_downloaded() const {
        return "Could not download the subscription from https://127.0.0.1:" + std::to_string(server_->port()) + ".";
    }

    ManagerOptions options() const { return ManagerOptions{.ca_bundle = pki().ca_file}; }

    // Adds the subscription and waits for the toast and the lists. The window's step before the
    // outcome (where it takes its download toast away) runs once, right before the outcome.
    std::vector<std::string> add(ManagerHandle& manager) {
        auto* window = testing::make_toast_recorder();
        OutcomeStep step(window);
        manager->add_subscription(address(), VELMORA_TOASTER(window), step.step());
        // Long enough for the largest list a subscription may bring, read in a sanitized build.
        EXPECT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); },
                               std::chrono::seconds(120)));
        EXPECT_EQ(step.runs(), std::vector<std::size_t>{0}) << "the step before the outcome";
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
        {"status", Reply{.status = 503, .body = "busy"}, not_downloaded(), 2},
        {"more servers than a subscription may bring", Reply{.body = million_links()}, too_many_servers, 2},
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
    const auto subscriptions_before = manager->profiles().subscriptions;
    manager->set_latency(before[0].id, 77);
    manager->finish_saving();
    const std::string saved_before = file_text(home.profiles_file());

    struct Case {
        std::string name;
        Reply reply;
        std::string toast;
    };
    const std::vector<Case> failures = {
        {"status", Reply{.status = 404}, not_downloaded()},
        {"clash", Reply{.body = "proxy-groups:\n"}, "This subscription is in Clash format, which Velmora does not support yet."},
        {"no server", Reply{.body = "just text"}, "The subscription could not be read. Check the address."},
        {"more servers than a subscription may bring", Reply{.body = million_links()}, too_many_servers},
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
        EXPECT_TRUE(pump_until([&] { return toasts_of(window).size() > shown; }, std::chrono::seconds(60)));
        return toasts_of(window).back();
    };
    for (const auto& c : failures) {
        answer(c.reply);
        EXPECT_EQ(update(), c.toast) << c.name;
        EXPECT_EQ(manager->profiles().servers, before) << c.name;
        EXPECT_EQ(manager->profiles().subscriptions, subscriptions_before) << c.name;
        EXPECT_EQ(manager->latency(before[0].id), 77) << c.name;
        auto* row = g_list_model_get_item(manager->subscriptions(), 0);
        gboolean updating = TRUE;
        g_object_get(row, "updating", &updating, nullptr);
        g_object_unref(row);
        EXPECT_FALSE(updating) << c.name;
    }
    manager->finish_saving();
    EXPECT_EQ(file_text(home.profiles_file()), saved_before);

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
    // The rows are made a few at a time once the servers are in the store; the toast waits for
    // the save, which may come after the last of them.
    ASSERT_TRUE(pump_until([&] { return manager->rebuilding_lists(); }));
    g_object_unref(window);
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
        OutcomeStep step(window);
        manager->add_subscription(address(), VELMORA_TOASTER(window), step.step());
        // The download ends well before the read.
        ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 1; }));
        testing::pump_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(toasts_of(window).empty());
        EXPECT_TRUE(step.runs().empty()) << "the download's toast stays while nothing is told";
        gate.release();
        ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); }));
        EXPECT_EQ(toasts_of(window), std::vector<std::string>{"3 servers added."});
        EXPECT_EQ(step.runs(), std::vector<std::size_t>{0});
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

// The CPU time the calling thread has used: unlike the wall clock, it does not grow while other
// programs of a busy machine hold the processor.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A large subscription, every server of it new, is read and made ready off the main thread: the
// longest the main loop works between two turns of a timeout is well below what making the list
// ready and merging it on the main thread takes. Measured in the main thread's CPU time, against
// that work done here in the same build; the 50 ms the program aims at are measured by the manager
// benchmark.
TEST_F(ManagerSubscriptions, TheMainLoopTurnsWhileALargeSubscriptionIsMerged) {
    const int count = 24000;
    answer(Reply{.body = many_links(0, count)});
    ManagerHandle manager(options());
    add(manager);
    ASSERT_EQ(manager->profiles().servers.size(), static_cast<std::size_t>(count));
    const std::string id = manager->profiles().subscriptions.at(0).id;
    const std::string next = many_links(count, count);

    // The same update made ready and merged in one go, on a copy of the store.
    Profiles copy = manager->profiles();
    FetchedSubscription fetched;
    fetched.servers = links::parse_links(next).servers;
    ASSERT_EQ(fetched.servers.size(), static_cast<std::size_t>(count));
    const auto before = thread_cpu_time();
    ASSERT_TRUE(copy.apply_subscription_update(id, fetched));
    const auto in_one_go = thread_cpu_time() - before;

    answer(Reply{.body = next});
    struct Beat {
        std::chrono::nanoseconds last = thread_cpu_time();
        std::chrono::nanoseconds worst{};
    } beat;
    const guint source = g_timeout_add(5, +[](gpointer data) -> gboolean {
        auto& b = *static_cast<Beat*>(data);
        const auto now = thread_cpu_time();
        b.worst = std::max(b.worst, now - b.last);
        b.last = now;
        return G_SOURCE_CONTINUE;
    }, &beat);
    auto* window = testing::make_toast_recorder();
    manager->update_subscription(id, VELMORA_TOASTER(window));
    const bool done = pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); },
                                 std::chrono::seconds(120));
    g_source_remove(source);
    ASSERT_TRUE(done);
    EXPECT_EQ(toasts_of(window), std::vector<std::string>{"Subscription updated: 24000 servers."});
    g_object_unref(window);
    EXPECT_EQ(manager->profiles().servers.back().server.name, "N" + std::to_string(2 * count - 1));
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("main_loop_worst_cpu_ms", std::to_string(ms(beat.worst)));
    RecordProperty("in_one_go_cpu_ms", std::to_string(ms(in_one_go)));
    EXPECT_LT(beat.worst, in_one_go * 3 / 4)
        << "the main loop worked " << ms(beat.worst) << " ms without a turn; in one go: " << ms(in_one_go) << " ms";
}

// The servers of a download are made ready on the runtime, and only then merged on the main
// thread into the store as it is by then: what the user changed meanwhile stands.
TEST_F(ManagerSubscriptions, EditsMadeWhileADownloadIsMadeReadyStand) {
    MergeGate first_gate;
    MergeGate second_gate;
    ManagerOptions gated = options();
    gated.before_subscription_merge = [first = first_gate.hook(), second = second_gate.hook()] {
        first();
        second();
    };
    ManagerHandle manager(std::move(gated));
    manager->add_servers({Server{.name = "Hand", .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 1080,
                                 .auth = Auth::UserPass{}}},
                         nullptr);
    answer(Reply{.body = links(0, 3)});
    add(manager);
    answer(Reply{.body = links(10, 2)});
    add(manager);
    const Profiles start = manager->profiles();
    ASSERT_EQ(start.subscriptions.size(), 2u);
    ASSERT_EQ(start.servers.size(), 6u);
    const std::string kept_sub = start.subscriptions[0].id;
    const std::string other_sub = start.subscriptions[1].id;
    const std::string hand = start.servers[0].id;
    const std::string node2 = start.servers[3].id;

    // The update drops node 0, keeps 1 and 2 and brings 3.
    first_gate.arm();
    answer(Reply{.body = links(1, 3)});
    auto* window = testing::make_toast_recorder();
    manager->update_subscription(kept_sub, VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return first_gate.entered(); }));
    EXPECT_TRUE(manager->rename_server(hand, "Renamed meanwhile"));
    manager->remove_subscription(other_sub);
    manager->select_server(node2);
    manager->set_connection_settings(4321, "https://dns.example/q");
    first_gate.release();
    ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); }));
    EXPECT_EQ(toasts_of(window), std::vector<std::string>{"Subscription updated: 3 servers."});

    const Profiles after = manager->profiles();
    std::vector<std::string> names;
    for (const auto& entry : after.servers) names.push_back(entry.server.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Renamed meanwhile", "Node 1", "Node 2", "Node 3"}));
    EXPECT_EQ(after.servers[0].id, hand);
    EXPECT_EQ(after.servers[1].id, start.servers[2].id);
    EXPECT_EQ(after.servers[2].id, node2);
    ASSERT_EQ(after.subscriptions.size(), 1u);
    EXPECT_EQ(after.subscriptions[0].id, kept_sub);
    EXPECT_EQ(after.selected, node2);
    EXPECT_EQ(after.local_port, 4321);
    EXPECT_EQ(testing::texts(manager->servers(), "name"), names);

    // A subscription removed meanwhile stays removed: its download brings nothing back.
    second_gate.arm();
    answer(Reply{.body = links(20, 4)});
    manager->update_subscription(kept_sub, VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return second_gate.entered(); }));
    manager->remove_subscription(kept_sub);
    second_gate.release();
    ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0 && !manager->rebuilding_lists(); }));
    g_object_unref(window);
    const Profiles last = manager->profiles();
    EXPECT_TRUE(last.subscriptions.empty());
    ASSERT_EQ(last.servers.size(), 1u);
    EXPECT_EQ(last.servers[0].server.name, "Renamed meanwhile");
    EXPECT_EQ(last.selected, hand);

    manager->finish_saving();
    auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, last);
}

// A subscription removed while its update is under way is gone when the update lands: nothing is
// said about it, neither that it was updated nor that its update failed.
TEST_F(ManagerSubscriptions, ASubscriptionRemovedWhileItsUpdateIsHeldIsNotReported) {
    struct Case {
        std::string name;
        Reply reply;  // held by the provider for a while
        bool held_before_merge;
    };
    const std::vector<Case> cases = {
        {"downloaded, held before the merge", Reply{.body = links(5, 4)}, true},
        {"refused by the provider", Reply{.status = 500, .head_delay = std::chrono::milliseconds(300)}, false},
    };
    for (const auto& c : cases) {
        MergeGate gate;
        ManagerOptions gated = options();
        gated.before_subscription_merge = gate.hook();
        ManagerHandle manager(std::move(gated));
        manager->add_servers({Server{.name = "Hand", .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 1080,
                                     .auth = Auth::UserPass{}}},
                             nullptr);
        answer(Reply{.body = links(0, 2)});
        add(manager);
        const std::string id = manager->profiles().subscriptions.at(0).id;
        testing::SignalRecorder signals(manager.object());

        if (c.held_before_merge) gate.arm();
        answer(c.reply);
        auto* window = testing::make_toast_recorder();
        manager->update_subscription(id, VELMORA_TOASTER(window));
        if (c.held_before_merge) {
            ASSERT_TRUE(pump_until([&] { return gate.entered(); })) << c.name;
        }
        manager->remove_subscription(id);
        gate.release();
        ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0 && !manager->rebuilding_lists(); }))
            << c.name;
        testing::pump_for(std::chrono::milliseconds(50));
        EXPECT_EQ(toasts_of(window), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(signals.events, std::vector<std::string>{}) << c.name;
        g_object_unref(window);
        const Profiles after = manager->profiles();
        EXPECT_TRUE(after.subscriptions.empty()) << c.name;
        ASSERT_EQ(after.servers.size(), 1u) << c.name;
        EXPECT_EQ(after.servers[0].server.name, "Hand") << c.name;
        EXPECT_EQ(g_list_model_get_n_items(manager->subscriptions()), 0u) << c.name;
    }
}

// "adding-subscriptions" as read now.
guint adds_of(const ManagerHandle& manager) {
    guint adding = 0;
    g_object_get(manager.object(), "adding-subscriptions", &adding, nullptr);
    return adding;
}

bool row_updating(const ManagerHandle& manager, guint position) {
    auto* row = g_list_model_get_item(manager->subscriptions(), position);
    gboolean updating = FALSE;
    g_object_get(row, "updating", &updating, nullptr);
    g_object_unref(row);
    return updating != FALSE;
}

// An add counts as under way from its download through the servers made ready off the main thread
// until its row is in the list, or until it was refused; a refusal is told as a problem and as a
// notification, which the application sends when the window is not in front of the user.
TEST_F(ManagerSubscriptions, AnAddIsUnderWayUntilItsRowIsShownOrItIsRefused) {
    struct Case {
        std::string name;
        Reply reply;
        bool held_before_merge;
        std::string toast;
        std::vector<std::string> events;
        guint rows_after;
    };
    const std::vector<Case> cases = {
        {"added, held while made ready", Reply{.body = links(0, 10)}, true, "10 servers added.", {}, 1},
        {"refused by the provider", Reply{.status = 404, .head_delay = std::chrono::milliseconds(300)}, false,
         not_downloaded(), {"notification:Subscription not added|" + not_downloaded() + "|ok"}, 1},
    };
    MergeGate gate;
    ManagerOptions gated = options();
    gated.before_subscription_merge = gate.hook();
    gated.servers_per_turn = 3;
    ManagerHandle manager(std::move(gated));
    for (const auto& c : cases) {
        testing::SignalRecorder signals(manager.object());
        if (c.held_before_merge) gate.arm();
        answer(c.reply);
        auto* window = testing::make_toast_recorder();
        manager->add_subscription(address(), VELMORA_TOASTER(window));
        EXPECT_EQ(adds_of(manager), 1u) << c.name;
        if (c.held_before_merge) {
            ASSERT_TRUE(pump_until([&] { return gate.entered(); })) << c.name;
            testing::pump_for(std::chrono::milliseconds(50));
            EXPECT_EQ(adds_of(manager), 1u) << c.name << ": while its servers are made ready";
            gate.release();
            // The rows are made three servers a turn: the add stays under way until they are shown.
            ASSERT_TRUE(pump_until([&] { return manager->rebuilding_lists(); })) << c.name;
            EXPECT_EQ(adds_of(manager), 1u) << c.name << ": while its rows are made";
        }
        ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && adds_of(manager) == 0; },
                               std::chrono::seconds(120)))
            << c.name;
        EXPECT_FALSE(manager->rebuilding_lists()) << c.name;
        EXPECT_EQ(toasts_of(window), std::vector<std::string>{c.toast}) << c.name;
        EXPECT_EQ(signals.events, c.events) << c.name;
        EXPECT_EQ(g_list_model_get_n_items(manager->subscriptions()), c.rows_after) << c.name;
        g_object_unref(window);
    }
}

// A row rebuilt while its subscription's update runs, by another change of the lists, still shows
// the update until it ends.
TEST_F(ManagerSubscriptions, AnUpdateStaysShownThroughARebuildOfTheRows) {
    MergeGate gate;
    ManagerOptions gated = options();
    gated.before_subscription_merge = gate.hook();
    ManagerHandle manager(std::move(gated));
    answer(Reply{.body = links(0, 3)});
    add(manager);
    const std::string id = manager->profiles().subscriptions.at(0).id;
    gate.arm();
    auto* window = testing::make_toast_recorder();
    manager->update_subscription(id, VELMORA_TOASTER(window));
    ASSERT_TRUE(pump_until([&] { return gate.entered(); }));
    manager->remove_server(manager->profiles().servers.at(0).id);
    ASSERT_EQ(g_list_model_get_n_items(manager->subscriptions()), 1u);
    EXPECT_TRUE(row_updating(manager, 0));
    gate.release();
    ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); }));
    EXPECT_EQ(toasts_of(window), std::vector<std::string>{"Subscription updated: 3 servers."});
    EXPECT_FALSE(row_updating(manager, 0));
    g_object_unref(window);
}

// All subscriptions together may bring subscription::max_total_servers. The store starts five
// short of it through a subscription made in memory, so that only small lists are downloaded.
TEST_F(ManagerSubscriptions, AddsAndUpdatesPastTheCapOfAllSubscriptionsAreRefused) {
    const std::size_t cap = subscription::max_total_servers;
    const std::string refused =
        "Together, your subscriptions would list more than 200000 servers, more than Velmora can keep. Nothing was "
        "changed; remove a subscription you no longer use to make room.";
    ManagerOptions large_steps = options();
    large_steps.servers_per_turn = 50000;
    ManagerHandle manager(std::move(large_steps));
    {
        Profiles& store = manager->profiles_mut();
        store.subscriptions.push_back(Subscription{.id = "big", .url = address(), .name = "Big",
                                                   .last_update = 4102444800ull});
        store.servers.reserve(cap);
        for (std::size_t i = 0; i < cap - 5; ++i) {
            ServerEntry entry = ServerEntry::create(Server{.name = "b", .protocol = Protocol::Socks, .address = "127.0.0.1",
                                                           .port = 1080, .auth = Auth::UserPass{}});
            entry.group = "big";
            store.servers.push_back(std::move(entry));
        }
        store.servers.push_back(ServerEntry::create(Server{.name = "Hand", .protocol = Protocol::Socks,
                                                           .address = "127.0.0.1", .port = 1081, .auth = Auth::UserPass{}}));
    }
    const auto subscription_servers = [&] {
        return static_cast<std::size_t>(std::ranges::count_if(manager->stored().servers, [](const ServerEntry& e) {
            return e.group.has_value();
        }));
    };

    struct Case {
        std::string name;
        bool update;  // of the first subscription added here; else an add
        int servers;
        std::string toast;
        std::size_t in_subscriptions_after;
    };
    const std::vector<Case> cases = {
        {"add under the cap", false, 2, "2 servers added.", cap - 3},
        {"add past the cap", false, 4, refused, cap - 3},
        {"add up to the cap", false, 3, "3 servers added.", cap},
        {"update past the cap", true, 3, refused, cap},
        {"update under the cap", true, 1, "Subscription updated: 1 server.", cap - 1},
        {"update up to the cap, its own servers replaced", true, 2, "Subscription updated: 2 servers.", cap},
    };
    std::string first;
    for (const auto& c : cases) {
        const std::vector<Subscription> subscriptions_before = manager->stored().subscriptions;
        const std::size_t servers_before = manager->stored().servers.size();
        testing::SignalRecorder signals(manager.object());
        answer(Reply{.body = links(100, c.servers)});
        auto* window = testing::make_toast_recorder();
        if (c.update) {
            manager->update_subscription(first, VELMORA_TOASTER(window));
        } else {
            manager->add_subscription(address(), VELMORA_TOASTER(window));
        }
        ASSERT_TRUE(pump_until([&] { return !toasts_of(window).empty() && !manager->rebuilding_lists(); },
                               std::chrono::seconds(120)))
            << c.name;
        EXPECT_EQ(toasts_of(window), std::vector<std::string>{c.toast}) << c.name;
        g_object_unref(window);
        EXPECT_EQ(subscription_servers(), c.in_subscriptions_after) << c.name;
        if (c.toast == refused) {
            EXPECT_EQ(manager->stored().subscriptions, subscriptions_before) << c.name;
            EXPECT_EQ(manager->stored().servers.size(), servers_before) << c.name;
            const std::string title = c.update ? "Subscription not updated" : "Subscription not added";
            EXPECT_EQ(signals.events, std::vector<std::string>{"notification:" + title + "|" + refused + "|ok"})
                << c.name;
        }
        if (first.empty() && manager->stored().subscriptions.size() > 1) first = manager->stored().subscriptions[1].id;
    }
    EXPECT_EQ(manager->stored().subscriptions.size(), 3u);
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
