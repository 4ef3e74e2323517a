// vmess:// links: the usual Base64 JSON document and the URL form.
#include <fmt/format.h>

#include "links.hpp"
#include "links_detail.hpp"
#include "text.hpp"

namespace velmora::links {

using detail::malformed;

namespace {

// The JSON document inside a vmess link. Every key may be missing; "v" is read and ignored.
struct VmessJson {
    std::optional<std::uint32_t> port, aid;  // none when missing or not a number that reads
    std::string ps, add, id, scy, net, type, host, path, tls, sni, alpn, fp;
};

VmessJson read_vmess_json(const json::Node& root) {
    const json::ObjectReader object(root, "struct VmessJson");
    VmessJson doc;
    const auto text = [&](std::string_view key, std::string& field) {
        if (const json::Node* node = object.find(key)) field = json::read_string(*node);
    };
    text("ps", doc.ps);
    text("add", doc.add);
    text("id", doc.id);
    text("scy", doc.scy);
    text("net", doc.net);
    text("type", doc.type);
    text("host", doc.host);
    text("path", doc.path);
    text("tls", doc.tls);
    text("sni", doc.sni);
    text("alpn", doc.alpn);
    text("fp", doc.fp);
    if (const json::Node* port = object.find("port")) doc.port = json_u32(*port);
    if (const json::Node* aid = object.find("aid")) doc.aid = json_u32(*aid);
    return doc;
}

Transport vmess_transport(const VmessJson& doc) {
    OptionalText header_type = non_empty(doc.type);
    if (header_type == "none") header_type.reset();
    const std::string net = text::ascii_lower(doc.net);
    if (net == "ws") return Transport::Ws{non_empty(doc.path), non_empty(doc.host)};
    if (net == "grpc" || net == "gun") return Transport::Grpc{non_empty(doc.path), std::nullopt};
    if (net == "kcp") return Transport::Kcp{non_empty(doc.path), std::move(header_type)};
    if (net == "xhttp" || net == "splithttp") return Transport::Xhttp{non_empty(doc.path), non_empty(doc.host), std::nullopt};
    if (net == "httpupgrade") return Transport::HttpUpgrade{non_empty(doc.path), non_empty(doc.host)};
    return tcp_transport(std::move(header_type), non_empty(doc.path), non_empty(doc.host));
}

Result<Security> vmess_security(const VmessJson& doc) {
    if (text::ascii_lower(doc.tls) != "tls") return Security::None{};
    Security::Tls tls;
    tls.sni = non_empty(doc.sni);
    if (const auto alpn = non_empty(doc.alpn)) {
        if (auto checked = check_list_length("alpn", *alpn); !checked) return std::unexpected(std::move(checked.error()));
        tls.alpn = comma_list_keep_empty(*alpn);
    }
    tls.fingerprint = non_empty(doc.fp);
    return tls;
}

Result<Server> parse_vmess_url(const UrlParts& parts) {
    // The link Velmora writes for a server without an id is the JSON form, which refuses it: what is
    // imported must come back from its own link and QR code.
    if (parts.userinfo.empty()) return std::unexpected(malformed("vmess link without uuid"));
    auto security = parse_security(parts.query, false);
    if (!security) return std::unexpected(std::move(security.error()));
    Server server;
    server.name = default_name(parts);
    server.protocol = Protocol::Vmess;
    server.address = parts.host;
    server.port = parts.port;
    server.auth = Auth::Vmess{parts.userinfo, 0, param(parts.query, "encryption").value_or("auto")};
    server.transport = parse_transport(parts.query);
    server.security = std::move(*security);
    return server;
}

}  // namespace

std::optional<std::uint32_t> json_u32(const json::Node& value) {
    switch (value.type()) {
        case json::Type::Unsigned: {
            const auto number = std::get<std::uint64_t>(value.value);
            if (number > 0xFFFFFFFF) return std::nullopt;
            return static_cast<std::uint32_t>(number);
        }
        case json::Type::String: {
            const auto number = detail::parse_decimal(text::trim(std::get<std::string>(value.value)), 0xFFFFFFFF);
            if (!number) return std::nullopt;
            return static_cast<std::uint32_t>(*number);
        }
        default:
            return std::nullopt;
    }
}

Result<Server> parse_vmess(std::string_view link) {
    const std::string_view body = link.substr(std::min<std::size_t>(8, link.size()));

    // Some providers write vmess links in the URL form. A Base64 body never holds "@", and a body
    // holding a double quote is JSON, not a URL; a URL form that does not parse is read as Base64.
    if (body.find('@') != std::string_view::npos && body.find('"') == std::string_view::npos) {
        if (auto parts = parse_url(link)) return parse_vmess_url(*parts);
    }

    auto decoded = decode_base64(body);
    if (!decoded) return std::unexpected(malformed("vmess body is not base64"));
    // Decoded bytes are read as UTF-8 with U+FFFD for each invalid sequence, so that a name
    // written in another encoding costs a few characters, not the server.
    if (!text::is_valid_utf8(*decoded)) decoded = text::lossy_utf8(*decoded);
    auto doc = json::read(*decoded, read_vmess_json);
    if (!doc) return std::unexpected(malformed(fmt::format("vmess json: {}", doc.error().to_string())));

    if (doc->add.empty() || doc->id.empty()) return std::unexpected(malformed("vmess json without `add` or `id`"));
    const auto port = doc->port;
    if (!port || *port > 65535) return std::unexpected(malformed("vmess json without valid port"));

    Server server;
    server.protocol = Protocol::Vmess;
    server.port = static_cast<std::uint16_t>(*port);
    server.name = text::readable_name(doc->ps).value_or(fmt::format("{}:{}", doc->add, server.port));
    server.address = doc->add;
    server.auth = Auth::Vmess{doc->id, doc->aid.value_or(0), non_empty(doc->scy).value_or("auto")};
    server.transport = vmess_transport(*doc);
    auto security = vmess_security(*doc);
    if (!security) return std::unexpected(std::move(security.error()));
    server.security = std::move(*security);
    return server;
}

}  // namespace velmora::links
