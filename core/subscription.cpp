#include "subscription.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base64.hpp"
#include "links.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "url.hpp"

namespace velmora::subscription {

namespace {

CoreError network(std::string message) { return CoreError::Network{std::move(message)}; }
CoreError subscription_error(std::string what) { return CoreError::Subscription{std::move(what)}; }

// An unsigned 64-bit decimal: an optional single "+", then digits only.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Bytes as UTF-8 text, invalid sequences replaced; valid text (nearly every body) is kept as it is
// rather than copied character by character.
std::string utf8_text(std::string bytes) {
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

// U+FEFF in UTF-8. Files saved by common editors start with it; it is no part of the first line.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::string_view without_byte_order_mark(std::string_view text) {
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    return text;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The URL when `text` is an absolute http or https address with a host.
std::optional<url::Url> web_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || !is_web_scheme(parsed->scheme) || !parsed->host || parsed->host->empty()) return std::nullopt;
    return std::move(*parsed);
}

OptionalText web_address(OptionalText text) {
    if (text && !web_url(*text)) return std::nullopt;
    return text;
}

}  // namespace

bool is_subscription_url(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    return (trimmed.starts_with("http://") || trimmed.starts_with("https://")) && !text::contains_white_space(trimmed);
}

OptionalText header_text(const std::vector<http::Header>& headers, std::string_view name) {
    const auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    const bool printable = std::ranges::all_of(*value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    if (!printable) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool looks_like_clash(std::string_view text) {
    constexpr std::array<std::string_view, 3> sections = {"proxies:", "proxy-groups:", "mixed-port:"};
    std::size_t pos = 0;
    for (int line_number = 0; line_number < 50; ++line_number) {
        const std::size_t end = text.find('\n', pos);
        const std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (std::ranges::any_of(sections, [&](std::string_view s) { return line.starts_with(s); })) return true;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

Result<std::string> decode_body(std::string_view body) {
    const std::string_view trimmed = text::trim(without_byte_order_mark(body));
    if (trimmed.empty()) return std::unexpected(subscription_error("empty response"));
    if (looks_like_clash(trimmed)) return std::unexpected(CoreError::Clash{});
    if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);

    const std::string compact = text::remove_white_space(trimmed);
    using base64::Alphabet;
    using base64::Padding;
    constexpr std::array<std::pair<Alphabet, Padding>, 4> variants = {{
        {Alphabet::Standard, Padding::Required},
        {Alphabet::Standard, Padding::Forbidden},
        {Alphabet::UrlSafe, Padding::Required},
        {Alphabet::UrlSafe, Padding::Forbidden},
    }};
    for (const auto& [alphabet, padding] : variants) {
        auto bytes = base64::decode(compact, alphabet, padding);
        if (!bytes) continue;
        std::string decoded = utf8_text(std::move(*bytes));
        if (decoded.starts_with(byte_order_mark)) decoded.erase(0, byte_order_mark.size());
        if (looks_like_clash(decoded)) return std::unexpected(CoreError::Clash{});
        if (decoded.find("://") != std::string::npos) return decoded;
    }
    return std::unexpected(subscription_error("body is neither share links nor base64"));
}

Result<std::vector<Server>> read_servers(std::string_view link_text) {
    // links::parse_links would read every line first and keep each failed one with its error.
    std::vector<Server> servers;
    std::size_t start = 0;
    while (start < link_text.size()) {
        std::size_t end = link_text.find('\n', start);
        if (end == std::string_view::npos) end = link_text.size();
        const std::string_view line = text::trim(link_text.substr(start, end - start));
        start = end + 1;
        if (!links::is_share_link(line)) continue;
        auto server = links::parse_link(line);
        if (!server) continue;
        if (servers.size() == max_servers) return std::unexpected(subscription_error(std::string(too_many_servers)));
        servers.push_back(std::move(*server));
    }
    if (servers.empty()) return std::unexpected(subscription_error("no servers in subscription"));
    return servers;
}

Result<void> fits_store(const Profiles& store, std::optional<std::string_view> id, std::size_t incoming) {
    std::size_t kept = 0;
    std::size_t replaced = 0;
    for (const ServerEntry& entry : store.servers) {
        if (!entry.group) continue;
        ++(id && *entry.group == *id ? replaced : kept);
    }
    if (incoming <= max_total_servers && kept <= max_total_servers - incoming) return {};
    // A store that went past the cap before it existed, or through servers added meanwhile, would
    // otherwise refuse every update, even one that shrinks its list: an update that does not grow
    // its subscription leaves the store no larger than it is.
    if (id && replaced > 0 && incoming <= replaced) return {};
    return std::unexpected(subscription_error(std::string(too_many_servers_in_all)));
}

OptionalText decode_title(std::string_view text) {
    constexpr std::string_view prefix = "base64:";
    if (!text.starts_with(prefix)) return text::readable_name(text);
    const auto bytes = base64::decode_any(text::trim(text.substr(prefix.size())));
    if (!bytes) return std::nullopt;
    // A title of nothing that shows (blanks, control or invisible characters) is no title: a new
    // subscription is named after its address, and an update keeps the name it has.
    return text::readable_name(*bytes);
}

UserInfo parse_userinfo(std::string_view text) {
    UserInfo info;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find(';', pos);
        const std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
            const std::string key = text::ascii_lower(text::trim(piece.substr(0, equals)));
            const auto value = parse_decimal(text::trim(piece.substr(equals + 1)));
            if (key == "upload") info.upload = value;
            else if (key == "download") info.download = value;
            else if (key == "total") info.total = value;
            else if (key == "expire") info.expire = value;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return info;
}

std::optional<std::uint64_t> parse_update_interval(std::string_view text) {
    const auto hours = parse_decimal(text);
    // An hour count whose seconds do not fit is as unusable as a malformed one.
    if (!hours || *hours == 0 || *hours > std::numeric_limits<std::uint64_t>::max() / 3600) return std::nullopt;
    return *hours * 3600;
}

OptionalText moved_to(std::string_view address, const OptionalText& moved_header, std::string_view final_url,
                      const std::vector<long>& redirects) {
    const auto requested = url::parse(address);
    if (moved_header) {
        // Never from https to plain http, and only to an address the next download can use.
        const auto target = web_url(*moved_header);
        const bool downgrade = target && requested && requested->scheme == "https" && target->scheme == "http";
        if (target && !downgrade) return moved_header;
    }
    // A temporary redirect often points at a short-lived link: the subscription stays put.
    const bool all_permanent = std::ranges::all_of(redirects, [](long status) { return status == 301 || status == 308; });
    if (!all_permanent) return std::nullopt;
    const auto final = url::parse(final_url);
    if (!final) return std::nullopt;
    std::string text = final->serialize();
    if (text == address) return std::nullopt;
    return text;
}

boost::asio::awaitable<Result<FetchedSubscription>> fetch(const http::Client& client, std::string address) {
    const auto parsed = url::parse(address);
    if (!parsed) co_return std::unexpected(network("the subscription address is not a valid URL (" + parsed.error().name + ")"));
    if (!parsed->host || parsed->host->empty()) co_return std::unexpected(network("the subscription address has no host"));

    // Built before the co_await: GCC 14 cannot compile a braced temporary inside that expression.
    http::Request request{parsed->serialize(true), {{"Accept", "text/plain, */*"}}};
    auto response = co_await client.get(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    const long status = response->status();
    if (status >= 400 && status <= 599) {
        co_return std::unexpected(network(fmt::format("the server answered with HTTP status {}", status)));
    }
    const std::vector<http::Header>& headers = response->headers();

    std::string body;
    if (const auto length = response->content_length(); length && *length <= max_body_bytes) body.reserve(*length);
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > max_body_bytes) {
            co_return std::unexpected(network("the subscription is larger than 32 MiB"));
        }
        body += **chunk;
    }

    // Reading tens of thousands of links takes a while: not on a worker, which serves every other
    // transfer meanwhile.
    auto servers = co_await runtime::run_blocking([body = std::move(body)]() mutable -> Result<std::vector<Server>> {
        auto link_text = decode_body(utf8_text(std::move(body)));
        if (!link_text) return std::unexpected(std::move(link_text.error()));
        return read_servers(*link_text);
    });
    if (!servers) co_return std::unexpected(std::move(servers.error()));

    FetchedSubscription fetched;
    fetched.servers = std::move(*servers);
    if (const auto info = header_text(headers, "subscription-userinfo")) fetched.user_info = parse_userinfo(*info);
    if (const auto title = header_text(headers, "profile-title")) fetched.title = decode_title(*title);
    if (const auto interval = header_text(headers, "profile-update-interval")) {
        fetched.update_interval = parse_update_interval(*interval);
    }
    fetched.web_page_url = web_address(header_text(headers, "profile-web-page-url"));
    fetched.support_url = web_address(header_text(headers, "support-url"));
    fetched.moved_to = moved_to(address, header_text(headers, "moved-permanently-to"), response->url(),
                                response->redirects());
    co_return fetched;
}

}  // namespace velmora::subscription
