// The sentence a user reads for each core failure, and the import toast.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "connection_messages.hpp"
#include "digit_groups.hpp"

namespace velmora {
namespace {

using Reason = CoreError::NetworkReason;

const std::string engine_rejected = "This server has a configuration the engine did not accept.";
const std::string tunnel_silent = "The tunnel came up but no traffic passes through it. Check the connection log.";

struct Case {
    std::string name;
    CoreError error;
    std::string message;
};

TEST(UserMessage, EveryFailureHasItsSentence) {
    const std::vector<Case> cases = {
        {"scheme", CoreError::UnsupportedScheme{"hysteria2"}, "This kind of link is not supported yet: hysteria2"},
        {"malformed", CoreError::MalformedLink{"no host"}, "The link looks incomplete or invalid."},
        {"engine digest file without SHA-256", CoreError::MalformedLink{"no SHA2-256 line in .dgst"},
         "The downloaded connection engine could not be verified. Try again later."},
        {"io", CoreError::io_message("/x", "denied"), "Could not read or write Velmora's files."},
        {"json", CoreError::json({"bad"}), "Could not read or write Velmora's files."},
        {"timeout", CoreError::Network{"operation timed out", Reason::TimedOut}, "The internet connection took too long."},
        {"no connection", CoreError::Network{"could not resolve host", Reason::CouldNotConnect},
         "Could not reach the internet to download the connection engine."},
        {"status", CoreError::Network{"HTTP status 503"}, "Could not download the connection engine. Try again later."},
        {"no asset", CoreError::NoReleaseAsset{"Xray-linux-64.zip"},
         "Could not download the connection engine. Try again later."},
        {"checksum", CoreError::Checksum{"a", "b", "c"},
         "The downloaded file is corrupted. It will be downloaded again on the next attempt."},
        {"archive", CoreError::Archive{"bad zip"}, "Could not extract the connection engine."},
        {"missing", CoreError::CoreMissing{}, "The connection engine has not been downloaded yet."},
        {"public key and uuid", CoreError::ConfigRejected{"invalid publicKey; bad uuid"},
         engine_rejected + " Check the server's public key."},
        {"reality", CoreError::ConfigRejected{"reality settings invalid"}, engine_rejected + " Check the server's public key."},
        {"UUID", CoreError::ConfigRejected{"invalid UUID"}, engine_rejected + " The server identifier is not valid."},
        {"Uuid", CoreError::ConfigRejected{"invalid Uuid"}, engine_rejected + " Check the server details."},
        {"port in use", CoreError::EngineExited{"exit code 1", "listen tcp: address already in use"},
         "The local port is already in use by another program. Change it in Preferences."},
        {"port in use only in the reason", CoreError::EngineExited{"address already in use", "boom"},
         "The connection engine stopped unexpectedly."},
        // The supervisor's last line when a record kept by a stop that could not check its engine
        // names the process that may hold the port.
        {"port held by an earlier run's engine",
         CoreError::EngineExited{"not started", "127.0.0.1:2080: address already in use\nan engine that an "
                                                "earlier run left running may hold the port (process 4242)"},
         "The local port may be held by a connection engine that an earlier run of Velmora left running "
         "(process 4242), which Velmora could not stop. End that process or restart the computer."},
        {"port held by an earlier run's engine whose record could not be read",
         CoreError::EngineExited{"not started", "127.0.0.1:2080: address already in use\nan engine that an "
                                                "earlier run left running may hold the port"},
         "The local port may be held by a connection engine that an earlier run of Velmora left running; its "
         "record could not be read. Restart the computer to end it."},
        {"the note not on a line of its own",
         CoreError::EngineExited{"exit code 255", "listen: address already in use: an engine that an earlier run "
                                                  "left running may hold the port (process 1)"},
         "The local port is already in use by another program. Change it in Preferences."},
        {"route wait", CoreError::StartTimeout{"tunnel velmora0: no default route"}, tunnel_silent},
        {"capital Tunnel", CoreError::StartTimeout{"Tunnel x"}, "The connection engine did not respond in time."},
        {"start timeout", CoreError::StartTimeout{"127.0.0.1:2080"}, "The connection engine did not respond in time."},
        {"system proxy", CoreError::SystemProxy{"no desktop"},
         "Could not change the system proxy. The local connection is still available."},
        {"dbus", CoreError::DBus{"no bus"}, "Could not notify the system about the new proxy."},
        {"stats", CoreError::Stats{"unavailable"}, "Could not read traffic statistics."},
        {"latency", CoreError::Latency{"timed out"}, "The server did not respond to the latency test."},
        {"subscription", CoreError::Subscription{"task cancelled"}, "The subscription could not be read. Check the address."},
        {"clash", CoreError::Clash{}, "This subscription is in Clash format, which Velmora does not support yet."},
        {"nosuid", CoreError::TunnelMode{"/home/u/xray is on a nosuid filesystem; file capabilities are ignored there"},
         "Tunnel mode is not possible here: the engine is stored on a filesystem that ignores permissions (nosuid)."},
        // The route wait of tunnel mode reports through the tunnel error; it is no permission problem.
        {"tunnel route", CoreError::TunnelMode{"tunnel velmora0: route present but no traffic passes"}, tunnel_silent},
        {"tunnel", CoreError::TunnelMode{"pkexec exited with 1"}, "Could not get permission for tunnel mode."},
        // Tunnel mode where the way the program was started rules it out.
        {"no pkexec", CoreError::TunnelMode{"pkexec not found on the search path", CoreError::TunnelReason::NoGrantProgram},
         "Tunnel mode needs Velmora installed on the system: pkexec, which asks for your permission, is not available "
         "where Velmora runs now."},
        {"no system bus", CoreError::TunnelMode{"no system bus at /run/dbus/system_bus_socket", CoreError::TunnelReason::NoSystemBus},
         "Tunnel mode needs Velmora installed on the system: the system bus, through which pkexec asks for your "
         "permission, is not available where Velmora runs now."},
        {"sandbox", CoreError::TunnelMode{"no_new_privs", CoreError::TunnelReason::NoNewPrivileges},
         "Tunnel mode needs Velmora installed on the system: Velmora runs in a sandbox that forbids gaining privileges."},
        {"dismissed", CoreError::PermissionDismissed{}, "Tunnel mode needs your permission to route all traffic."},
        {"custom", CoreError::CustomConfig{"line 1"}, "The custom configuration is not valid JSON."},
        {"engine cannot run here", CoreError::EngineCannotRun{"exit code 1: This program can only be run on AMD64 processors with v3 microarchitecture support."},
         "The connection engine cannot run on this machine: exit code 1: This program can only be run on AMD64 "
         "processors with v3 microarchitecture support."},
        {"no build for this architecture", CoreError::NoReleaseAsset{"aarch64"},
         "The connection engine is not published for this computer's architecture (aarch64)."},
    };
    for (const auto& c : cases) EXPECT_EQ(connection::user_message(c.error), c.message) << c.name;
}

// A subscription's download that fails says so and names the provider's host, never the path,
// query or user part of its address, where tokens live; what is no network failure reads as for
// any other download.
TEST(SubscriptionMessage, NamesTheSubscriptionsHostAndNotTheEngine) {
    const std::string address = "https://alice:hunter2@sub.example:8443/sub/tok3n?token=s3cret#x";
    const std::vector<Case> cases = {
        {"no connection", CoreError::Network{"could not resolve host", Reason::CouldNotConnect},
         "Could not reach https://sub.example:8443 to download the subscription."},
        {"status", CoreError::Network{"HTTP status 404"},
         "Could not download the subscription from https://sub.example:8443."},
        {"timeout", CoreError::Network{"operation timed out", Reason::TimedOut}, "The internet connection took too long."},
        {"empty", CoreError::Subscription{"empty response"}, "The subscription could not be read. Check the address."},
        {"clash", CoreError::Clash{}, "This subscription is in Clash format, which Velmora does not support yet."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection::subscription_message(c.error, address), c.message) << c.name;
        // An engine download's failure reads as before.
        if (c.name != "no connection" && c.name != "status") continue;
        EXPECT_TRUE(connection::user_message(c.error).contains("connection engine")) << c.name;
    }
    EXPECT_EQ(connection::subscription_message(CoreError::Network{"bad"}, "https://sub.example/?x=1"),
              "Could not download the subscription from https://sub.example.");
}

// Counts are grouped as the user's locale says. Only the C locale is installed where the tests
// run, so the separators and groups of other locales are given as their LC_NUMERIC holds them.
TEST(GroupedCount, FollowsTheLocalesSeparatorAndGroups) {
    const struct {
        const char* locale;
        const char* separator;
        std::string grouping;
        std::uint64_t n;
        std::string text;
    } cases[] = {
        {"en_US", ",", "\3\3", 24000, "24,000"},
        {"en_US", ",", "\3\3", 999, "999"},
        {"en_US", ",", "\3\3", 1000, "1,000"},
        {"en_US", ",", "\3\3", 0, "0"},
        {"en_US", ",", "\3\3", 1000000, "1,000,000"},
        {"en_US", ",", "\3\3", UINT64_MAX, "18,446,744,073,709,551,615"},
        {"de_DE", ".", "\3\3", 200000, "200.000"},
        {"fr_FR", "\u202f", "\3", 24000, "24\u202f000"},
        {"hi_IN", ",", "\3\2", 10000000, "1,00,00,000"},
        {"only the last three", ",", std::string("\3") + char(CHAR_MAX), 1234567, "1234,567"},
        {"C", "", "", 24000, "24000"},
        {"a separator without groups", ",", "", 24000, "24000"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::group_digits(c.n, c.separator, c.grouping), c.text) << c.locale;
    // The C locale of the tests groups nothing.
    EXPECT_EQ(connection::import_result_message(24000), "24000 servers added.");
}

TEST(ImportResultMessage, CountsServers) {
    EXPECT_EQ(connection::import_result_message(0), "Servers already added");
    EXPECT_EQ(connection::import_result_message(1), "1 server added.");
    EXPECT_EQ(connection::import_result_message(3), "3 servers added.");
}

}  // namespace
}  // namespace velmora
