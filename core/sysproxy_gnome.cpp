#include "sysproxy_gnome.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "log.hpp"

namespace velmora::sysproxy {

namespace {

constexpr const char* schema_id = "org.gnome.system.proxy";
constexpr std::array<const char*, 3> ignore_defaults = {"localhost", "127.0.0.0/8", "::1"};

struct KeyNeed {
    const char* name;
    const char* type;  // GVariant type string
};

// The keys each schema must offer, with the types read and written here.
struct SchemaNeed {
    const char* suffix;  // appended to schema_id
    std::vector<KeyNeed> keys;
};

const std::array<SchemaNeed, 4>& schema_needs() {
    static const std::array<SchemaNeed, 4> needs = {{
        {"", {{"mode", "s"}, {"use-same-proxy", "b"}, {"ignore-hosts", "as"}}},
        {".http", {{"host", "s"}, {"port", "i"}, {"enabled", "b"}}},
        {".https", {{"host", "s"}, {"port", "i"}}},
        {".socks", {{"host", "s"}, {"port", "i"}}},
    }};
    return needs;
}

// The schema when it is installed and carries every key it needs with the right type.
GSettingsSchema* complete_schema(GSettingsSchemaSource* source, const SchemaNeed& need) {
    const std::string id = std::string(schema_id) + need.suffix;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (!schema) return nullptr;
    for (const KeyNeed& key : need.keys) {
        bool fits = false;
        if (g_settings_schema_has_key(schema, key.name)) {
            GSettingsSchemaKey* found = g_settings_schema_get_key(schema, key.name);
            fits = g_variant_type_equal(g_settings_schema_key_get_value_type(found), G_VARIANT_TYPE(key.type));
            g_settings_schema_key_unref(found);
        }
        if (!fits) {
            g_settings_schema_unref(schema);
            return nullptr;
        }
    }
    return schema;
}

std::string take_string(gchar* text) {
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

bool in_range(GSettings* settings, const char* key, GVariant* value) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
    const bool allowed = g_settings_schema_key_range_check(schema_key, value);
    g_settings_schema_key_unref(schema_key);
    g_settings_schema_unref(schema);
    return allowed;
}

enum class Put { done, refused, out_of_range };

// Writes `value` unless the key holds it already: a locked key that shows the wanted value is no
// failure. GLib only complains (g_critical) about a value outside a key's choices or range, such
// as a mode or port edited by hand in state.json; such a value is not written.
Put put(GSettings* settings, const char* key, GVariant* value) {
    g_variant_ref_sink(value);
    GVariant* current = g_settings_get_value(settings, key);
    Put outcome = Put::done;
    if (!g_variant_equal(current, value)) {
        if (!in_range(settings, key, value)) outcome = Put::out_of_range;
        else if (!g_settings_set_value(settings, key, value)) outcome = Put::refused;
    }
    g_variant_unref(current);
    g_variant_unref(value);
    return outcome;
}

// Resets `key` to its default unless it is there already. GLib's reset says nothing of a key it
// may not change (a locked key); the user value still there afterwards shows it. A locked key that
// shows `wanted` (the value the backup saw) is no failure.
Put reset(GSettings* settings, const char* key, GVariant* wanted) {
    g_variant_ref_sink(wanted);
    Put outcome = Put::done;
    if (GVariant* user = g_settings_get_user_value(settings, key)) {
        g_variant_unref(user);
        g_settings_reset(settings, key);
        if (GVariant* kept = g_settings_get_user_value(settings, key)) {
            g_variant_unref(kept);
            GVariant* current = g_settings_get_value(settings, key);
            if (!g_settings_is_writable(settings, key) && !g_variant_equal(current, wanted)) outcome = Put::refused;
            g_variant_unref(current);
        }
    }
    g_variant_unref(wanted);
    return outcome;
}

bool at_default(GSettings* settings, const char* key) {
    GVariant* user = g_settings_get_user_value(settings, key);
    if (user) g_variant_unref(user);
    return user == nullptr;
}

GVariant* hosts_variant(const std::vector<std::string>& hosts) {
    std::vector<const gchar*> list;
    for (const std::string& h : hosts) list.push_back(h.c_str());
    return g_variant_new_strv(list.data(), static_cast<gssize>(list.size()));
}

}  // namespace

void warn_gsettings(bool written, std::string_view key) {
    // GLib's setters only answer FALSE, and they do so for a key that is not writable.
    if (!written) log::get("velmora_core::sysproxy")->warn("gsettings: cannot set {}: Can't set readonly key", key);
}

std::optional<Gnome> Gnome::detect(GSettingsBackend* backend) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    std::array<GSettingsSchema*, 4> schemas{};
    bool complete = true;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        schemas[i] = complete_schema(source, schema_needs()[i]);
        if (!schemas[i]) complete = false;
    }
    std::array<GSettings*, 4> settings{};
    if (complete) {
        for (std::size_t i = 0; i < schemas.size(); ++i) settings[i] = g_settings_new_full(schemas[i], backend, nullptr);
    }
    for (GSettingsSchema* schema : schemas) {
        if (schema) g_settings_schema_unref(schema);
    }
    if (!complete) return std::nullopt;
    return Gnome(settings[0], settings[1], settings[2], settings[3]);
}

Gnome::Gnome(Gnome&& other) noexcept
    : proxy_(std::exchange(other.proxy_, nullptr)),
      http_(std::exchange(other.http_, nullptr)),
      https_(std::exchange(other.https_, nullptr)),
      socks_(std::exchange(other.socks_, nullptr)) {}

Gnome::~Gnome() {
    for (GSettings* s : {proxy_, http_, https_, socks_}) {
        if (s) g_object_unref(s);
    }
}

Endpoint Gnome::read_endpoint(GSettings* child) {
    Endpoint e;
    e.host = take_string(g_settings_get_string(child, "host"));
    e.port = g_settings_get_int(child, "port");
    return e;
}

GnomeBackup Gnome::read_backup() const {
    GnomeBackup b;
    b.mode = take_string(g_settings_get_string(proxy_, "mode"));
    b.use_same_proxy = g_settings_get_boolean(proxy_, "use-same-proxy");
    gchar** hosts = g_settings_get_strv(proxy_, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) b.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
    b.http = read_endpoint(http_);
    b.https = read_endpoint(https_);
    b.socks = read_endpoint(socks_);
    b.http_enabled = g_settings_get_boolean(http_, "enabled");
    const std::tuple<GSettings*, const char*, const char*> keys[] = {
        {proxy_, "mode", "mode"},         {proxy_, "use-same-proxy", "use-same-proxy"},
        {proxy_, "ignore-hosts", "ignore-hosts"}, {http_, "host", "http.host"},
        {http_, "port", "http.port"},     {https_, "host", "https.host"},
        {https_, "port", "https.port"},   {socks_, "host", "socks.host"},
        {socks_, "port", "socks.port"},   {http_, "enabled", "http.enabled"},
    };
    for (const auto& [settings, key, name] : keys) {
        if (at_default(settings, key)) b.at_default.emplace_back(name);
    }
    return b;
}

GnomeBackup Gnome::applied(std::uint16_t port) {
    const Endpoint local{"127.0.0.1", port};
    return GnomeBackup{"manual", true, {ignore_defaults.begin(), ignore_defaults.end()}, local, local, local, true};
}

std::vector<std::string> Gnome::apply(std::uint16_t port) const {
    const GnomeBackup wanted = applied(port);
    std::vector<std::string> refused;
    const auto write = [&](GSettings* settings, const char* key, GVariant* value, const char* name) {
        const bool written = put(settings, key, value) == Put::done;
        warn_gsettings(written, name);
        if (!written) refused.emplace_back(name);
    };
    for (GSettings* child : {http_, https_, socks_}) {
        write(child, "host", g_variant_new_string(wanted.http.host.c_str()), "host");
        write(child, "port", g_variant_new_int32(port), "port");
    }
    write(http_, "enabled", g_variant_new_boolean(TRUE), "http.enabled");
    write(proxy_, "use-same-proxy", g_variant_new_boolean(TRUE), "use-same-proxy");
    write(proxy_, "ignore-hosts", hosts_variant(wanted.ignore_hosts), "ignore-hosts");
    // Last, so that the desktop switches over only once every host and port is in place.
    write(proxy_, "mode", g_variant_new_string(wanted.mode.c_str()), "mode");
    g_settings_sync();
    return refused;
}

std::vector<std::string> Gnome::restore(const GnomeBackup& backup) const {
    std::vector<std::string> refused;
    const auto write = [&](GSettings* settings, const char* key, GVariant* value, std::string name) {
        const bool was_default = std::ranges::contains(backup.at_default, name);
        if ((was_default ? reset(settings, key, value) : put(settings, key, value)) == Put::refused) {
            refused.push_back(std::move(name));
        }
    };
    // The mode first, so that the desktop leaves Velmora's proxy before hosts and ports change.
    write(proxy_, "mode", g_variant_new_string(backup.mode.c_str()), "mode");
    write(proxy_, "use-same-proxy", g_variant_new_boolean(backup.use_same_proxy), "use-same-proxy");
    write(proxy_, "ignore-hosts", hosts_variant(backup.ignore_hosts), "ignore-hosts");
    const std::tuple<GSettings*, const Endpoint*, const char*> endpoints[] = {
        {http_, &backup.http, "http"}, {https_, &backup.https, "https"}, {socks_, &backup.socks, "socks"}};
    for (const auto& [child, endpoint, name] : endpoints) {
        write(child, "host", g_variant_new_string(endpoint->host.c_str()), std::string(name) + ".host");
        write(child, "port", g_variant_new_int32(endpoint->port), std::string(name) + ".port");
    }
    write(http_, "enabled", g_variant_new_boolean(backup.http_enabled), "http.enabled");
    g_settings_sync();
    return refused;
}

}  // namespace velmora::sysproxy
