// Subscriptions: downloading a provider's list of share links with its metadata headers.
//
// Nothing here logs, and no error carries the subscription's address: its path and query usually
// hold the user's secret token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http.hpp"
#include "profile.hpp"
#include "server.hpp"

namespace velmora {

// One successful download.
struct FetchedSubscription {
    std::vector<Server> servers;  // in the order of their lines; never empty
    // Present whenever the "subscription-userinfo" header was, even when none of it could be read.
    std::optional<UserInfo> user_info;
    OptionalText title;
    std::optional<std::uint64_t> update_interval;  // seconds
    OptionalText web_page_url;  // absolute http or https addresses only
    OptionalText support_url;   // absolute http or https addresses only
    OptionalText moved_to;      // the address the subscription is to use from now on
    bool operator==(const FetchedSubscription&) const = default;
};

namespace subscription {

// The largest body read; a larger one fails the download.
inline constexpr std::size_t max_body_bytes = std::size_t{32} << 20;

// The most servers one subscription may bring: twice what the largest lists providers serve hold.
// The body cap alone lets through a million short links, whose records, saves and next start's
// read would cost gigabytes and minutes.
inline constexpr std::size_t max_servers = 50000;
// The error text of a subscription with more servers than that; the user is told why.
inline constexpr std::string_view too_many_servers = "more than 50000 servers in subscription";

// The most servers all subscriptions together may bring. Twenty lists at the cap above would put a
// million servers in the store: some 430 MB written at every save and read for over a minute at
// every start.
inline constexpr std::size_t max_total_servers = 200000;
// The error text of an add or update that would pass that; the user is told why.
inline constexpr std::string_view too_many_servers_in_all = "more than 200000 servers in all subscriptions";

// Downloads `address` through `client` (one GET, redirects followed by the client) and reads the
// body and headers; the body is decoded and read on the runtime's blocking pool. Errors:
// CoreError::Network (bad address, exchange failure, status 400-599, body over max_body_bytes),
// CoreError::Subscription (too_many_servers among others), CoreError::Clash.
boost::asio::awaitable<Result<FetchedSubscription>> fetch(const http::Client& client, std::string address);

// Whether the trimmed text starts with "http://" or "https://" and holds no white space.
bool is_subscription_url(std::string_view text);

// The first value of the header `name`, trimmed; none when absent, empty, or holding any byte
// other than a tab or a printable ASCII character.
OptionalText header_text(const std::vector<http::Header>& headers, std::string_view name);

// The link text inside a response body: the body itself when it holds "://", else its Base64
// decoding; one byte order mark (U+FEFF) at the start of either is dropped. Errors:
// CoreError::Subscription ("empty response", "body is neither share links nor base64") and
// CoreError::Clash.
Result<std::string> decode_body(std::string_view body);

// The servers of link text, read as links::parse_links reads them (lines that fail to read are
// dropped), stopping at the first server past max_servers, so that no more records than that are
// ever made. Errors: CoreError::Subscription with too_many_servers, or "no servers in subscription".
Result<std::vector<Server>> read_servers(std::string_view link_text);

// Whether `incoming` servers for the subscription `id` of `store` fit: they replace that
// subscription's stored servers, or join as a new subscription's when `id` is none or names no
// stored subscription. They fit when the servers of all subscriptions together stay within
// max_total_servers afterwards, or when they are no more than the subscription's stored servers
// (an update that does not grow it). Servers added by hand do not count. Error:
// CoreError::Subscription with too_many_servers_in_all.
Result<void> fits_store(const Profiles& store, std::optional<std::string_view> id, std::size_t incoming);

// A "profile-title" value, plain or "base64:"-prefixed, as text::readable_name gives it: none when
// nothing of it shows.
OptionalText decode_title(std::string_view text);

// A "subscription-userinfo" value: "upload=1; download=2; total=3; expire=4".
UserInfo parse_userinfo(std::string_view text);

// A "profile-update-interval" value in hours, as seconds; none for anything but a positive decimal.
std::optional<std::uint64_t> parse_update_interval(std::string_view text);

// Whether one of the first 50 lines starts a Clash profile section.
bool looks_like_clash(std::string_view text);

// Where the subscription now lives, from the "moved-permanently-to" header, the final address of
// the exchange and the statuses of its redirects; none when it stays at `address`.
OptionalText moved_to(std::string_view address, const OptionalText& moved_header, std::string_view final_url,
                      const std::vector<long>& redirects);

}  // namespace subscription
}  // namespace velmora
