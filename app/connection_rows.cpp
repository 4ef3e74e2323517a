/*
 * Builds the rows of the server and subscription lists from the profile store and finds rows by
 * id. A `RowBuild` walks the store's servers in chunks through `make_server_rows`. As it goes it
 * counts each stored subscription's servers and remembers the selected server's name and flag, and
 * `make_subscription_rows` then uses those counts. The server rows belong to the build until
 * `take_server_rows` hands them over. `RowIndex` indexes a list's rows by the hash of their id on
 * the first look-up and gives each match back with a new reference.
 */
#include "connection_rows.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include <glib-object.h>

#include "access.hpp"
#include "connection.hpp"
#include "geoip.hpp"
#include "i18n.hpp"

namespace velmora::connection_detail {

namespace {

// A middle dot with a space on each side, placed between the parts of every subtitle.
constexpr std::string_view separator = " \u00b7 ";

// Clamps instead of wrapping: with a = max − 5 and b = 10, the test 10 > 5 holds and the result is
// max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The locale's date for Unix seconds; empty when the time cannot be shown.
std::string local_date(std::uint64_t seconds) {
    // Seconds beyond what `time_t` can hold, or a failing `localtime_r`, give an empty string.
    // `strftime` returns 0 when the text does not fit, which also gives an empty string.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "";
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (localtime_r(&time, &parts) == nullptr) return "";
    char buffer[128];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%x", &parts);
    return std::string(buffer, length);
}

// The subtitle always starts with the server count, for example "3 servers" when `server_count` is
// 3. The quota part needs a total and at least one of upload or download, and a missing side
// counts as 0. With 1 of upload, 2 of download and 10 in total, the fraction is 0.3; with 12 used
// of 10 it is clamped to 1.0. A total of 0 still marks `has_quota` but leaves the fraction at its
// default.
SubscriptionRow subscription_row(const Subscription& sub, std::uint64_t server_count) {
    SubscriptionRow row{.id = sub.id, .name = sub.name};
    std::string subtitle = i18n::fill(i18n::tr_n("%n server", "%n servers", server_count), "%n",
                                      i18n::grouped(server_count));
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
        // An expiry of 0 is taken as "no expiry" and adds nothing.
        if (info->expire && *info->expire != 0) {
            subtitle += separator;
            subtitle += i18n::fill(i18n::tr("expires %d"), "%d", local_date(*info->expire));
        }
    }
    row.subtitle = std::move(subtitle);
    return row;
}

// "{subscription} · {protocol} · {security} · {address}:{port}", the first part only for a server
// of a stored subscription. Appended piece by piece: this runs once per row of every rebuild.
std::string server_subtitle(const std::string* subscription_name, const Server& server) {
    // `reserve` counts the exact length to be appended: an optional name plus separator, three
    // parts, two separators, the ':' and the port's digits. The appends below therefore never
    // reallocate.
    const std::string_view protocol = connection::protocol_display_name(server.protocol);
    const std::string_view security = connection::security_display_name(server.security);
    char port[8];
    const auto port_end = std::to_chars(port, port + sizeof port, server.port).ptr;
    std::string subtitle;
    subtitle.reserve((subscription_name ? subscription_name->size() + separator.size() : 0) + protocol.size() +
                     security.size() + server.address.size() + 2 * separator.size() + 1 +
                     static_cast<std::size_t>(port_end - port));
    if (subscription_name != nullptr) {
        subtitle += *subscription_name;
        subtitle += separator;
    }
    subtitle += protocol;
    subtitle += separator;
    subtitle += security;
    subtitle += separator;
    subtitle += server.address;
    subtitle += ':';
    subtitle.append(port, port_end);
    return subtitle;
}

}  // namespace

// The server count and the selection are taken now; `store_resized` and the selected-row check
// compare against them later. For a repeated subscription id, `try_emplace` keeps the first name.
RowBuild::RowBuild(const Profiles& store, std::uint64_t number)
    : number_(number), server_count_(store.servers.size()), selection_(store.selected) {
    groups_.reserve(store.subscriptions.size());
    for (const auto& sub : store.subscriptions) groups_.try_emplace(sub.id, Group{.name = sub.name});
    server_rows_.reserve(store.servers.size());
}

// Releases only the rows not yet taken: after `take_server_rows` the vector is empty.
RowBuild::~RowBuild() {
    for (auto* row : server_rows_) g_object_unref(row);
}

// The inner `min` keeps `next_ + most` from overflowing when `most` is huge. For example, 10
// servers, `next_` 8 and `most` 5 give end 10, so two rows are made and the call returns true.
// With `most` 0 nothing is made. The caller must check `store_resized` first, since `next_`
// indexes the store as it was.
bool RowBuild::make_server_rows(const Profiles& store, const Latencies& latencies, std::size_t most) {
    const std::size_t end = std::min(store.servers.size(), next_ + std::min(most, store.servers.size()));
    for (; next_ < end; ++next_) {
        const ServerEntry& entry = store.servers[next_];
        const Server& server = entry.server;
        const std::string* subscription_name = nullptr;
        // A server whose group is not a stored subscription gets no name in front of its subtitle
        // and is counted for no subscription.
        if (entry.group) {
            if (const auto found = groups_.find(std::string_view(*entry.group)); found != groups_.end()) {
                ++found->second.servers;
                subscription_name = &found->second.name;
            }
        }
        const bool selected = selection_ == entry.id;
        if (selected) {
            selected_name_ = server.name;
            selected_flag_ = entry.country ? geoip::flag_emoji(*entry.country).value_or("") : "";
        }
        // Rows without a recorded latency stay untested; an empty map skips the hash look-up.
        std::int32_t latency_ms = latency_untested;
        if (!latencies.empty()) {
            if (const auto found = latencies.find(entry.id); found != latencies.end()) latency_ms = found->second;
        }
        // The created row's reference belongs to the build until `take_server_rows` or the
        // destructor.
        server_rows_.push_back(server_object::create(ServerRow{
            .id = entry.id,
            .name = server.name,
            .subtitle = server_subtitle(subscription_name, server),
            .selected = selected,
            .group = entry.group.value_or(""),
            .latency_ms = latency_ms,
            .country = entry.country.value_or(""),
            .address = server.address,
            .port = server.port,
        }));
    }
    return next_ == store.servers.size();
}

// Sets only values that differ, so unchanged rows are left alone; a row missing from `latencies`
// keeps its value.
void RowBuild::update_latencies(const Latencies& latencies) {
    for (auto* row : server_rows_) {
        const auto found = latencies.find(server_object::id(row));
        if (found != latencies.end() && found->second != server_object::latency_ms(row)) {
            server_object::set_latency_ms(row, found->second);
        }
    }
}

// The counts cover only the rows made so far, so full counts need `make_server_rows` to have
// returned true first. A subscription absent from `groups_` shows 0 servers.
std::vector<VelmoraSubscriptionObject*> RowBuild::make_subscription_rows(
    const Profiles& store, const std::unordered_map<std::string, std::size_t>& updating) const {
    std::vector<VelmoraSubscriptionObject*> rows;
    rows.reserve(store.subscriptions.size());
    for (const auto& sub : store.subscriptions) {
        const auto found = groups_.find(std::string_view(sub.id));
        SubscriptionRow row = subscription_row(sub, found != groups_.end() ? found->second.servers : 0);
        row.updating = updating.contains(sub.id);
        rows.push_back(subscription_object::create(std::move(row)));
    }
    return rows;
}

// The index holds plain pointers without references, so `clear` must run whenever `rows` changes.
// Entries are sorted by id hash, `equal_range` narrows the search to one hash, and comparing the
// ids themselves drops rows that only share the hash.
template <typename Item>
typename RowIndex<Item>::Found RowIndex<Item>::find(const std::vector<Item*>& rows, const std::string& id) {
    if (!built_) {
        entries_.clear();
        entries_.reserve(rows.size());
        for (auto* row : rows) entries_.emplace_back(std::hash<std::string_view>{}(id_of_(row)), row);
        std::ranges::sort(entries_, {}, &std::pair<std::size_t, Item*>::first);
        built_ = true;
    }
    const std::size_t hash = std::hash<std::string_view>{}(id);
    const auto [first, last] = std::ranges::equal_range(entries_, hash, {}, &std::pair<std::size_t, Item*>::first);
    Found found;
    for (auto it = first; it != last; ++it) {
        if (id_of_(it->second) == id) found.push_back(static_cast<Item*>(g_object_ref(it->second)));
    }
    return found;
}

// Only these two row types are compiled here, matching the `extern template` declarations in the
// header.
template class RowIndex<VelmoraServerObject>;
template class RowIndex<VelmoraSubscriptionObject>;

}  // namespace velmora::connection_detail
