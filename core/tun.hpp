// Tunnel mode: the engine's network capabilities, the privileged grant through pkexec and the
// helper, and the wait for the tunnel's default route and a first connection through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace velmora::tun {

// The engine executable's capabilities as far as tunnel mode cares.
enum class CapabilityState : std::uint8_t {
    Granted,  // getcap lists cap_net_admin and cap_net_raw, effective and permitted
    Missing,  // getcap ran and succeeded, but not both capabilities are there
    Unknown,  // getcap could not be run or failed
};

// "Granted", "Missing" or "Unknown", as log lines and error texts write it.
std::string_view to_string(CapabilityState state);

// A program with its arguments, prepared but not started.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    bool operator==(const Command&) const = default;
};

inline constexpr std::string_view mount_table = "/proc/self/mounts";
inline constexpr std::string_view route_table = "/proc/net/route";

// Where getcap is looked for when the search path has none: Debian installs it in /usr/sbin,
// which a normal user's PATH lacks.
std::vector<std::filesystem::path> getcap_candidates();

// Runs getcap on `engine` and reads its answer. Never fails; blocks while getcap runs.
CapabilityState capability_state(const std::filesystem::path& engine);
// The same with the getcap programs to try, in order; the first that exists is run.
CapabilityState capability_state(const std::filesystem::path& engine,
                                 std::span<const std::filesystem::path> getcap);

// Granted when the text getcap printed lists both capabilities with the effective and permitted
// flags, in either of getcap's output styles; otherwise Missing.
CapabilityState parse_getcap(std::string_view output);

// Whether `path` lies on a mount that `mounts` (the text of a mount table) lists with "nosuid".
bool is_nosuid_mount(const std::filesystem::path& path, std::string_view mounts);

// Where the helper is installed: "/usr/lib/velmora-helper" for the usual prefix /usr; the
// installation prefix of this build otherwise, where the polkit action names it too.
std::filesystem::path installed_helper();

// The installed helper when it exists; else, for a program run from this build tree, the tree's
// own helper when that exists; else the installed path anyway (pkexec then reports it missing).
// An installed program never turns to the build tree: pkexec would run as root whatever lies
// there now.
std::filesystem::path helper_path();
// The same for a `program` (the running executable) and the `build_root` the built helper belongs
// to; the built helper counts only when `program` lies inside `build_root`, both resolved.
std::filesystem::path helper_path(const std::filesystem::path& installed, const std::filesystem::path& built,
                                  const std::filesystem::path& build_root, const std::filesystem::path& program);

// The engine's path as the helper accepts it: its folder in canonical form (no links, no "//",
// "." or ".."), the file name kept as it is, so that a link in place of the file is still refused.
// Unchanged when the folder cannot be resolved; the helper then says what is wrong with it.
std::filesystem::path engine_for_grant(const std::filesystem::path& engine);

// pkexec (or the program VELMORA_PKEXEC names) with the helper, "grant-tun" and the engine's
// path. A bare program name is looked up in the absolute entries of PATH; when it is not found
// the name stays bare and `grant` refuses to start it. A name holding "/" is used as it is.
Command grant_command(const std::filesystem::path& helper, const std::filesystem::path& engine);

// Whether this process can run the engine with its capabilities at all: one marked no_new_privs
// (as sandboxes mark theirs) gains no file capabilities from the engine and no root through
// pkexec, unless it runs as root already. TunnelMode with the reason NoNewPrivileges when it
// cannot. A grant program named by VELMORA_PKEXEC stands in for the whole privileged route, and
// its test arranges the rest: then nothing is checked.
Result<void> privileges_possible();

// The socket file of the system bus that `address` (DBUS_SYSTEM_BUS_ADDRESS; null or empty: the
// standard address) names, when none of its entries can be reached because each is a socket file
// that is not there; pkexec asks polkit for the permission over that bus. None when the bus is
// there, or named in a way that only connecting could check (an abstract socket, TCP).
std::optional<std::filesystem::path> missing_system_bus(const char* address);

// Asks for the capabilities for `engine_for_grant(engine)` through the grant command and checks
// the result with getcap. Where it cannot work as the program was started, TunnelMode with its
// reason: the grant program is not found (NoGrantProgram), or pkexec itself is to run and the
// system bus is not there (NoSystemBus).
// Suspends while the grant program runs (the password dialog may wait for minutes). A caller that
// gives up the wait (a cancelled coroutine) ends the program with SIGTERM, then SIGKILL, and reaps
// it, so that no password dialog stays up for a request nobody waits for.
boost::asio::awaitable<Result<void>> grant(std::filesystem::path helper, std::filesystem::path engine);
// The same with the mount table to read and the getcap programs to try.
boost::asio::awaitable<Result<void>> grant(std::filesystem::path helper, std::filesystem::path engine,
                                           std::filesystem::path mounts,
                                           std::vector<std::filesystem::path> getcap);

// Whether the text of a route table holds a default route (destination 00000000) on `interface`.
bool has_default_route(std::string_view interface, std::string_view routes);

// Waits until `interface` has a default route and a TCP connection to host:port succeeds through
// it, for about `total` (a probe in flight is not cut short).
boost::asio::awaitable<Result<void>> wait_for_route(std::string interface, std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds total);
// The same with the route table to read.
boost::asio::awaitable<Result<void>> wait_for_route(std::string interface, std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds total,
                                                    std::filesystem::path routes);

}  // namespace velmora::tun
