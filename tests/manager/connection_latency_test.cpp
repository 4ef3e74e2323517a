// Latency tests of every server and the fastest-server search.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "harness.hpp"
#include "listeners.hpp"

namespace velmora {
namespace {

using testing::Listener;
using testing::LogRecorder;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::PrivateHome;
using testing::pump_until;

ServerEntry loopback(std::string id, std::uint16_t port) {
    Server server{.name = id, .protocol = Protocol::Vless, .address = "127.0.0.1", .port = port,
                  .auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
    return ServerEntry{.id = std::move(id), .server = std::move(server)};
}

// Reads one row's latency; g_list_model_get_item returns a new reference, which is dropped after
// reading. In these tests -1 means untested, -3 being tested, -2 failed, and 0 or more a time in
// ms.
std::int32_t row_latency(ManagerHandle& manager, guint index) {
    auto* item = VELMORA_SERVER_OBJECT(g_list_model_get_item(manager->servers(), index));
    const auto value = server_object::latency_ms(item);
    g_object_unref(item);
    return value;
}

// Each test gets a private home and a cleared process-wide log recorder.
class ManagerLatency : public ::testing::Test {
protected:
    void SetUp() override { LogRecorder::instance().clear(); }

    // Writes the store before a manager is created, since the manager reads it then. ASSERT inside
    // a void helper returns only from the helper, so the test goes on after a failed save.
    void store(const std::vector<ServerEntry>& servers, OptionalText selected = std::nullopt, bool auto_select = false) {
        Profiles profiles;
        profiles.servers = servers;
        profiles.selected = std::move(selected);
        profiles.auto_select = auto_select;
        ASSERT_TRUE(profiles.save(home.profiles_file()));
    }

    PrivateHome home;
};

// test_all sets every row to -3 at once, then gives each row its own result. The closed port gives
// -2, and the accepting ones give a time.
TEST_F(ManagerLatency, TestAllShowsTestingThenTimesOrFailures) {
    Listener fast(Listener::Kind::Accepting);
    Listener closed(Listener::Kind::Closed);
    Listener also_fast(Listener::Kind::Accepting);
    store({loopback("a", fast.port()), loopback("b", closed.port()), loopback("c", also_fast.port())});
    ManagerHandle manager;
    // The middle row is held and watched, to record each latency notification it goes through.
    auto* middle = g_list_model_get_item(manager->servers(), 1);
    NotifyRecorder row_notes(middle);
    NotifyRecorder notes(manager.object());

    manager->test_all();
    EXPECT_TRUE(manager.flag("testing"));
    for (guint i = 0; i < 3; ++i) EXPECT_EQ(row_latency(manager, i), -3);
    // Ignored because testing is already true; the notifications recorded below show a single run.
    manager->test_all();  // a second request while one runs does nothing
    ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }));

    EXPECT_GE(row_latency(manager, 0), 0);
    EXPECT_EQ(row_latency(manager, 1), -2);
    EXPECT_GE(row_latency(manager, 2), 0);
    // The middle row notifies exactly twice: -3 at the start and -2 at the end.
    EXPECT_EQ(row_notes.values("latency-ms"), (std::vector<std::string>{"-3", "-2"}));
    EXPECT_EQ(notes.values("testing"), (std::vector<std::string>{"true", "false"}));
    // test_all sets testing but never busy.
    EXPECT_TRUE(notes.values("busy").empty()) << "a test of all servers is no connection work";
    g_object_unref(middle);
}

// With an empty store, test_all starts no task and emits no notification.
TEST_F(ManagerLatency, NothingToTestStartsNothing) {
    ManagerHandle manager;
    NotifyRecorder notes(manager.object());
    manager->test_all();
    EXPECT_TRUE(notes.events().empty());
    EXPECT_EQ(manager->tasks().running(), 0u);
}

// A probe that throws instead of returning results still ends with testing cleared and every row
// marked failed, none left at -3.
TEST_F(ManagerLatency, ATaskThatFailsAsAWholeLeavesNoRowTesting) {
    Listener fast(Listener::Kind::Accepting);
    store({loopback("a", fast.port()), loopback("b", fast.port())}, "a", true);
    ManagerHandle manager(ManagerOptions{
        .latency_probe = [](std::vector<Server>, std::shared_ptr<connection::LatencyTally>)
            -> boost::asio::awaitable<std::vector<Result<std::uint32_t>>> {
            throw std::runtime_error("probe pool gone");
            // The co_return makes the lambda a coroutine, so the throw happens inside the awaited
            // task rather than at the call.
            co_return std::vector<Result<std::uint32_t>>{};
        }});
    manager->test_all();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }));
    EXPECT_EQ(row_latency(manager, 0), -2);
    EXPECT_EQ(row_latency(manager, 1), -2);
    // A refresh rebuilds rows from the remembered latencies, so the failed mark survives it.
    manager->refresh();
    EXPECT_EQ(row_latency(manager, 0), -2) << "still failed after a refresh";
}

// With auto_select, connect first searches for the fastest server. A disconnect during the search
// clears busy and testing at once and puts back the latencies from before the search.
TEST_F(ManagerLatency, ADisconnectEndsTheSearchAtOnceAndConnectsNothing) {
    // Servers that never answer: the whole run would take about 2 x 4 s.
    std::vector<std::unique_ptr<Listener>> holes;
    std::vector<ServerEntry> servers;
    for (int i = 0; i < 16; ++i) {
        holes.push_back(std::make_unique<Listener>(Listener::Kind::BlackHole));
        servers.push_back(loopback("hole" + std::to_string(i), holes.back()->port()));
    }
    // hole3 is selected, so any late result of the search would show as a changed selection.
    store(servers, "hole3", true);
    ManagerHandle manager;
    // A measured value differs from -1, so putting it back can be told apart from a reset.
    manager->set_latency("hole0", 42);  // measured earlier
    NotifyRecorder notes(manager.object());
    manager->connect();
    EXPECT_TRUE(manager.flag("busy"));
    EXPECT_EQ(manager.text("status-text"), "Finding the fastest server…");
    testing::pump_for(std::chrono::milliseconds(100));  // the probes are under way
    // A second connect while busy is ignored, so busy is notified true only once.
    manager->connect();  // busy: nothing
    manager->disconnect();
    // At once, without waiting for a probe.
    EXPECT_FALSE(manager.flag("busy"));
    EXPECT_FALSE(manager.flag("testing"));
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_EQ(row_latency(manager, 0), 42) << "the value from before the search is back";
    // Rows that were never measured go back to -1, not to -3.
    for (guint i = 1; i < servers.size(); ++i) EXPECT_EQ(row_latency(manager, i), -1) << i;
    // Nothing of the cancelled run arrives later.
    testing::pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(row_latency(manager, 0), 42);
    EXPECT_EQ(row_latency(manager, 1), -1);
    EXPECT_EQ(manager->profiles().selected, "hole3");
    EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Finding the fastest server…", "Disconnected"}));
    EXPECT_EQ(notes.values("busy"), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(notes.values("testing"), (std::vector<std::string>{"true", "false"}));
}

// Every probe fails, and there is no selection, so the search ends without connecting and asks for
// a server; the selection stays empty.
TEST_F(ManagerLatency, ASearchWhereEveryProbeFailsKeepsTheSelection) {
    Listener closed(Listener::Kind::Closed);
    Listener hole(Listener::Kind::BlackHole);
    // No selection at all: the search ends asking for a server.
    store({loopback("a", closed.port()), loopback("b", hole.port())}, std::nullopt, true);
    ManagerHandle manager;
    manager->connect();
    // 15 seconds leaves room for the black hole's probe to time out.
    ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }, std::chrono::seconds(15)));
    EXPECT_EQ(row_latency(manager, 0), -2);
    EXPECT_EQ(row_latency(manager, 1), -2) << "a black hole times out";
    EXPECT_EQ(manager->profiles().selected, std::nullopt);
    EXPECT_EQ(manager.text("status-text"), "Choose a server to connect");
    EXPECT_FALSE(manager.flag("connected"));
}

TEST_F(ManagerLatency, AConnectDuringATestOfAllServersUsesItsResults) {
    // The connect is not dropped: it waits for the running test and connects to its fastest
    // server. A Disconnect meanwhile ends only the search; the test, the user's own, goes on.
    Listener closed(Listener::Kind::Closed);
    Listener fast(Listener::Kind::Accepting);
    // Runs twice on fresh managers: once letting the connect go on, once ending it with a
    // disconnect.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "connecting");
        store({loopback("a", closed.port()), loopback("b", fast.port())}, "a", true);
        ManagerHandle manager;
        // The user's test of all servers is already running when connect is called.
        manager->test_all();
        NotifyRecorder notes(manager.object());
        manager->connect();
        EXPECT_TRUE(manager.flag("busy"));
        EXPECT_EQ(manager.text("status-text"), "Finding the fastest server…");
        if (cancel) {
            manager->disconnect();
            EXPECT_FALSE(manager.flag("busy"));
            // The disconnect ends only the search: busy is cleared, but the user's test keeps
            // testing true.
            EXPECT_TRUE(manager.flag("testing"));
        }
        ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }));
        EXPECT_EQ(row_latency(manager, 0), -2);
        EXPECT_GE(row_latency(manager, 1), 0);
        if (cancel) {
            // Cancelled: the test's results leave the selection at "a".
            EXPECT_EQ(manager->profiles().selected, "a");
            EXPECT_EQ(notes.values("status-text"), (std::vector<std::string>{"Finding the fastest server…", "Disconnected"}));
            EXPECT_FALSE(manager.flag("busy"));
        } else {
            // Not cancelled: the search picks b, the only server that answered.
            EXPECT_EQ(manager->profiles().selected, "b");
            const auto statuses = notes.values("status-text");
            ASSERT_GE(statuses.size(), 2u);
            // The first status is the search; the second is the connect that follows it.
            EXPECT_EQ(statuses[1], "Connecting…") << ::testing::PrintToString(statuses);
            // No engine here: the session ends by itself.
            ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }));
        }
    }
}

}  // namespace
}  // namespace velmora
