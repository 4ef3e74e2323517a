// Generated servers for the link round-trip test and the link benchmark.
//
// Every value is one that a share link can carry: optional texts are absent or non-empty without
// surrounding white space (readers trim them and take an empty value as absent), list entries hold
// no comma, a socks user name holds no colon, and WireGuard keys look like keys.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "server.hpp"

namespace velmora::samples {

// Builds random Server values from one seeded engine. Every random draw goes through number or
// wide. The same seed and the same sequence of calls therefore give the same servers, and adding,
// removing or reordering any draw changes everything generated after it.
class ServerGenerator {
public:
    // The C++ standard fixes the Mersenne Twister output for a given seed, but not how
    // uniform_int_distribution maps it, so one seed can give different servers under different
    // standard libraries.
    explicit ServerGenerator(std::uint32_t seed) : random_(seed) {}

    // Fills name, address and port, then the credentials. Only vless, vmess and trojan also draw a
    // transport. Shadowsocks and WireGuard leave both transport and security untouched, and socks
    // and http leave transport untouched.
    Server make(Protocol protocol) {
        Server s;
        s.protocol = protocol;
        s.name = text();
        // Hosts cover lower and mixed case, IPv4, IPv6 that a link writes in brackets, an xn--
        // label and an underscore. Every entry is built before one is picked (see pick).
        s.address = pick<std::string>({"proxy.example.com", "Mixed.Case.Example", "203.0.113.7", "::1",
            "2001:db8::7", "xn--bcher-kva.example", "a-b_c.example"});
        // Both ends, 0 and 65535, can be drawn; the vmess port tests accept both.
        s.port = static_cast<std::uint16_t>(number(0, 65535));
        switch (protocol) {
            case Protocol::Vless:
                // The flow is absent half the time; otherwise it is the vision value or a random
                // text.
                s.auth = Auth::Vless{text(), maybe([&] { return pick<std::string>({"xtls-rprx-vision", text()}); })};
                s.transport = transport();
                s.security = security();
                break;
            case Protocol::Vmess:
                // The alter id spans the whole unsigned 32-bit range, which an int distribution
                // cannot hold, so wide is used.
                s.auth = Auth::Vmess{text(), static_cast<std::uint32_t>(wide(0, 0xFFFFFFFF)),
                    pick<std::string>({"auto", "aes-128-gcm", "chacha20-poly1305", "none", text()})};
                s.transport = transport();
                s.security = security();
                break;
            case Protocol::Trojan:
                s.auth = Auth::Trojan{text()};
                s.transport = transport();
                s.security = security();
                break;
            case Protocol::Shadowsocks:
                // Readers split method:password at the first colon, so the method holds no colon
                // while the password may. Fixed names include ones the writer sends as plain text
                // and ones it sends as Base64.
                s.auth = Auth::Shadowsocks{
                    pick<std::string>({"aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022",
                        text_without(':')}),
                    text()};
                break;
            case Protocol::Wireguard: {
                Auth::Wireguard wg;
                // Keys have the shape built by key; the preshared key is present only half the
                // time.
                wg.private_key = key();
                wg.public_key = key();
                wg.preshared_key = maybe([&] { return key(); });
                // Zero to three entries. A random entry has its commas replaced because the link
                // joins addresses with commas.
                for (int i = number(0, 3); i > 0; --i) wg.address.push_back(pick<std::string>({"10.0.0.2/32", "fd00::2/128", text_without(',')}));
                // Zero to three bytes, each 0 to 255, also comma-joined in the link.
                for (int i = number(0, 3); i > 0; --i) wg.reserved.push_back(static_cast<std::uint8_t>(number(0, 255)));
                // The MTU is absent half the time; otherwise it is any 32-bit value, including 0.
                if (coin()) wg.mtu = static_cast<std::uint32_t>(wide(0, 0xFFFFFFFF));
                s.auth = std::move(wg);
                break;
            }
            case Protocol::Socks:
            case Protocol::Http: {
                Auth::UserPass up;
                // Half of these servers have neither user nor password. A password is drawn only
                // with a user, since a written link drops a password that has no user.
                if (coin()) {
                    // No colon, because the link joins user and password with one.
                    up.user = text_without(':');
                    up.pass = maybe([&] { return text(); });
                }
                s.auth = std::move(up);
                // The coin gives None half the time, and security() gives None in a third of the
                // rest, so about two thirds of these servers have None.
                s.security = coin() ? Security{Security::None{}} : security();
                break;
            }
        }
        return s;
    }

    // A mixed list: every protocol but http, in turn.
    std::vector<Server> mixed(std::size_t count) {
        // The order fixes the protocol for each index. For example, count 8 gives Vless, Vmess,
        // Trojan, Shadowsocks, Wireguard, Socks, Vless, Vmess.
        static constexpr Protocol readable[] = {Protocol::Vless, Protocol::Vmess, Protocol::Trojan,
            Protocol::Shadowsocks, Protocol::Wireguard, Protocol::Socks};
        std::vector<Server> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(make(readable[i % std::size(readable)]));
        return out;
    }

    // Text that a link carries unchanged: never empty, no white space at either end, all sorts of
    // characters that need escaping inside.
    std::string text() {
        static const std::vector<std::string> pieces = {"a", "Z", "0", "9", "-", ".", "_", "~", " ", "+", "&", "=",
            "#", "%", "/", ":", "?", "@", ",", ";", "[", "]", "\"", "\\", "'", "\xC3\xA9", "\xE2\x82\xAC",
            "\xF0\x9F\x98\x80", "\xE3\x80\x80", "%2B", "%zz", "tls", "none"};
        // Starts with one of five pieces and ends with one of four, none of them white space. The
        // result is at least two pieces long and can never equal a bare keyword such as "http",
        // "tls" or "none".
        std::string out = pick<std::string>({"p", "Q", "7", "\xC3\xA9", "id"});
        // Adds zero to ten inner pieces, each chosen uniformly by index.
        for (int i = number(0, 10); i > 0; --i) out += pieces[static_cast<std::size_t>(number(0, static_cast<int>(pieces.size()) - 1))];
        return out + pick<std::string>({"x", "Y", "3", "\xE2\x82\xAC"});
    }

private:
    // Replaces each byte equal to c with an underscore. c is ASCII here, and every byte of a
    // multibyte UTF-8 sequence is above 0x7F, so those sequences stay intact.
    std::string text_without(char c) {
        std::string out = text();
        for (auto& ch : out) {
            if (ch == c) ch = '_';
        }
        return out;
    }

    // Returns 43 characters from the standard Base64 alphabet plus one "=". That makes 44
    // characters, the length of a padded Base64 encoding of 32 bytes.
    std::string key() {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (int i = 0; i < 43; ++i) out += alphabet[static_cast<std::size_t>(number(0, 63))];
        return out + "=";
    }

    // Returns either nothing or a text(), so never an empty or padded string.
    OptionalText optional_text() { return maybe([&] { return text(); }); }

    Transport transport() {
        // Six transport kinds, each equally likely; the default branch gives Kcp.
        switch (number(0, 5)) {
            case 0: {
                auto header_type = maybe([&] { return pick<std::string>({"http", text()}); });
                // Path and host go with the HTTP header only.
                if (header_type != "http") return Transport::Tcp{std::move(header_type)};
                // Path and host are drawn only when the header is exactly "http". A random header
                // type is never "http" (see text), so in that case they are always absent.
                return Transport::Tcp{std::move(header_type), optional_text(), optional_text()};
            }
            case 1: return Transport::Ws{optional_text(), optional_text()};
            case 2: return Transport::Grpc{optional_text(), maybe([&] { return pick<std::string>({"gun", "multi"}); })};
            case 3: return Transport::Xhttp{optional_text(), optional_text(), maybe([&] { return pick<std::string>({"auto", "packet-up"}); })};
            case 4: return Transport::HttpUpgrade{optional_text(), optional_text()};
            default: return Transport::Kcp{optional_text(), maybe([&] { return pick<std::string>({"wechat-video", "srtp"}); })};
        }
    }

    Security security() {
        // None, Tls and Reality, each equally likely.
        switch (number(0, 2)) {
            case 0: return Security::None{};
            case 1: {
                Security::Tls tls;
                tls.sni = optional_text();
                // Commas are replaced because the link joins ALPN entries with commas.
                for (int i = number(0, 3); i > 0; --i) tls.alpn.push_back(pick<std::string>({"h2", "http/1.1", "h3", text_without(',')}));
                tls.fingerprint = maybe([&] { return pick<std::string>({"chrome", "firefox", "randomized"}); });
                tls.allow_insecure = coin();
                return tls;
            }
            default:
                // The public key is always a text() and never absent. The fingerprint and short
                // id, when present, are fixed strings.
                return Security::Reality{optional_text(), maybe([&] { return std::string("chrome"); }), text(),
                    maybe([&] { return std::string("6ba85179e30d4fc2"); }), optional_text()};
        }
    }

    // Flips the coin before calling make_value, so the value's own draws happen only when it is
    // present.
    template <typename F>
    OptionalText maybe(F&& make_value) {
        if (coin()) return make_value();
        return std::nullopt;
    }

    // choices must not be empty. All elements are built before the call, so a text() among them
    // uses the engine even when another entry is picked.
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        return *(choices.begin() + number(0, static_cast<int>(choices.size()) - 1));
    }

    // Both bounds are inclusive, as with number.
    std::int64_t wide(std::int64_t low, std::int64_t high) { return std::uniform_int_distribution<std::int64_t>(low, high)(random_); }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool coin() { return number(0, 1) == 1; }

    // The only source of randomness. Every method above draws from it in the order it is called.
    std::mt19937 random_;
};

}  // namespace velmora::samples
