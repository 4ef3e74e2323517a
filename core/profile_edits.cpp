// The in-memory edits of the profile store: subscriptions added, updated and removed, and servers
// merged, removed and renamed.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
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

// A server and its `hash_value`, computed once: for stored servers here, for fetched ones when
// they were made ready (IncomingServers::from), possibly on another thread.
struct HashedServer {
    std::size_t hash;
    const Server* server;
};

struct HashedServerHash {
    std::size_t operator()(const HashedServer& key) const { return key.hash; }
};

struct HashedServerEqual {
    bool operator()(const HashedServer& a, const HashedServer& b) const { return *a.server == *b.server; }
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

IncomingServers IncomingServers::from(std::vector<Server> servers) {
    IncomingServers incoming;
    incoming.entries.reserve(servers.size());
    incoming.hashes.reserve(servers.size());
    for (Server& server : servers) {
        incoming.hashes.push_back(hash_value(server));
        incoming.entries.push_back(ServerEntry::create(std::move(server)));
    }
    return incoming;
}

std::string Profiles::add_subscription(std::string_view address, const FetchedSubscription& fetched) {
    return add_subscription(address, fetched, IncomingServers::from(fetched.servers));
}

std::string Profiles::add_subscription(std::string_view address, const FetchedSubscription& fetched,
                                       IncomingServers servers) {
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
    replace_subscription_servers(id, std::move(servers));
    return id;
}

bool Profiles::apply_subscription_update(std::string_view id, const FetchedSubscription& fetched) {
    // Checked first: a subscription that is gone needs no servers made ready.
    if (std::ranges::find(subscriptions, id, &Subscription::id) == subscriptions.end()) return false;
    return apply_subscription_update(id, fetched, IncomingServers::from(fetched.servers));
}

bool Profiles::apply_subscription_update(std::string_view id, const FetchedSubscription& fetched,
                                         IncomingServers servers) {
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
    replace_subscription_servers(subscription_id, std::move(servers));
    return true;
}

void Profiles::replace_subscription_servers(std::string_view subscription_id, const std::vector<Server>& fetched) {
    replace_subscription_servers(subscription_id, IncomingServers::from(fetched));
}

void Profiles::replace_subscription_servers(std::string_view subscription_id, IncomingServers fetched) {
    // A copy: the caller's text may live inside an entry that is about to go.
    const std::string id(subscription_id);
    std::optional<Server> remembered;
    if (selected) {
        if (const ServerEntry* entry = find_server(servers, *selected); entry && entry->group == id) {
            remembered = entry->server;
        }
    }

    // Made by hand rather than by IncomingServers::from: the hashes are computed here.
    if (fetched.hashes.size() != fetched.entries.size()) {
        fetched.hashes.clear();
        for (const ServerEntry& entry : fetched.entries) fetched.hashes.push_back(hash_value(entry.server));
    }

    // Every fetched server takes the id and country of its stored twin, decided while the previous
    // servers still stand where they are. The work stays in place: a large subscription's list is
    // tens of megabytes, and a second copy of it costs more than the merge itself.
    {
        // Previous servers by value; equal ones are chained in list order through `next_equal`.
        constexpr std::size_t none = static_cast<std::size_t>(-1);
        struct Chain {
            std::size_t first = none;
            std::size_t last = none;
        };
        std::unordered_map<HashedServer, Chain, HashedServerHash, HashedServerEqual> previous;
        std::vector<std::size_t> next_equal(servers.size(), none);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (servers[i].group != id) continue;
            Chain& chain = previous[HashedServer{hash_value(servers[i].server), &servers[i].server}];
            (chain.last == none ? chain.first : next_equal[chain.last]) = i;
            chain.last = i;
        }
        for (std::size_t i = 0; i < fetched.entries.size(); ++i) {
            ServerEntry& entry = fetched.entries[i];
            entry.group = id;
            entry.country.reset();
            const auto match = previous.find(HashedServer{fetched.hashes[i], &entry.server});
            if (match == previous.end() || match->second.first == none) continue;
            ServerEntry& twin = servers[match->second.first];
            match->second.first = next_equal[match->second.first];
            entry.id = std::move(twin.id);
            entry.country = std::move(twin.country);
        }
    }

    // The previous servers go; the fetched ones follow every other server, in their order.
    const std::size_t fetched_count = fetched.entries.size();
    std::erase_if(servers, [&](const ServerEntry& entry) { return entry.group == id; });
    if (servers.empty()) {
        // Nothing else is stored: the fetched list becomes the store whole. Moved over entry by
        // entry into a new allocation, a list of 24,000 held the main loop for tens of milliseconds.
        servers = std::move(fetched.entries);
    } else {
        servers.reserve(servers.size() + fetched_count);
        std::ranges::move(fetched.entries, std::back_inserter(servers));
    }

    // The selection stays while its id names a stored server: in another subscription, or here
    // when an equal server took over its id. Only a selection that went looks for its settings
    // among this subscription's new servers, and then for the first server.
    if (selected && find_server(servers, *selected)) return;
    if (remembered) {
        const auto fresh = servers.end() - static_cast<std::ptrdiff_t>(fetched_count);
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
