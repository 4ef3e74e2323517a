// Servers named by host behind a network that drops DNS: this program's own getaddrinfo
// (support/unanswered_lookup.cpp) never answers names ending in ".unanswered.test" (it returns
// after 20 s) and answers 127.0.0.1 at once for names ending in ".answered.test". No such lookup
// may hold a Connect, a Disconnect, the manager's end, a flag or the fastest-server search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_tasks.hpp"
#include "engine_home.hpp"
#include "geoip_writer.hpp"
#include "harness.hpp"
#include "tcp_targets.hpp"
#include "unanswered_lookup.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ManagerHandle;
using testing::pump_until;

// A server whose name is never answered, with no country yet: the manager looks it up.
ServerEntry unanswered_entry(int n) {
    const std::string id = "far" + std::to_string(n);
    Server server{.name = id, .protocol = Protocol::Socks, .address = id + testing::unanswered_suffix, .port = 1080,
                  .auth = Auth::UserPass{}};
    return ServerEntry{.id = id, .server = std::move(server)};
}

// `count` servers whose names are never answered, "far0" to "far<count-1>", each name after
// `prefix`: a test's or a case's names of their own, so that no other finds them being looked up
// or remembers them failed (a remembered failure would end a search early).
std::vector<ServerEntry> unanswered_entries(int count, const std::string& prefix) {
    std::vector<ServerEntry> servers;
    for (int i = 0; i < count; ++i) {
        auto entry = unanswered_entry(i);
        entry.server.address = prefix + entry.server.address;
        servers.push_back(std::move(entry));
    }
    return servers;
}

// The loaded geoip data are kept for the whole process: every test here writes the same file.
class ManagerLookups : public testing::EngineHome {
protected:
    void SetUp() override {
        EngineHome::SetUp();
        using namespace testing::geoip_file;
        testing::write_file(home.core_dir() / "geoip.dat",
                            list({entry("DE", {cidr(ip("192.0.2.0"), 24)}), entry("US", {cidr(ip("127.0.0.0"), 8)})}));
    }

    // Saves `servers` for the fastest-server search: "far0" selected, auto-select on.
    Result<void> save_for_search(std::vector<ServerEntry> servers) {
        auto profiles = profiles_with(std::move(servers), "far0");
        profiles.auto_select = true;
        return profiles.save(home.profiles_file());
    }
};

ServerEntry named_entry(std::string id, std::string address) {
    Server server{.name = id, .protocol = Protocol::Socks, .address = std::move(address), .port = 1080, .auth = Auth::UserPass{}};
    return ServerEntry{.id = std::move(id), .server = std::move(server)};
}

std::optional<std::string> country_of(ManagerHandle& manager, const std::string& id) {
    for (const auto& entry : manager->profiles().servers) {
        if (entry.id == id) return entry.country;
    }
    return std::nullopt;
}

// Flags come as the answers do: servers given by address at once, names in parallel, whatever
// names before them hang; servers added meanwhile join the lookup under way instead of starting
// another that asks the hanging names again.
TEST_F(ManagerLookups, FlagsComeAsAnswersComeBesideNamesThatHang) {
    auto servers = unanswered_entries(10, "flags-");
    servers.push_back(named_entry("lit", "192.0.2.10"));
    servers.push_back(named_entry("named", "de.answered.test"));
    ASSERT_TRUE(profiles_with(std::move(servers), "lit").save(home.profiles_file()));
    const int begun = testing::unanswered_lookups();
    ManagerHandle manager(options());
    // A time bound is the point here: the flag of an address must not wait for any lookup.
    ASSERT_TRUE(pump_until([&] { return country_of(manager, "lit").has_value(); }, 1s));
    EXPECT_EQ(country_of(manager, "lit"), "DE");
    // The hanging names are looked up side by side, not one after another.
    ASSERT_TRUE(pump_until([&] { return testing::unanswered_lookups() == begun + 10; }, 3s));
    ASSERT_TRUE(pump_until([&] { return country_of(manager, "named").has_value(); }, 3s));
    EXPECT_EQ(country_of(manager, "named"), "US");

    // An import while the hanging names are still looked up.
    bool added = false;
    manager->add_servers({Server{.name = "new", .protocol = Protocol::Socks, .address = "192.0.2.20", .port = 1080,
                                 .auth = Auth::UserPass{}}},
                         [&](std::uint64_t) { added = true; });
    ASSERT_TRUE(pump_until([&] { return added; }, 3s));
    const auto imported = [&]() -> std::optional<std::string> {
        for (const auto& entry : manager->profiles().servers) {
            if (entry.server.name == "new") return entry.country;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(pump_until([&] { return imported().has_value(); }, 1s));
    EXPECT_EQ(imported(), "DE");
    EXPECT_EQ(testing::unanswered_lookups(), begun + 10) << "the import asked the hanging names again";
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(country_of(manager, "far" + std::to_string(i)));
}

// The fastest-server search ends within its limit behind a resolver that drops every query: the
// server that answered is taken; when none did, the user is told and the selected one is tried.
// The answering server is given by address and listed last: it needs no lookup and is measured at
// once, whatever the names before it do, so that the limit alone decides when the search ends.
TEST_F(ManagerLookups, TheFastestServerSearchEndsWithinItsLimit) {
    struct Case {
        const char* name;
        bool one_answers;
        std::string selected_after;
        std::optional<std::string> told;
    };
    const Case cases[] = {
        {"one server answers, behind 100 that never do", true, "fast", std::nullopt},
        {"none answers", false, "far0", "No server answered; trying the selected one…"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AcceptingListener listener;
        auto servers = unanswered_entries(100, "r" + std::to_string(round) + "-");
        if (c.one_answers) servers.push_back(testing::loopback_entry("fast", listener.port()));
        ASSERT_TRUE(save_for_search(std::move(servers)));
        ManagerHandle manager(options());
        testing::NotifyRecorder notes(manager.object());
        const auto start = Clock::now();
        manager->connect();
        ASSERT_TRUE(manager.flag("testing"));
        ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }, 30s));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, connection::search_time_limit - 1s);
        // The product's bound, with a margin for a loaded machine's timers.
        EXPECT_LT(took, connection::search_time_limit + 5s);
        EXPECT_EQ(manager->profiles().selected, c.selected_after);
        const auto texts = notes.values("status-text");
        if (c.told) {
            EXPECT_NE(std::ranges::find(texts, *c.told), texts.end());
        } else {
            EXPECT_EQ(std::ranges::find(texts, std::string("No server answered; trying the selected one…")), texts.end());
        }
        manager->disconnect();
        ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }, 30s));
        ++round;
    }
}

// A Connect while "Test all" runs joins the test but keeps the search's own limit: when it comes,
// the best server measured so far is connected (or, with none, the selected one is tried and the
// user told), and the user's test goes on. 200 names that never answer take the test twice the
// limit at the least.
TEST_F(ManagerLookups, AConnectDuringTestAllEndsWithinTheSearchsLimit) {
    struct Case {
        const char* name;
        bool one_answers;
        std::string selected_after;
        bool told_none;
    };
    const Case cases[] = {
        {"one server answers, behind 200 that never do", true, "fast", false},
        {"none answers", false, "far0", true},
    };
    const std::string none_answered = "No server answered; trying the selected one…";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AcceptingListener listener;
        auto servers = unanswered_entries(200, "joined" + std::to_string(round) + "-");
        if (c.one_answers) servers.push_back(testing::loopback_entry("fast", listener.port()));
        ASSERT_TRUE(save_for_search(std::move(servers)));
        ManagerHandle manager(options());
        testing::NotifyRecorder notes(manager.object());
        manager->test_all();
        ASSERT_TRUE(manager.flag("testing"));
        const auto start = Clock::now();
        manager->connect();
        EXPECT_EQ(manager.text("status-text"), "Finding the fastest server…");
        ASSERT_TRUE(pump_until([&] { return manager.text("status-text") != "Finding the fastest server…"; }, 60s));
        // The product's bound: the search's limit, and a margin for a loaded machine's timers.
        EXPECT_LT(Clock::now() - start, connection::search_time_limit + 5s) << "the search waited for the whole test";
        EXPECT_TRUE(manager.flag("testing")) << "the user's test was ended with the search";
        EXPECT_EQ(manager->profiles().selected, c.selected_after);
        const auto texts = notes.values("status-text");
        EXPECT_EQ(std::ranges::find(texts, none_answered) != texts.end(), c.told_none);
        manager->disconnect();
        ASSERT_TRUE(pump_until([&] { return !manager.flag("busy"); }, 30s));
        ++round;
    }
}

// Removed servers take no more lookups: the country lookups queued for them are dropped, and a
// server added afterwards gets its flag from the next lookup that comes free, without a lookup
// of a removed name before it.
TEST_F(ManagerLookups, RemovedServersAreNotLookedUpAndANewServerDoesNotWaitForThem) {
    auto servers = unanswered_entries(96, "removed-");
    std::vector<std::string> ids;
    for (const auto& entry : servers) ids.push_back(entry.id);
    ASSERT_TRUE(profiles_with(std::move(servers), "far0").save(home.profiles_file()));
    const int begun = testing::unanswered_lookups();
    ManagerHandle manager(options());
    // The country lookups under way, each on a name that never answers.
    ASSERT_TRUE(pump_until([&] { return testing::unanswered_lookups() >= begun + 16; }, 10s));
    for (const auto& id : ids) manager->remove_server(id);
    ASSERT_TRUE(manager->profiles().servers.empty());
    const int after_removal = testing::unanswered_lookups();

    bool added = false;
    manager->add_servers({Server{.name = "new", .protocol = Protocol::Socks, .address = "new.answered.test",
                                 .port = 1080, .auth = Auth::UserPass{}}},
                         [&](std::uint64_t) { added = true; });
    ASSERT_TRUE(pump_until([&] { return added; }, 10s));
    ASSERT_EQ(manager->profiles().servers.size(), 1u);
    const std::string id = manager->profiles().servers.front().id;
    EXPECT_TRUE(pump_until([&] { return country_of(manager, id).has_value(); }, 30s)) << "no flag for the new server";
    EXPECT_EQ(country_of(manager, id), "US");
    EXPECT_EQ(testing::unanswered_lookups(), after_removal) << "a removed server's name was looked up";
}

// The laptop wakes, "Test all" runs before the network is up and every name fails at once; the
// next test, with the network up, asks the resolver again instead of being told the same failure.
TEST_F(ManagerLookups, AFailureOfANetworkNotUpYetIsNotServedToTheNextTest) {
    testing::AcceptingListener listener;
    auto entry = named_entry("woken", std::string("laptop") + testing::waking_suffix);
    entry.server.port = listener.port();
    ASSERT_TRUE(profiles_with({std::move(entry)}, "woken").save(home.profiles_file()));
    testing::set_network_up(false);
    struct NetworkBack {
        ~NetworkBack() { testing::set_network_up(true); }
    } network_back;
    ManagerHandle manager(options());
    manager->test_all();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }, 30s));
    EXPECT_EQ(manager->latency("woken"), latency_failed);

    testing::set_network_up(true);
    const int before = testing::waking_lookups();
    manager->test_all();
    ASSERT_TRUE(pump_until([&] { return !manager.flag("testing"); }, 30s));
    EXPECT_GT(testing::waking_lookups(), before) << "the resolver was not asked again";
    const auto measured = manager->latency("woken");
    ASSERT_TRUE(measured);
    EXPECT_GE(*measured, 0);
}

TEST_F(ManagerLookups, LookupsThatNeverAnswerHoldNoConnectDisconnectOrEnd) {
    struct Case {
        const char* name;
        int servers;
        bool test_all;
    };
    const Case cases[] = {
        {"the country lookups of two such servers", 2, false},
        {"\"Test all\" of 100 such servers", 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ServerEntry> servers{testing::loopback_entry("near", 9)};
        for (int i = 0; i < c.servers; ++i) servers.push_back(unanswered_entry(i));
        ASSERT_TRUE(profiles_with(std::move(servers), "near").save(home.profiles_file()));
        const int begun = testing::unanswered_lookups();
        auto manager = std::make_optional<ManagerHandle>(options());
        // The country lookups start with the manager; the first sits in getaddrinfo.
        ASSERT_TRUE(pump_until([&] { return testing::unanswered_lookups() > begun; }, 5s));
        if (c.test_all) {
            (*manager)->test_all();
            ASSERT_TRUE(pump_until([&] { return testing::unanswered_lookups() > begun + 1; }, 5s));
        }

        // A plain Connect is up in well under a second; sanitizers and a loaded machine slow it.
        auto start = Clock::now();
        (*manager)->connect();
        ASSERT_TRUE(pump_until([&] { return manager->flag("connected"); }, 30s)) << manager->text("status-text");
        EXPECT_LT(Clock::now() - start, 6s) << "Connect waited for a lookup";

        start = Clock::now();
        (*manager)->disconnect();
        ASSERT_TRUE(pump_until([&] { return !manager->flag("busy") && !manager->flag("connected"); }, 30s));
        EXPECT_LT(Clock::now() - start, 3s) << "Disconnect waited for a lookup";

        start = Clock::now();
        manager.reset();
        EXPECT_LT(Clock::now() - start, 2s) << "the manager's end waited for a lookup";
    }
}

}  // namespace
}  // namespace velmora
