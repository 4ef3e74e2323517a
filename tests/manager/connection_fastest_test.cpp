// Connect with automatic selection: the fastest server is chosen and the stand-in engine is
// started for it. The probe answers are set by the test, so that ties and failures are exact.
#include <gtest/gtest.h>

#include <map>

#include "engine_home.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::configured_server_port;
using testing::loopback_entry;
using testing::ManagerHandle;
using testing::NotifyRecorder;
using testing::pump_until;

// A probe answer: milliseconds, or nothing for a server that did not answer.
using Answer = std::optional<std::uint32_t>;

std::int32_t row_latency(ManagerHandle& manager, guint index) {
    auto* item = VELMORA_SERVER_OBJECT(g_list_model_get_item(manager->servers(), index));
    const auto value = server_object::latency_ms(item);
    g_object_unref(item);
    return value;
}

class FastestServer : public testing::EngineHome {
protected:
    // The probe answers `answers` in store order, whichever servers it is given.
    static LatencyProbe answering(std::vector<Answer> answers) {
        return [answers](std::vector<Server> servers,
                         std::shared_ptr<connection::LatencyTally>) -> boost::asio::awaitable<std::vector<Result<std::uint32_t>>> {
            std::vector<Result<std::uint32_t>> results;
            for (std::size_t i = 0; i < servers.size(); ++i) {
                const Answer answer = i < answers.size() ? answers[i] : std::nullopt;
                if (answer) {
                    results.emplace_back(*answer);
                } else {
                    results.emplace_back(std::unexpected(CoreError{CoreError::Latency{"timed out"}}));
                }
            }
            co_return results;
        };
    }
};

TEST_F(FastestServer, TheFastestIsSelectedAndConnectedTheFirstOfATieWinsAndFailuresKeepTheSelection) {
    struct Case {
        std::string name;
        std::vector<Answer> answers;
        std::string selected_before;
        std::string selected_after;
        std::vector<std::int32_t> rows;
        std::string connecting;  // the status while the session starts
    };
    const std::vector<Case> cases = {
        {"one is fastest", {120, 35, 80}, "a", "b", {120, 35, 80}, "Connecting…"},
        {"a tie goes to the first in the store", {120, 80, 80}, "c", "b", {120, 80, 80}, "Connecting…"},
        // The user is told that the search found nothing before the selected server is tried.
        {"every server fails", {std::nullopt, std::nullopt, std::nullopt}, "c", "c", {-2, -2, -2},
         "No server answered; trying the selected one…"},
    };
    const std::map<std::string, int> ports = {{"a", 1001}, {"b", 1002}, {"c", 1003}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profiles = profiles_with({loopback_entry("a", 1001), loopback_entry("b", 1002), loopback_entry("c", 1003)},
                                      c.selected_before);
        profiles.auto_select = true;
        ASSERT_TRUE(profiles.save(home.profiles_file()));
        ManagerOptions o = options();
        o.latency_probe = answering(c.answers);
        ManagerHandle manager(std::move(o));
        NotifyRecorder notes(manager.object());

        manager->connect();
        EXPECT_TRUE(manager.flag("busy"));
        EXPECT_TRUE(manager.flag("testing"));
        ASSERT_TRUE(pump_until([&] { return manager.flag("connected"); }, 15s)) << manager.text("status-text");

        for (guint i = 0; i < 3; ++i) EXPECT_EQ(row_latency(manager, i), c.rows[i]) << "row " << i;
        EXPECT_EQ(manager->profiles().selected, c.selected_after);
        EXPECT_EQ(manager.text("selected-name"), c.selected_after);
        EXPECT_EQ(configured_server_port(), ports.at(c.selected_after)) << "the engine runs for the selected server";
        EXPECT_EQ(notes.values("status-text"),
                  (std::vector<std::string>{"Finding the fastest server…", c.connecting, "Connected · local proxy only"}));
        EXPECT_EQ(notes.values("testing"), (std::vector<std::string>{"true", "false"}));
        manager->finish_saving();
        auto saved = Profiles::load(home.profiles_file());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->selected, c.selected_after) << "the choice is stored";
        end_connection(manager);
    }
}

}  // namespace
}  // namespace velmora
