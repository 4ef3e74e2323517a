#include "sysproxy_kde.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <fmt/format.h>
#include <gio/gio.h>

#include "child_process.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "sysproxy_job.hpp"
#include "text.hpp"

namespace velmora::sysproxy {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

constexpr std::string_view group = "Proxy Settings";
constexpr std::string_view no_proxy = "localhost,127.0.0.0/8,::1";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string>* field_for(KdeBackup& backup, std::string_view key) {
    if (key == "ProxyType") return &backup.proxy_type;
    if (key == "httpProxy") return &backup.http_proxy;
    if (key == "httpsProxy") return &backup.https_proxy;
    if (key == "socksProxy") return &backup.socks_proxy;
    if (key == "NoProxyFor") return &backup.no_proxy_for;
    return nullptr;
}

CoreError dbus_error(GError* error) {
    CoreError e = CoreError::DBus{error->message};
    g_error_free(error);
    return e;
}

// Connects privately to the session bus, so that closing the connection never touches the shared
// one of the process, sends the signal and waits until it has left: a signal that is only queued
// may never go out while success is reported. `cancellable` ends a bus that does not answer.
Result<void> send_kio_signal(GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    GDBusConnection* connection = nullptr;
    if (address) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error);
        g_free(address);
    }
    if (!connection && g_cancellable_is_cancelled(cancellable)) {
        g_clear_error(&error);
        return std::unexpected(CoreError::SystemProxy{"the session bus did not answer in time"});
    }
    if (!connection) {
        log::get("velmora_core::sysproxy")
            ->warn("no session bus, KDE apps will pick the proxy up later: {}", error ? error->message : "");
        if (error) g_error_free(error);
        return {};
    }
    Result<void> result;
    if (!g_dbus_connection_emit_signal(connection, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                       "reparseSlaveConfiguration", g_variant_new("(s)", ""), &error)) {
        result = std::unexpected(dbus_error(error));
    } else if (!g_dbus_connection_flush_sync(connection, cancellable, &error)) {
        result = std::unexpected(dbus_error(error));
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return result;
}

// The five keys in the order they are written, with a value each (none deletes the key) and
// whether the run may be left out: KConfig rewrites the whole file for a delete even of a key that
// is not there, and the rewrite drops the user's comments.
struct KeyWrite {
    const char* key;
    std::optional<std::string> value;
    bool needed = true;
};
using KeyWrites = std::array<KeyWrite, 5>;

asio::awaitable<Result<void>> write_keys(KeyWrites keys, std::chrono::milliseconds limit) {
    for (auto& [key, value, needed] : keys) {
        if (!needed) continue;
        auto written = co_await kwriteconfig(key, std::move(value), limit);
        if (!written) co_return written;
    }
    co_return co_await notify_kio(limit);
}

// In the tool's child between vfork and exec: a process group of its own, so that everything a
// tool given up on has started (a wrapper script's own children) can be ended with it. The path is
// Boost.Process' own type: with any other the launcher passes this step over without a word.
struct OwnProcessGroup {
    bp::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&, const char* const*) {
        if (::setpgid(0, 0) != 0) return {errno, bp::system_category()};
        return {};
    }
};

}  // namespace

std::optional<KdeTool> find_kwriteconfig() {
    for (const char* name : {"kwriteconfig6", "kwriteconfig5"}) {
        if (auto path = lib::find_program(name)) return KdeTool{name, std::move(*path)};
    }
    return std::nullopt;
}

std::string decode_kconfig_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[i + 1];
        switch (next) {
            case 's': out += ' '; ++i; continue;
            case 't': out += '\t'; ++i; continue;
            case 'n': out += '\n'; ++i; continue;
            case 'r': out += '\r'; ++i; continue;
            case '\\': out += '\\'; ++i; continue;
            case 'x':
                if (i + 3 < value.size() && hex_digit(value[i + 2]) >= 0 && hex_digit(value[i + 3]) >= 0) {
                    out += static_cast<char>(hex_digit(value[i + 2]) * 16 + hex_digit(value[i + 3]));
                    i += 3;
                    continue;
                }
                break;
            default: break;
        }
        out += value[i];
    }
    // \xNN may have made bytes that are not UTF-8; state.json holds text only.
    return text::lossy_utf8(out);
}

KdeBackup Kde::parse(std::string_view content) {
    const std::string text = text::lossy_utf8(content);
    const std::string header = fmt::format("[{}]", group);
    KdeBackup backup;
    bool inside = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.starts_with('[')) {
            inside = line == header;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inside || equals == std::string_view::npos) continue;
        if (auto* field = field_for(backup, text::trim(line.substr(0, equals)))) {
            *field = decode_kconfig_value(text::trim(line.substr(equals + 1)));
        }
    }
    return backup;
}

Result<KdeBackup> Kde::read_backup(const std::filesystem::path& kioslaverc) {
    auto content = lib::read_file(kioslaverc);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return KdeBackup{};
    return parse(**content);
}

asio::awaitable<Result<void>> kwriteconfig(std::string key, std::optional<std::string> value,
                                           std::chrono::milliseconds limit) {
    const auto tool = find_kwriteconfig();
    if (!tool) co_return std::unexpected(CoreError::SystemProxy{"kwriteconfig not found"});
    std::vector<std::string> args = {"--file", "kioslaverc", "--group", std::string(group), "--key", key};
    if (!value) {
        args.emplace_back("--delete");
    } else {
        // The tool reads a value such as "-x" or "--help" as an option ("--help" even exits 0
        // without writing); after "--" it is a value.
        if (value->starts_with('-')) args.emplace_back("--");
        args.push_back(std::move(*value));
    }
    std::optional<int> exit_code;
    pid_t group = 0;
    // A run given up on (its limit, a cancel) leaves nothing of the tool behind: wait_within has
    // ended the tool itself, and a wrapper's children could still write kioslaverc after the
    // caller has reported what the file holds. The group's number stays taken while any of its
    // members lives, so it names no other process.
    const auto end_group = [&group] {
        if (group > 0) ::kill(-group, SIGKILL);
    };
    try {
        auto executor = co_await asio::this_coro::executor;
        auto child = child_process::launch(executor, tool->path, args, OwnProcessGroup{});
        group = child.id();
        exit_code = co_await child_process::wait_within(child, limit);
    } catch (const boost::system::system_error& e) {
        end_group();
        // A cancelled wait is the caller's to see: the session's stop, not a broken tool.
        if (e.code() == asio::error::operation_aborted) throw;
        co_return std::unexpected(CoreError::io(tool->name, std::error_code(e.code())));
    }
    if (!exit_code) {
        end_group();
        co_return std::unexpected(CoreError::SystemProxy{
            fmt::format("{} did not finish within {} ms for {}", tool->name, limit.count(), key)});
    }
    if (*exit_code != 0) {
        co_return std::unexpected(CoreError::SystemProxy{fmt::format("{} failed for {}", tool->name, key)});
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> notify_kio(std::chrono::milliseconds limit) {
    // GDBus' set-up blocks its thread. Given up on (the limit, a cancel), the job is left to end
    // on its own and its blocking steps give way at once through the cancellable; a signal it may
    // still send only asks KIO to reread the file.
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    auto sent = co_await run_abandonable([cancellable] { return send_kio_signal(cancellable.get()); }, limit, {},
                                         [cancellable] { g_cancellable_cancel(cancellable.get()); });
    if (!sent) co_return std::unexpected(CoreError::SystemProxy{"the session bus did not answer in time"});
    co_return std::move(*sent);
}

KdeBackup Kde::applied(std::uint16_t port) {
    const std::string http = fmt::format("http://127.0.0.1 {}", port);
    return KdeBackup{"1", http, http, fmt::format("socks://127.0.0.1 {}", port), std::string(no_proxy)};
}

asio::awaitable<Result<void>> Kde::apply(std::uint16_t port, std::chrono::milliseconds limit) {
    KdeBackup values = applied(port);
    KeyWrites keys = {{
        {"ProxyType", std::move(values.proxy_type)},
        {"httpProxy", std::move(values.http_proxy)},
        {"httpsProxy", std::move(values.https_proxy)},
        {"socksProxy", std::move(values.socks_proxy)},
        {"NoProxyFor", std::move(values.no_proxy_for)},
    }};
    co_return co_await write_keys(std::move(keys), limit);
}

asio::awaitable<Result<void>> Kde::restore(KdeBackup backup, std::chrono::milliseconds limit,
                                           std::optional<KdeBackup> now) {
    // A key the backup lacks and the file lacks too is as the user had it. Without a reading of
    // the file every key is written.
    const auto needed = [&now](const std::optional<std::string>& wanted, std::optional<std::string> KdeBackup::*field) {
        return wanted || !now || (*now).*field;
    };
    // ProxyType is never deleted: without a value it means "no proxy", which is "0".
    KeyWrites keys = {{
        {"ProxyType", backup.proxy_type.value_or("0"), needed(backup.proxy_type, &KdeBackup::proxy_type)},
        {"httpProxy", backup.http_proxy, needed(backup.http_proxy, &KdeBackup::http_proxy)},
        {"httpsProxy", backup.https_proxy, needed(backup.https_proxy, &KdeBackup::https_proxy)},
        {"socksProxy", backup.socks_proxy, needed(backup.socks_proxy, &KdeBackup::socks_proxy)},
        {"NoProxyFor", backup.no_proxy_for, needed(backup.no_proxy_for, &KdeBackup::no_proxy_for)},
    }};
    co_return co_await write_keys(std::move(keys), limit);
}

}  // namespace velmora::sysproxy
