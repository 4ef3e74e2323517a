/*
 * Converts the profile store between JSON text and Profiles, and reads and writes it as a file.
 * Every read goes through read_store: json::read runs read_profiles, a store of a later layout is
 * refused without its fields being read, and then the version is stamped and dangling references
 * are dropped. load sets an unreadable file aside but leaves a newer one where it is. save
 * serialises through write_profiles and writes atomically. A field missing from the file keeps its
 * default from Profiles.
 */
#include "profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_set>

#include "lib.hpp"

namespace velmora {

using json::Node;
using json::ObjectReader;

namespace {

// ---- reading ----

std::optional<std::uint64_t> nullable_u64(const ObjectReader& o, std::string_view key) {
    // A missing key gives nullopt without reading anything.
    const Node* n = o.find(key);
    if (!n) return std::nullopt;
    return json::read_nullable(*n, [](const Node& v) { return json::read_unsigned<std::uint64_t>(v); });
}

OptionalText nullable_text(const ObjectReader& o, std::string_view key) {
    const Node* n = o.find(key);
    if (!n) return std::nullopt;
    return json::read_nullable(*n, [](const Node& v) { return json::read_string(v); });
}

UserInfo read_user_info(const Node& node) {
    const ObjectReader o(node, "struct UserInfo");
    return UserInfo{nullable_u64(o, "upload"), nullable_u64(o, "download"), nullable_u64(o, "total"),
                    nullable_u64(o, "expire")};
}

Subscription read_subscription(const Node& node) {
    const ObjectReader o(node, "struct Subscription");
    Subscription s;
    // Only id, url and name are required. The other fields keep Subscription's defaults when
    // absent, for example an update_interval of 86400.
    s.id = json::read_string(o.required("id"));
    s.url = json::read_string(o.required("url"));
    s.name = json::read_string(o.required("name"));
    if (const Node* n = o.find("user_info")) s.user_info = json::read_nullable(*n, read_user_info);
    if (const Node* n = o.find("last_update")) s.last_update = json::read_unsigned<std::uint64_t>(*n);
    if (const Node* n = o.find("update_interval")) s.update_interval = json::read_unsigned<std::uint64_t>(*n);
    s.web_page_url = nullable_text(o, "web_page_url");
    s.support_url = nullable_text(o, "support_url");
    return s;
}

RouteRule read_rule(const Node& node) {
    const ObjectReader o(node, "struct RouteRule");
    return RouteRule{json::read_string(o.required("pattern")),
                     static_cast<RuleTarget>(json::read_choice(o.required("target"), rule_target_texts))};
}

std::string read_text(const Node& n) { return json::read_string(n); }

// The newest store layout this build reads and writes.
constexpr std::uint32_t store_version = 1;

// Reads the store; a store of a later layout is left unread and its version put in `newer`.
Profiles read_profiles(const Node& root, std::optional<std::uint32_t>& newer) {
    const ObjectReader o(root, "struct Profiles");
    Profiles p;
    // The version is read before anything else. A version of 2 sets `newer` to 2 and returns with
    // no other field read, so an unknown layout is never parsed as this one.
    p.version = json::read_unsigned<std::uint32_t>(o.required("version"));
    if (p.version > store_version) {
        newer = p.version;
        return p;
    }
    // Each optional field is read only when present, so a store holding only a version reads back
    // as the default store.
    if (const Node* n = o.find("servers")) p.servers = json::read_array(*n, read_server_entry);
    if (const Node* n = o.find("subscriptions")) p.subscriptions = json::read_array(*n, read_subscription);
    p.selected = nullable_text(o, "selected");
    if (const Node* n = o.find("auto_select")) p.auto_select = json::read_bool(*n);
    if (const Node* n = o.find("apply_mode")) {
        p.apply_mode = static_cast<ApplyMode>(json::read_choice(*n, apply_mode_texts));
    }
    if (const Node* n = o.find("route_preset")) {
        p.route_preset = static_cast<RoutePreset>(json::read_choice(*n, route_preset_texts));
    }
    if (const Node* n = o.find("local_port")) p.local_port = json::read_unsigned<std::uint16_t>(*n);
    if (const Node* n = o.find("listed_domains")) p.listed_domains = json::read_array(*n, read_text);
    if (const Node* n = o.find("dns")) p.dns = json::read_string(*n);
    if (const Node* n = o.find("prerelease")) p.prerelease = json::read_bool(*n);
    if (const Node* n = o.find("custom_rules")) p.custom_rules = json::read_array(*n, read_rule);
    p.config_override = nullable_text(o, "config_override");
    return p;
}

// Keeps the store's invariants: every group names a stored subscription, and the selection names
// a stored server.
void drop_dangling(Profiles& p) {
    std::unordered_set<std::string_view> subscription_ids;
    for (const Subscription& s : p.subscriptions) subscription_ids.insert(s.id);
    // A server with no group is kept. One whose group names no stored subscription goes. The
    // string_views point into p.subscriptions, which this function does not change.
    std::erase_if(p.servers, [&](const ServerEntry& e) { return e.group && !subscription_ids.contains(*e.group); });
    if (p.selected) {
        const bool found = std::ranges::any_of(p.servers, [&](const ServerEntry& e) { return e.id == *p.selected; });
        // Checked after the erase, so a selection that named a dropped server is cleared to none
        // rather than passed to another server.
        if (!found) p.selected.reset();
    }
}

// ---- writing ----

void write_subscription(json::Writer& out, const Subscription& s) {
    out.begin_object();
    out.key("id").value(s.id);
    out.key("url").value(s.url);
    out.key("name").value(s.name);
    // A subscription with no user_info writes no key at all.
    if (s.user_info) {
        out.key("user_info").begin_object();
        out.key("upload").value(s.user_info->upload);
        out.key("download").value(s.user_info->download);
        out.key("total").value(s.user_info->total);
        out.key("expire").value(s.user_info->expire);
        out.end_object();
    }
    // Written on every save, so the value read back equals the value stored.
    out.key("last_update").value(s.last_update);
    out.key("update_interval").value(s.update_interval);
    if (s.web_page_url) out.key("web_page_url").value(*s.web_page_url);
    if (s.support_url) out.key("support_url").value(*s.support_url);
    out.end_object();
}

void write_profiles(json::Writer& out, const Profiles& p) {
    out.begin_object();
    // Always the layout this build writes, whatever version the value carries.
    out.key("version").value(std::uint64_t{store_version});
    out.key("servers").begin_array();
    for (const ServerEntry& e : p.servers) write_server_entry(out, e);
    out.end_array();
    out.key("subscriptions").begin_array();
    for (const Subscription& s : p.subscriptions) write_subscription(out, s);
    out.end_array();
    out.key("selected").value(p.selected);
    out.key("auto_select").value(p.auto_select);
    out.key("apply_mode").value(to_text(p.apply_mode));
    out.key("route_preset").value(to_text(p.route_preset));
    // Widened so the port is written as an unsigned number.
    out.key("local_port").value(std::uint64_t{p.local_port});
    out.key("listed_domains").begin_array();
    for (const std::string& d : p.listed_domains) out.value(d);
    out.end_array();
    out.key("dns").value(p.dns);
    out.key("prerelease").value(p.prerelease);
    out.key("custom_rules").begin_array();
    for (const RouteRule& r : p.custom_rules) {
        out.begin_object();
        out.key("pattern").value(r.pattern);
        out.key("target").value(to_text(r.target));
        out.end_object();
    }
    out.end_array();
    // Omitted when unset; reading a missing key gives nullopt again, so the value survives a round
    // trip.
    if (p.config_override) out.key("config_override").value(*p.config_override);
    out.end_object();
}

// ---- the file ----

}  // namespace

namespace {

struct StoreReadError {
    JsonError error;
    bool newer = false;  // a later Velmora's store: nothing wrong with it, so it is left alone
};

std::expected<Profiles, StoreReadError> read_store(std::string_view text) {
    std::optional<std::uint32_t> newer;
    // read_profiles reports a later layout through `newer`, captured by reference, while still
    // returning a value.
    auto profiles = json::read(text, [&](const Node& root) { return read_profiles(root, newer); });
    // A parse error keeps `newer` false, so load sets that file aside.
    if (!profiles) return std::unexpected(StoreReadError{std::move(profiles.error())});
    if (newer) {
        // Reading it would drop the fields this build does not know, and the next save with them.
        return std::unexpected(StoreReadError{
            JsonError{"profiles.json was written by a newer Velmora (version " + std::to_string(*newer) + ")",
                      std::nullopt, std::nullopt},
            true});
    }
    // A store of an older layout, such as version 0, is held as version 1 from here on and saved
    // in the current layout.
    profiles->version = store_version;
    drop_dangling(*profiles);
    return std::move(*profiles);
}

}  // namespace

std::expected<Profiles, JsonError> Profiles::from_json(std::string_view text) {
    auto profiles = read_store(text);
    // Only the JsonError is passed on; whether the store was newer is not visible to this caller.
    if (!profiles) return std::unexpected(std::move(profiles.error().error));
    return std::move(*profiles);
}

Result<std::string> Profiles::to_json() const {
    json::Writer out;
    // Reserves 700 bytes per server plus 1024; for example, 100 servers reserve 71,024 bytes.
    out.reserve(servers.size() * 700 + 1024);
    write_profiles(out, *this);
    auto text = std::move(out).finish();
    if (!text) return std::unexpected(CoreError::json(std::move(text.error())));
    return std::move(*text);
}

Result<Profiles> Profiles::load(const std::filesystem::path& path, std::optional<std::filesystem::path>* set_aside) {
    // Cleared first, so a path left from an earlier call is never returned alongside a successful
    // load.
    if (set_aside) set_aside->reset();
    auto bytes = lib::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // An empty inner value means no file exists, which yields the default store rather than an
    // error.
    if (!*bytes) return Profiles{};
    auto profiles = read_store(**bytes);
    if (!profiles) {
        // A newer store stays where it is, untouched, and still ends the load as an error. Any
        // other unreadable store is renamed out of the way.
        if (!profiles.error().newer) {
            auto moved = lib::set_aside(path);
            if (set_aside) *set_aside = std::move(moved);
        }
        return std::unexpected(CoreError::json(std::move(profiles.error().error)));
    }
    return std::move(*profiles);
}

Result<void> Profiles::save(const std::filesystem::path& path) const {
    // A serialisation failure returns before the file is touched, so the file already on disk
    // stays as it is.
    auto text = to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    return lib::write_atomic(path, *text);
}

}  // namespace velmora
