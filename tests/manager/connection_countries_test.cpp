// Country codes of servers from the engine folder's geoip.dat. The loaded data are kept for the
// whole process, so every test here uses the same file content.
#include <gtest/gtest.h>

#include "geoip_writer.hpp"
#include "harness.hpp"

namespace velmora {
namespace {

using testing::LogRecorder;
using testing::ManagerHandle;
using testing::PrivateHome;
using testing::pump_until;

std::string geoip_dat() {
    using namespace testing::geoip_file;
    return list({entry("DE", {cidr(ip("192.0.2.0"), 24)}), entry("US", {cidr(ip("127.0.0.0"), 8), cidr(ip("::1"), 128)})});
}

// Builds a vless entry whose name is its id. A country left empty is one to look up, while a given
// one is a known code that the lookup keeps.
ServerEntry server(std::string id, std::string address, OptionalText country = std::nullopt) {
    Server s{.name = id, .protocol = Protocol::Vless, .address = std::move(address), .port = 443,
             .auth = Auth::Vless{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811"}};
    return ServerEntry{.id = std::move(id), .country = std::move(country), .server = std::move(s)};
}

class ManagerCountries : public ::testing::Test {
protected:
    // The recorder outlives every test, so it is cleared here to make each test's log counts its
    // own.
    void SetUp() override { LogRecorder::instance().clear(); }
    void store(const std::vector<ServerEntry>& servers) {
        Profiles profiles;
        profiles.servers = servers;
        profiles.selected = servers.empty() ? OptionalText{} : OptionalText{servers[0].id};
        // A failed ASSERT here returns only from this helper, not from the calling test.
        ASSERT_TRUE(profiles.save(home.profiles_file()));
    }
    void write_geoip(const std::string& bytes) {
        std::filesystem::create_directories(home.core_dir());
        testing::write_file(home.core_dir() / "geoip.dat", bytes);
    }
    static std::vector<OptionalText> countries(ManagerHandle& manager) {
        std::vector<OptionalText> out;
        // Countries come out in stored order, so tests compare them position by position with the
        // servers they stored.
        for (const auto& entry : manager->profiles().servers) out.push_back(entry.country);
        return out;
    }
    PrivateHome home;
};

// Runs first in this program: a broken file must not be cached.
TEST_F(ManagerCountries, ABrokenFileWarnsAndTheNextLookupTriesAgain) {
    store({server("lit", "192.0.2.10")});
    // The loader rejects this content; the test expects exactly one warning for it and no country.
    write_geoip("\x0a\xff\xff garbage");
    {
        // This manager lives only in the block, so it is gone before the good file is written.
        ManagerHandle manager;
        ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0; }));
        EXPECT_EQ(LogRecorder::instance().matching("warning velmora::connection: geoip: ").size(), 1u);
        EXPECT_EQ(countries(manager), std::vector<OptionalText>{std::nullopt});
    }
    // The second manager can find good data only if the failed load was not kept, and the expected
    // DE shows that.
    write_geoip(geoip_dat());
    ManagerHandle manager;
    // It waits for the rebuild as well as the country, so the flag text checked below reads the
    // updated row.
    ASSERT_TRUE(pump_until([&] { return countries(manager)[0].has_value() && !manager->rebuilding_lists(); }));
    EXPECT_EQ(countries(manager), std::vector<OptionalText>{"DE"});
    EXPECT_EQ(manager.text("selected-flag"), "\U0001F1E9\U0001F1EA");
    manager->finish_saving();
    EXPECT_EQ(Profiles::load(home.profiles_file())->servers[0].country, "DE");
}

TEST_F(ManagerCountries, LiteralsAndNamesAreLookedUpAndKnownCodesKept) {
    write_geoip(geoip_dat());
    // A label longer than 63 characters: the resolver refuses the name before sending any query,
    // so the test needs no network and no name server.
    const std::string unresolvable = std::string(64, 'x') + ".example";
    store({server("lit", "192.0.2.10"), server("v6", "::1"), server("unresolvable", unresolvable),
           server("name", "localhost"), server("unknown", "198.51.100.7"), server("known", "192.0.2.11", "FR")});
    ManagerHandle manager;
    ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0 && countries(manager)[3].has_value(); }));
    EXPECT_EQ(countries(manager),
              (std::vector<OptionalText>{"DE", "US", std::nullopt, "US", std::nullopt, "FR"}));
    // The rows follow once rebuilt.
    ASSERT_TRUE(pump_until([&] { return !manager->rebuilding_lists(); }));
    EXPECT_EQ(testing::texts(manager->servers(), "country"), (std::vector<std::string>{"DE", "US", "", "US", "", "FR"}));
}

TEST_F(ManagerCountries, NoDataFileOrNothingToLookUpStartsNoTask) {
    store({server("lit", "192.0.2.10")});
    {
        ManagerHandle manager;  // no geoip.dat yet
        EXPECT_EQ(manager->tasks().running(), 0u);
    }
    write_geoip(geoip_dat());
    // The data file now exists, but the only server already has a code, so there is still nothing
    // to look up and nothing is logged.
    store({server("known", "192.0.2.10", "DE")});
    ManagerHandle manager;
    EXPECT_EQ(manager->tasks().running(), 0u);
    EXPECT_TRUE(LogRecorder::instance().matching("geoip").empty());
}

TEST_F(ManagerCountries, AServerRemovedDuringTheLookupIsSkipped) {
    write_geoip(geoip_dat());
    store({server("a", "192.0.2.10"), server("b", "192.0.2.12")});
    ManagerHandle manager;
    // Removed before the loop runs, while its lookup is still pending; the other server must still
    // receive its country.
    manager->remove_server("a");
    ASSERT_TRUE(pump_until([&] { return manager->tasks().running() == 0; }));
    ASSERT_EQ(manager->profiles().servers.size(), 1u);
    EXPECT_EQ(manager->profiles().servers[0].country, "DE");
}

TEST_F(ManagerCountries, TwoLookupsAtOnceShareTheLoadedData) {
    write_geoip(geoip_dat());
    store({server("a", "192.0.2.10")});
    ManagerHandle first;
    ManagerHandle second;
    ASSERT_TRUE(pump_until([&] { return first->tasks().running() == 0 && second->tasks().running() == 0; }));
    EXPECT_EQ(first->profiles().servers[0].country, "DE");
    EXPECT_EQ(second->profiles().servers[0].country, "DE");
    // The data stay loaded: a file removed afterwards is not needed for a later lookup, as long as
    // it exists when the lookup starts.
    write_geoip("not read again");
    // Clearing the code and resolving again forces a second lookup; DE and an empty log show the
    // kept data were used rather than the unreadable file.
    first->profiles_mut().servers[0].country.reset();
    first->resolve_countries();
    ASSERT_TRUE(pump_until([&] { return first->tasks().running() == 0; }));
    EXPECT_EQ(first->profiles().servers[0].country, "DE");
    EXPECT_TRUE(LogRecorder::instance().matching("geoip").empty());
}

}  // namespace
}  // namespace velmora
