// A user whose Velmora connects at start through the stand-in engine in system-proxy mode: an
// engine folder with fresh markers (nothing is downloaded), one stored server, the keyfile
// settings backend holding `connect-on-start` and GNOME's proxy keys, and a kioslaverc for the real
// kwriteconfig6. Shared by the connected program's tests and the shell benchmarks.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "../temp_dir.hpp"
#include "config.hpp"
#include "engine_folder.hpp"
#include "latency.hpp"
#include "profile.hpp"
#include "sysproxy.hpp"

namespace velmora::testing {

// A name as share links carry them: markup that a server reading markup would act on.
inline constexpr const char* connected_server_name = "A & <b>B</b>";

// GNOME's proxy settings as the keyfile settings backend stores them (GVariant text).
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

// Engine processes running from `xray`.
inline int engines_running(const std::filesystem::path& xray) {
    int found = 0;
    std::error_code ignored;
    const auto target = std::filesystem::canonical(xray, ignored);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == target && !error) ++found;
    }
    return found;
}

class ConnectedUser {
public:
    explicit ConnectedUser(std::filesystem::path home)
        : home_(std::move(home)),
          xray_(make_engine_folder(home_ / ".local/share/velmora/core", {.version = "v26.7.28\n"})),
          keyfile_(home_ / ".config/glib-2.0/settings/keyfile"),
          kioslaverc_(home_ / ".config/kioslaverc") {
        for (const char* marker : {"core-checked", "geo-updated"}) std::ofstream(xray_.parent_path() / marker);
        std::filesystem::create_directories(keyfile_.parent_path());
        write_file(keyfile_, "[org/korvath/Velmora]\nconnect-on-start=true\n\n"
                             "[system/proxy]\nmode=" + users_gnome_keys.mode + "\n\n"
                             "[system/proxy/http]\nhost=" + users_gnome_keys.host + "\nport=" + users_gnome_keys.port + "\n");
        write_file(kioslaverc_, std::string("[Proxy Settings]\n") + users_kde_lines);
    }

    // One server, selected, in system-proxy mode on a free port; `standin` misbehaviour goes into
    // the engine's document through the custom configuration. False when it could not be written.
    bool write_profiles(const std::optional<nlohmann::json>& standin = std::nullopt) const {
        Profiles profiles;
        Server server{.name = connected_server_name, .protocol = Protocol::Socks, .address = "127.0.0.1", .port = 9,
                      .auth = Auth::UserPass{}};
        profiles.servers.push_back(ServerEntry{.id = "local", .server = server});
        profiles.selected = "local";
        profiles.apply_mode = ApplyMode::SystemProxy;
        const auto port = latency::free_port();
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

    // What the program's environment needs on top of a plain user's.
    static void adjust(std::map<std::string, std::string>& env) { env["GSETTINGS_BACKEND"] = "keyfile"; }

    GnomeKeys gnome() const {
        g_autoptr(GKeyFile) file = g_key_file_new();
        if (!g_key_file_load_from_file(file, keyfile_.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
        auto value = [&](const char* group, const char* key) {
            g_autofree char* text = g_key_file_get_value(file, group, key, nullptr);
            return std::string(text ? text : "");
        };
        return {value("system/proxy", "mode"), value("system/proxy/http", "host"), value("system/proxy/http", "port")};
    }
    std::string kde() const { return read_file(kioslaverc_); }
    bool backup_pending() const { return SystemProxy(home_ / ".local/share/velmora/state.json").has_pending_backup(); }
    int engines() const { return engines_running(xray_); }

private:
    std::filesystem::path home_;
    std::filesystem::path xray_;
    std::filesystem::path keyfile_;
    std::filesystem::path kioslaverc_;
};

}  // namespace velmora::testing
