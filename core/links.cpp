// Share link reading: the entry points and the pieces every reader shares.
#include "links.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "base64.hpp"
#include "links_detail.hpp"
#include "text.hpp"
#include "url.hpp"

namespace velmora::links {

using detail::malformed;

namespace {

constexpr std::array<std::string_view, 8> link_prefixes = {
    "vless://", "vmess://", "trojan://", "ss://", "wireguard://", "wg://", "socks://", "socks5://"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// With keep_empty, "a,,b" gives "a", "", "b", and "" gives one empty piece. Without it, both give
// only the non-empty pieces. Each piece is trimmed before the empty test, so " , " counts as two
// empty pieces.
std::vector<std::string> split_commas(std::string_view text, bool keep_empty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // After the last comma, npos takes the rest of the text as the final piece.
        const auto piece = text::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (keep_empty || !piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

}  // namespace

// A final line without "\n" is still read, because the loop runs until start passes the text's
// end. A trailing "\n" leaves start equal to the size, so no empty extra line follows.
ParsedLinks parse_links(std::string_view text) {
    ParsedLinks result;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Advancing start before the checks keeps the loop moving when a line is skipped by
        // continue.
        start = end + 1;
        // A carriage return before the line feed belongs to the separator; trimming removes it too.
        line = text::trim(line);
        // Lines without a known prefix never reach failures. Only prefixed lines that parse_link
        // rejects are recorded, each with its trimmed text.
        if (!is_share_link(line)) continue;
        auto server = parse_link(line);
        if (server) result.servers.push_back(std::move(*server));
        else result.failures.emplace_back(std::string(line), std::move(server.error()));
    }
    return result;
}

bool is_share_link(std::string_view text) {
    text = text::trim(text);
    for (const auto prefix : link_prefixes) {
        if (text.size() > prefix.size() && starts_with_ignoring_case(text, prefix)) return true;
    }
    return false;
}

Result<Server> parse_link(std::string_view text) {
    const std::string_view link = text::trim(text);
    // No real link comes near this; a longer one only carries lists that cost memory to read.
    if (link.size() > max_link_bytes) return std::unexpected(malformed(fmt::format("link longer than {} bytes", max_link_bytes)));
    const auto separator = link.find("://");
    if (separator == std::string_view::npos) return std::unexpected(malformed("missing `://`"));
    const std::string scheme = text::ascii_lower(link.substr(0, separator));
    if (scheme == "vless") return detail::parse_vless(link);
    if (scheme == "vmess") return parse_vmess(link);
    if (scheme == "trojan") return detail::parse_trojan(link);
    if (scheme == "ss") return parse_shadowsocks(link);
    if (scheme == "wireguard" || scheme == "wg") return detail::parse_wireguard(link);
    if (scheme == "socks" || scheme == "socks5") return detail::parse_socks(link);
    // Any other scheme ends here, and the error carries the lowered scheme.
    return std::unexpected(CoreError::UnsupportedScheme{scheme});
}

Result<UrlParts> parse_url(std::string_view text) {
    // No reader uses the path; a hostile one of millions of "/" would otherwise be built up.
    auto parsed = url::parse_without_path(text);
    if (!parsed) return std::unexpected(malformed(std::move(parsed.error().name)));
    if (!parsed->host) return std::unexpected(malformed("missing host"));
    if (!parsed->port) return std::unexpected(malformed("missing port"));

    UrlParts parts;
    // Every leading "[" and trailing "]" is removed, so "[::1]" becomes "::1".
    std::string_view host = *parsed->host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    parts.host = host;
    parts.port = *parsed->port;

    // Percent-decoding keeps "+" as it is; only the query is form-decoded.
    parts.userinfo = url::percent_decode_text(parsed->username);
    // With an empty password no ":" is appended, and userinfo is only the decoded user name.
    if (!parsed->password.empty()) {
        parts.userinfo += ':';
        parts.userinfo += url::percent_decode_text(parsed->password);
    }
    if (parsed->query) {
        parts.query = Query(url::parse_form(*parsed->query));
    }
    // A label of control or invisible characters would show as nothing or send escapes to a
    // terminal: the default name serves instead.
    if (parsed->fragment) parts.name = text::readable_name(url::percent_decode_text(*parsed->fragment));
    return parts;
}

// An IPv6 host appears here without brackets, so host "::1" on port 443 gives "::1:443".
std::string default_name(const UrlParts& parts) {
    if (parts.name) return *parts.name;
    return fmt::format("{}:{}", parts.host, parts.port);
}

// Small inputs go through set, whose linear scan costs little at this size. Both paths keep a key
// at its first position with its last value: "a=1&b=2&a=3" gives (a,3), (b,2).
Query::Query(std::vector<std::pair<std::string, std::string>> pairs) {
    if (pairs.size() <= 16) {
        for (auto& [key, value] : pairs) set(std::move(key), std::move(value));
        return;
    }
    // A link from a subscription body may carry any number of pairs; an index keeps this linear.
    entries_.reserve(pairs.size());  // no reallocation: the index points into the entries
    // The index keys view the strings stored in entries_, not the moved-from pairs. The index
    // lives only until the constructor returns.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
        if (const auto found = index.find(key); found != index.end()) {
            entries_[found->second].second = std::move(value);
        } else {
            entries_.emplace_back(std::move(key), std::move(value));
            index.emplace(entries_.back().first, entries_.size() - 1);
        }
    }
}

// Because an existing key is overwritten in place, keys stay unique and keep their first-insertion
// order.
void Query::set(std::string key, std::string value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// The returned pointer aims into entries_, so a later set that grows the vector can leave it
// dangling.
const std::string* Query::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

Transport tcp_transport(OptionalText header_type, OptionalText path, OptionalText host) {
    // Path and host mean something only to the HTTP header; without it they are dropped, so a
    // plain TCP link stores what it always stored.
    if (header_type != "http") return Transport::Tcp{std::move(header_type)};
    return Transport::Tcp{std::move(header_type), std::move(path), std::move(host)};
}

// A value that is present but blank ("  ") gives none, the same as an absent key.
OptionalText param(const Query& query, std::string_view key) {
    const std::string* value = query.find(key);
    if (!value) return std::nullopt;
    return non_empty(*value);
}

Transport parse_transport(const Query& query) {
    // A missing or blank "type" means tcp. Any type not matched below also falls through to tcp at
    // the end.
    const std::string kind = text::ascii_lower(param(query, "type").value_or("tcp"));
    OptionalText header_type = param(query, "headerType");
    // This comparison is not case-folded, so "None" stays as a header type.
    if (header_type == "none") header_type.reset();

    if (kind == "ws") return Transport::Ws{param(query, "path"), param(query, "host")};
    if (kind == "grpc" || kind == "gun") return Transport::Grpc{param(query, "serviceName"), param(query, "mode")};
    if (kind == "xhttp" || kind == "splithttp") {
        return Transport::Xhttp{param(query, "path"), param(query, "host"), param(query, "mode")};
    }
    if (kind == "httpupgrade") return Transport::HttpUpgrade{param(query, "path"), param(query, "host")};
    if (kind == "kcp" || kind == "mkcp") return Transport::Kcp{param(query, "seed"), std::move(header_type)};
    return tcp_transport(std::move(header_type), param(query, "path"), param(query, "host"));
}

Result<Security> parse_security(const Query& query, bool default_tls) {
    const auto given = param(query, "security");
    // "security" is lowered before matching, and the error for an unknown kind shows it lowered.
    const std::string kind = given ? text::ascii_lower(*given) : std::string(default_tls ? "tls" : "none");

    if (kind == "none") return Security::None{};
    if (kind == "tls" || kind == "xtls") {
        Security::Tls tls;
        tls.sni = param(query, "sni");
        if (const auto alpn = param(query, "alpn")) {
            // Commas are counted before splitting, so an oversized list is never turned into
            // strings.
            if (auto checked = check_list_length("alpn", *alpn); !checked) return std::unexpected(std::move(checked.error()));
            tls.alpn = comma_list_keep_empty(*alpn);
        }
        tls.fingerprint = param(query, "fp");
        auto insecure = param(query, "allowInsecure");
        if (!insecure) insecure = param(query, "insecure");
        // "allowInsecure" wins whenever it is present and non-blank. Only exactly "1" or "true"
        // count, so "TRUE" or "yes" leave it off.
        tls.allow_insecure = insecure == "1" || insecure == "true";
        return tls;
    }
    if (kind == "reality") {
        auto public_key = param(query, "pbk");
        // Only "pbk" is required for reality; sni, fp, sid and spx may each be missing.
        if (!public_key) return std::unexpected(malformed("reality link without `pbk`"));
        Security::Reality reality;
        reality.sni = param(query, "sni");
        reality.fingerprint = param(query, "fp");
        reality.public_key = std::move(*public_key);
        reality.short_id = param(query, "sid");
        reality.spider_x = param(query, "spx");
        return reality;
    }
    return std::unexpected(malformed(fmt::format("unknown security `{}`", kind)));
}

std::optional<std::string> decode_base64(std::string_view text) { return base64::decode_any(text::trim(text)); }

Result<void> check_list_length(std::string_view key, std::string_view text) {
    // n commas mean n + 1 pieces, and the test passes while the comma count is below 64, so at
    // most 64 pieces pass. "a,b" passes, and a text with 64 commas fails. Empty pieces count too,
    // even when comma_list later drops them.
    if (static_cast<std::size_t>(std::ranges::count(text, ',')) < max_list_entries) return {};
    return std::unexpected(malformed(fmt::format("`{}` has more than {} entries", key, max_list_entries)));
}

std::vector<std::string> comma_list(std::string_view text) { return split_commas(text, false); }

std::vector<std::string> comma_list_keep_empty(std::string_view text) { return split_commas(text, true); }

OptionalText non_empty(std::string_view text) {
    const auto trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The text is not trimmed here, so a space makes it fail. Leading zeros are accepted: "007" gives
// 7. A lone "+" becomes empty and gives none.
std::optional<std::uint64_t> detail::parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This rejects the digit before value * 10 + digit could pass max. With max 255 and value
        // 25: digit 6 gives (255 - 6) / 10 = 24, and 25 > 24 rejects 256. Digit 5 gives 250 / 10 =
        // 25, and 255 is accepted.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace velmora::links
