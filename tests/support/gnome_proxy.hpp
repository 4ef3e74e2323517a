// The GNOME proxy settings that tests look at, read and written through GSettings (the memory
// backend under tools/dev test, which the program's own writes go to as well).
#pragma once

#include <gio/gio.h>

#include <ostream>
#include <string>

namespace velmora::testing {

struct GnomeProxy {
    std::string mode;
    std::string http_host;
    int http_port = 0;
    bool operator==(const GnomeProxy&) const = default;
};

inline GnomeProxy read_gnome() {
    g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
    g_autoptr(GSettings) http = g_settings_new("org.gnome.system.proxy.http");
    g_autofree gchar* mode = g_settings_get_string(proxy, "mode");
    g_autofree gchar* host = g_settings_get_string(http, "host");
    return {mode, host, g_settings_get_int(http, "port")};
}

inline void write_gnome(const GnomeProxy& values) {
    g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
    g_autoptr(GSettings) http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(proxy, "mode", values.mode.c_str());
    g_settings_set_string(http, "host", values.http_host.c_str());
    g_settings_set_int(http, "port", values.http_port);
    g_settings_sync();
}

inline std::ostream& operator<<(std::ostream& out, const GnomeProxy& p) {
    return out << p.mode << " " << p.http_host << ":" << p.http_port;
}

// Settings of the user's own that a test puts in place before Velmora changes them.
inline const GnomeProxy users_own{"auto", "proxy.user.example", 3128};

}  // namespace velmora::testing
