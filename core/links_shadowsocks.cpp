// ss:// links in the current form (SIP002) and the legacy all-Base64 form.
#include <fmt/format.h>

#include "links.hpp"
#include "links_detail.hpp"
#include "log.hpp"
#include "text.hpp"

namespace velmora::links {

using detail::malformed;

namespace {

Result<Server> parse_current_form(std::string_view link) {
    auto parts = parse_url(link);
    if (!parts) return std::unexpected(std::move(parts.error()));

    std::string credentials = parts->userinfo;
    if (credentials.find(':') == std::string::npos) {
        auto decoded = decode_base64(credentials);
        if (!decoded) return std::unexpected(malformed("ss userinfo is neither base64 nor method:password"));
        credentials = text::lossy_utf8(*decoded);
    }
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return std::unexpected(malformed("ss userinfo without `method:password`"));

    if (param(parts->query, "plugin")) {
        log::get("velmora_core::links")->warn("ss link uses a plugin, which is not supported; ignoring it");
    }

    Server server;
    server.name = default_name(*parts);
    server.protocol = Protocol::Shadowsocks;
    server.address = parts->host;
    server.port = parts->port;
    server.auth = Auth::Shadowsocks{credentials.substr(0, colon), credentials.substr(colon + 1)};
    return server;
}

}  // namespace

Result<Server> parse_shadowsocks(std::string_view link) {
    const std::string_view body = link.substr(std::min<std::size_t>(5, link.size()));
    if (body.find('@') != std::string_view::npos) return parse_current_form(link);

    // Legacy form: Base64 of "method:password@host:port", then "#" and the name as written.
    const auto hash = body.find('#');
    const std::string_view encoded = body.substr(0, hash);
    const std::string_view rest = hash == std::string_view::npos ? std::string_view{} : body.substr(hash + 1);
    // The decoded text is read again as a link. An empty encoded part would rebuild this very
    // link, and a "#" in the decoded text would move the name; neither is a server.
    if (text::trim(encoded).empty()) return std::unexpected(malformed("legacy ss link without encoded part"));
    const auto decoded = decode_base64(encoded);
    if (!decoded) return std::unexpected(malformed("legacy ss link is not base64"));
    const std::string decoded_text = text::lossy_utf8(*decoded);
    if (decoded_text.find('#') != std::string::npos) {
        return std::unexpected(malformed("legacy ss link decodes to text holding `#`"));
    }
    return parse_shadowsocks(fmt::format("ss://{}#{}", decoded_text, rest));
}

}  // namespace velmora::links
