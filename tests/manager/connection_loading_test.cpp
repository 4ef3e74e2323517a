// The store read on the runtime at start-up: the manager answers at once, fills its lists over
// several turns once the store has been read, runs what waits for the store only then, and makes
// what the user did meanwhile on the store read instead of saving the defaults it showed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace velmora {
namespace {

using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_for;
using testing::pump_until;

constexpr std::size_t stored_servers = 5000;

Profiles large_store() {
    Profiles profiles;
    for (std::size_t i = 0; i < stored_servers; ++i) {
        Server server{.name = "Server " + std::to_string(i), .protocol = Protocol::Vless,
                      .address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), .port = 443,
                      .auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
        profiles.servers.push_back(ServerEntry{.id = "id-" + std::to_string(i), .country = "DE", .server = server});
    }
    profiles.selected = "id-7";
    profiles.apply_mode = ApplyMode::LocalOnly;
    return profiles;
}

class ManagerLoading : public ::testing::Test {
protected:
    void SetUp() override {
        LogRecorder::instance().clear();
        ASSERT_TRUE(large_store().save(home.profiles_file()));
    }
    static ManagerOptions in_turns() { return ManagerOptions{.servers_per_turn = 1000}; }
    // A manager whose read waits for `gate`.
    ManagerOptions held() const {
        ManagerOptions options = in_turns();
        options.before_store_read = gate.hook();
        return options;
    }
    PrivateHome home;
    testing::ReadGate gate;
};

TEST_F(ManagerLoading, TheListsFillOnceTheStoreIsReadAndWhatWaitsForItRunsAfter) {
    ManagerHandle manager(ManagerHandle::Loading{}, in_turns());
    // Nothing read yet: the manager answers, and the list page is kept rather than the empty one.
    EXPECT_FALSE(manager->loaded());
    EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 0u);
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_TRUE(manager.flag("has-servers"));

    std::vector<std::string> order;
    guint rows_seen = 0;
    manager->when_loaded([&] {
        order.push_back("first");
        rows_seen = g_list_model_get_n_items(manager->servers());
    });
    manager->when_loaded([&] { order.push_back("second"); });
    EXPECT_TRUE(order.empty());

    ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(rows_seen, stored_servers);
    EXPECT_TRUE(manager->loaded());
    EXPECT_EQ(manager.text("selected-name"), "Server 7");
    EXPECT_EQ(manager.text("apply-mode"), "local_only");

    // Once loaded, a waiter runs at once.
    bool ran = false;
    manager->when_loaded([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// What the user changes while the store is read is made on the store read, in the order asked,
// and saved then: nothing of the defaults shown meanwhile replaces the stored servers or settings.
TEST_F(ManagerLoading, EditsMadeDuringTheReadAreMadeOnTheStoredStore) {
    {
        ManagerHandle manager(ManagerHandle::Loading{}, held());
        ASSERT_FALSE(manager->loaded());
        EXPECT_FALSE(manager.flag("loaded"));
        manager->set_apply_mode(ApplyMode::SystemProxy);
        manager->set_apply_mode(ApplyMode::Tunnel);
        manager->set_connection_settings(3080, "https://dns.example/q");
        manager->set_custom_rules({RouteRule{"example.org", RuleTarget::Direct}});
        manager->set_route_preset(RoutePreset::All);
        manager->select_server("id-9");
        manager->select_server("not-stored");
        EXPECT_TRUE(manager->rename_server("id-3", "  Renamed  "));
        EXPECT_FALSE(manager->rename_server("id-3", "   ")) << "a rename the store would refuse is refused now";
        manager->remove_server("id-4");
        // Nothing is written before the read: the file still holds the user's store.
        manager->finish_saving();
        EXPECT_EQ(Profiles::load(home.profiles_file())->servers.size(), stored_servers);

        gate.release();
        ASSERT_TRUE(pump_until([&] { return manager->loaded() && !manager->rebuilding_lists(); }));
        EXPECT_TRUE(manager.flag("loaded"));
        EXPECT_EQ(manager.text("apply-mode"), "tunnel");
        EXPECT_EQ(manager.text("route-preset"), "all");
        EXPECT_EQ(manager.text("selected-name"), "Server 9");
        EXPECT_EQ(g_list_model_get_n_items(manager->servers()), stored_servers - 1);
        manager->finish_saving();
    }
    auto stored = Profiles::load(home.profiles_file());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->servers.size(), stored_servers - 1);
    EXPECT_EQ(stored->apply_mode, ApplyMode::Tunnel);
    EXPECT_EQ(stored->route_preset, RoutePreset::All);
    EXPECT_EQ(stored->local_port, 3080);
    EXPECT_EQ(stored->dns, "https://dns.example/q");
    EXPECT_EQ(stored->custom_rules, (std::vector<RouteRule>{{"example.org", RuleTarget::Direct}}));
    EXPECT_EQ(stored->selected, "id-9");
    EXPECT_EQ(stored->servers[3].server.name, "Renamed");
    EXPECT_EQ(stored->servers[4].id, "id-5");
}

// Servers imported during the read are counted against the stored ones and told once they are in
// the lists; the count is never said before.
TEST_F(ManagerLoading, ServersAddedDuringTheReadJoinTheStoredOnesAndAreCountedThen) {
    std::vector<std::uint64_t> told;
    {
        ManagerHandle manager(ManagerHandle::Loading{}, held());
        Server known = large_store().servers[2].server;
        Server fresh = known;
        fresh.address = "192.0.2.1";
        manager->add_servers({known, fresh, fresh}, [&](std::uint64_t added) {
            told.push_back(added);
            EXPECT_EQ(g_list_model_get_n_items(manager->servers()), stored_servers + 1);
        });
        pump_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(told.empty());
        gate.release();
        ASSERT_TRUE(pump_until([&] { return !told.empty() && !manager->rebuilding_lists(); }));
        manager->finish_saving();
    }
    EXPECT_EQ(told, (std::vector<std::uint64_t>{1}));
    auto stored = Profiles::load(home.profiles_file());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->servers.size(), stored_servers + 1);
    EXPECT_EQ(stored->servers.back().server.address, "192.0.2.1");
    EXPECT_EQ(stored->selected, "id-7") << "the stored selection stays";
}

// "N servers added" is said once the servers are on disk, so that a crash or a kill right after
// it keeps them: the file holds them when the toast's text is asked for, into a store read already
// and into one still being read.
TEST_F(ManagerLoading, AnImportIsToldOnlyOnceItsServersAreOnDisk) {
    struct Case {
        const char* name;
        bool during_read;
    };
    const Case cases[] = {{"into the store read", false}, {"during the read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(large_store().save(home.profiles_file()));
        testing::ReadGate case_gate;
        ManagerOptions options = in_turns();
        options.before_store_read = case_gate.hook();
        ManagerHandle manager(ManagerHandle::Loading{}, std::move(options));
        if (!c.during_read) {
            case_gate.release();
            ASSERT_TRUE(pump_until([&] { return manager->loaded() && !manager->rebuilding_lists(); }));
        }
        Server fresh = large_store().servers[0].server;
        fresh.address = "192.0.2.1";
        std::vector<std::uint64_t> told;
        std::optional<std::size_t> on_disk;
        manager->add_servers({fresh}, [&](std::uint64_t added) {
            told.push_back(added);
            auto stored = Profiles::load(home.profiles_file());
            on_disk = stored ? std::ranges::count(stored->servers, std::string("192.0.2.1"),
                                                  [](const ServerEntry& entry) { return entry.server.address; })
                             : 0;
        });
        case_gate.release();
        ASSERT_TRUE(pump_until([&] { return !told.empty(); }));
        EXPECT_EQ(told, (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(on_disk, 1u) << "told before the server was written";
    }
}

// A Quit while the store is read waits for the read, within its limit, and saves what was changed
// meanwhile; a read that takes longer loses those changes, and that is logged and told (the window
// may be gone: the notification carries it).
TEST_F(ManagerLoading, AQuitDuringTheReadSavesWhatWasChangedMeanwhileOrSaysItWasNot) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool read_ends_in_time;
    };
    const Case cases[] = {{"the read ends within the limit", 60s, true}, {"the read outlasts the limit", 300ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(large_store().save(home.profiles_file()));
        LogRecorder::instance().clear();
        testing::ReadGate case_gate;
        ManagerOptions options = in_turns();
        options.before_store_read = case_gate.hook();
        ManagerHandle manager(ManagerHandle::Loading{}, std::move(options));
        testing::SignalRecorder signals(manager.object());
        Server fresh = large_store().servers[0].server;
        fresh.address = "192.0.2.1";
        bool told = false;
        manager->add_servers({fresh}, [&](std::uint64_t) { told = true; });
        EXPECT_TRUE(manager->rename_server("id-3", "Renamed"));
        // The read goes on while quit waits; the main loop no longer runs.
        std::thread reader;
        if (c.read_ends_in_time) {
            reader = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                case_gate.release();
            });
        }
        manager->finish_read_before_quit(c.limit);
        manager->finish_saving();
        if (reader.joinable()) reader.join();
        case_gate.release();

        auto stored = Profiles::load(home.profiles_file());
        ASSERT_TRUE(stored.has_value());
        if (c.read_ends_in_time) {
            ASSERT_EQ(stored->servers.size(), stored_servers + 1);
            EXPECT_EQ(stored->servers.back().server.address, "192.0.2.1");
            EXPECT_EQ(stored->servers[3].server.name, "Renamed");
            EXPECT_TRUE(LogRecorder::instance().matching("are not saved").empty());
        } else {
            EXPECT_EQ(stored->servers.size(), stored_servers) << "the defaults shown meanwhile were saved";
            EXPECT_EQ(stored->servers[3].server.name, "Server 3");
            EXPECT_EQ(LogRecorder::instance().matching("2 changes made meanwhile are not saved").size(), 1u);
            EXPECT_EQ(std::ranges::count_if(signals.events,
                                            [](const std::string& event) {
                                                return event.starts_with("notification:Changes not saved|Velmora was "
                                                                         "closed before");
                                            }),
                      1)
                << ::testing::PrintToString(signals.events);
        }
        EXPECT_FALSE(told) << "nothing is counted in a window that is closing";
    }
}

// A Connect asked for during the read shows that it is on its way; a Disconnect meanwhile cancels
// it, and without one it goes on once the store is read (here to a store without a selection).
TEST_F(ManagerLoading, AConnectDuringTheReadIsShownAndADisconnectCancelsIt) {
    struct Case {
        const char* name;
        bool disconnect;
        const char* status_after;
    };
    const Case cases[] = {
        {"cancelled", true, "Disconnected"},
        {"kept", false, "Choose a server to connect"},
    };
    Profiles store = large_store();
    store.selected.reset();
    ASSERT_TRUE(store.save(home.profiles_file()));
    for (const auto& c : cases) {
        testing::ReadGate case_gate;
        ManagerOptions options = in_turns();
        options.before_store_read = case_gate.hook();
        ManagerHandle manager(ManagerHandle::Loading{}, std::move(options));
        testing::NotifyRecorder notes(manager.object());
        manager->connect();
        EXPECT_TRUE(manager.flag("busy")) << c.name;
        EXPECT_EQ(manager.text("status-text"), "Connecting…") << c.name;
        manager->connect();  // a second press while it waits changes nothing
        if (c.disconnect) {
            manager->disconnect();
            EXPECT_FALSE(manager.flag("busy")) << c.name;
            EXPECT_EQ(manager.text("status-text"), "Disconnected") << c.name;
        }
        notes.clear();
        case_gate.release();
        ASSERT_TRUE(pump_until([&] { return manager->loaded() && !manager->rebuilding_lists(); })) << c.name;
        pump_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(manager.flag("busy")) << c.name;
        EXPECT_FALSE(manager.flag("connected")) << c.name;
        EXPECT_EQ(manager.text("status-text"), c.status_after) << c.name;
        if (c.disconnect) {
            EXPECT_TRUE(notes.values("status-text").empty()) << c.name << ": nothing started after the Disconnect";
        }
    }
}

}  // namespace
}  // namespace velmora
