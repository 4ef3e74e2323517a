// A URL parser that follows the WHATWG URL Standard, for absolute URLs.
//
// No library on our platform implements the Standard (GLib's GUri, curl's URL API and Boost.URL
// follow RFC 3986 and differ on hosts, ports, user information and errors), and share links and
// subscription addresses must be read the way the rest of the ecosystem reads them, so this unit
// carries its own copy of the algorithm: the basic URL parser without a base URL, the host parsers
// (domains through IDNA, IPv4 in every numeric form, IPv6, opaque hosts), the percent-encode sets,
// the serializer and the application/x-www-form-urlencoded parser.
//
// Internationalised domain names go through ICU's UTS #46 processing with the Standard's options
// (non-transitional, CheckBidi, CheckJoiners; no STD3 rules, hyphen checks or DNS length limits).
// Plain ASCII domains without "xn--" labels never reach ICU: they are only lower-cased.
//
// Errors carry the Standard's validation error names ("port-out-of-range", "host-missing", ...).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::url {

// A parse failure: the name of the validation error that ended the parse.
struct ParseError {
    std::string name;
    bool operator==(const ParseError&) const = default;
};

// A parsed URL. Every text is stored as the serializer writes it: percent-encoded, with the host
// in its serialised form.
struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialised host: a lower-case ASCII domain, an IPv4 address in dotted decimal, an IPv6
    // address in brackets, an opaque host (percent-encoded), or the empty host. None when the URL
    // has no host at all ("mailto:x", "sc:/path").
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default port
    // A URL has either an opaque path ("mailto:x" has "x") or a list of segments.
    std::optional<std::string> opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;     // percent-encoded, without "?"
    std::optional<std::string> fragment;  // percent-encoded, without "#"

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    bool has_opaque_path() const { return opaque_path.has_value(); }

    // The path as written in the URL ("/a/b", "" for an empty list, or the opaque path).
    std::string pathname() const;
    // The URL in its normal form (the "href").
    std::string serialize(bool exclude_fragment = false) const;

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are dropped, tabs and line
// breaks inside are ignored; bytes that are not valid UTF-8 read as U+FFFD.
std::expected<Url, ParseError> parse(std::string_view input);

// The same for readers that have no use for the path: `path` stays empty and an opaque path is
// kept empty, so that a path of millions of segments costs no memory.
std::expected<Url, ParseError> parse_without_path(std::string_view input);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21; none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// ---- hosts ----

// The host parser: `is_opaque` for URLs whose scheme is not special. Returns the serialised host.
std::expected<std::string, ParseError> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (not strict): lower-cases ASCII domains, runs everything else through IDNA.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

// The IPv4 parser. Succeeds for every numeric form ("127.1", "0x7f.1", "017700000001").
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);

// The IPv6 parser, for the text between the brackets.
using Ipv6Address = std::array<std::uint16_t, 8>;
std::expected<Ipv6Address, ParseError> parse_ipv6(std::string_view input);
// The compressed lower-case form without brackets ("::1").
std::string serialize_ipv6(const Ipv6Address& address);

// ---- percent-encoding ----

// The Standard's percent-encode sets, each a superset of the one before it, except that the
// fragment set branches off the C0 control set.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// Whether `byte` is percent-encoded by `set`. Every byte above 0x7E is.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Percent-encodes the bytes of `text` that `set` holds, with upper-case hex digits. With
// `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// Turns every "%" followed by two hex digits into that byte; everything else stays. The result is
// bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);
// The same, appending to `out`; with `plus_as_space` a "+" becomes a space first (form decoding).
void append_percent_decoded(std::string& out, std::string_view text, bool plus_as_space = false);
// Percent-decodes and reads the bytes as UTF-8, with U+FFFD for each invalid sequence.
std::string percent_decode_text(std::string_view text, bool plus_as_space = false);

// ---- application/x-www-form-urlencoded ----

// Splits at "&", drops empty pieces, splits each piece at its first "=", turns "+" into a space,
// percent-decodes and reads the bytes as UTF-8 with U+FFFD for invalid sequences. Keeps order and
// duplicates.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);

}  // namespace velmora::url
