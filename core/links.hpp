// Share links: reading servers from vless://, vmess://, trojan://, ss://, wireguard:// (wg://) and
// socks:// (socks5://) links, and writing a server back as a link (http:// included, which is
// written but never read).
//
// Everything here is a pure function of its input and may run on any thread. Failures are returned
// as CoreError values (UnsupportedScheme or MalformedLink); the only log line is the warning for a
// shadowsocks plugin, which is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "server.hpp"

namespace velmora::links {

// ---- reading ----

// What `parse_links` found in a text.
struct ParsedLinks {
    std::vector<Server> servers;  // in the order of the text
    // Each line that looked like a share link but did not read: the trimmed line and why.
    std::vector<std::pair<std::string, CoreError>> failures;
};

// Reads every line (split at "\n"; "\r\n" counts as one separator) that `is_share_link` accepts.
// Other lines are skipped without a trace. Never fails.
ParsedLinks parse_links(std::string_view text);

// Whether the trimmed text starts, ignoring ASCII case, with one of the link prefixes and has
// something after it.
bool is_share_link(std::string_view text);

// The longest link read; a longer one is a MalformedLink ("link longer than 65536 bytes").
inline constexpr std::size_t max_link_bytes = 65536;

// Reads one link. Errors: CoreError::UnsupportedScheme (with the lower-cased scheme) or
// CoreError::MalformedLink.
Result<Server> parse_link(std::string_view text);

// The query parameters of a link, form-decoded; a later duplicate key replaces an earlier one.
// Links carry a handful of parameters, so a flat list is kept rather than a tree.
class Query {
public:
    Query() = default;
    // From pairs in link order; a later duplicate key replaces the value of an earlier one.
    explicit Query(std::vector<std::pair<std::string, std::string>> pairs);

    // Sets the value of `key`, replacing an earlier one.
    void set(std::string key, std::string value);
    // The value of `key` (exact match), or null when the key is absent.
    const std::string* find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

    bool operator==(const Query&) const = default;

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// The common URL form of a link.
struct UrlParts {
    std::string userinfo;  // percent-decoded; "user:password" when the password is not empty
    std::string host;      // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    Query query;
    OptionalText name;  // the fragment, percent-decoded, as text::readable_name gives it
};

// Parses a link with the URL parser (its schemes are not special there: opaque host, no default
// port). Errors are CoreError::MalformedLink: the URL parser's error name, "missing host" or
// "missing port".
Result<UrlParts> parse_url(std::string_view text);

// The fragment's name, or "host:port" when the link has none.
std::string default_name(const UrlParts& parts);

// The trimmed value of `key` (exact match); none when absent or empty after trimming.
OptionalText param(const Query& query, std::string_view key);

// The transport described by "type" and its keys. Never fails.
Transport parse_transport(const Query& query);

// A TCP transport; `path` and `host` are kept only with the HTTP header (`header_type` "http"),
// the one TCP header that sends them.
Transport tcp_transport(OptionalText header_type, OptionalText path, OptionalText host);

// The security layer described by "security" and its keys; without "security" it is TLS when
// `default_tls`, else none. Fails for an unknown kind and for reality without "pbk".
Result<Security> parse_security(const Query& query, bool default_tls);

// Trims the text and decodes it with the first Base64 variant that accepts it (see base64.hpp).
std::optional<std::string> decode_base64(std::string_view text);

// The most pieces a comma-separated list inside a link (alpn, WireGuard addresses and reserved
// bytes) may have. Real lists have a handful; each piece costs a string or more when read, so a
// link full of commas would cost far more memory than its own size.
inline constexpr std::size_t max_list_entries = 64;

// Fails with MalformedLink ("`alpn` has more than 64 entries") when `text` has more than
// max_list_entries pieces between its commas.
Result<void> check_list_length(std::string_view key, std::string_view text);

// Splits at ",", trims each piece and drops the empty ones.
std::vector<std::string> comma_list(std::string_view text);
// Splits at ",", trims each piece and keeps the empty ones ("" gives one empty piece).
std::vector<std::string> comma_list_keep_empty(std::string_view text);
// The trimmed text, or none when that is empty.
OptionalText non_empty(std::string_view text);

// vmess:// in its Base64 JSON form or its URL form.
Result<Server> parse_vmess(std::string_view link);
// A JSON number or a decimal text (optional "+", digits only, surrounding white space allowed)
// from 0 to 4294967295; none for anything else.
std::optional<std::uint32_t> json_u32(const json::Node& value);

// ss:// in its current form (URL with plain or Base64 credentials) or its legacy form (Base64 of
// "method:password@host:port", then "#name").
Result<Server> parse_shadowsocks(std::string_view link);

// ---- writing ----

// Query pairs in the order they are written; values are percent-encoded when the link is built.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The share link of a server; none for a server whose credentials do not belong to its protocol
// (only a hand-edited profile store can hold one).
std::optional<std::string> to_link(const Server& server);

// "scheme://userinfo@host:port?pairs#name" with the user information, values and name
// percent-encoded and the host bracketed when it holds a colon.
std::string build_url(std::string_view scheme, std::string_view userinfo, const Server& server, const QueryPairs& pairs);
void security_params(const Security& security, QueryPairs& pairs);
void transport_params(const Transport& transport, QueryPairs& pairs);
// Appends (key, value) when the value is present, also when it is empty.
void push_param(QueryPairs& pairs, std::string_view key, const OptionalText& value);

// Leaves A-Z, a-z, 0-9 and "-._~" as they are and writes every other byte as "%XX" (upper case).
std::string percent_encode(std::string_view text);

}  // namespace velmora::links
