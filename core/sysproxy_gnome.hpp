// GNOME's proxy settings through GSettings: the schema org.gnome.system.proxy and its children
// http, https and socks, with the default settings backend unless a caller hands in another one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "sysproxy.hpp"

namespace velmora::sysproxy {

class Gnome {
public:
    // The four settings objects, or none when the schema source, the parent schema, a child schema
    // or one of the ten keys (with its type) is missing. Everything is checked before any settings
    // object is made: GLib aborts the process on an object for a schema that is not installed or on
    // a key it lacks, and nothing may be half-applied from a partial schema. `backend` null means
    // GSettings' default backend.
    static std::optional<Gnome> detect(GSettingsBackend* backend = nullptr);

    Gnome(Gnome&& other) noexcept;
    Gnome& operator=(Gnome&&) = delete;
    Gnome(const Gnome&) = delete;
    Gnome& operator=(const Gnome&) = delete;
    ~Gnome();

    // The ten values, and which of them hold no value of the user's own (at_default).
    GnomeBackup read_backup() const;
    static Endpoint read_endpoint(GSettings* child);

    // Points the three children at 127.0.0.1 and `port` and switches the mode to "manual" last. A
    // refused write (a locked key) is logged and the rest goes on; the names of the refused keys
    // are returned, so that the caller never reports a proxy the desktop does not use.
    std::vector<std::string> apply(std::uint16_t port) const;
    // Writes `backup` back, the mode first; a key the backup saw at its default is reset instead,
    // so that it holds no value of the user's own again. Returns the keys whose write or reset was
    // refused while they still differ from the backup; a value outside a key's range (a state.json
    // edited by hand) is skipped and not counted. Blocks while the settings service takes the
    // writes.
    std::vector<std::string> restore(const GnomeBackup& backup) const;

    // The settings apply(port) leaves behind.
    static GnomeBackup applied(std::uint16_t port);

private:
    Gnome(GSettings* proxy, GSettings* http, GSettings* https, GSettings* socks)
        : proxy_(proxy), http_(http), https_(https), socks_(socks) {}

    GSettings* proxy_;
    GSettings* http_;
    GSettings* https_;
    GSettings* socks_;
};

// Logs one refused settings write at WARN; nothing on success.
void warn_gsettings(bool written, std::string_view key);

}  // namespace velmora::sysproxy
