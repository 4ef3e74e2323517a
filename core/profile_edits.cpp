// The in-memory edits of the profile store: subscriptions added, updated and removed, and servers
// merged, removed and renamed.
#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>

#include "profile.hpp"
#include "subscription.hpp"
#include "text.hpp"
#include "url.hpp"

namespace velmora {

namespace {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_seconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A hash over the fields that tell servers apart in practice: name, protocol, address, port and
// the main credential. Equal servers always hash alike; servers that differ only elsewhere share
// a bucket and are told apart by full equality, so leaving a field out costs speed, never results.
struct ServerHash {
    std::size_t operator()(const Server& server) const {
        const std::hash<std::string> text;
        std::size_t seed = text(server.name);
        mix(seed, static_cast<std::size_t>(server.protocol));
        mix(seed, text(server.address));
        mix(seed, server.port);
        mix(seed, server.auth.index());
        std::visit(
            [&](const auto& auth) {
                using A = std::decay_t<decltype(auth)>;
                if constexpr (std::is_same_v<A, Auth::Vless> || std::is_same_v<A, Auth::Vmess>) mix(seed, text(auth.uuid));
                if constexpr (std::is_same_v<A, Auth::Trojan> || std::is_same_v<A, Auth::Shadowsocks>) {
                    mix(seed, text(auth.password));
                }
                if constexpr (std::is_same_v<A, Auth::Wireguard>) mix(seed, text(auth.public_key));
                if constexpr (std::is_same_v<A, Auth::UserPass>) mix(seed, text(auth.user.value_or("")));
            },
            static_cast<const Auth::variant&>(server.auth));
        mix(seed, server.transport.index());
        mix(seed, server.security.index());
        return seed;
    }
};

struct ServerRefHash {
    std::size_t operator()(std::reference_wrapper<const Server> server) const { return ServerHash{}(server.get()); }
};
struct ServerRefEqual {
    bool operator()(std::reference_wrapper<const Server> a, std::reference_wrapper<const Server> b) const {
        return a.get() == b.get();
    }
};

// The previous servers equal to one fetched server, in list order, and how many are taken.
struct Candidates {
    std::vector<std::size_t> positions;
    std::size_t taken = 0;
};

const ServerEntry* find_server(const std::vector<ServerEntry>& servers, std::string_view id) {
    const auto it = std::ranges::find(servers, id, &ServerEntry::id);
    return it == servers.end() ? nullptr : &*it;
}

OptionalText first_server_id(const std::vector<ServerEntry>& servers) {
    if (servers.empty()) return std::nullopt;
    return servers.front().id;
}

// The name of a new subscription when the provider sent no title.
std::string name_from_address(std::string_view address) {
    const auto parsed = url::parse(address);
    if (parsed && parsed->host) return *parsed->host;
    return std::string(address);
}

}  // namespace

std::string Profiles::add_subscription(std::string_view address, const FetchedSubscription& fetched) {
    Subscription subscription;
    subscription.id = text::uuid_v4();
    subscription.name = fetched.title ? *fetched.title : name_from_address(address);
    subscription.url = fetched.moved_to ? *fetched.moved_to : std::string(address);
    subscription.user_info = fetched.user_info;
    subscription.last_update = now_seconds();
    subscription.update_interval = fetched.update_interval.value_or(default_update_interval);
    subscription.web_page_url = fetched.web_page_url;
    subscription.support_url = fetched.support_url;
    std::string id = subscription.id;
    subscriptions.push_back(std::move(subscription));
    replace_subscription_servers(id, fetched.servers);
    return id;
}

bool Profiles::apply_subscription_update(std::string_view id, const FetchedSubscription& fetched) {
    const auto it = std::ranges::find(subscriptions, id, &Subscription::id);
    if (it == subscriptions.end()) return false;
    Subscription& subscription = *it;
    if (fetched.title) subscription.name = *fetched.title;
    if (fetched.moved_to) subscription.url = *fetched.moved_to;
    if (fetched.user_info) subscription.user_info = fetched.user_info;
    if (fetched.update_interval) subscription.update_interval = *fetched.update_interval;
    if (fetched.web_page_url) subscription.web_page_url = fetched.web_page_url;
    if (fetched.support_url) subscription.support_url = fetched.support_url;
    subscription.last_update = now_seconds();
    const std::string subscription_id = subscription.id;
    replace_subscription_servers(subscription_id, fetched.servers);
    return true;
}

void Profiles::replace_subscription_servers(std::string_view id, const std::vector<Server>& fetched) {
    std::optional<Server> remembered;
    if (selected) {
        if (const ServerEntry* entry = find_server(servers, *selected)) remembered = entry->server;
    }

    // Split the list: the subscription's previous servers out, every other server in its place.
    std::vector<ServerEntry> previous;
    std::vector<ServerEntry> merged;
    merged.reserve(servers.size() + fetched.size());
    for (ServerEntry& entry : servers) {
        (entry.group == id ? previous : merged).push_back(std::move(entry));
    }

    std::unordered_map<std::reference_wrapper<const Server>, Candidates, ServerRefHash, ServerRefEqual> by_server;
    by_server.reserve(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) by_server[std::cref(previous[i].server)].positions.push_back(i);

    for (const Server& server : fetched) {
        ServerEntry entry{std::string(), std::string(id), std::nullopt, server};
        const auto match = by_server.find(std::cref(server));
        if (match != by_server.end() && match->second.taken < match->second.positions.size()) {
            ServerEntry& twin = previous[match->second.positions[match->second.taken++]];
            entry.id = std::move(twin.id);
            entry.country = std::move(twin.country);
        } else {
            entry.id = text::uuid_v4();
        }
        merged.push_back(std::move(entry));
    }
    servers = std::move(merged);

    if (remembered && !servers.empty()) {
        const auto same = std::ranges::find(servers, *remembered, &ServerEntry::server);
        selected = same != servers.end() ? same->id : servers.front().id;
    } else {
        selected = first_server_id(servers);
    }
}

bool Profiles::remove_subscription(std::string_view id) {
    if (std::erase_if(subscriptions, [&](const Subscription& s) { return s.id == id; }) == 0) return false;
    std::erase_if(servers, [&](const ServerEntry& e) { return e.group == id; });
    if (!selected || !find_server(servers, *selected)) selected = first_server_id(servers);
    return true;
}

std::optional<ServerEntry> Profiles::remove_server(std::string_view id) {
    const auto it = std::ranges::find(servers, id, &ServerEntry::id);
    if (it == servers.end()) return std::nullopt;
    ServerEntry removed = std::move(*it);
    servers.erase(it);
    if (selected == removed.id) selected = first_server_id(servers);
    return removed;
}

bool Profiles::rename_server(std::string_view id, std::string_view name) {
    const std::string_view trimmed = text::trim(name);
    if (trimmed.empty()) return false;
    const auto it = std::ranges::find(servers, id, &ServerEntry::id);
    if (it == servers.end()) return false;
    it->server.name = std::string(trimmed);
    return true;
}

}  // namespace velmora
