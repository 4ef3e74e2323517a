// Servers named by host behind a network that drops DNS: this program's own getaddrinfo
// (support/unanswered_lookup.cpp) never answers names ending in ".unanswered.test" (it returns
// after 20 s). No such lookup may hold a Connect, a Disconnect or the manager's end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_home.hpp"
#include "geoip_writer.hpp"
#include "harness.hpp"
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

// The loaded geoip data are kept for the whole process: every test here writes the same file.
class ManagerLookups : public testing::EngineHome {
protected:
    void SetUp() override {
        EngineHome::SetUp();
        using namespace testing::geoip_file;
        testing::write_file(home.core_dir() / "geoip.dat", list({entry("DE", {cidr(ip("192.0.2.0"), 24)})}));
    }
};

// A name that does not resolve within 5 s gets no country, and the next server is looked up then.
// Runs first in this program: the later tests leave every lookup thread in getaddrinfo.
TEST_F(ManagerLookups, ACountryLookupEndsAtItsLimitAndTheNextOneStarts) {
    Server literal{.name = "lit", .protocol = Protocol::Socks, .address = "192.0.2.10", .port = 1080, .auth = Auth::UserPass{}};
    ASSERT_TRUE(profiles_with({unanswered_entry(0), unanswered_entry(1), ServerEntry{.id = "lit", .server = literal}}, "lit")
                    .save(home.profiles_file()));
    const int begun = testing::unanswered_lookups();
    const auto start = Clock::now();
    ManagerHandle manager(options());
    const auto country = [&](std::size_t i) { return manager->profiles().servers[i].country; };
    // Two limits of 5 s, and the literal needs no lookup; the unanswered lookups would take 40 s.
    ASSERT_TRUE(pump_until([&] { return country(2).has_value(); }, 25s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 14s);
    EXPECT_EQ(testing::unanswered_lookups(), begun + 2);
    EXPECT_EQ(country(2), "DE");
    EXPECT_FALSE(country(0));
    EXPECT_FALSE(country(1));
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
