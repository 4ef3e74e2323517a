// The per-user profile store: servers, subscriptions, the selection and the connection
// preferences, kept in profiles.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "server.hpp"

namespace velmora {

struct FetchedSubscription;

struct UserInfo {
    std::optional<std::uint64_t> upload;
    std::optional<std::uint64_t> download;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> expire;
    bool operator==(const UserInfo&) const = default;
};

inline constexpr std::uint64_t default_update_interval = 86400;

struct Subscription {
    std::string id;
    std::string url;
    std::string name;
    std::optional<UserInfo> user_info;
    std::uint64_t last_update = 0;
    std::uint64_t update_interval = default_update_interval;
    OptionalText web_page_url;
    OptionalText support_url;
    bool operator==(const Subscription&) const = default;
};

enum class RuleTarget : std::uint8_t { Proxy, Direct, Block };
enum class RoutePreset : std::uint8_t { All, Smart, OnlyListed };
enum class ApplyMode : std::uint8_t { LocalOnly, SystemProxy, Tunnel };

inline constexpr std::array<std::string_view, 3> rule_target_texts = {"proxy", "direct", "block"};
inline constexpr std::array<std::string_view, 3> route_preset_texts = {"all", "smart", "only_listed"};
inline constexpr std::array<std::string_view, 3> apply_mode_texts = {"local_only", "system_proxy", "tunnel"};

inline std::string_view to_text(RuleTarget v) { return rule_target_texts[static_cast<std::size_t>(v)]; }
inline std::string_view to_text(RoutePreset v) { return route_preset_texts[static_cast<std::size_t>(v)]; }
inline std::string_view to_text(ApplyMode v) { return apply_mode_texts[static_cast<std::size_t>(v)]; }

struct RouteRule {
    std::string pattern;
    RuleTarget target = RuleTarget::Proxy;
    bool operator==(const RouteRule&) const = default;
};

// Downloaded servers made ready to join the store. Making them (a fresh id for each, every server
// hashed for the merge's look-up) is the costly part of a merge and may run on any thread; the
// merge on the store's own thread then only looks servers up and moves them in.
struct IncomingServers {
    std::vector<ServerEntry> entries;  // in the fetched order: a fresh id each, no group, no country
    std::vector<std::size_t> hashes;   // hash_value of each entry's server

    static IncomingServers from(std::vector<Server> servers);
    bool operator==(const IncomingServers&) const = default;
};

// The engine's DNS server unless the user picks another: a public DNS-over-HTTPS resolver.
inline constexpr std::string_view default_dns = "https://1.1.1.1/dns-query";
inline constexpr std::uint16_t default_local_port = 2080;

// The whole store. A default-constructed value is the default store.
struct Profiles {
    std::uint32_t version = 1;
    std::vector<ServerEntry> servers;
    std::vector<Subscription> subscriptions;
    OptionalText selected;
    bool auto_select = false;
    ApplyMode apply_mode = ApplyMode::SystemProxy;
    RoutePreset route_preset = RoutePreset::Smart;
    std::uint16_t local_port = default_local_port;
    std::vector<std::string> listed_domains;
    std::string dns{default_dns};
    bool prerelease = false;
    std::vector<RouteRule> custom_rules;
    OptionalText config_override;

    bool operator==(const Profiles&) const = default;

    // Reads the store from `path`. A missing file gives the default store. A file that exists but
    // is not a valid store gives CoreError::Json; before returning, the file is renamed to
    // "<name>.broken-<unix seconds>" so that the next save cannot destroy the user's servers, and
    // that new path is stored in `*set_aside` when given. Servers of vanished subscriptions and a
    // selection naming no server are dropped.
    static Result<Profiles> load(const std::filesystem::path& path,
                                 std::optional<std::filesystem::path>* set_aside = nullptr);

    // Writes the store through lib::write_atomic (pretty-printed, no final newline).
    Result<void> save(const std::filesystem::path& path) const;

    // Reading from and writing to text, without the file.
    static std::expected<Profiles, JsonError> from_json(std::string_view text);
    Result<std::string> to_json() const;

    // ---- edits (profile_edits.cpp) ----
    // In-memory changes only: none reads or writes a file, logs or fails. Each keeps every server's
    // group naming a stored subscription and the selection naming a stored server.

    // Appends a subscription for a first download of `address` and merges its servers; returns
    // the new subscription's id. The name is the provider's title, else the address's host, else
    // the address itself; the stored address is the fetch's new address when it has one. Bytes of
    // the address that are not UTF-8 are stored as U+FFFD.
    std::string add_subscription(std::string_view address, const FetchedSubscription& fetched);
    // The same with the servers made ready beforehand; `fetched.servers` is not read.
    std::string add_subscription(std::string_view address, const FetchedSubscription& fetched, IncomingServers servers);

    // Takes a later download of subscription `id`: the values the fetch carries replace the stored
    // ones, those it lacks stay; the servers are merged. False, with nothing changed, when no
    // subscription has that id.
    bool apply_subscription_update(std::string_view id, const FetchedSubscription& fetched);
    // The same with the servers made ready beforehand; `fetched.servers` is not read.
    bool apply_subscription_update(std::string_view id, const FetchedSubscription& fetched, IncomingServers servers);

    // Replaces the servers of subscription `id` by `fetched`, in their order, after every other
    // server. A fetched server equal to a previous one (each previous one used once, in order)
    // keeps that one's id and country; the others get new ids. The selection stays while its id
    // names a stored server; a selected server of this subscription that went passes to an equal
    // new server of it, else to the first server of the list.
    void replace_subscription_servers(std::string_view id, const std::vector<Server>& fetched);
    // The same with the servers made ready beforehand: a matched entry takes the stored one's id and
    // country, the others keep their fresh ids.
    void replace_subscription_servers(std::string_view id, IncomingServers fetched);

    // Removes subscription `id` and its servers; a selection that went with them passes to the
    // first remaining server. False, with nothing changed, when no subscription has that id.
    bool remove_subscription(std::string_view id);

    // Removes server `id` and returns it; when it was selected, the first remaining server is.
    std::optional<ServerEntry> remove_server(std::string_view id);

    // Gives server `id` the trimmed name. False, with nothing changed, for a name that is empty
    // after trimming or not UTF-8, or an id that names no server.
    bool rename_server(std::string_view id, std::string_view name);

    // The stored servers of subscription `id`, in list order, read lazily.
    auto subscription_servers(std::string_view id) const {
        return servers | std::views::filter([group = std::string(id)](const ServerEntry& entry) {
                   return entry.group == group;
               });
    }
};

}  // namespace velmora
