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

// Buckets servers by `hash_value`, which covers every field `Server::operator==` compares.
struct ServerHash {
    std::size_t operator()(std::reference_wrapper<const Server> ref) const { return hash_value(ref.get()); }
};

struct ServerEqual {
    bool operator()(std::reference_wrapper<const Server> a, std::reference_wrapper<const Server> b) const {
        return a.get() == b.get();
    }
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
    // The store holds text only: bytes that are not UTF-8 would make every later save fail.
    const std::string address_text = text::lossy_utf8(address);
    Subscription subscription;
    subscription.id = text::uuid_v4();
    subscription.name = fetched.title ? *fetched.title : name_from_address(address_text);
    subscription.url = fetched.moved_to ? *fetched.moved_to : address_text;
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

void Profiles::replace_subscription_servers(std::string_view subscription_id, const std::vector<Server>& fetched) {
    // A copy: the caller's text may live inside an entry that is about to go.
    const std::string id(subscription_id);
    std::optional<Server> remembered;
    if (selected) {
        if (const ServerEntry* entry = find_server(servers, *selected); entry && entry->group == id) {
            remembered = entry->server;
        }
    }

    // Every fetched server's id and country, decided while the previous servers still stand where
    // they are. The work stays in place: a large subscription's list is tens of megabytes, and a
    // second copy of it costs more than the merge itself.
    struct Identity {
        std::string id;
        OptionalText country;
    };
    std::vector<Identity> identities;
    identities.reserve(fetched.size());
    {
        // Previous servers by value; equal ones are chained in list order through `next_equal`.
        constexpr std::size_t none = static_cast<std::size_t>(-1);
        struct Chain {
            std::size_t first = none;
            std::size_t last = none;
        };
        std::unordered_map<std::reference_wrapper<const Server>, Chain, ServerHash, ServerEqual> previous;
        std::vector<std::size_t> next_equal(servers.size(), none);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (servers[i].group != id) continue;
            Chain& chain = previous[std::cref(servers[i].server)];
            (chain.last == none ? chain.first : next_equal[chain.last]) = i;
            chain.last = i;
        }
        for (const Server& server : fetched) {
            const auto match = previous.find(std::cref(server));
            if (match == previous.end() || match->second.first == none) {
                identities.push_back({text::uuid_v4(), std::nullopt});
                continue;
            }
            ServerEntry& twin = servers[match->second.first];
            match->second.first = next_equal[match->second.first];
            identities.push_back({std::move(twin.id), std::move(twin.country)});
        }
    }

    // The previous servers go; the fetched ones follow every other server, in their order.
    std::erase_if(servers, [&](const ServerEntry& entry) { return entry.group == id; });
    servers.reserve(servers.size() + fetched.size());
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        servers.push_back(
            ServerEntry{std::move(identities[i].id), id, std::move(identities[i].country), fetched[i]});
    }

    // The selection stays while its id names a stored server: in another subscription, or here
    // when an equal server took over its id. Only a selection that went looks for its settings
    // among this subscription's new servers, and then for the first server.
    if (selected && find_server(servers, *selected)) return;
    if (remembered) {
        const auto fresh = servers.end() - static_cast<std::ptrdiff_t>(fetched.size());
        const auto same = std::find_if(fresh, servers.end(), [&](const ServerEntry& e) { return e.server == *remembered; });
        if (same != servers.end()) {
            selected = same->id;
            return;
        }
    }
    selected = first_server_id(servers);
}

bool Profiles::remove_subscription(std::string_view subscription_id) {
    // A copy: the caller's text usually lives inside the subscription that goes first.
    const std::string id(subscription_id);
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
    // The store holds text only: bytes that are not UTF-8 would make every later save fail.
    if (trimmed.empty() || !text::is_valid_utf8(trimmed)) return false;
    const auto it = std::ranges::find(servers, id, &ServerEntry::id);
    if (it == servers.end()) return false;
    it->server.name = std::string(trimmed);
    return true;
}

}  // namespace velmora
