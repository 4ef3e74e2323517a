/*
 * Parses URLs with a state machine that follows the URL Standard's basic parser, run without a
 * base URL, and serializes the resulting Url again. It also holds the host parsers (UTS #46
 * domains through ICU, IPv4 and IPv6), percent-encoding and decoding, and form-body splitting.
 * parse and parse_without_path go through run_parser, which repairs UTF-8, trims the ends and
 * drops tabs and line breaks, then runs one Parser whose states fill the Url field by field. The
 * authority and file-host states hand their buffered bytes to parse_host, which chooses between
 * opaque, IPv6, domain and IPv4 handling. Every encoding step reads one compile-time table that
 * holds a bit per encode set.
 */
#include "url.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unicode/uidna.h>

#include "text.hpp"

namespace velmora::url {

namespace {

// Wraps an error name in the unexpected form that every parser here returns; the name is copied
// into the ParseError, so a literal or a temporary view can be passed.
std::unexpected<ParseError> failure(std::string_view name) { return std::unexpected(ParseError{std::string(name)}); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only A–Z are mapped; every other byte, including each byte above 0x7F, comes back unchanged, so
// UTF-8 sequences pass through untouched.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Callers check is_ascii_hex first: any byte that is neither a digit nor a–f is treated as an
// upper-case letter. Example: 'b' gives 11 and 'F' gives 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The sizes are compared first, so std::equal never reads past the end of b; case is folded on
// ASCII letters only.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return to_lower(x) == to_lower(y);
    });
}

// Covers the bytes that end or split a host (such as '/', ':', '@', '?' and '#'), plus brackets,
// space and NUL; an opaque host fails on any of them.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A domain also refuses every C0 control, '%' and DEL; domain_to_ascii applies this test both
// before the ICU mapping and to the final result.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Accepts '|' as well as ':' as the second byte; the Path state turns it into ':' when the letter
// becomes the first segment of a file path.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A percent-encoded dot counts as a dot in either case, so "%2E" is removed from a path just as
// "." is.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// Every mix of '.' and "%2e" in either case counts; any of these spellings makes the Path state
// drop the last segment.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
        equals_ignoring_case(s, "%2e%2e");
}

// Splits at every "." (the Standard's "strictly split").
std::vector<std::string_view> split_dots(std::string_view s) {
    // Returns at least one part, plus an empty part for every empty label: "a..b." gives "a", "",
    // "b", "". An empty input gives one empty part, so callers may call back() without checking
    // the size.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser. Values saturate above 2^32, which is out of range for every caller.
struct Ipv4Number {
    // The parsed value, which parse_ipv4_number caps at 2^40.
    std::uint64_t value;
};

// A leading "0x" or "0X" selects hex, and a leading '0' followed by anything else selects octal; a
// lone "0" stays decimal. A prefix with nothing after it reads as zero, so "0x" gives 0. Examples:
// "0x7f" gives 127, "010" gives 8, and "08" fails because 8 is not an octal digit.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return Ipv4Number{0};
    // Saturating at 2^40 keeps value * 16 well inside 64 bits. The cap stays above 2^32, the
    // largest limit parse_ipv4 allows, so a capped value still fails its range checks.
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char c : input) {
        int digit;
        // Hex letters are tried only in radix 16. Otherwise a digit must be below the radix, and
        // any other byte, a sign or a space included, makes the part non-numeric.
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = std::min(cap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
    }
    return Ipv4Number{value};
}

// Decides whether a host must be read as IPv4. One trailing empty label is dropped, so "1.2.3.4."
// looks at "4", but a host that is only "" has no number. The last label then counts if it is all
// decimal digits or if it parses as a number. Example: "example.0x1" ends in a number, so
// parse_host sends it to parse_ipv4, where "example" then fails.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // The digit test comes before the parse: "09" is all digits yet is not a valid octal number.
    // It still counts as a number, so parse_ipv4 rejects the host instead of letting it pass as a
    // domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Non-special schemes keep their host nearly as written. Any forbidden host byte fails, and the
// rest is escaped only for the C0-control set, so C0 controls and every byte above 0x7E, each
// UTF-8 byte included, become escapes.
std::expected<std::string, ParseError> parse_opaque_host(std::string_view input) {
    for (const char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure("forbidden-host-code-point");
    }
    return percent_encode(input, EncodeSet::C0Control);
}

constexpr std::string_view hex_digits = "0123456789ABCDEF";

// Writes '%' and two upper-case hex digits, so byte 0x2F gives "%2F".
void append_escaped(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
}

// One run of the basic URL parser over preprocessed input (valid UTF-8, no tabs or line breaks).
class Parser {
public:
    // Holds only a view, so the input must outlive the parser. With keep_path false the path
    // states consume path bytes without storing them, while every other part is still checked and
    // filled.
    Parser(std::string_view input, bool keep_path) : input_(input), keep_path_(keep_path) {}

    // Walks the input once from the start and returns either the filled Url or the name of the
    // first failure.
    std::expected<Url, ParseError> run();

private:
    // Parsing always begins at SchemeStart. NoScheme ends the run with a failure, so no state ever
    // works from a base URL.
    enum class State : std::uint8_t {
        SchemeStart, Scheme, NoScheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes,
        PathOrAuthority, Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath,
        Query, Fragment,
    };

    // Returned by at() for any position outside the input; it differs from every byte value
    // 0..255.
    static constexpr int eof = -1;

    // Bytes come back as 0..255 through unsigned char, so a UTF-8 byte never reads as eof or as a
    // negative value.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : eof;
    }
    // The input after the current byte, or empty when the pointer is at or past the last byte;
    // states use it to peek one byte ahead.
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next <= input_.size() ? input_.substr(next) : std::string_view{};
    }

    // The run of bytes from the pointer on that holds none of `stops`, nor a "\\" when
    // `backslash_stops`; the pointer moves to its last byte. States that only collect bytes take
    // such a run in one step instead of one byte per round.
    std::string_view take_run(std::string_view stops, bool backslash_stops) {
        std::size_t end = static_cast<std::size_t>(pointer_);
        while (end < input_.size()) {
            const char c = input_[end];
            if (stops.find(c) != std::string_view::npos || (c == '\\' && backslash_stops)) break;
            ++end;
        }
        const auto run = input_.substr(static_cast<std::size_t>(pointer_), end - static_cast<std::size_t>(pointer_));
        // Leaving the pointer on the last byte taken lets the ++ in run() land on the stop byte,
        // which the state handles in the next round. If the byte at the pointer is itself a stop,
        // the run is empty and the pointer steps back one, so that byte is read again.
        pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        return run;
    }

    void shorten_path() {
        auto& path = url_.path;
        if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // Viewed, not owned: the string must outlive run().
    std::string_view input_;
    bool keep_path_ = true;
    // Signed, so a state can set it to -1 to restart, and stepping back with --pointer_ from 0
    // never wraps.
    std::ptrdiff_t pointer_ = 0;
    Url url_;
    // Collects the scheme, the authority, the host, the file host or the current path segment,
    // depending on the state; each state clears it when it hands the bytes on.
    std::string buffer_;
    // at_sign_seen_ marks that userinfo was already split off once, and password_token_seen_ that
    // a ':' has sent the rest of the userinfo to the password. inside_brackets_ keeps a ':' inside
    // an IPv6 literal from starting the port.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Set once, when the scheme ends; run() copies it into a local at the start of each round.
    bool special_ = false;
    // The port so far, capped at 100000; port_digits_ tells an empty port, as in "h:/", apart from
    // ":0".
    std::uint32_t port_value_ = 0;
    bool port_digits_ = false;
};

std::expected<Url, ParseError> Parser::run() {
    State state = State::SchemeStart;
    for (pointer_ = 0;; ++pointer_) {
        const int c = at(pointer_);
        // Read once per round: the Scheme state sets special_, and only the rounds after it see
        // the new value.
        const bool special = special_;
        switch (state) {
            case State::SchemeStart:
                if (c != eof && is_ascii_alpha(static_cast<char>(c))) {
                    buffer_ += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Moves on to NoScheme, which fails, whether the first byte is a digit, a
                    // symbol or eof (an empty input).
                    --pointer_;
                }
                break;

            case State::Scheme:
                if (c != eof && (is_ascii_alphanumeric(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                    buffer_ += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // buffer_ is cleared after the move because a moved-from string's contents are
                    // unspecified.
                    url_.scheme = std::move(buffer_);
                    buffer_.clear();
                    special_ = url_.is_special();
                    if (url_.scheme == "file") {
                        state = State::File;
                    } else if (url_.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining().starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // The opaque path starts as an empty string even when keep_path_ is false,
                        // so it then holds "" rather than nothing.
                        url_.opaque_path.emplace();
                        state = State::OpaquePath;
                    }
                } else {
                    buffer_.clear();
                    state = State::NoScheme;
                    // Reaching eof or any byte other than ':' before a ':' means there was no
                    // scheme. The pointer is set to -1 because the loop's ++ follows.
                    pointer_ = -1;  // start over from the first code point
                }
                break;

            case State::NoScheme:
                // Without a base URL nothing relative can be resolved.
                return failure("missing-scheme-non-relative-URL");

            case State::SpecialAuthoritySlashes:
                // Two slashes are skipped here; one slash or none goes on to the ignore-slashes
                // state, which skips any number of slashes and backslashes. So "http:\\h" and
                // "http:h" both reach the authority with host "h".
                if (c == '/' && remaining().starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (const char byte : buffer_) {
                        if (byte == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        // The target is chosen byte by byte, so after the first ':' every later
                        // byte goes to the password, and a later ':' is escaped.
                        std::string& target = password_token_seen_ ? url_.password : url_.username;
                        if (in_encode_set(static_cast<unsigned char>(byte), EncodeSet::Userinfo)) {
                            append_escaped(target, static_cast<unsigned char>(byte));
                        } else {
                            target += byte;
                        }
                    }
                    buffer_.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // An '@' with nothing after it leaves no host. Otherwise the pointer moves
                    // back over the buffered bytes and the current byte, and Host reads them
                    // again. The buffer holds raw input bytes, so its length is exactly the
                    // distance to go back.
                    if (at_sign_seen_ && buffer_.empty()) return failure("host-missing");
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state = State::Host;
                } else {
                    // Takes everything up to the next '@', '/', '?' or '#' (or a backslash, for
                    // special schemes), ':' included; the host part of it is parsed later.
                    buffer_ += take_run("@/?#", special);
                }
                break;

            case State::Host:
                // A ':' outside brackets ends the host and starts the port; inside "[...]" it
                // belongs to the IPv6 address.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return failure("host-missing");
                    // Non-special schemes get an opaque host; special ones get full domain and
                    // address parsing.
                    auto host = parse_host(buffer_, !special);
                    if (!host) return std::unexpected(std::move(host.error()));
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state = State::Port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --pointer_;
                    if (special && buffer_.empty()) return failure("host-missing");
                    auto host = parse_host(buffer_, !special);
                    if (!host) return std::unexpected(std::move(host.error()));
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state = State::PathStart;
                } else {
                    // Brackets are noted one at a time, since take_run stops at each of them; the
                    // bytes after the current one are then added in a single run.
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_ += static_cast<char>(c);
                    ++pointer_;
                    buffer_ += take_run(":/?#[]", special);
                }
                break;

            case State::Port:
                if (c != eof && is_ascii_digit(static_cast<char>(c))) {
                    // Leading zeros are allowed in any number; the value is capped so that a long
                    // run of digits cannot overflow, and anything above 65535 fails below.
                    port_value_ = std::min<std::uint32_t>(port_value_ * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
                    port_digits_ = true;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (port_digits_) {
                        if (port_value_ > 65535) return failure("port-out-of-range");
                        const auto value = static_cast<std::uint16_t>(port_value_);
                        if (default_port(url_.scheme) == value) url_.port.reset();
                        else url_.port = value;
                    }
                    state = State::PathStart;
                    --pointer_;
                } else {
                    // Any other byte, such as a letter or a second ':', fails the port.
                    return failure("port-invalid");
                }
                break;

            case State::File:
                // A file URL always has a host; it is empty unless FileHost finds a name.
                url_.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileHost:
                // Unlike the other host states, FileHost takes one byte per round and stops at
                // both slash forms, since the scheme here is always file.
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer_, false);
                        if (!host) return std::unexpected(std::move(host.error()));
                        // "localhost" is stored as an empty host, so it serializes with nothing
                        // between "//" and the path.
                        if (*host == "localhost") host->clear();
                        url_.host = std::move(*host);
                        buffer_.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                // A special scheme always goes on to the path: a leading '/' or backslash is
                // consumed, and any other byte, eof included, is handed to Path.
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    url_.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else if (c != eof) {
                    state = State::Path;
                    if (c != '/') --pointer_;
                }
                break;

            case State::Path:
                // A segment ends at '/', '?', '#', eof, or a backslash for special schemes; slash
                // records whether more segments follow.
                if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (!keep_path_) {
                        // Nothing to keep: the segments are neither built nor stored.
                    } else if (is_double_dot_segment(buffer_)) {
                        shorten_path();
                        if (!slash) url_.path.emplace_back();
                    } else if (is_single_dot_segment(buffer_) && !slash) {
                        url_.path.emplace_back();
                    } else if (!is_single_dot_segment(buffer_)) {
                        // Only the first segment of a file path can be a drive letter; "C|" is
                        // changed to "C:" in place before the buffer is moved.
                        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.path.push_back(std::move(buffer_));
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // The whole segment up to the next stop is escaped with the path set in one
                    // call. With keep_path_ false the run is still consumed but not stored.
                    const std::string_view run = take_run("/?#", special);
                    if (keep_path_) append_percent_encoded(buffer_, run, EncodeSet::Path);
                }
                break;

            // An opaque path is copied byte by byte, escaping only C0 controls and non-ASCII
            // bytes; slashes and backslashes mean nothing special here.
            case State::OpaquePath:
                if (c == '?') {
                    url_.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment would be lost to trimming when the
                    // URL is read again, so that one is written escaped.
                    const auto rest = remaining();
                    // With keep_path_ false the space is dropped, like every other byte of the
                    // opaque path.
                    if (!keep_path_) break;
                    if (rest.starts_with('?') || rest.starts_with('#')) *url_.opaque_path += "%20";
                    else *url_.opaque_path += ' ';
                } else if (c != eof && keep_path_) {
                    append_percent_encoded(*url_.opaque_path, std::string_view(&input_[pointer_], 1),
                        EncodeSet::C0Control);
                }
                break;

            case State::Query:
                // The query runs up to the next "#" or the end and is encoded in one step.
                if (c == '#') {
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else if (c != eof) {
                    // Special schemes also escape "'" in the query.
                    append_percent_encoded(*url_.query, take_run("#", false), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                // The fragment runs to the end of the input: an empty stop set makes take_run take
                // everything that is left.
                if (c != eof) append_percent_encoded(*url_.fragment, take_run("", false), EncodeSet::Fragment);
                break;
        }
        // The only way out besides a failure: a round that leaves the pointer at or past the end
        // once eof has been handled.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    // url_ is moved out, so this Parser has no result left to return a second time.
    return std::move(url_);
}

// Space and every byte up to 0x1F: the bytes trimmed from both ends of raw input.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

// Exactly these six schemes get the authority, backslash and host-parsing rules of special URLs.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
        scheme == "file";
}

// file is special yet has no default port, so a file URL's port is never dropped for matching one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// A non-opaque path gets a '/' before each segment: ["a", ""] gives "/a/", and an empty path gives
// "".
std::string Url::pathname() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

// Writes the scheme, then "//" and the authority only when a host is present (an empty host still
// gives "//"), then the path, query and fragment. A query or fragment that is present but empty
// still writes its '?' or '#'.
std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    // Without a host, a path that starts with an empty segment would print as "//..." and be read
    // back as an authority. Putting "/." in front keeps it a path: ["", "x"] serializes as
    // "s:/.//x".
    if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    out += pathname();
    if (query) {
        out += '?';
        out += *query;
    }
    if (!exclude_fragment && fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

namespace {

std::expected<Url, ParseError> run_parser(std::string_view raw, bool keep_path) {
    // Bytes that are not UTF-8 read as U+FFFD, so every later step works on valid UTF-8 and can
    // treat each byte of a multi-byte sequence alike (all of them are outside every ASCII set).
    std::string decoded;
    // decoded must live until the Parser is finished, because raw then views it.
    if (!text::is_valid_utf8(raw)) {
        decoded = text::lossy_utf8(raw);
        raw = decoded;
    }
    while (!raw.empty() && is_c0_control_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_control_or_space(raw.back())) raw.remove_suffix(1);
    // After bytes up to 0x20 are trimmed from both ends, tabs and line breaks are dropped wherever
    // they are. A copy is made only when some are present; otherwise the trimmed view is parsed as
    // it is.
    if (raw.find_first_of("\t\n\r") == std::string_view::npos) return Parser(raw, keep_path).run();
    std::string input;
    input.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    return Parser(input, keep_path).run();
}

}  // namespace

// Keeps every path segment.
std::expected<Url, ParseError> parse(std::string_view raw) { return run_parser(raw, true); }

// Checks and fills the scheme, authority, query and fragment; path segments and opaque-path bytes
// are consumed but not stored.
std::expected<Url, ParseError> parse_without_path(std::string_view raw) { return run_parser(raw, false); }

// ---- hosts ----

std::expected<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
    // Bracketed input is IPv6 for every scheme and is written back in canonical form: "[0:0::1]"
    // gives "[::1]". Otherwise a non-special scheme takes an opaque host. A special one is
    // percent-decoded and mapped through UTS #46, and if the result ends in a number it must parse
    // as IPv4.
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return failure("IPv6-unclosed");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(std::move(address.error()));
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    // Escapes are decoded before mapping, so "%41.com" reaches domain_to_ascii as "A.com".
    const std::string domain = text::lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(std::move(address.error()));
        return serialize_ipv4(*address);
    }
    return ascii;
}

namespace {

// UTS #46 as the URL Standard calls it: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. CheckHyphens and VerifyDnsLength are off too; ICU has no switch for
// them, so the errors they would raise are ignored below. Built once; ICU allows concurrent use.
const UIDNA* uts46() {
    // A function-local static is initialized once, even when the first calls come at the same
    // time. If the processor cannot be built, the program stops, since no domain could be mapped
    // without it.
    static const UIDNA* const processor = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                            &status);
        if (U_FAILURE(status) || made == nullptr) {
            std::fprintf(stderr, "velmora: cannot set up IDNA processing: %s\n", u_errorName(status));
            std::abort();
        }
        return made;
    }();
    return processor;
}

// The error bits of the checks that are off; any other bit set in info.errors fails the mapping.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    // Bounding the size keeps every int32_t conversion below in range, including the first buffer
    // of twice the input plus 64.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    std::string out(domain.size() * 2 + 64, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU reports the length it needs; the buffer is resized to that length and
        // the call repeated with a fresh status and info.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status) || (static_cast<std::uint32_t>(info.errors) & ~ignored_idna_errors) != 0) return std::nullopt;
        // Cuts the buffer to the length ICU wrote.
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

}  // namespace

// Pure ASCII input with no label starting with "xn--" (in any case) only goes through
// text::ascii_lower. Everything else goes through UTS #46, so Punycode labels are checked as well
// as Unicode ones. Both paths must produce a non-empty result that is free of forbidden domain
// bytes.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::string result;
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool has_a_label = false;
    if (ascii) {
        for (const auto label : split_dots(domain)) {
            if (label.size() >= 4 && equals_ignoring_case(label.substr(0, 4), "xn--")) has_a_label = true;
        }
    }
    if (ascii && !has_a_label) {
        result = text::ascii_lower(domain);
    } else {
        // ASCII code points pass the mapping unchanged, so a forbidden one fails here exactly as it
        // would in the result, and under its own name.
        for (const char c : domain) {
            if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure("domain-invalid-code-point");
        }
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return failure("domain-to-ASCII");
        result = std::move(*mapped);
    }
    // An empty input, or one that ICU maps to nothing, fails here.
    if (result.empty()) return failure("domain-to-ASCII");
    for (const char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure("domain-invalid-code-point");
    }
    return result;
}

// Takes up to four parts after dropping one trailing empty part. Each part but the last must be at
// most 255, and the last fills the remaining bytes, so its limit is 2^(8*(5-n)) for n parts.
// Example: "1.2.3" gives [1,2,3] with limit 65536; 3 fills the low two bytes, giving 1.2.0.3.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // A lone empty part is kept, so an empty input fails as non-numeric.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure("IPv4-too-many-parts");
    std::vector<std::uint64_t> numbers;
    numbers.reserve(parts.size());
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return failure("IPv4-non-numeric-part");
        numbers.push_back(number->value);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return failure("IPv4-out-of-range-part");
    }
    // n is between 1 and 4 here, so the shift is at most 32 and fits in 64 bits.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return failure("IPv4-out-of-range-part");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Fills eight 16-bit pieces from left to right. A "::" only records where it stood; at the end,
// the pieces written after it move to the tail, and zeros are left between. Example: "1::2" writes
// 1 at piece 0 and 2 at piece 2, then moves the 2 to piece 7.
std::expected<Ipv6Address, ParseError> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto c_at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    const auto digit = [](int c) { return c >= '0' && c <= '9'; };
    const auto hex = [](int c) { return c >= 0 && is_ascii_hex(static_cast<char>(c)); };

    // A leading ':' must be part of "::"; compress then points at piece 1, and piece 0 is left as
    // zero.
    if (c_at(pointer) == ':') {
        if (c_at(pointer + 1) != ':') return failure("IPv6-invalid-compression");
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (c_at(pointer) != -1) {
        if (piece_index == 8) return failure("IPv6-too-many-pieces");
        if (c_at(pointer) == ':') {
            if (compress) return failure("IPv6-multiple-compression");
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // A piece takes at most four hex digits. A fifth digit then fails as an invalid code
        // point, since the next byte is neither ':' nor the end.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && hex(c_at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c_at(pointer))));
            ++pointer;
            ++length;
        }
        // A '.' means the digits just read start an embedded IPv4 address. The pointer goes back
        // to them, and they are read again as decimal, two numbers per piece, so two free pieces
        // are required.
        if (c_at(pointer) == '.') {
            if (length == 0) return failure("IPv4-in-IPv6-invalid-code-point");
            pointer -= length;
            if (piece_index > 6) return failure("IPv4-in-IPv6-too-many-pieces");
            int numbers_seen = 0;
            while (c_at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c_at(pointer) == '.' && numbers_seen < 4) ++pointer;
                    else return failure("IPv4-in-IPv6-invalid-code-point");
                }
                if (!digit(c_at(pointer))) return failure("IPv4-in-IPv6-invalid-code-point");
                while (digit(c_at(pointer))) {
                    const unsigned number = static_cast<unsigned>(c_at(pointer) - '0');
                    // A number may not have a leading zero: "01" fails, while "0" on its own is
                    // accepted.
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return failure("IPv4-in-IPv6-invalid-code-point");
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return failure("IPv4-in-IPv6-out-of-range-part");
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return failure("IPv4-in-IPv6-too-few-parts");
            break;
        }
        // A ':' must be followed by more input, so "1:" fails.
        if (c_at(pointer) == ':') {
            ++pointer;
            if (c_at(pointer) == -1) return failure("IPv6-invalid-code-point");
        } else if (c_at(pointer) != -1) {
            return failure("IPv6-invalid-code-point");
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Example: "::1" leaves compress at 1 and piece_index at 2, so one swap moves piece 1 to piece
    // 7, giving 0:0:0:0:0:0:0:1. Without a "::", exactly eight pieces are needed.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return failure("IPv6-too-few-pieces");
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // best starts at 1 and must be beaten strictly, so a single zero piece is written as "0", and
    // of two equal runs the first wins.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        // At the run, ":" joins the ':' already written after the previous piece to make "::"; at
        // piece 0 both colons are written here. Example: 1:0:0:0:0:0:0:1 gives "1::1", and all
        // zeros give "::".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        static constexpr std::string_view lower_hex = "0123456789abcdef";
        const unsigned piece = address[i];
        bool started = false;
        // Pieces are written in lower-case hex without leading zeros; the last nibble is always
        // written, so a zero piece shows as "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (piece >> shift) & 0xF;
            if (nibble || started || shift == 0) {
                out += lower_hex[nibble];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

// ---- percent-encoding ----

namespace {

// The sets as the Standard defines them, each from the one it builds on.
constexpr bool encodes(unsigned char c, EncodeSet set) {
    // Bytes outside 0x20–0x7E are in every set. Each later test adds bytes for the next set in the
    // chain Query, Path, Userinfo, Component, FormUrlencoded, so each of these includes the ones
    // before it. Fragment and SpecialQuery branch off and end at their own test.
    if (c <= 0x1F || c > 0x7E) return true;
    if (set == EncodeSet::C0Control) return false;
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // query and everything built on it
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == EncodeSet::Query) return false;
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    // path
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::Path) return false;
    // userinfo
    if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|') return true;
    if (set == EncodeSet::Userinfo) return false;
    // component
    if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
    if (set == EncodeSet::Component) return false;
    // application/x-www-form-urlencoded
    return c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// One bit per set for every byte: encoding runs once per byte of every URL read.
constexpr auto encode_table = [] {
    // Built at compile time by asking encodes about every byte for every set value up to
    // FormUrlencoded. Bit n of an entry says whether the byte is in the set whose value is n.
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned set = 0; set <= static_cast<unsigned>(EncodeSet::FormUrlencoded); ++set) {
            if (encodes(static_cast<unsigned char>(c), static_cast<EncodeSet>(set))) table[c] |= static_cast<std::uint8_t>(1u << set);
        }
    }
    return table;
}();

}  // namespace

// Reads the set's bit from the table: '/', for example, is in Userinfo but not in Path.
bool in_encode_set(unsigned char c, EncodeSet set) {
    return (encode_table[c] >> static_cast<unsigned>(set)) & 1u;
}

// Each run of plain bytes between escapes is appended in one call. With space_as_plus a space
// becomes '+' whether or not the set holds space. Example: "a b/c" with FormUrlencoded and
// space_as_plus gives "a+b%2Fc".
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
    const auto mask = static_cast<std::uint8_t>(1u << static_cast<unsigned>(set));
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!(encode_table[c] & mask) && !(space_as_plus && c == ' ')) continue;
        out.append(text.substr(plain_start, i - plain_start));
        if (c == ' ' && space_as_plus) out += '+';
        else append_escaped(out, c);
        plain_start = i + 1;
    }
    out.append(text.substr(plain_start));
}

// Reserves the input's size, the least the result can take.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    append_percent_encoded(out, text, set, space_as_plus);
    return out;
}

// Decodes escapes to raw bytes and keeps '+' as it is; the result may not be valid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_percent_decoded(out, text, false);
    return out;
}

void append_percent_decoded(std::string& out, std::string_view text, bool plus_as_space) {
    // Decoding never makes the text longer: write into room for all of it, then cut to size.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* write = out.data() + start;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        // Only a '%' followed by two hex digits decodes; a lone or malformed '%' is copied, so
        // "%41%zz%4" gives "A%zz%4". The test i + 2 < n makes sure both digits lie inside the
        // text.
        if (c == '%' && i + 2 < n && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            *write++ = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            *write++ = ' ';
        } else {
            *write++ = c;
        }
    }
    // Cuts the string back to what was written, which never exceeds the room made above.
    out.resize(static_cast<std::size_t>(write - out.data()));
}

// Decoding can yield bytes that are not UTF-8, as "%FF" does; these are passed through
// text::lossy_utf8 instead of being returned as they are.
std::string percent_decode_text(std::string_view text, bool plus_as_space) {
    std::string bytes;
    bytes.reserve(text.size());
    append_percent_decoded(bytes, text, plus_as_space);
    if (text::is_valid_utf8(bytes)) return bytes;
    return text::lossy_utf8(bytes);
}

// Splits a form body at '&', skipping empty pieces, and each piece at its first '='; both halves
// are decoded with '+' read as a space, and a piece without '=' gets an empty value. Example:
// "a=1&&b&c=x=y+z" gives (a, 1), (b, ""), (c, "x=y z").
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    // There can be at most one pair more than there are '&' signs.
    out.reserve(static_cast<std::size_t>(std::count(input.begin(), input.end(), '&')) + 1);
    std::size_t start = 0;
    // The test start <= size lets an empty input, or one ending in '&', reach one final empty
    // piece, which is skipped; after the last piece, start lies past the end.
    while (start <= input.size()) {
        auto end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        const auto piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(percent_decode_text(piece, true), std::string());
        } else {
            out.emplace_back(percent_decode_text(piece.substr(0, eq), true), percent_decode_text(piece.substr(eq + 1), true));
        }
    }
    return out;
}

}  // namespace velmora::url
