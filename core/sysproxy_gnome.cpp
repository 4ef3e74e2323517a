#include "sysproxy_gnome.hpp"

#include <algorithm>
#include <array>
#include <string>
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

// Writes `value` when the key's range allows it. GLib only complains (g_critical) about a value
// outside a key's choices or range, such as a mode or port edited by hand in state.json.
bool set_in_range(GSettings* settings, const char* key, GVariant* value) {
    g_variant_ref_sink(value);
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
    const bool allowed = g_settings_schema_key_range_check(schema_key, value);
    g_settings_schema_key_unref(schema_key);
    g_settings_schema_unref(schema);
    const bool written = allowed && g_settings_set_value(settings, key, value);
    g_variant_unref(value);
    return written;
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
    return b;
}

void Gnome::apply(std::uint16_t port) const {
    for (GSettings* child : {http_, https_, socks_}) {
        warn_gsettings(g_settings_set_string(child, "host", "127.0.0.1"), "host");
        warn_gsettings(g_settings_set_int(child, "port", port), "port");
    }
    warn_gsettings(g_settings_set_boolean(http_, "enabled", TRUE), "http.enabled");
    warn_gsettings(g_settings_set_boolean(proxy_, "use-same-proxy", TRUE), "use-same-proxy");
    std::array<const gchar*, ignore_defaults.size() + 1> hosts{};
    std::copy(ignore_defaults.begin(), ignore_defaults.end(), hosts.begin());
    warn_gsettings(g_settings_set_strv(proxy_, "ignore-hosts", hosts.data()), "ignore-hosts");
    // Last, so that the desktop switches over only once every host and port is in place.
    warn_gsettings(g_settings_set_string(proxy_, "mode", "manual"), "mode");
    g_settings_sync();
}

void Gnome::restore(const GnomeBackup& backup) const {
    // The mode first, so that the desktop leaves Velmora's proxy before hosts and ports change.
    set_in_range(proxy_, "mode", g_variant_new_string(backup.mode.c_str()));
    g_settings_set_boolean(proxy_, "use-same-proxy", backup.use_same_proxy);
    std::vector<const gchar*> hosts;
    for (const std::string& h : backup.ignore_hosts) hosts.push_back(h.c_str());
    hosts.push_back(nullptr);
    g_settings_set_strv(proxy_, "ignore-hosts", hosts.data());
    const std::pair<GSettings*, const Endpoint*> endpoints[] = {
        {http_, &backup.http}, {https_, &backup.https}, {socks_, &backup.socks}};
    for (const auto& [child, endpoint] : endpoints) {
        g_settings_set_string(child, "host", endpoint->host.c_str());
        set_in_range(child, "port", g_variant_new_int32(endpoint->port));
    }
    g_settings_set_boolean(http_, "enabled", backup.http_enabled);
    g_settings_sync();
}

}  // namespace velmora::sysproxy
