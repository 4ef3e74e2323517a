// The program's one HTTP layer: libcurl's multi-socket interface driven by the asynchronous
// runtime, so that a transfer never parks a worker thread. Redirects are followed here rather than
// inside libcurl, so that every hop is checked (http and https only, never from https to http) and
// the statuses of the hops are known to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace velmora::http {

struct Header {
    std::string name;
    std::string value;  // the raw bytes after the colon, without the line end
    bool operator==(const Header&) const = default;
};

// A transfer that moves fewer than `bytes` within `window` has stalled. The window is counted in
// whole seconds (libcurl's granularity), at least one.
struct LowSpeedLimit {
    std::uint64_t bytes;
    std::chrono::seconds window;
};

struct ClientOptions {
    std::string user_agent;
    // Overall limit from sending the first request to the end of the body, redirects included.
    // None: no limit at all (large downloads).
    std::optional<std::chrono::milliseconds> deadline;
    // A transfer that stalls fails with a time-out, and so does a connection (TLS included) not
    // made within the window. None: a slow host is waited for as long as the deadline allows.
    // A body the reader has not taken yet does not count as a stall.
    std::optional<LowSpeedLimit> low_speed;
    // Trust only the certificate authorities in this PEM file instead of the system's roots. Tests
    // use it for an authority they make, so that certificate verification stays on.
    std::optional<std::filesystem::path> ca_bundle;
    // Redirects followed before the request fails.
    unsigned max_redirects = 10;
    // Request and follow https addresses only; any other address fails before it is requested.
    // For downloads whose integrity rests on where they come from.
    bool https_only = false;
};

struct Request {
    std::string url;
    std::vector<Header> headers;  // added to the User-Agent of the client
    // This exchange's overall limit instead of the client's deadline.
    std::optional<std::chrono::milliseconds> deadline = std::nullopt;
};

namespace detail {
struct Exchange;
class Multi;
}  // namespace detail

// The final response of an exchange: available as soon as its headers have arrived; the body is
// then read piece by piece. Dropping it aborts whatever is left of the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    long status() const;
    // The address of the final request, after every redirect.
    const std::string& url() const;
    // The headers of the final response, in the order received.
    const std::vector<Header>& headers() const;
    // The statuses of the redirects followed, in order (empty when there was none).
    const std::vector<long>& redirects() const;
    // The length the server announced, when it did and the body is not content-encoded.
    std::optional<std::uint64_t> content_length() const;
    // Body bytes handed out so far.
    std::uint64_t received() const;

    // The next piece of the body (whatever has arrived, never empty), or none at its end.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

private:
    friend class Client;
    explicit Response(std::shared_ptr<detail::Exchange> exchange);
    std::shared_ptr<detail::Exchange> exchange_;
};

// A set of connections with its own settings. Copies share the connections; requests may run
// concurrently from any thread of the runtime.
class Client {
public:
    // Stops the process with a diagnostic when the user agent is not a valid header value.
    explicit Client(ClientOptions options);

    const ClientOptions& options() const { return *options_; }

    // Sends a GET and completes once the final response's headers are in (any status). Fails with
    // CoreError::Network for connection, TLS, time-out and redirect failures. Per-operation
    // cancellation aborts the exchange; one that comes after the response was handed out does not.
    boost::asio::awaitable<Result<Response>> get(Request request) const;

private:
    std::shared_ptr<const ClientOptions> options_;
    std::shared_ptr<detail::Multi> multi_;
};

// The first value of the header `name` (compared without regard to ASCII case), raw.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// `url` reduced to "scheme://host[:port]", for messages and logs: the path and query of a
// subscription address often hold the user's secret token.
std::string redact_url(std::string_view url);

}  // namespace velmora::http
