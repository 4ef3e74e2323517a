// A user whose Velmora connects at start through the stand-in engine in system-proxy mode: an
// engine folder with fresh markers (nothing is downloaded), one stored server, GNOME's dconf
// settings service of its own holding `connect-on-start` and the user's proxy keys, and a
// kioslaverc for the real kwriteconfig6. Shared by the connected program's tests and the shell
// benchmarks.
//
// dconf, as on GNOME: the program writes the desktop's keys from the session's thread, which dconf
// takes; GLib's keyfile backend frees its key file under such writes when it rereads the file after
// the program's own earlier ones.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../temp_dir.hpp"
#include "program_fixture.hpp"
#include "config.hpp"
#include "engine_folder.hpp"
#include "listen_port.hpp"
#include "profile.hpp"
#include "sysproxy.hpp"
#include "tray_host.hpp"

namespace velmora::testing {

// A name as share links carry them: markup that a server reading markup would act on.
inline constexpr const char* connected_server_name = "A & <b>B</b>";

// GNOME's proxy settings as `gsettings get` prints them (GVariant text).
struct GnomeKeys {
    std::string mode;
    std::string host;
    std::string port;
    bool operator==(const GnomeKeys&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const GnomeKeys& keys) {
    return out << keys.mode << " " << keys.host << ":" << keys.port;
}

// The user's own settings, before Velmora changes them.
inline const GnomeKeys users_gnome_keys{"'auto'", "'proxy.user.example'", "3128"};
inline constexpr const char* users_kde_lines = "ProxyType=4\nhttpProxy=http://proxy.user.example:3128\n";

// The processes running from `xray` (ended ones waiting to be reaped have no program any more).
inline std::vector<pid_t> engine_pids(const std::filesystem::path& xray) {
    std::vector<pid_t> found;
    std::error_code ignored;
    const auto target = std::filesystem::canonical(xray, ignored);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == target && !error) {
            found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
        }
    }
    return found;
}

inline int engines_running(const std::filesystem::path& xray) { return static_cast<int>(engine_pids(xray).size()); }

class ConnectedUser {
public:
    explicit ConnectedUser(std::filesystem::path home)
        : home_(std::move(home)),
          xray_(make_engine_folder(home_ / ".local/share/velmora/core", {.version = "v26.7.28\n"})),
          kioslaverc_(home_ / ".config/kioslaverc") {
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(xray_.parent_path() / marker);
        // As the installer leaves it: the helper grants nothing in an engine folder others may enter.
        std::filesystem::permissions(xray_.parent_path(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(kioslaverc_.parent_path());
        write_file(kioslaverc_, std::string("[Proxy Settings]\n") + users_kde_lines);
    }
    ~ConnectedUser() {
        if (service_) {
            ::kill(service_->pid(), SIGTERM);
            service_->wait_exit_blocking();
        }
    }
    ConnectedUser(const ConnectedUser&) = delete;
    ConnectedUser& operator=(const ConnectedUser&) = delete;

    // What the program's environment needs on top of a plain user's (of this home).
    void adjust(std::map<std::string, std::string>& env) const {
        env["GSETTINGS_BACKEND"] = "dconf";
        env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    }

    // Starts the user's dconf service on the bus of `env` (made by `adjust`) and puts the user's own
    // GNOME proxy and `connect-on-start` in place. False when that failed.
    bool start_settings(const std::map<std::string, std::string>& env) {
        env_ = env;
        service_.emplace(std::vector<std::string>{}, env, home_ / "dconf-service.log", false, "/usr/libexec/dconf-service");
        if (!run_main_until([&] { return gsettings({"get", "org.korvath.Velmora", "connect-on-start"}) && service_owns_name(); })) {
            return false;
        }
        return gsettings({"set", "org.korvath.Velmora", "connect-on-start", "true"}) &&
               gsettings({"set", "org.gnome.system.proxy", "mode", "auto"}) &&
               gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.user.example"}) &&
               gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
    }

    // Sets a key of the application's settings in the user's dconf database (after
    // `start_settings`), as the preferences would: "true", "false" or another GVariant text.
    bool set_setting(const std::string& key, const std::string& value) const {
        return gsettings({"set", "org.korvath.Velmora", key, value});
    }

    // One server, selected, in `mode` (system-proxy unless told) on a free port; `standin`
    // misbehaviour goes into the engine's document through the custom configuration. False when it
    // could not be written.
    bool write_profiles(const std::optional<nlohmann::json>& standin = std::nullopt,
                        ApplyMode mode = ApplyMode::SystemProxy) const {
        Profiles profiles;
        Server server{.name = connected_server_name, .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 9,
                      .auth = Auth::UserPass{}};
        profiles.servers.push_back(ServerEntry{.id = "local", .server = server});
        profiles.selected = "local";
        profiles.apply_mode = mode;
        const auto port = unclaimed_port();
        if (!port) return false;
        profiles.local_port = *port;
        if (standin) {
            auto document = config::build({.server = server, .local_port = profiles.local_port});
            if (!document) return false;
            (*document)["standin"] = *standin;
            profiles.config_override = document->dump(2);
        }
        return profiles.save(home_ / ".config/velmora/profiles.json").has_value();
    }

    // GNOME's proxy as the user's dconf database holds it, read by another process as the desktop would.
    GnomeKeys gnome() const {
        std::string mode, host, port;
        gsettings({"get", "org.gnome.system.proxy", "mode"}, &mode);
        gsettings({"get", "org.gnome.system.proxy.http", "host"}, &host);
        gsettings({"get", "org.gnome.system.proxy.http", "port"}, &port);
        return {mode, host, port};
    }
    std::string kde() const { return read_file(kioslaverc_); }
    bool backup_pending() const { return SystemProxy(home_ / ".local/share/velmora/state.json").has_pending_backup(); }
    int engines() const { return engines_running(xray_); }
    std::vector<pid_t> engine_pids() const { return velmora::testing::engine_pids(xray_); }
    const std::filesystem::path& xray() const { return xray_; }

private:
    bool service_owns_name() const {
        const auto found = env_.find("DBUS_SESSION_BUS_ADDRESS");
        const std::string address = found != env_.end() ? found->second : env_or("DBUS_SESSION_BUS_ADDRESS", "");
        g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return bus && name_has_owner(bus, "ca.desrt.dconf");
    }

    // Runs gsettings with the program's environment; its output without the line end in `out`.
    bool gsettings(const std::vector<std::string>& args, std::string* out = nullptr) const {
        char** envp = g_get_environ();
        for (const auto& [name, value] : env_) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
        std::vector<char*> argv{const_cast<char*>("gsettings")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        g_autofree char* output = nullptr;
        gint status = 0;
        const bool ran = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, nullptr,
                                      &status, nullptr);
        g_strfreev(envp);
        if (out) {
            *out = output ? output : "";
            while (!out->empty() && out->back() == '\n') out->pop_back();
        }
        return ran && g_spawn_check_wait_status(status, nullptr);
    }

    std::filesystem::path home_;
    std::filesystem::path xray_;
    std::filesystem::path kioslaverc_;
    std::map<std::string, std::string> env_;
    std::optional<Program> service_;
};

// Whether the tray item's tool tip ends with `status` within `limit`. The item answers once the
// program has finished registering it (until then its tray thread waits for the host).
inline bool tool_tip_reads(const TrayHost& host, const Program& program, const std::string& status,
                           std::chrono::milliseconds limit) {
    return run_main_until(
        [&] {
            if (host.items().empty() || !program.wrote("tray icon registered")) return false;
            g_autoptr(GVariant) tip = host.item_property(host.items().front(), "ToolTip");
            if (!tip) return false;
            const char* description = nullptr;
            g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, nullptr, &description);
            return std::string(description).ends_with(status);
        },
        limit);
}

}  // namespace velmora::testing
