/*
 * Hashes servers field by field, checks that a server's credentials fit its protocol, and reads
 * and writes server entries as JSON objects. hash_value feeds every field into FieldHasher in
 * order, mixing in list lengths, presence flags and variant indices as well, so values of
 * different shape do not reduce to the same sequence of mixes. Reading and writing mirror each
 * other: auth, transport and security are each a nested object whose "kind" is the tag at the
 * variant's index. Optional fields are written only when set and read as unset when their key is
 * missing.
 */
#include "server.hpp"

#include <functional>
#include <type_traits>

#include "text.hpp"

namespace velmora {

using json::Node;
using json::ObjectReader;

namespace {

// Hashes a value field by field, the way the model's `operator==` compares it.
struct FieldHasher {
    // The running hash; each add call folds more into it, so the order of the calls changes the
    // result.
    std::size_t seed = 0;

    // Folds one value into the seed; the shifted copies of the old seed make the result depend on
    // order, so add_all(a, b) and add_all(b, a) usually differ.
    void mix(std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
    void add(const std::string& text) { mix(std::hash<std::string>{}(text)); }
    template <typename Integer>
        requires std::is_integral_v<Integer> || std::is_enum_v<Integer>
    void add(Integer value) {
        // Enums and bools go in as their integer values, so renumbering an enum changes the hash
        // of every server using it.
        mix(static_cast<std::size_t>(value));
    }
    template <typename T>
    void add(const std::optional<T>& value) {
        // The flag goes in first, so an absent value and a present empty string give different
        // sequences of mixes.
        mix(value.has_value() ? 1 : 0);
        if (value) add(*value);
    }
    template <typename T>
    void add(const std::vector<T>& values) {
        // The length goes in first, so the same items split differently between neighbouring
        // fields do not produce the same sequence of mixes.
        mix(values.size());
        for (const T& value : values) add(value);
    }
    template <typename... Alternatives>
    void add(const std::variant<Alternatives...>& value) {
        // The index goes in before the fields: Ws and HttpUpgrade both hash path and host, and
        // only the index tells them apart.
        mix(value.index());
        // Every alternative needs an add_fields overload below; one without it fails to compile
        // here.
        std::visit([&](const auto& alternative) { add_fields(alternative); }, value);
    }
    // The comma fold adds the fields left to right, in the order they are listed.
    template <typename... Fields>
    void add_all(const Fields&... fields) {
        (add(fields), ...);
    }

    // Each overload lists every field of its alternative; a field left out would let values that
    // differ only in it hash alike.
    void add_fields(const Auth::Vless& a) { add_all(a.uuid, a.flow); }
    void add_fields(const Auth::Vmess& a) { add_all(a.uuid, a.alter_id, a.security); }
    void add_fields(const Auth::Trojan& a) { add(a.password); }
    void add_fields(const Auth::Shadowsocks& a) { add_all(a.method, a.password); }
    void add_fields(const Auth::Wireguard& a) {
        add_all(a.private_key, a.public_key, a.preshared_key, a.address, a.reserved, a.mtu);
    }
    void add_fields(const Auth::UserPass& a) { add_all(a.user, a.pass); }
    void add_fields(const Transport::Tcp& t) { add_all(t.header_type, t.path, t.host); }
    void add_fields(const Transport::Ws& t) { add_all(t.path, t.host); }
    void add_fields(const Transport::Grpc& t) { add_all(t.service_name, t.mode); }
    void add_fields(const Transport::Xhttp& t) { add_all(t.path, t.host, t.mode); }
    void add_fields(const Transport::HttpUpgrade& t) { add_all(t.path, t.host); }
    void add_fields(const Transport::Kcp& t) { add_all(t.seed, t.header_type); }
    // None has no fields, so its index alone is hashed.
    void add_fields(const Security::None&) {}
    // allow_insecure goes through the integral overload as 0 or 1.
    void add_fields(const Security::Tls& s) { add_all(s.sni, s.alpn, s.fingerprint, s.allow_insecure); }
    void add_fields(const Security::Reality& s) {
        add_all(s.sni, s.fingerprint, s.public_key, s.short_id, s.spider_x);
    }
};

}  // namespace

std::size_t hash_value(const Server& server) {
    FieldHasher hasher;
    hasher.add_all(server.name, server.protocol, server.address, server.port);
    // The casts hand each member over as its variant base, so the variant overload mixes its index
    // before the alternative's fields.
    hasher.add(static_cast<const Auth::variant&>(server.auth));
    hasher.add(static_cast<const Transport::variant&>(server.transport));
    hasher.add(static_cast<const Security::variant&>(server.security));
    return hasher.seed;
}

bool auth_matches_protocol(const Server& server) {
    switch (server.protocol) {
        case Protocol::Vless: return std::holds_alternative<Auth::Vless>(server.auth);
        case Protocol::Vmess: return std::holds_alternative<Auth::Vmess>(server.auth);
        case Protocol::Trojan: return std::holds_alternative<Auth::Trojan>(server.auth);
        case Protocol::Shadowsocks: return std::holds_alternative<Auth::Shadowsocks>(server.auth);
        case Protocol::Wireguard: return std::holds_alternative<Auth::Wireguard>(server.auth);
        // Socks and Http both take a user and a password, so both accept UserPass.
        case Protocol::Socks:
        case Protocol::Http: return std::holds_alternative<Auth::UserPass>(server.auth);
    }
    // Reached only for a protocol value outside the enumerators above, which then matches no auth.
    return false;
}

ServerEntry ServerEntry::create(Server server) {
    // A fresh id from text::uuid_v4, with no group and no country.
    return ServerEntry{text::uuid_v4(), std::nullopt, std::nullopt, std::move(server)};
}

namespace {

// ---- reading ----

OptionalText optional_text(const ObjectReader& object, std::string_view key) {
    const Node* node = object.find(key);
    // A missing key reads as unset; a present one goes through read_nullable with a string reader.
    if (!node) return std::nullopt;
    return json::read_nullable(*node, [](const Node& n) { return json::read_string(n); });
}

std::vector<std::string> text_list(const ObjectReader& object, std::string_view key) {
    const Node* node = object.find(key);
    // A missing key reads as an empty list, the same as an empty array.
    if (!node) return {};
    return json::read_array(*node, [](const Node& n) { return json::read_string(n); });
}

std::string required_text(const ObjectReader& object, std::string_view key) {
    return json::read_string(object.required(key));
}

Auth read_auth(const Node& node) {
    const ObjectReader o(node, "internally tagged enum Auth");
    // The case numbers are positions in Auth::tags and must follow the variant's alternative
    // order, because write_auth picks the tag by auth.index(); default builds the last one,
    // UserPass.
    switch (o.tag("kind", Auth::tags)) {
        case 0: return Auth::Vless{required_text(o, "uuid"), optional_text(o, "flow")};
        case 1: {
            Auth::Vmess vmess{required_text(o, "uuid")};
            // alter_id and security keep the defaults of Auth::Vmess when their keys are missing.
            if (const Node* n = o.find("alter_id")) vmess.alter_id = json::read_unsigned<std::uint32_t>(*n);
            if (const Node* n = o.find("security")) vmess.security = json::read_string(*n);
            return vmess;
        }
        case 2: return Auth::Trojan{required_text(o, "password")};
        case 3: return Auth::Shadowsocks{required_text(o, "method"), required_text(o, "password")};
        case 4: {
            Auth::Wireguard wg{required_text(o, "private_key"), required_text(o, "public_key")};
            wg.preshared_key = optional_text(o, "preshared_key");
            wg.address = text_list(o, "address");
            // reserved and mtu likewise keep the defaults of Auth::Wireguard when missing; each
            // reserved element is read as an 8-bit unsigned value.
            if (const Node* n = o.find("reserved")) {
                wg.reserved = json::read_array(*n, [](const Node& e) { return json::read_unsigned<std::uint8_t>(e); });
            }
            if (const Node* n = o.find("mtu")) {
                wg.mtu = json::read_nullable(*n, [](const Node& e) { return json::read_unsigned<std::uint32_t>(e); });
            }
            return wg;
        }
        default: return Auth::UserPass{optional_text(o, "user"), optional_text(o, "pass")};
    }
}

Transport read_transport(const Node& node) {
    const ObjectReader o(node, "internally tagged enum Transport");
    // As in read_auth, the cases follow Transport::tags and the variant order; the default builds
    // Kcp.
    switch (o.tag("kind", Transport::tags)) {
        case 0: return Transport::Tcp{optional_text(o, "header_type"), optional_text(o, "path"), optional_text(o, "host")};
        case 1: return Transport::Ws{optional_text(o, "path"), optional_text(o, "host")};
        case 2: return Transport::Grpc{optional_text(o, "service_name"), optional_text(o, "mode")};
        case 3: return Transport::Xhttp{optional_text(o, "path"), optional_text(o, "host"), optional_text(o, "mode")};
        case 4: return Transport::HttpUpgrade{optional_text(o, "path"), optional_text(o, "host")};
        default: return Transport::Kcp{optional_text(o, "seed"), optional_text(o, "header_type")};
    }
}

Security read_security(const Node& node) {
    const ObjectReader o(node, "internally tagged enum Security");
    // Index 0 is None with no fields and 1 is Tls; any other index builds Reality, whose
    // public_key is the one required key among these.
    switch (o.tag("kind", Security::tags)) {
        case 0: return Security::None{};
        case 1: {
            Security::Tls tls{optional_text(o, "sni"), text_list(o, "alpn"), optional_text(o, "fingerprint")};
            // allow_insecure keeps the default of Security::Tls when the key is missing.
            if (const Node* n = o.find("allow_insecure")) tls.allow_insecure = json::read_bool(*n);
            return tls;
        }
        default: {
            Security::Reality reality;
            reality.sni = optional_text(o, "sni");
            reality.fingerprint = optional_text(o, "fingerprint");
            reality.public_key = required_text(o, "public_key");
            reality.short_id = optional_text(o, "short_id");
            reality.spider_x = optional_text(o, "spider_x");
            return reality;
        }
    }
}

// ---- writing ----

void put_optional(json::Writer& out, std::string_view key, const OptionalText& value) {
    // An unset value leaves out the key entirely, and optional_text reads a missing key back as
    // unset.
    if (value) out.key(key).value(*value);
}

void put_list(json::Writer& out, std::string_view key, const auto& list) {
    // The key and array are written even for an empty list; a caller that wants an empty list
    // omitted checks first, as write_security does for alpn.
    out.key(key).begin_array();
    for (const auto& item : list) out.value(item);
    out.end_array();
}

void write_auth(json::Writer& out, const Auth& auth) {
    out.begin_object();
    // The tag comes from the same table read_auth resolves, at the variant's index, which keeps
    // writing and reading in step.
    out.key("kind").value(Auth::tags[auth.index()]);
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Auth::Vless>) {
                out.key("uuid").value(a.uuid);
                put_optional(out, "flow", a.flow);
            } else if constexpr (std::is_same_v<A, Auth::Vmess>) {
                out.key("uuid").value(a.uuid);
                // Both Vmess fields are always written, although read_auth accepts them missing;
                // alter_id is widened to std::uint64_t for the writer.
                out.key("alter_id").value(std::uint64_t{a.alter_id});
                out.key("security").value(a.security);
            } else if constexpr (std::is_same_v<A, Auth::Trojan>) {
                out.key("password").value(a.password);
            } else if constexpr (std::is_same_v<A, Auth::Shadowsocks>) {
                out.key("method").value(a.method);
                out.key("password").value(a.password);
            } else if constexpr (std::is_same_v<A, Auth::Wireguard>) {
                out.key("private_key").value(a.private_key);
                out.key("public_key").value(a.public_key);
                put_optional(out, "preshared_key", a.preshared_key);
                put_list(out, "address", a.address);
                // An empty reserved list is left out, and read_auth then keeps the Wireguard
                // default.
                if (!a.reserved.empty()) {
                    out.key("reserved").begin_array();
                    for (std::uint8_t b : a.reserved) out.value(std::uint64_t{b});
                    out.end_array();
                }
                if (a.mtu) out.key("mtu").value(std::uint64_t{*a.mtu});
            } else {
                put_optional(out, "user", a.user);
                put_optional(out, "pass", a.pass);
            }
        },
        static_cast<const Auth::variant&>(auth));
    out.end_object();
}

void write_transport(json::Writer& out, const Transport& transport) {
    out.begin_object();
    out.key("kind").value(Transport::tags[transport.index()]);
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Transport::Tcp>) {
                put_optional(out, "header_type", t.header_type);
                put_optional(out, "path", t.path);
                put_optional(out, "host", t.host);
            } else if constexpr (std::is_same_v<T, Transport::Ws> || std::is_same_v<T, Transport::HttpUpgrade>) {
                put_optional(out, "path", t.path);
                put_optional(out, "host", t.host);
            } else if constexpr (std::is_same_v<T, Transport::Grpc>) {
                put_optional(out, "service_name", t.service_name);
                put_optional(out, "mode", t.mode);
            } else if constexpr (std::is_same_v<T, Transport::Xhttp>) {
                put_optional(out, "path", t.path);
                put_optional(out, "host", t.host);
                put_optional(out, "mode", t.mode);
            } else {
                put_optional(out, "seed", t.seed);
                put_optional(out, "header_type", t.header_type);
            }
        },
        static_cast<const Transport::variant&>(transport));
    out.end_object();
}

void write_security(json::Writer& out, const Security& security) {
    out.begin_object();
    out.key("kind").value(Security::tags[security.index()]);
    // None matches neither branch and writes only its kind.
    if (const auto* tls = std::get_if<Security::Tls>(&security)) {
        put_optional(out, "sni", tls->sni);
        // An empty alpn list is left out; text_list reads the missing key back as an empty list.
        if (!tls->alpn.empty()) put_list(out, "alpn", tls->alpn);
        put_optional(out, "fingerprint", tls->fingerprint);
        // allow_insecure is always written, unlike the optional texts around it.
        out.key("allow_insecure").value(tls->allow_insecure);
    } else if (const auto* reality = std::get_if<Security::Reality>(&security)) {
        put_optional(out, "sni", reality->sni);
        put_optional(out, "fingerprint", reality->fingerprint);
        out.key("public_key").value(reality->public_key);
        put_optional(out, "short_id", reality->short_id);
        put_optional(out, "spider_x", reality->spider_x);
    }
    out.end_object();
}

}  // namespace

ServerEntry read_server_entry(const Node& node) {
    const ObjectReader o(node, "struct ServerEntry");
    // The entry's own fields and the server's sit side by side in one flat object; only auth,
    // transport and security are nested objects.
    ServerEntry entry;
    entry.id = required_text(o, "id");
    entry.group = optional_text(o, "group");
    entry.country = optional_text(o, "country");
    Server& s = entry.server;
    s.name = required_text(o, "name");
    // The protocol is the position of its text in protocol_texts, cast to Protocol, so that table
    // must list texts in enumerator order; write_server_entry writes to_text(s.protocol) back.
    s.protocol = static_cast<Protocol>(json::read_choice(o.required("protocol"), protocol_texts));
    s.address = required_text(o, "address");
    // The port is read as a 16-bit unsigned value.
    s.port = json::read_unsigned<std::uint16_t>(o.required("port"));
    s.auth = read_auth(o.required("auth"));
    s.transport = read_transport(o.required("transport"));
    s.security = read_security(o.required("security"));
    return entry;
}

void write_server_entry(json::Writer& out, const ServerEntry& entry) {
    // The reader looks keys up by name, so the order written here does not need to match the order
    // read.
    out.begin_object();
    out.key("id").value(entry.id);
    put_optional(out, "group", entry.group);
    put_optional(out, "country", entry.country);
    const Server& s = entry.server;
    out.key("name").value(s.name);
    out.key("protocol").value(to_text(s.protocol));
    out.key("address").value(s.address);
    // The 16-bit port is widened to std::uint64_t for the writer.
    out.key("port").value(std::uint64_t{s.port});
    // Each nested object follows its key; write_auth and the others open and close that object
    // themselves.
    out.key("auth");
    write_auth(out, s.auth);
    out.key("transport");
    write_transport(out, s.transport);
    out.key("security");
    write_security(out, s.security);
    out.end_object();
}

}  // namespace velmora
