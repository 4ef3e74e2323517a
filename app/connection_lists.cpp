// The manager's two list models, the properties derived from the store, and the store edits that
// reach beyond the store.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "access.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "connection_private.hpp"
#include "geoip.hpp"
#include "i18n.hpp"

namespace velmora {

namespace connection {

std::string_view protocol_display_name(Protocol protocol) {
    switch (protocol) {
        case Protocol::Vless: return "VLESS";
        case Protocol::Vmess: return "VMess";
        case Protocol::Trojan: return "Trojan";
        case Protocol::Shadowsocks: return "Shadowsocks";
        case Protocol::Wireguard: return "WireGuard";
        case Protocol::Socks: return "SOCKS";
        case Protocol::Http: return "HTTP";
    }
    return "";
}

std::string_view security_display_name(const Security& security) {
    static constexpr std::string_view names[] = {"sem TLS", "TLS", "REALITY"};
    return names[security.index()];
}

}  // namespace connection

namespace {

constexpr std::string_view separator = " \u00b7 ";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The locale's date for Unix seconds; empty when the time cannot be shown.
std::string local_date(std::uint64_t seconds) {
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "";
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (localtime_r(&time, &parts) == nullptr) return "";
    char buffer[128];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%x", &parts);
    return std::string(buffer, length);
}

SubscriptionRow subscription_row(const Subscription& sub, std::uint64_t server_count) {
    SubscriptionRow row{.id = sub.id, .name = sub.name};
    std::string subtitle = i18n::fill(i18n::tr_n("%n server", "%n servers", server_count), "%n",
                                      std::to_string(server_count));
    if (const auto& info = sub.user_info) {
        if (info->total && (info->upload || info->download)) {
            const std::uint64_t used = saturating_add(info->upload.value_or(0), info->download.value_or(0));
            std::string quota = i18n::fill(i18n::tr("%a of %b used"), "%a", access::format_bytes(used));
            quota = i18n::fill(std::move(quota), "%b", access::format_bytes(*info->total));
            subtitle += separator;
            subtitle += quota;
            row.has_quota = true;
            if (*info->total > 0) {
                row.fraction = std::min(static_cast<double>(used) / static_cast<double>(*info->total), 1.0);
            }
        }
        if (info->expire && *info->expire != 0) {
            subtitle += separator;
            subtitle += i18n::fill(i18n::tr("expires %d"), "%d", local_date(*info->expire));
        }
    }
    row.subtitle = std::move(subtitle);
    return row;
}

template <typename Item>
void replace_all(GListStore* store, std::vector<Item*>& items) {
    const guint old_count = g_list_model_get_n_items(G_LIST_MODEL(store));
    g_list_store_splice(store, 0, old_count, reinterpret_cast<gpointer*>(items.data()),
                        static_cast<guint>(items.size()));
    for (auto* item : items) g_object_unref(item);
    items.clear();
}

}  // namespace

void ConnectionManager::refresh() {
    const std::uint64_t this_refresh = ++refreshes_;
    std::vector<VelmoraServerObject*> server_items;
    std::vector<VelmoraSubscriptionObject*> subscription_items;
    std::unordered_multimap<std::string, VelmoraServerObject*> server_index;
    std::unordered_multimap<std::string, VelmoraSubscriptionObject*> subscription_index;
    bool has_subscriptions = false;
    bool has_servers = false;
    std::string selected_name;
    std::string selected_flag;
    {
        ++borrows_;
        const Profiles& store = profiles_;
        // One look-up per server finds its subscription and counts it.
        struct Group {
            const Subscription* subscription = nullptr;
            std::uint64_t servers = 0;
        };
        std::unordered_map<std::string_view, Group> groups;
        groups.reserve(store.subscriptions.size());
        for (const auto& sub : store.subscriptions) groups.try_emplace(sub.id, Group{.subscription = &sub});

        server_items.reserve(store.servers.size());
        server_index.reserve(store.servers.size());
        std::string subtitle;
        for (const auto& entry : store.servers) {
            const Server& server = entry.server;
            subtitle.clear();
            auto out = std::back_inserter(subtitle);
            if (entry.group) {
                Group& group = groups[*entry.group];
                ++group.servers;
                if (group.subscription != nullptr) out = fmt::format_to(out, "{}{}", group.subscription->name, separator);
            }
            fmt::format_to(out, "{}{}{}{}{}:{}", connection::protocol_display_name(server.protocol), separator,
                           connection::security_display_name(server.security), separator, server.address, server.port);
            const bool selected = store.selected == entry.id;
            if (selected) {
                selected_name = server.name;
                if (entry.country) selected_flag = geoip::flag_emoji(*entry.country).value_or("");
            }
            std::int32_t latency_ms = latency_untested;
            if (!latencies_.empty()) {
                if (auto found = latencies_.find(entry.id); found != latencies_.end()) latency_ms = found->second;
            }
            auto* item = server_object::create(ServerRow{
                .id = entry.id,
                .name = server.name,
                .subtitle = subtitle,
                .selected = selected,
                .group = entry.group.value_or(""),
                .latency_ms = latency_ms,
                .country = entry.country.value_or(""),
                .address = server.address,
                .port = server.port,
            });
            server_items.push_back(item);
            server_index.emplace(entry.id, item);
        }

        subscription_items.reserve(store.subscriptions.size());
        for (const auto& sub : store.subscriptions) {
            auto* item = subscription_object::create(subscription_row(sub, groups[sub.id].servers));
            subscription_items.push_back(item);
            subscription_index.emplace(sub.id, item);
        }
        has_subscriptions = !store.subscriptions.empty();
        has_servers = !store.servers.empty();
        --borrows_;
    }

    // Handlers of the splices may edit the store and refresh again; the newer rows then stand.
    server_rows_ = std::move(server_index);
    subscription_rows_ = std::move(subscription_index);
    retire(server_store_);
    replace_all(server_store_, server_items);
    if (refreshes_ != this_refresh) {
        for (auto* item : subscription_items) g_object_unref(item);
        return;
    }
    retire(subscription_store_);
    replace_all(subscription_store_, subscription_items);
    if (refreshes_ != this_refresh) return;

    const std::string apply_mode(to_text(profiles_.apply_mode));
    const std::string route_preset(to_text(profiles_.route_preset));
    const bool auto_select = profiles_.auto_select;
    set_bool("has-subscriptions", has_subscriptions);
    set_bool("has-servers", has_servers);
    set_text("selected-name", selected_name);
    set_text("selected-flag", selected_flag);
    set_text("apply-mode", apply_mode);
    set_text("route-preset", route_preset);
    set_bool("auto-select", auto_select);
}

void ConnectionManager::retire(GListStore* store) {
    const guint count = g_list_model_get_n_items(G_LIST_MODEL(store));
    for (guint i = 0; i < count; ++i) retired_rows_.push_back(G_OBJECT(g_list_model_get_item(G_LIST_MODEL(store), i)));
    if (retire_source_ != 0 || retired_rows_.empty()) return;
    retire_source_ = g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectionManager*>(data);
            self->release_retired_rows(2000);
            if (!self->retired_rows_.empty()) return G_SOURCE_CONTINUE;
            self->retire_source_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void ConnectionManager::release_retired_rows(std::size_t most) {
    const std::size_t count = std::min(most, retired_rows_.size());
    // Taken out first: a row's last reference may run code that refreshes again.
    std::vector<GObject*> batch(retired_rows_.end() - static_cast<std::ptrdiff_t>(count), retired_rows_.end());
    retired_rows_.resize(retired_rows_.size() - count);
    for (auto* row : batch) g_object_unref(row);
}

std::optional<std::int32_t> ConnectionManager::latency(const std::string& id) const {
    if (auto found = latencies_.find(id); found != latencies_.end()) return found->second;
    return std::nullopt;
}

namespace {

// Sets a value on every row of one id. The rows are held while their handlers run: a handler may
// refresh and drop them from the store.
template <typename Item, typename Set>
void set_on_rows(const std::unordered_multimap<std::string, Item*>& index, const std::string& id, Set set) {
    const auto [first, last] = index.equal_range(id);
    if (first == last) return;
    std::vector<Item*> rows;
    for (auto it = first; it != last; ++it) rows.push_back(static_cast<Item*>(g_object_ref(it->second)));
    for (auto* item : rows) {
        set(item);
        g_object_unref(item);
    }
}

}  // namespace

void ConnectionManager::set_latency(const std::string& id, std::int32_t value) {
    latencies_[id] = value;
    set_on_rows(server_rows_, id, [value](VelmoraServerObject* item) { server_object::set_latency_ms(item, value); });
}

void ConnectionManager::set_subscription_updating(const std::string& id, bool value) {
    set_on_rows(subscription_rows_, id,
                [value](VelmoraSubscriptionObject* item) { subscription_object::set_updating(item, value); });
}

void ConnectionManager::remove_server(const std::string& id) {
    const bool was_selected = profiles_.selected == id;
    profiles_.remove_server(id);
    save_profiles();
    refresh();
    if (was_selected && connected()) disconnect();
}

void ConnectionManager::remove_subscription(const std::string& id) {
    const OptionalText selection_before = profiles_.selected;
    if (!profiles_.remove_subscription(id)) return;
    save_profiles();
    refresh();
    if (connected() && profiles_.selected != selection_before) disconnect();
}

void ConnectionManager::set_config_override(std::optional<std::string> text) {
    if (profiles_.config_override == text) return;
    profiles_.config_override = std::move(text);
    save_profiles();
    if (connected()) reconnect();
}

std::optional<std::string> ConnectionManager::engine_config_preview() const {
    if (!profiles_.selected) return std::nullopt;
    const ServerEntry* selected = nullptr;
    for (const auto& entry : profiles_.servers) {
        if (entry.id == *profiles_.selected) {
            selected = &entry;
            break;
        }
    }
    if (selected == nullptr) return std::nullopt;
    config::EngineConfigInput input{
        .listed_domains = profiles_.listed_domains,
        .dns = profiles_.dns,
        .log_level = "warning",
        .custom_rules = profiles_.custom_rules,
        .server = selected->server,
        .local_port = profiles_.local_port,
        .api_port = std::nullopt,
        .route_preset = profiles_.route_preset,
        .tunnel = profiles_.apply_mode == ApplyMode::Tunnel,
    };
    auto document = config::build(input);
    if (!document) return std::nullopt;
    try {
        return document->dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora
