// The manager's list models, derived properties, profile loading and saving, and store edits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <array>
#include <functional>
#include <limits>

#include "access.hpp"
#include "harness.hpp"

namespace velmora {
namespace {

using testing::LogRecorder;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::PrivateHome;
using testing::texts;

// VMess gets Auth::Vmess and every other protocol Auth::Vless, both with the same id. Security is
// none unless given.
Server make_server(std::string name, std::string address, std::uint16_t port, Protocol protocol = Protocol::Vless,
                   Security security = Security::None{}) {
    Server server{.name = std::move(name), .protocol = protocol, .address = std::move(address), .port = port};
    if (protocol == Protocol::Vmess) server.auth = Auth::Vmess{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"};
    else server.auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"};
    server.security = std::move(security);
    return server;
}

// A store entry with an optional group, which holds a subscription id, and an optional country
// code.
ServerEntry entry(std::string id, Server server, OptionalText group = std::nullopt, OptionalText country = std::nullopt) {
    return ServerEntry{.id = std::move(id), .group = std::move(group), .country = std::move(country),
                       .server = std::move(server)};
}

// ASSERT in a void helper returns only from the helper, so a failed save does not stop the calling
// test.
void store(const PrivateHome& home, const Profiles& profiles) {
    ASSERT_TRUE(profiles.save(home.profiles_file()));
}

// Collects every row's latency in list order; each item arrives as a new reference and is
// unreferenced after reading.
std::vector<int> latencies(GListModel* model) {
    std::vector<int> out;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        auto* item = VELMORA_SERVER_OBJECT(g_list_model_get_item(model, i));
        out.push_back(server_object::latency_ms(item));
        g_object_unref(item);
    }
    return out;
}

class ManagerLists : public ::testing::Test {
protected:
    void SetUp() override { LogRecorder::instance().clear(); }
    PrivateHome home;
};

// With no store file the manager starts empty with defaults (system_proxy, smart, no engine
// preview) and logs no error, unlike the case of a broken store.
TEST_F(ManagerLists, NoStoreGivesTheEmptyStateWithoutAnError) {
    ManagerHandle manager;
    EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 0u);
    EXPECT_EQ(g_list_model_get_n_items(manager->subscriptions()), 0u);
    EXPECT_FALSE(manager.flag("has-servers"));
    EXPECT_FALSE(manager.flag("has-subscriptions"));
    EXPECT_EQ(manager.text("status-text"), "Disconnected");
    EXPECT_EQ(manager.text("apply-mode"), "system_proxy");
    EXPECT_EQ(manager.text("route-preset"), "smart");
    EXPECT_EQ(manager.text("selected-name"), "");
    EXPECT_EQ(manager->engine_config_preview(), std::nullopt);
    EXPECT_TRUE(LogRecorder::instance().matching("error").empty());
}

// Rows take their texts from the store. A subtitle starts with the subscription's name only when
// the group names an existing subscription, followed by protocol, security and address:port.
TEST_F(ManagerLists, ServerRowsAndDerivedProperties) {
    Profiles profiles;
    profiles.subscriptions.push_back(Subscription{.id = "sub-work", .url = "https://p.example/s", .name = "Work"});
    profiles.servers = {
        entry("id-1", make_server("Reality", "10.0.0.1", 443, Protocol::Vless, Security::Reality{}), "sub-work", "de"),
        entry("id-2", make_server("Plain", "10.0.0.2", 8080, Protocol::Vmess)),
        entry("id-3", make_server("Tls", "example.org", 8443, Protocol::Vless, Security::Tls{})),
    };
    profiles.selected = "id-1";
    profiles.apply_mode = ApplyMode::Tunnel;
    profiles.route_preset = RoutePreset::OnlyListed;
    profiles.auto_select = true;
    store(home, profiles);

    ManagerHandle manager;
    // Only the first server has a group, and that subscription exists, so only its subtitle
    // carries the "Work" prefix.
    EXPECT_EQ(texts(manager->servers(), "subtitle"), (std::vector<std::string>{
        "Work \u00b7 VLESS \u00b7 REALITY \u00b7 10.0.0.1:443",
        "VMess \u00b7 sem TLS \u00b7 10.0.0.2:8080",
        "VLESS \u00b7 TLS \u00b7 example.org:8443",
    }));
    EXPECT_EQ(texts(manager->servers(), "group"), (std::vector<std::string>{"sub-work", "", ""}));
    EXPECT_EQ(texts(manager->servers(), "country"), (std::vector<std::string>{"de", "", ""}));
    EXPECT_EQ(latencies(manager->servers()), (std::vector<int>{-1, -1, -1}));
    EXPECT_EQ(manager.text("selected-name"), "Reality");
    // The country code "de" becomes a flag made of two regional-indicator symbols, one for each
    // letter.
    EXPECT_EQ(manager.text("selected-flag"), "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(manager.text("apply-mode"), "tunnel");
    EXPECT_EQ(manager.text("route-preset"), "only_listed");
    EXPECT_TRUE(manager.flag("auto-select"));
    EXPECT_TRUE(manager.flag("has-servers"));
    EXPECT_TRUE(manager.flag("has-subscriptions"));
    // The selected server's row reports selected TRUE. The port is read into a guint, matching the
    // property's type.
    auto* first = VELMORA_SERVER_OBJECT(g_list_model_get_item(manager->servers(), 0));
    gboolean selected = FALSE;
    guint port = 0;
    g_object_get(first, "selected", &selected, "port", &port, nullptr);
    EXPECT_TRUE(selected);
    EXPECT_EQ(port, 443u);
    g_object_unref(first);
    const auto preview = manager->engine_config_preview();
    ASSERT_TRUE(preview);
    // A preview exists while a server is selected; the check only looks for two-space indentation.
    EXPECT_NE(preview->find("\n  \""), std::string::npos) << "indented by two spaces";

    // A server whose subscription is gone keeps its group but shows no prefix.
    manager->profiles_mut().subscriptions.clear();
    manager->refresh();
    EXPECT_EQ(texts(manager->servers(), "subtitle")[0], "VLESS \u00b7 REALITY \u00b7 10.0.0.1:443");
    EXPECT_EQ(texts(manager->servers(), "group")[0], "sub-work");
}

// A subscription's subtitle is its server count, followed by a quota part "used of total" when
// both are known. fraction is used over total, held between 0 and 1.
TEST_F(ManagerLists, SubscriptionSubtitlesWithQuotaAndExpiry) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        UserInfo info;
        std::string quota_part;  // empty: no quota part
        double fraction;
    };
    // "half" is 500 + 500 = 1000 of 2000 bytes, giving 1.0 kB of 2.0 kB and 0.5. "over total" is
    // 3000 of 1000, capped at 1.0. "total zero" prints 0 B with fraction 0, not a division by
    // zero. With no total, or no use, there is no quota part. In "overflow saturates" max + 10
    // would wrap, so the sum stays at the maximum.
    const std::vector<Case> cases = {
        {"total zero", {.upload = 0, .download = 1500000, .total = 0}, "1.5 MB of 0 B used", 0.0},
        {"no total", {.upload = 2000000000}, "", 0.0},
        {"half", {.upload = 500, .download = 500, .total = 2000}, "1.0 kB of 2.0 kB used", 0.5},
        {"over total", {.download = 3000, .total = 1000}, "3.0 kB of 1.0 kB used", 1.0},
        {"total without use", {.total = 1000}, "", 0.0},
        {"overflow saturates", {.upload = max, .download = 10, .total = 100},
         access::format_bytes(max) + " of 100 B used", 1.0},
    };
    Profiles profiles;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        profiles.subscriptions.push_back(
            Subscription{.id = "s" + std::to_string(i), .url = "https://p.example/", .name = cases[i].name,
                         .user_info = cases[i].info});
    }
    // Server counts: two for the first subscription, one for the second.
    profiles.servers = {entry("a", make_server("A", "10.0.0.1", 1), "s0"), entry("b", make_server("B", "10.0.0.2", 2), "s0"),
                        entry("c", make_server("C", "10.0.0.3", 3), "s1")};
    // An expiry time adds an "expires" part to the subtitle; an expiry of 0 counts as none.
    profiles.subscriptions.push_back(Subscription{.id = "dated", .url = "https://p.example/", .name = "dated",
                                                  .user_info = UserInfo{.expire = 1798675200}});
    profiles.subscriptions.push_back(Subscription{.id = "undated", .url = "https://p.example/", .name = "undated",
                                                  .user_info = UserInfo{.expire = 0}});
    store(home, profiles);

    ManagerHandle manager;
    const auto subtitles = texts(manager->subscriptions(), "subtitle");
    // One row for each case, plus the dated and the undated subscriptions.
    ASSERT_EQ(subtitles.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Counts come from servers whose group equals the subscription id: s0 has a and b, s1 has
        // c. One server takes the singular.
        const std::string count = i == 0 ? "2 servers" : i == 1 ? "1 server" : "0 servers";
        const std::string expected = c.quota_part.empty() ? count : count + " \u00b7 " + c.quota_part;
        EXPECT_EQ(subtitles[i], expected) << c.name;
        auto* item = g_list_model_get_item(manager->subscriptions(), static_cast<guint>(i));
        double fraction = -1;
        gboolean has_quota = FALSE;
        g_object_get(item, "fraction", &fraction, "has-quota", &has_quota, nullptr);
        // has-quota is TRUE exactly when the subtitle has a quota part.
        EXPECT_EQ(has_quota != FALSE, !c.quota_part.empty()) << c.name;
        EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.name;
        g_object_unref(item);
    }
    // 2027-01-01 00:00 UTC in the C locale's date form, whatever the time zone makes of the day.
    EXPECT_TRUE(subtitles[cases.size()].starts_with("0 servers \u00b7 expires 12/31/26") ||
                subtitles[cases.size()].starts_with("0 servers \u00b7 expires 01/01/27"))
        << subtitles[cases.size()];
    EXPECT_EQ(subtitles[cases.size() + 1], "0 servers");
}

// Latencies are remembered by server id apart from the rows, so they survive a rebuild and reach a
// row added later under a known id. Unknown ids start at -1.
TEST_F(ManagerLists, LatenciesSurviveARefreshAndNewServersStartUntested) {
    Profiles profiles;
    profiles.servers = {entry("a", make_server("A", "10.0.0.1", 1)), entry("b", make_server("B", "10.0.0.2", 2))};
    store(home, profiles);
    ManagerHandle manager;
    manager->set_latency("a", 120);
    manager->set_latency("b", -2);
    manager->set_latency("gone", 5);  // no row, but remembered
    EXPECT_EQ(latencies(manager->servers()), (std::vector<int>{120, -2}));
    manager->profiles_mut().servers.push_back(entry("c", make_server("C", "10.0.0.3", 3)));
    manager->profiles_mut().servers.push_back(entry("gone", make_server("G", "10.0.0.4", 4)));
    manager->refresh();
    // a keeps 120 and b keeps -2; c is new and gets -1; "gone" gets the 5 recorded before its row
    // existed.
    EXPECT_EQ(latencies(manager->servers()), (std::vector<int>{120, -2, -1, 5}));
}

// Handlers that run while rows change may edit the store and refresh it, and the list still ends
// up consistent.
TEST_F(ManagerLists, HandlersMayEditTheStoreWhileRowsChange) {
    Profiles profiles;
    for (int i = 0; i < 5; ++i) {
        profiles.servers.push_back(entry("id-" + std::to_string(i), make_server("S", "10.0.0.1", 1000 + i)));
    }
    store(home, profiles);
    ManagerHandle manager;

    // A latency handler that removes the server it watches, and a list handler that refreshes.
    auto* row = g_list_model_get_item(manager->servers(), 2);
    struct Context {
        ConnectionManager* manager;
        int list_changes = 0;
    } context{&*manager};
    g_signal_connect(row, "notify::latency-ms", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<Context*>(data)->manager->remove_server("id-2");
                     }),
                     &context);
    const gulong items_handler = g_signal_connect(
        manager->servers(), "items-changed", G_CALLBACK(+[](GListModel*, guint, guint, guint, gpointer data) {
            auto* ctx = static_cast<Context*>(data);
            // Only the first items-changed refreshes, so a refresh cannot keep setting itself off.
            if (++ctx->list_changes == 1) ctx->manager->refresh();
        }),
        &context);
    // This notifies id-2's row, whose handler removes id-2; the resulting items-changed then
    // refreshes, all inside this call.
    manager->set_latency("id-2", 42);
    g_signal_handler_disconnect(manager->servers(), items_handler);
    g_object_unref(row);

    EXPECT_EQ(texts(manager->servers(), "id"), (std::vector<std::string>{"id-0", "id-1", "id-3", "id-4"}));
    manager->set_latency("id-3", 7);
    // The list is now id-0, id-1, id-3, id-4, so id-3's latency shows at the third position.
    EXPECT_EQ(latencies(manager->servers()), (std::vector<int>{-1, -1, 7, -1}));
}

// Every "items-changed" of a list as (position, removed, added).
class ListChanges {
public:
    using Change = std::array<guint, 3>;
    // The handler is disconnected in the destructor, so the model must outlive this object.
    explicit ListChanges(GListModel* model) : model_(model) {
        handler_ = g_signal_connect(model, "items-changed",
                                    G_CALLBACK(+[](GListModel*, guint position, guint removed, guint added, gpointer self) {
                                        // Records one change as position, removed count, added
                                        // count.
                                        static_cast<ListChanges*>(self)->changes.push_back({position, removed, added});
                                    }),
                                    this);
    }
    ~ListChanges() { g_signal_handler_disconnect(model_, handler_); }
    std::vector<Change> changes;

private:
    GListModel* model_;
    gulong handler_;
};

// Five servers, S0 to S4 on ports 1000 to 1004, with the last one selected.
Profiles five_servers() {
    Profiles profiles;
    for (int i = 0; i < 5; ++i) {
        profiles.servers.push_back(entry("id-" + std::to_string(i), make_server("S" + std::to_string(i), "10.0.0.1", 1000 + i)));
    }
    profiles.selected = "id-4";
    return profiles;
}

// Runs one turn of the default main context: the rebuild makes one batch of rows.
void one_turn() { g_main_context_iteration(nullptr, FALSE); }

// A stepwise rebuild makes servers_per_turn rows on each main-loop turn. It replaces the list with
// a single items-changed once all rows exist, so watchers never see half a list.
TEST_F(ManagerLists, AStepwiseRebuildChangesTheListOnceAtTheEnd) {
    store(home, five_servers());
    // At 2 rows per turn, five servers take three turns.
    ManagerHandle manager(ManagerOptions{.servers_per_turn = 2});
    ListChanges changes(manager->servers());
    NotifyRecorder notes(manager.object());
    manager->profiles_mut().servers[4].server.name = "renamed";
    manager->refresh_in_steps();
    one_turn();
    // After one turn two rows are made, yet the list and the selected name still show the old
    // state.
    ASSERT_TRUE(manager->rebuilding_lists());
    EXPECT_TRUE(changes.changes.empty());
    EXPECT_EQ(manager.text("selected-name"), "S4");
    // Recorded after the first row was made: the new row still shows it.
    manager->set_latency("id-0", 42);
    ASSERT_TRUE(testing::pump_until([&] { return !manager->rebuilding_lists(); }));
    // One change at position 0: five old rows out, five new rows in.
    EXPECT_EQ(changes.changes, (std::vector<ListChanges::Change>{{0, 5, 5}}));
    EXPECT_EQ(texts(manager->servers(), "name"), (std::vector<std::string>{"S0", "S1", "S2", "S3", "renamed"}));
    EXPECT_EQ(latencies(manager->servers()), (std::vector<int>{42, -1, -1, -1, -1}));
    EXPECT_EQ(manager.text("selected-name"), "renamed");
    // selected-name is notified once, when the finished rows take effect.
    EXPECT_EQ(notes.values("selected-name"), std::vector<std::string>{"renamed"});
    // A rebuild still under way when the manager goes leaves nothing behind.
    manager->refresh_in_steps();
    // The manager is destroyed at the end of the test with this rebuild still pending.
    one_turn();
}

// Store changes made between steps show in the final list, which is still replaced by a single
// items-changed over the five old rows.
TEST_F(ManagerLists, ChangesDuringAStepwiseRebuildWin) {
    struct Case {
        std::string name;
        std::function<void(ConnectionManager&)> change;
        std::vector<std::string> ids;
        std::vector<ListChanges::Change> changes;
    };
    const std::vector<Case> cases = {
        {"a server removed", [](ConnectionManager& m) { m.remove_server("id-3"); },
         {"id-0", "id-1", "id-2", "id-4"}, {{0, 5, 4}}},
        {"a refresh after an edit",
         [](ConnectionManager& m) {
             m.profiles_mut().servers.erase(m.profiles_mut().servers.begin());
             m.refresh();
         },
         {"id-1", "id-2", "id-3", "id-4"}, {{0, 5, 4}}},
        {"another stepwise rebuild",
         [](ConnectionManager& m) {
             m.profiles_mut().servers.pop_back();
             m.refresh_in_steps();
         },
         {"id-0", "id-1", "id-2", "id-3"}, {{0, 5, 4}}},
        // Against the rules, but the rows made so far may belong to other servers: start again.
        {"a server added without a refresh",
         [](ConnectionManager& m) {
             // Inserting at the front shifts every index, so the rows made so far no longer match
             // their servers.
             m.profiles_mut().servers.insert(m.profiles_mut().servers.begin(),
                                             entry("new", make_server("N", "10.0.0.9", 9)));
         },
         {"new", "id-0", "id-1", "id-2", "id-3", "id-4"}, {{0, 5, 6}}},
    };
    for (const auto& c : cases) {
        store(home, five_servers());
        ManagerHandle manager(ManagerOptions{.servers_per_turn = 2});
        ListChanges changes(manager->servers());
        manager->refresh_in_steps();
        // One turn makes the first two rows, so each change below lands in the middle of the
        // rebuild.
        one_turn();
        ASSERT_TRUE(manager->rebuilding_lists()) << c.name;
        c.change(*manager);
        ASSERT_TRUE(testing::pump_until([&] { return !manager->rebuilding_lists(); })) << c.name;
        // A short extra pump shows that no second change arrives after the rebuild ends.
        testing::pump_for(std::chrono::milliseconds(20));
        EXPECT_EQ(texts(manager->servers(), "id"), c.ids) << c.name;
        EXPECT_EQ(changes.changes, c.changes) << c.name;
        EXPECT_EQ(manager.flag("has-servers"), true) << c.name;
    }
}

// Writing is handed off the main thread: the file appears only after finish_saving, and it holds
// the newest of the 50 states.
TEST_F(ManagerLists, SavesLeaveTheMainThreadAndWriteTheNewestStore) {
    ManagerHandle manager;
    for (int i = 0; i < 50; ++i) {
        manager->profiles_mut().servers.push_back(entry("id-" + std::to_string(i), make_server("S", "10.0.0.1", 1)));
        manager->save_profiles();
    }
    // Nothing was written inside the calls.
    EXPECT_FALSE(std::filesystem::exists(home.profiles_file()));
    // Waits for the pending write to reach the disk.
    manager->finish_saving();
    auto saved = Profiles::load(home.profiles_file());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->servers.size(), 50u);
}

// The copy of the store for a save is made over several main-loop turns. An edit between turns
// still reaches the disk, whether that server was already copied or not.
TEST_F(ManagerLists, ASaveCopiedOverSeveralTurnsWritesTheStoreOfTheLastEdit) {
    struct Case {
        std::string name;
        std::function<void(ConnectionManager&)> meanwhile;
        std::vector<std::string> names;
    };
    const auto rename = [](std::size_t index) {
        return [index](ConnectionManager& m) {
            m.profiles_mut().servers[index].server.name = "renamed";
            m.save_profiles();
        };
    };
    const std::vector<Case> cases = {
        {"nothing", [](ConnectionManager&) {}, {"S0", "S1", "S2", "S3", "S4"}},
        {"an edit of a server already copied", rename(0), {"renamed", "S1", "S2", "S3", "S4"}},
        {"an edit of a server not copied yet", rename(4), {"S0", "S1", "S2", "S3", "renamed"}},
        {"finished at once", [](ConnectionManager& m) { m.finish_saving(); }, {"S0", "S1", "S2", "S3", "S4"}},
        // Against the rules, but the copy must not run past the store's end.
        {"a server removed without a save",
         [](ConnectionManager& m) { m.profiles_mut().servers.pop_back(); }, {"S0", "S1", "S2", "S3"}},
    };
    for (const auto& c : cases) {
        store(home, five_servers());
        ManagerHandle manager(ManagerOptions{.servers_per_turn = 2});
        // Clearing the selection gives each case a change to save, which every case must write.
        manager->profiles_mut().selected.reset();
        manager->save_profiles();
        // At 2 per turn, one turn copies S0 and S1 before the edit in meanwhile.
        one_turn();
        c.meanwhile(*manager);
        testing::pump_for(std::chrono::milliseconds(30));
        // Completes any copy still under way and waits for the write.
        manager->finish_saving();
        auto saved = Profiles::load(home.profiles_file());
        ASSERT_TRUE(saved) << c.name << ": " << saved.error();
        std::vector<std::string> names;
        for (const auto& server : saved->servers) names.push_back(server.server.name);
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_EQ(saved->selected, std::nullopt) << c.name;
    }
}

// A failing save is told to the user once per run of failures, while each failed save is logged.
// After a good save, the next failure is told again.
TEST_F(ManagerLists, SavesThatFailAreToldOnceWhileTheyFail) {
    const std::filesystem::path folder = home.path() / "config/velmora";
    struct Case {
        const char* name;
        std::function<void()> make_fail;
        std::function<void()> repair;
    };
    // Used by repair to lift the file size limit again.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    const Case cases[] = {
        // Every write fails at once.
        {"a file where the store's folder should be",
         [&] {
             // With a plain file at the folder's path the folder cannot be created, so every write
             // fails.
             std::filesystem::remove_all(folder);
             testing::write_file(folder, "not a folder");
         },
         [&] { std::filesystem::remove(folder); }},
        // The write fails part-way, as on a full disk.
        {"a disk that fills up",
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             // Writes past 256 bytes fail. SIGXFSZ is ignored first, because its default action on
             // exceeding the limit ends the process.
             const rlimit small{256, RLIM_INFINITY};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] { ::setrlimit(RLIMIT_FSIZE, &unlimited); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHandle manager;
        testing::SignalRecorder signals(manager.object());
        // One round adds a server, saves, refreshes, waits for the write and then pumps so the
        // outcome arrives on the main thread.
        const auto save = [&](int round) {
            manager->profiles_mut().servers.push_back(
                entry("id-" + std::to_string(round), make_server("Server " + std::to_string(round), "10.0.0.1", 1)));
            manager->save_profiles();
            manager->refresh();
            manager->finish_saving();
            // The outcome reaches the main thread on a later turn.
            testing::pump_for(std::chrono::milliseconds(100));
        };
        const auto told = [&] {
            return std::ranges::count(signals.events, std::string("failed"));
        };
        c.make_fail();
        // Three failed rounds: told once, logged three times.
        for (int round = 0; round < 3; ++round) save(round);
        c.repair();
        EXPECT_EQ(told(), 1);
        ASSERT_TRUE(manager->last_error());
        EXPECT_EQ(*manager->last_error(),
                  "Your servers and settings could not be saved. Changes made now will be lost when Velmora closes.");
        EXPECT_EQ(std::ranges::count(signals.events,
                                     "notification:Changes not saved|" + *manager->last_error() + "|error"),
                  1);
        EXPECT_EQ(LogRecorder::instance().matching("error velmora::connection: cannot save profiles: ").size(), 3u);

        // Saved again: everything is on disk, and a later failure is told anew.
        save(3);
        auto saved = Profiles::load(home.profiles_file());
        ASSERT_TRUE(saved) << saved.error();
        // Rounds 0 to 3 added four servers, so the good save writes all four, including the three
        // whose saves failed.
        EXPECT_EQ(saved->servers.size(), 4u);
        c.make_fail();
        save(4);
        c.repair();
        // A new failure after the good save is told again, making two failed signals in all.
        EXPECT_EQ(told(), 2);
        // The server whose save failed stays in memory, giving five rows.
        EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 5u);
        // Clears the recorder so the next case counts its own log lines.
        LogRecorder::instance().clear();
    }
}

// An import whose save fails is not counted as added: the failure is told instead, for each such
// import, although a failed save is otherwise told once while saves keep failing.
TEST_F(ManagerLists, AnImportWhoseSaveFailsIsToldThatInstead) {
    const std::filesystem::path folder = home.path() / "config/velmora";
    ManagerHandle manager;
    testing::SignalRecorder signals(manager.object());
    const auto told_failures = [&] { return std::ranges::count(signals.events, std::string("failed")); };
    // Every write fails: a file stands where the store's folder should be.
    std::filesystem::remove_all(folder);
    testing::write_file(folder, "not a folder");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bool added = false;
        // The callback is meant to receive the count of added servers; here the save fails, so it
        // must not run.
        manager->add_servers({make_server("New " + std::to_string(round), "10.0.0.1", 1)},
                             [&](std::uint64_t) { added = true; });
        // Each failed import is told as its own failure, so the count rises by one every round.
        EXPECT_TRUE(testing::pump_until([&] { return told_failures() == round + 1; }));
        // Extra time, so that a late call of the callback would be caught.
        testing::pump_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(added) << "counted as added although not saved";
        ASSERT_TRUE(manager->last_error_title());
        EXPECT_EQ(*manager->last_error_title(), "Changes not saved");
    }
    // Removing the file lets the store's folder be created again.
    std::filesystem::remove(folder);
    // Saved at last: the next import is counted.
    std::optional<std::uint64_t> added;
    manager->add_servers({make_server("Later", "10.0.0.2", 2)}, [&](std::uint64_t count) { added = count; });
    ASSERT_TRUE(testing::pump_until([&] { return added.has_value(); }));
    EXPECT_EQ(added, 1u);
    // The two servers from the failed imports are still in memory and are saved with the third:
    // three on disk.
    EXPECT_EQ(Profiles::load(home.profiles_file())->servers.size(), 3u);
}

// At start the manager deletes leftover temporaries of its own stores in both the config and data
// folders. profiles.tmp-xyz differs only in its suffix and is kept, as is a matching suffix on
// another base name.
TEST_F(ManagerLists, StaleTemporaryFilesOfEarlierSavesAreRemovedAtStart) {
    const auto folder = home.profiles_file().parent_path();
    std::filesystem::create_directories(folder);
    // A real store is saved first, so the check at the end shows the cleanup left it loadable.
    store(home, Profiles{});
    testing::write_file(folder / "profiles.tmp-Ab3dE9", "{\"servers\": [\"a copy with credentials\"]}");
    testing::write_file(folder / "profiles.tmp-xyz", "not one of ours");
    testing::write_file(folder / "notes.tmp-Ab3dE9", "not one of ours");
    std::filesystem::create_directories(home.path() / "data/velmora");
    testing::write_file(home.path() / "data/velmora/state.tmp-Qw3rty", "{\"proxy_backup\": null}");
    ManagerHandle manager;
    EXPECT_FALSE(std::filesystem::exists(folder / "profiles.tmp-Ab3dE9"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data/velmora/state.tmp-Qw3rty"));
    EXPECT_TRUE(std::filesystem::exists(folder / "profiles.tmp-xyz"));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.tmp-Ab3dE9"));
    EXPECT_TRUE(Profiles::load(home.profiles_file()));
}

// A store that does not parse is moved aside and logged with its new path. Later saves write a new
// store at the old path and leave the moved copy untouched.
TEST_F(ManagerLists, ABrokenStoreIsMovedAsideAndNeverSavedOver) {
    std::filesystem::create_directories(home.profiles_file().parent_path());
    testing::write_file(home.profiles_file(), "{ \"servers\": [ oops");
    {
        ManagerHandle manager;
        EXPECT_EQ(LogRecorder::instance().matching("error velmora::connection: cannot load profiles: ").size(), 1u);
        // Holds the path the broken file was moved to.
        ASSERT_TRUE(manager->set_aside_store());
        EXPECT_EQ(testing::read_file(*manager->set_aside_store()), "{ \"servers\": [ oops");
        // The new path appears in exactly one log line.
        EXPECT_EQ(LogRecorder::instance().matching(manager->set_aside_store()->string()).size(), 1u);
        EXPECT_FALSE(manager.flag("has-servers"));
        // The new store is saved at the old name; the broken one stays where it was put.
        manager->profiles_mut().servers.push_back(entry("a", make_server("A", "10.0.0.1", 1)));
        manager->save_profiles();
        manager->finish_saving();
        EXPECT_TRUE(Profiles::load(home.profiles_file()));
        EXPECT_EQ(testing::read_file(*manager->set_aside_store()), "{ \"servers\": [ oops");
    }
}

// When the store's path is a folder it can be neither read nor moved, so saving stays off: each
// save is logged as a failure, the folder stays, and the rows still show edits made in memory.
TEST_F(ManagerLists, AStoreThatCannotBeReadIsNeverReplaced) {
    // A folder where the file should be cannot be read, nor moved aside as a broken file.
    std::filesystem::create_directories(home.profiles_file() / "kept");
    ManagerHandle manager;
    EXPECT_EQ(LogRecorder::instance().matching("cannot load profiles: ").size(), 1u);
    // Nothing was moved, so there is no set-aside path.
    EXPECT_FALSE(manager->set_aside_store());
    // Said once, on the first window.
    EXPECT_EQ(manager->take_store_notice(),
              (connection::Notice{"Saving is off", "Your saved servers could not be read. To keep the file intact, changes "
                                                   "made now will not be saved."}));
    // The notice is handed over once and is empty after that.
    EXPECT_EQ(manager->take_store_notice(), std::nullopt);
    for (int i = 0; i < 2; ++i) {
        manager->profiles_mut().servers.push_back(entry("id-" + std::to_string(i), make_server("A", "10.0.0.1", 1)));
        manager->save_profiles();
        manager->refresh();
    }
    manager->finish_saving();
    // Two saves, two logged failures.
    EXPECT_EQ(LogRecorder::instance().matching("error velmora::connection: cannot save profiles: ").size(), 2u);
    EXPECT_TRUE(std::filesystem::is_directory(home.profiles_file() / "kept"));
    EXPECT_EQ(g_list_model_get_n_items(manager->servers()), 2u);
}

// A store of a higher version than this one knows turns saving off, so the file stays byte for
// byte as it was.
TEST_F(ManagerLists, AStoreOfANewerVersionIsKeptAndSaidSo) {
    std::filesystem::create_directories(home.profiles_file().parent_path());
    const std::string newer = R"({"version": 2, "servers": [], "what_comes_next": true})";
    testing::write_file(home.profiles_file(), newer);
    ManagerHandle manager;
    EXPECT_EQ(manager->take_store_notice(),
              (connection::Notice{"Saving is off", "Your saved servers were written by a newer version of Velmora. "
                                                   "To keep them intact, changes made now will not be saved."}));
    manager->profiles_mut().servers.push_back(entry("a", make_server("A", "10.0.0.1", 1)));
    manager->save_profiles();
    manager->finish_saving();
    EXPECT_EQ(testing::read_file(home.profiles_file()), newer);
}

// A save that writes replaces the file and so gives it a new inode. An unchanged inode therefore
// means nothing was written.
TEST_F(ManagerLists, StoreEditsSaveOnlyWhenSomethingChanged) {
    Profiles profiles;
    profiles.subscriptions.push_back(Subscription{.id = "sub", .url = "https://p.example/", .name = "P"});
    profiles.servers = {entry("a", make_server("A", "10.0.0.1", 1), "sub"), entry("b", make_server("B", "10.0.0.2", 2))};
    profiles.selected = "a";
    store(home, profiles);
    ManagerHandle manager;
    // finish_saving runs first, so any pending write has landed before the inode is read.
    auto inode = [&] {
        manager->finish_saving();
        struct stat info {};
        ::stat(home.profiles_file().c_str(), &info);
        return info.st_ino;
    };
    const auto original = inode();

    // An unknown id changes nothing, so nothing is saved.
    manager->remove_subscription("no-such-id");
    EXPECT_EQ(inode(), original);

    manager->set_config_override(std::string("{}"));
    const auto after_override = inode();
    EXPECT_NE(after_override, original);
    // Setting the same override again changes nothing and saves nothing.
    manager->set_config_override(std::string("{}"));
    EXPECT_EQ(inode(), after_override);

    NotifyRecorder notes(manager.object());
    // Removing a subscription also removes its servers, moves the selection to the remaining
    // server and clears has-subscriptions.
    manager->remove_subscription("sub");
    EXPECT_NE(inode(), after_override);
    EXPECT_EQ(texts(manager->servers(), "id"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(notes.values("selected-name"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(notes.values("has-subscriptions"), (std::vector<std::string>{"false"}));

    // Removing the last server leaves no selection, so selected-name is empty.
    manager->remove_server("b");
    EXPECT_FALSE(manager.flag("has-servers"));
    EXPECT_EQ(manager.text("selected-name"), "");
}

}  // namespace
}  // namespace velmora
