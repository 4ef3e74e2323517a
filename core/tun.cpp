#include "tun.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
// Process v2 takes std::filesystem paths with this set, boost::filesystem ones otherwise.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fmt/format.h>

#include "build_config.h"
#include "child_process.hpp"
#include "latency.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace velmora::tun {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view helper_command = "grant-tun";
constexpr auto probe_limit = std::chrono::seconds(3);
constexpr auto pause_between_rounds = std::chrono::milliseconds(250);
// How long a grant program given up on has to end after SIGTERM, and then after SIGKILL.
constexpr auto term_grace = std::chrono::seconds(1);
constexpr auto kill_grace = std::chrono::seconds(2);

// The text of a kernel table, none when it cannot be read.
std::optional<std::string> read_table(const fs::path& path) {
    auto read = lib::read_file(path);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Splits at runs of ASCII white space, as the kernel's tables separate their fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Whether `path` lies at or below `mount_point`, compared component by component.
bool is_under(std::string_view path, std::string_view mount_point) {
    if (!path.starts_with(mount_point)) return false;
    if (path.size() == mount_point.size() || mount_point.ends_with('/')) return true;
    return path[mount_point.size()] == '/';
}

std::string unescape_spaces(std::string_view mount_point) {
    std::string out;
    out.reserve(mount_point.size());
    for (std::size_t i = 0; i < mount_point.size(); ++i) {
        if (mount_point.substr(i).starts_with("\\040")) {
            out.push_back(' ');
            i += 3;
        } else {
            out.push_back(mount_point[i]);
        }
    }
    return out;
}

// The grant program VELMORA_PKEXEC names, when it is set to valid UTF-8.
std::optional<std::string> chosen_grant_program() {
    const char* chosen = std::getenv("VELMORA_PKEXEC");
    if (!chosen || !text::is_valid_utf8(chosen)) return std::nullopt;
    return std::string(chosen);
}

// Where the system bus listens when DBUS_SYSTEM_BUS_ADDRESS does not say.
constexpr std::string_view default_system_bus = "unix:path=/var/run/dbus/system_bus_socket";

// The socket file of one D-Bus address entry ("unix:path=/run/dbus/system_bus_socket", its value
// with %XX escapes), or none when the entry names no file.
std::optional<fs::path> socket_path(std::string_view entry) {
    constexpr std::string_view unix_transport = "unix:";
    if (!entry.starts_with(unix_transport)) return std::nullopt;
    std::string_view pairs = entry.substr(unix_transport.size());
    while (!pairs.empty()) {
        const std::size_t end = pairs.find(',');
        const std::string_view pair = pairs.substr(0, end);
        pairs.remove_prefix(end == std::string_view::npos ? pairs.size() : end + 1);
        if (!pair.starts_with("path=")) continue;
        const std::string path = url::percent_decode(pair.substr(5));
        if (path.empty()) return std::nullopt;
        return fs::path(path);
    }
    return std::nullopt;
}

// How the platform writes a wait status: "exit status: 3", "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(signal);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

// Reads a pipe to its end; a read error ends it like the end of the stream.
asio::awaitable<std::string> read_to_end(asio::readable_pipe& pipe) {
    std::string data;
    auto [error, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)size;
    co_return data;
}

// Reads a pipe to its end and drops what it reads.
asio::awaitable<void> drain(asio::readable_pipe& pipe) {
    std::array<char, 65536> buffer;
    while (true) {
        auto [error, size] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
    }
}

asio::awaitable<std::error_code> wait_for_exit(bp::process& child) {
    auto [error, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    co_return std::error_code(error.value(), std::system_category());
}

struct Finished {
    int status = 0;  // the raw wait status
    std::string error_output;
};

// Ends a child whose answer nobody waits for any more and reaps it. SIGTERM first: pkexec then
// withdraws its request, and the password dialog goes with it. The signals go through the child's
// own descriptor, so that none reaches a process that got its pid after it was reaped. A child
// that cannot be signalled any more (pkexec runs the helper as root by then) ends on its own soon
// after: it is reaped then, and not left a zombie. Awaited with no cancellation pending.
asio::awaitable<void> end_unwanted(bp::process& child, child_process::Pidfd pidfd) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor);
    const std::pair<int, std::chrono::seconds> steps[] = {{SIGTERM, term_grace}, {SIGKILL, kill_grace}};
    for (const auto& [signal, grace] : steps) {
        pidfd.signal(signal);
        limit.expires_after(grace);
        auto ended = co_await (wait_for_exit(child) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ended.index() == 0) {
            // Boost's handle would signal the pid once more when dropped.
            child.detach();
            // A wait that failed reaped nothing.
            if (std::get<0>(ended)) {
                child_process::reap_when_ended(executor, std::move(pidfd), child_process::abandoned_reap_limit);
            }
            co_return;
        }
    }
    log::get("velmora_core::tun")->warn("the grant program (pid {}) did not end after SIGKILL; it is reaped when it ends",
                                         child.id());
    child.detach();
    child_process::reap_when_ended(executor, std::move(pidfd), child_process::abandoned_reap_limit);
}

// Runs `command` with standard input on /dev/null and both pipes read to their end while it runs,
// so that a child that writes a lot to either of them cannot stall. A cancellation ends the child
// and fails with operation_aborted once it is reaped.
asio::awaitable<std::expected<Finished, std::error_code>> run_captured(const Command& command) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::readable_pipe out(executor);
    asio::readable_pipe err(executor);
    std::optional<bp::process> child;
    try {
        child.emplace(child_process::launch(executor, command.program, command.arguments, bp::process_stdio{nullptr, out, err}));
    } catch (const boost::system::system_error& failure) {
        co_return std::unexpected(std::error_code(failure.code().value(), std::system_category()));
    }
    // Before anything waits for it.
    child_process::Pidfd pidfd = child_process::pidfd_of(*child);
    // Standard output is not used, but must not fill up either.
    auto [error_output, wait_error] = co_await (drain(out) && read_to_end(err) && wait_for_exit(*child));
    // Only a cancellation aborts the wait; the child is still running then.
    if (wait_error == std::error_code(asio::error::operation_aborted, std::system_category())) {
        // The cancellation that got here is done with: the waits that end the child must run.
        co_await asio::this_coro::reset_cancellation_state();
        co_await end_unwanted(*child, std::move(pidfd));
        co_return std::unexpected(wait_error);
    }
    // Reaped (or its wait failed): Boost's handle would signal the pid once more when dropped.
    child->detach();
    if (wait_error) {
        child_process::reap_when_ended(executor, std::move(pidfd), child_process::abandoned_reap_limit);
        co_return std::unexpected(wait_error);
    }
    co_return Finished{child->native_exit_code(), std::move(error_output)};
}

std::optional<fs::path> first_existing(std::span<const fs::path> candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(CapabilityState state) {
    switch (state) {
        case CapabilityState::Granted: return "Granted";
        case CapabilityState::Missing: return "Missing";
        case CapabilityState::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::vector<fs::path> getcap_candidates() {
    std::vector<fs::path> out;
    if (auto found = lib::find_program("getcap")) out.push_back(*found);
    out.emplace_back("/usr/sbin/getcap");
    out.emplace_back("/sbin/getcap");
    return out;
}

CapabilityState capability_state(const fs::path& engine) {
    const auto candidates = getcap_candidates();
    return capability_state(engine, candidates);
}

CapabilityState capability_state(const fs::path& engine, std::span<const fs::path> getcap) {
    const auto program = first_existing(getcap);
    if (!program) return CapabilityState::Unknown;
    asio::io_context io;
    asio::readable_pipe out(io);
    std::error_code error;
    std::string output;
    int status = 0;
    try {
        auto child = child_process::launch(io.get_executor(), *program, std::vector<std::string>{engine.string()},
                                           bp::process_stdio{nullptr, out, nullptr});
        boost::system::error_code read_error;
        asio::read(out, asio::dynamic_buffer(output), read_error);
        child.wait();
        status = child.native_exit_code();
        // Reaped: Boost's handle would signal the pid once more when dropped.
        child.detach();
    } catch (const boost::system::system_error&) {
        return CapabilityState::Unknown;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return CapabilityState::Unknown;
    return parse_getcap(text::lossy_utf8(output));
}

CapabilityState parse_getcap(std::string_view output) {
    const std::string_view trimmed = text::trim(output);
    if (trimmed.empty()) return CapabilityState::Missing;
    const std::size_t space = trimmed.rfind(' ');
    const std::string list = text::ascii_lower(space == std::string_view::npos ? trimmed : trimmed.substr(space + 1));
    const bool both = list.contains("cap_net_admin") && list.contains("cap_net_raw");
    const bool flags = list.contains("=ep") || list.contains("+ep") || list.contains("=eip");
    return both && flags ? CapabilityState::Granted : CapabilityState::Missing;
}

bool is_nosuid_mount(const fs::path& path, std::string_view mounts) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) resolved = path;
    const std::string target = resolved.string();

    std::optional<std::size_t> best_length;
    bool best_nosuid = false;
    for_each_line(mounts, [&](std::string_view line) {
        const auto parts = fields(line);
        if (parts.size() < 4) return;
        const std::string mount_point = unescape_spaces(parts[1]);
        if (!is_under(target, mount_point)) return;
        if (best_length && mount_point.size() <= *best_length) return;
        best_length = mount_point.size();
        best_nosuid = false;
        std::string_view options = parts[3];
        while (true) {
            const std::size_t comma = options.find(',');
            if (options.substr(0, comma) == "nosuid") best_nosuid = true;
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
    });
    return best_nosuid;
}

Result<void> privileges_possible() {
    if (chosen_grant_program() || ::geteuid() == 0) return {};
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return {};
    return std::unexpected(CoreError::TunnelMode{
        "this process may not gain privileges (no_new_privs): the engine's capabilities cannot take effect",
        CoreError::TunnelReason::NoNewPrivileges});
}

std::optional<fs::path> missing_system_bus(const char* address) {
    std::string_view entries = address && *address ? address : default_system_bus;
    std::optional<fs::path> missing;
    while (!entries.empty()) {
        const std::size_t end = entries.find(';');
        const std::string_view entry = entries.substr(0, end);
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        if (entry.empty()) continue;
        const auto path = socket_path(entry);
        if (!path) return std::nullopt;
        // A file that cannot be looked at (no right to its folder) may well be there.
        std::error_code error;
        if (fs::status(*path, error).type() != fs::file_type::not_found) return std::nullopt;
        if (!missing) missing = *path;
    }
    return missing;
}

fs::path installed_helper() { return fs::path(VELMORA_HELPER_INSTALLED_PATH); }

fs::path helper_path() {
    return helper_path(installed_helper(), fs::path(VELMORA_HELPER_BUILD_PATH), fs::path(VELMORA_BUILD_ROOT),
                       fs::path("/proc/self/exe"));
}

fs::path helper_path(const fs::path& installed, const fs::path& built, const fs::path& build_root,
                     const fs::path& program) {
    std::error_code error;
    if (fs::exists(installed, error)) return installed;
    if (built.empty() || !fs::exists(built, error)) return installed;
    const fs::path root = fs::canonical(build_root, error);
    if (error) return installed;
    const fs::path running = fs::canonical(program, error);
    if (error) return installed;
    return is_under(running.native(), root.native()) ? built : installed;
}

fs::path engine_for_grant(const fs::path& engine) {
    std::error_code error;
    const fs::path folder = fs::canonical(engine.parent_path(), error);
    if (error || !engine.has_filename()) return engine;
    return folder / engine.filename();
}

Command grant_command(const fs::path& helper, const fs::path& engine) {
    std::string program = "pkexec";
    if (const auto chosen = chosen_grant_program()) program = *chosen;
    Command command;
    if (program.contains('/')) {
        command.program = program;
    } else {
        command.program = lib::find_program(program).value_or(fs::path(program));
    }
    command.arguments = {helper.string(), std::string(helper_command), engine.string()};
    return command;
}

asio::awaitable<Result<void>> grant(fs::path helper, fs::path engine) {
    co_return co_await grant(std::move(helper), std::move(engine), fs::path(mount_table), getcap_candidates());
}

asio::awaitable<Result<void>> grant(fs::path helper, fs::path engine, fs::path mounts, std::vector<fs::path> getcap) {
    if (const auto table = read_table(mounts); table && is_nosuid_mount(engine, *table)) {
        co_return std::unexpected(CoreError::TunnelMode{fmt::format(
            "{} is on a nosuid filesystem; file capabilities are ignored there", text::lossy_utf8(engine.native()))});
    }
    // The helper takes only the canonical path, and a data folder reached through a link (a
    // symlinked home, say) or written with "//" is common.
    const Command command = grant_command(helper, engine_for_grant(engine));
    // A bare name means the lookup found nothing; starting it would resolve it against the
    // current folder.
    if (!command.program.native().contains('/')) {
        co_return std::unexpected(CoreError::TunnelMode{
            fmt::format("{} not found on the search path", command.program.native()), CoreError::TunnelReason::NoGrantProgram});
    }
    if (!chosen_grant_program()) {
        if (const auto missing = missing_system_bus(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))) {
            co_return std::unexpected(CoreError::TunnelMode{
                fmt::format("no system bus at {}, which pkexec asks for the permission through",
                            text::lossy_utf8(missing->native())),
                CoreError::TunnelReason::NoSystemBus});
        }
    }
    auto finished = co_await run_captured(command);
    if (!finished) co_return std::unexpected(CoreError::io(helper, finished.error()));

    const int status = finished->status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const CapabilityState state = capability_state(engine, getcap);
        if (state == CapabilityState::Granted) co_return Result<void>{};
        co_return std::unexpected(CoreError::TunnelMode{fmt::format("capabilities still {} after grant", to_string(state))});
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) co_return std::unexpected(CoreError::PermissionDismissed{});
    const std::string error_output(text::trim(text::lossy_utf8(finished->error_output)));
    if (!error_output.empty()) co_return std::unexpected(CoreError::TunnelMode{error_output});
    co_return std::unexpected(CoreError::TunnelMode{fmt::format("pkexec exited with {}", describe_status(status))});
}

bool has_default_route(std::string_view interface, std::string_view routes) {
    bool headings = true;
    bool found = false;
    for_each_line(routes, [&](std::string_view line) {
        if (std::exchange(headings, false) || found) return;
        const auto parts = fields(line);
        if (parts.size() >= 2 && parts[0] == interface && parts[1] == "00000000") found = true;
    });
    return found;
}

asio::awaitable<Result<void>> wait_for_route(std::string interface, std::string host, std::uint16_t port,
                                             std::chrono::milliseconds total) {
    co_return co_await wait_for_route(std::move(interface), std::move(host), port, total, fs::path(route_table));
}

asio::awaitable<Result<void>> wait_for_route(std::string interface, std::string host, std::uint16_t port,
                                             std::chrono::milliseconds total, fs::path routes) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Once seen, the route is taken as there; only the probe is repeated.
    bool route_seen = false;
    while (true) {
        if (!route_seen) {
            const auto table = read_table(routes);
            route_seen = table && has_default_route(interface, *table);
        }
        if (route_seen && co_await latency::probe(host, port, probe_limit)) co_return Result<void>{};
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(CoreError::TunnelMode{fmt::format(
                "tunnel {}: {}", interface, route_seen ? "route present but no traffic passes" : "no default route")});
        }
        pause.expires_after(pause_between_rounds);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmora::tun
