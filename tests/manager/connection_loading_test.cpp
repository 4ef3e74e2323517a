// The store read on the runtime at start-up: the manager answers at once, fills its lists over
// several turns once the store has been read, runs what waits for the store only then, and never
// saves the defaults it showed meanwhile over the user's store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace velmora {
namespace {

using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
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
    PrivateHome home;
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

TEST_F(ManagerLoading, AnEditOfTheDefaultsShownMeanwhileIsNotSavedOverTheStore) {
    {
        ManagerHandle manager(ManagerHandle::Loading{}, in_turns());
        ASSERT_FALSE(manager->loaded());
        // The mode switched before the store arrived: an edit of the empty default store.
        manager->profiles_mut().apply_mode = ApplyMode::Tunnel;
        manager->save_profiles();
        ASSERT_TRUE(pump_until([&] { return manager->loaded() && !manager->rebuilding_lists(); }));
        EXPECT_EQ(manager.text("apply-mode"), "local_only");
        manager->finish_saving();
    }
    auto stored = Profiles::load(home.profiles_file());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->servers.size(), stored_servers);
    EXPECT_EQ(stored->apply_mode, ApplyMode::LocalOnly);
}

}  // namespace
}  // namespace velmora
