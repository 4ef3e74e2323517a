// The manager's two list models, the properties derived from the store, and the store edits that
// reach beyond the store.
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "config.hpp"
#include "connection.hpp"
#include "connection_private.hpp"
#include "connection_rows.hpp"
#include "text.hpp"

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

// Replaces every item of `store` with `items` in one step; the store takes references of its own,
// all before its "items-changed" handlers run, so a handler may replace `items` meanwhile.
template <typename Item>
void replace_all(GListStore* store, const std::vector<Item*>& items) {
    const guint old_count = g_list_model_get_n_items(G_LIST_MODEL(store));
    g_list_store_splice(store, 0, old_count, reinterpret_cast<gpointer*>(const_cast<Item**>(items.data())),
                        static_cast<guint>(items.size()));
}

}  // namespace

void ConnectionManager::refresh() {
    // The newest store is shown now; a rebuild still spread over turns would show an older one.
    abandon_gradual_refresh();
    forget_countries_not_stored();
    connection_detail::RowBuild build(profiles_, ++refreshes_);
    ++borrows_;
    build.make_server_rows(profiles_, latencies_, profiles_.servers.size());
    --borrows_;
    show_rows(build);
    run_after_load();
}

void ConnectionManager::refresh_in_steps() {
    abandon_gradual_refresh();
    forget_countries_not_stored();
    pending_build_ = std::make_unique<connection_detail::RowBuild>(profiles_, ++refreshes_);
    build_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ConnectionManager*>(data);
            if (!self->continue_gradual_refresh()) return G_SOURCE_CONTINUE;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool ConnectionManager::continue_gradual_refresh() {
    if (pending_build_->store_resized(profiles_)) {
        // The store changed without a refresh: what was made may belong to other servers.
        const std::uint64_t number = pending_build_->number();
        retire(pending_build_->take_server_rows());
        pending_build_ = std::make_unique<connection_detail::RowBuild>(profiles_, number);
    }
    ++borrows_;
    const bool done = pending_build_->make_server_rows(profiles_, latencies_, options_.servers_per_turn);
    --borrows_;
    if (!done) return false;
    build_source_ = 0;
    const auto build = std::move(pending_build_);
    if (latencies_changed_) build->update_latencies(latencies_);
    latencies_changed_ = false;
    show_rows(*build);
    run_after_load();
    return true;
}

void ConnectionManager::abandon_gradual_refresh() {
    if (!pending_build_) return;
    g_source_remove(build_source_);
    build_source_ = 0;
    retire(pending_build_->take_server_rows());
    pending_build_.reset();
    latencies_changed_ = false;
}

void ConnectionManager::show_rows(connection_detail::RowBuild& build) {
    const std::uint64_t this_refresh = build.number();
    std::vector<VelmoraSubscriptionObject*> subscription_items;
    {
        ++borrows_;
        subscription_items = build.make_subscription_rows(profiles_, subscription_updates_);
        --borrows_;
    }
    const std::string selected_name = build.selected_name();
    const std::string selected_flag = build.selected_flag();

    // Handlers of the splices may edit the store and refresh again; the newer rows then stand.
    retire(std::exchange(server_rows_, build.take_server_rows()));
    server_index_.clear();
    const bool has_servers = !server_rows_.empty();
    replace_all(server_store_, server_rows_);
    if (refreshes_ != this_refresh) {
        for (auto* item : subscription_items) g_object_unref(item);
        return;
    }
    retire(std::exchange(subscription_rows_, std::move(subscription_items)));
    subscription_index_.clear();
    const bool has_subscriptions = !subscription_rows_.empty();
    replace_all(subscription_store_, subscription_rows_);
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

template <typename Item>
void ConnectionManager::retire(std::vector<Item*> rows) {
    retired_rows_.reserve(retired_rows_.size() + rows.size());
    for (auto* row : rows) retired_rows_.push_back(G_OBJECT(row));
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

// Sets a value on each of `rows` and drops the reference. The rows are held while their handlers
// run: a handler may refresh and drop them from the store.
template <typename Rows, typename Set>
void set_on_rows(const Rows& rows, Set set) {
    for (auto* item : rows) {
        set(item);
        g_object_unref(item);
    }
}

}  // namespace

void ConnectionManager::set_latency(const std::string& id, std::int32_t value) {
    latencies_[id] = value;
    // Rows of a rebuild still under way were made with the older value.
    if (pending_build_) latencies_changed_ = true;
    set_on_rows(server_index_.find(server_rows_, id),
                [value](VelmoraServerObject* item) { server_object::set_latency_ms(item, value); });
}

void ConnectionManager::set_subscription_updating(const std::string& id, bool value) {
    set_on_rows(subscription_index_.find(subscription_rows_, id),
                [value](VelmoraSubscriptionObject* item) { subscription_object::set_updating(item, value); });
}

void ConnectionManager::remove_server(const std::string& id) {
    if (edit_after_read([id](Profiles& store) { store.remove_server(id); })) return;
    profiles_.remove_server(id);
    save_profiles();
    refresh();
    follow_store();
}

void ConnectionManager::remove_subscription(const std::string& id) {
    if (edit_after_read([id](Profiles& store) { store.remove_subscription(id); })) return;
    if (!profiles_.remove_subscription(id)) return;
    save_profiles();
    refresh();
    follow_store();
}

void ConnectionManager::set_config_override(std::optional<std::string> text) {
    if (edit_after_read([text](Profiles& store) { store.config_override = text; })) return;
    if (profiles_.config_override == text) return;
    profiles_.config_override = std::move(text);
    save_profiles();
    follow_store();
}

void ConnectionManager::set_apply_mode(ApplyMode mode) {
    if (edit_after_read([mode](Profiles& store) { store.apply_mode = mode; })) {
        set_text("apply-mode", std::string(to_text(mode)));
        return;
    }
    if (profiles_.apply_mode == mode) return;
    profiles_.apply_mode = mode;
    save_profiles();
    set_text("apply-mode", std::string(to_text(mode)));
    follow_store();
}

void ConnectionManager::set_route_preset(RoutePreset preset) {
    if (edit_after_read([preset](Profiles& store) { store.route_preset = preset; })) {
        set_text("route-preset", std::string(to_text(preset)));
        return;
    }
    if (profiles_.route_preset == preset) return;
    profiles_.route_preset = preset;
    save_profiles();
    set_text("route-preset", std::string(to_text(preset)));
    follow_store();
}

void ConnectionManager::set_auto_select(bool on) {
    if (edit_after_read([on](Profiles& store) { store.auto_select = on; })) {
        set_bool("auto-select", on);
        return;
    }
    if (profiles_.auto_select == on) return;
    profiles_.auto_select = on;
    save_profiles();
    set_bool("auto-select", on);
}

void ConnectionManager::select_server(const std::string& id) {
    const auto select = [id](Profiles& store) {
        if (std::ranges::find(store.servers, id, &ServerEntry::id) != store.servers.end()) store.selected = id;
    };
    if (edit_after_read(select)) return;
    if (profiles_.selected == id) return;
    if (std::ranges::find(profiles_.servers, id, &ServerEntry::id) == profiles_.servers.end()) return;
    profiles_.selected = id;
    save_profiles();
    refresh();
    follow_store();
}

void ConnectionManager::set_connection_settings(std::uint16_t local_port, std::string dns) {
    if (edit_after_read([local_port, dns](Profiles& store) {
            store.local_port = local_port;
            store.dns = dns;
        })) {
        return;
    }
    if (profiles_.local_port == local_port && profiles_.dns == dns) return;
    profiles_.local_port = local_port;
    profiles_.dns = std::move(dns);
    save_profiles();
    follow_store();
}

void ConnectionManager::set_custom_rules(std::vector<RouteRule> rules) {
    if (edit_after_read([rules](Profiles& store) { store.custom_rules = rules; })) return;
    if (profiles_.custom_rules == rules) return;
    profiles_.custom_rules = std::move(rules);
    save_profiles();
    follow_store();
}

bool ConnectionManager::rename_server(const std::string& id, std::string_view name) {
    // Checked now as the store checks it, so that a kept rename is one the store will take.
    if (const auto trimmed = text::trim(name); trimmed.empty() || !text::is_valid_utf8(trimmed)) return false;
    if (edit_after_read([id, name = std::string(name)](Profiles& store) { (void)store.rename_server(id, name); })) {
        return true;
    }
    if (!profiles_.rename_server(id, name)) return false;
    save_profiles();
    refresh();
    return true;
}

namespace {

// Adds to `store` the servers it does not hold yet; the number added.
std::uint64_t add_new_servers(Profiles& store, const std::vector<Server>& servers) {
    // References into the list stay valid: it never grows past this capacity here.
    store.servers.reserve(store.servers.size() + servers.size());
    struct Hash {
        std::size_t operator()(const Server& server) const { return hash_value(server); }
    };
    struct Equal {
        bool operator()(const Server& a, const Server& b) const { return a == b; }
    };
    std::unordered_set<std::reference_wrapper<const Server>, Hash, Equal> known;
    known.reserve(store.servers.size() + servers.size());
    for (const ServerEntry& entry : store.servers) known.insert(entry.server);
    std::uint64_t added = 0;
    for (const Server& server : servers) {
        if (known.contains(server)) continue;
        ServerEntry entry = ServerEntry::create(Server(server));
        if (!store.selected) store.selected = entry.id;
        store.servers.push_back(std::move(entry));
        known.insert(store.servers.back().server);
        ++added;
    }
    return added;
}

}  // namespace

void ConnectionManager::add_servers(const std::vector<Server>& servers, std::function<void(std::uint64_t)> added) {
    // "Added" is told once the servers are on disk, so that a crash or a kill right after the
    // toast does not lose what it named; a failed save tells that instead (when_saved).
    if (!loaded_) {
        // Counted on the store read: servers already stored are not added twice. Told once the
        // rows are in the lists, where the user sees them, and the save of the read store with
        // them has been written.
        auto count = std::make_shared<std::uint64_t>(0);
        edit_after_read([servers, count](Profiles& store) { *count = add_new_servers(store, servers); });
        when_saved([count, added = std::move(added)] {
            if (added) added(*count);
        });
        return;
    }
    const std::uint64_t count = add_new_servers(profiles_, servers);
    save_profiles();
    refresh();
    resolve_countries();
    when_saved([count, added = std::move(added)] {
        if (added) added(count);
    });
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
