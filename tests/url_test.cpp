/*
 * Checks the url library against expected normal forms. Most tests are tables: each input goes
 * through url::parse and is serialized, then compared with the expected string, or with "FAIL "
 * plus the validation error name when parsing fails. Other tests look at single components,
 * path-less parsing, whether the normal form reads back unchanged, percent encoding and decoding,
 * form-urlencoded splitting and the IPv4, IPv6 and host parsers called on their own. The helpers
 * in the anonymous namespace keep each table test to a list and one check_all call, and the tests
 * share no state.
 */
#include "url.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;

namespace {

std::string href(std::string_view input) {
    auto parsed = url::parse(input);
    // serialize() is called with no argument, which keeps the fragment; ComponentsOfAShareLink
    // shows serialize(true) dropping it.
    return parsed ? parsed->serialize() : "FAIL " + parsed.error().name;
}

// One table row. Rows are compared only through href, so both fields are whole strings rather than
// parsed parts.
struct Case {
    std::string input;
    std::string expected;  // the normal form, or "FAIL " and the validation error name
};


// The array is taken by reference so N is deduced from the table and no length is passed.
// PrintToString escapes the input in failure messages, so rows holding NUL or control bytes still
// print readably.
template <std::size_t N>
void check_all(const Case (&cases)[N]) {
    // EXPECT rather than ASSERT, so every failing row is reported in a single run instead of
    // stopping at the first.
    for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << "input: " << ::testing::PrintToString(c.input);
}

}  // namespace

// Special schemes lowercase the scheme and host, drop the default port (80 for http and ws, 443
// for https, 21 for ftp, even when written "0443" or left empty) and resolve dot segments,
// including escaped ones such as "%2e%2E". The NUL row is built with an explicit length of 10
// because the literal would otherwise end at the NUL. Its nine visible characters survive and the
// trailing NUL is stripped like the other leading and trailing controls. file URLs drop
// "localhost", turn "C|" into "C:" and keep a drive letter when ".." climbs to it.
TEST(UrlParse, SpecialSchemesLowerCaseHostsDropDefaultPortsAndNormalisePaths) {
    const Case cases[] = {
        {"http://EXAMPLE.com", "http://example.com/"},
        {"HTTP://Example.COM:80/a/b/../c/./d", "http://example.com/a/c/d"},
        {"https://example.com:443/", "https://example.com/"},
        {"https://example.com:0443/x", "https://example.com/x"},  // leading zero, still the default
        {"http://example.com:/x", "http://example.com/x"},         // empty port
        {"ws://h:80/", "ws://h/"},
        {"wss://h:8443/", "wss://h:8443/"},
        {"ftp://h:21/", "ftp://h/"},
        {"http://h:65535", "http://h:65535/"},
        {"https://h/%2e%2E/a/%2E/b", "https://h/a/b"},
        {"https://h/a/..", "https://h/"},
        {"https://h/a/.", "https://h/a/"},
        {"https://h/^{}`", "https://h/^%7B%7D%60"},
        {"http:\\\\h\\p\\q", "http://h/p/q"},  // backslashes count as slashes
        {"http:/h/p", "http://h/p"},
        {"http:h", "http://h/"},
        {" \t http://h/a", "http://h/a"},  // leading controls and spaces dropped
        {"http://h/a\tb\n", "http://h/ab"},  // tabs and line breaks ignored
        {std::string("http://h/\0", 10), "http://h/"},
        {"http://h/p a t h?q u'\"#f `\"", "http://h/p%20a%20t%20h?q%20u%27%22#f%20%60%22"},
        {"ws://h/?a'b", "ws://h/?a%27b"},      // special query set holds the apostrophe
        {"http://h/?a\\b#c\\d", "http://h/?a\\b#c\\d"},  // backslashes separate nothing after the path
        {"http://h/?%zz%41#%zz", "http://h/?%zz%41#%zz"},  // existing escapes are kept as written
        {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
        {"http://h/\xFF", "http://h/%EF%BF%BD"},  // invalid UTF-8 reads as U+FFFD
        {"file:///C|/x", "file:///C:/x"},
        {"file://localhost/etc", "file:///etc"},
        {"file://HOST/x", "file://host/x"},
        {"file:c:/x/..", "file:///c:/"},
        {"file:/x", "file:///x"},
    };
    check_all(cases);
}

// Non-special schemes lowercase only the scheme: the host stays as written, and any explicit port,
// 80 and 443 included, is kept with its leading zeros removed. An empty "@" or an empty port
// disappears. Opaque paths such as "sc:a b?x" keep their spaces, except a space right before "?"
// or "#", which is escaped so that reading the output back cannot trim it. Non-ASCII text in an
// opaque host is percent-encoded, not converted with IDNA.
TEST(UrlParse, NonSpecialSchemesKeepOpaqueHostsAndHaveNoDefaultPort) {
    const Case cases[] = {
        {"vless://ID@Host.Example:443?type=ws&path=%2F#name", "vless://ID@Host.Example:443?type=ws&path=%2F#name"},
        {"VLESS://id@[::1]:443", "vless://id@[::1]:443"},
        {"vless://id@HOST:0443", "vless://id@HOST:443"},
        {"vless://id@host", "vless://id@host"},
        {"vless://id@host:", "vless://id@host"},
        {"http://x:80", "http://x/"},
        {"vless://x:80", "vless://x:80"},  // 80 is nobody's default here
        {"https://x:443", "https://x/"},
        {"vless://x:443", "vless://x:443"},
        {"vless://@host:1", "vless://host:1"},
        {"vless://host:443/p/../q", "vless://host:443/q"},
        {"sc://h/..", "sc://h/"},  // a final dot segment leaves an empty segment behind
        {"sc://h/a/..", "sc://h/"},
        {"sc://h/a/.", "sc://h/a/"},
        {"vless://ex\xC3\xA4mple.com:1", "vless://ex%C3%A4mple.com:1"},  // opaque: escaped, not IDNA
        {"vless://a%20b:1", "vless://a%20b:1"},
        {"vless://a#b:1", "vless://a#b:1"},  // the fragment starts at "#"
        {"vless://h/?a'b", "vless://h/?a'b"},
        {"sc:a b?x", "sc:a b?x"},
        {"sc:a ?x", "sc:a%20?x"},  // a space just before the query is escaped
        {"sc:a #x", "sc:a%20#x"},
        {"sc:abc", "sc:abc"},
        {"sc:/a/b", "sc:/a/b"},
        {"sc:/.//p", "sc:/.//p"},
        {"sc://", "sc://"},
        {"sc:///", "sc:///"},
        {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
        {"sc://u:p@h:1/p?q#f", "sc://u:p@h:1/p?q#f"},
        {"a:b@c", "a:b@c"},
    };
    check_all(cases);
}

TEST(UrlParse, HostsInEveryForm) {
    const Case cases[] = {
        // IPv4 in its numeric forms
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://127.1", "http://127.0.0.1/"},
        {"http://017700000001", "http://127.0.0.1/"},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://1.256", "http://1.0.1.0/"},
        {"http://0x", "http://0.0.0.0/"},
        {"http://1.2.3.4.", "http://1.2.3.4/"},
        {"http://foo.0x1g", "http://foo.0x1g/"},  // last label not a number: a domain
        {"http://4294967296", "FAIL IPv4-out-of-range-part"},
        {"http://0x100000000", "FAIL IPv4-out-of-range-part"},
        {"http://256.0.0.1", "FAIL IPv4-out-of-range-part"},
        {"http://1.2.3.4.5", "FAIL IPv4-too-many-parts"},
        {"http://1.2.3.09", "FAIL IPv4-non-numeric-part"},
        {"http://foo.09", "FAIL IPv4-non-numeric-part"},
        {"http://99999999999999999999999", "FAIL IPv4-out-of-range-part"},
        // IPv4 rules do not apply to opaque hosts
        {"vless://0x7f.1:1", "vless://0x7f.1:1"},
        // IPv6
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"http://[::]", "http://[::]/"},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},  // the longest run is compressed
        {"http://[1:0:0:0:2:0:0:3]", "http://[1::2:0:0:3]/"},
        {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},  // the first of equal runs
        {"http://[1:2:3:4:5:6:0:8]", "http://[1:2:3:4:5:6:0:8]/"},  // a single zero stays
        {"http://[ABCD::0DEF]", "http://[abcd::def]/"},
        {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        {"vless://[0::1]:1", "vless://[::1]:1"},  // also for opaque hosts
        {"http://[::1", "FAIL IPv6-unclosed"},
        {"http://[:1]", "FAIL IPv6-invalid-compression"},
        {"http://[1::2::3]", "FAIL IPv6-multiple-compression"},
        {"http://[1:2:3:4:5:6:7:8:9]", "FAIL IPv6-too-many-pieces"},
        {"http://[1:2:3]", "FAIL IPv6-too-few-pieces"},
        {"http://[::1.2.3]", "FAIL IPv4-in-IPv6-too-few-parts"},
        {"http://[::1.2.3.256]", "FAIL IPv4-in-IPv6-out-of-range-part"},
        {"http://[::01.2.3.4]", "FAIL IPv4-in-IPv6-invalid-code-point"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", "FAIL IPv4-in-IPv6-too-many-pieces"},
        {"http://[g::1]", "FAIL IPv6-invalid-code-point"},
        {"http://[1:]", "FAIL IPv6-invalid-code-point"},
        {"vless://[v1.x]:1", "FAIL IPv6-invalid-code-point"},
        // domains and IDNA
        {"http://EX\xC3\x84MPLE.com/", "http://xn--exmple-cua.com/"},
        {"http://fa\xC3\x9F.de", "http://xn--fa-hia.de/"},  // non-transitional: the sharp s stays
        {"http://\xE2\x85\xA7.com", "http://viii.com/"},      // mapped to letters
        {"http://a\xE3\x80\x82" "com", "http://a.com/"},     // the ideographic full stop separates labels
        {"http://XN--ZCA.com", "http://xn--zca.com/"},
        {"http://a%41.com", "http://aa.com/"},
        {"http://a..b/", "http://a..b/"},
        {"http://xn--a.com", "FAIL domain-to-ASCII"},
        {"http://a%2.com", "FAIL domain-invalid-code-point"},
        {"http://ex ample.com", "FAIL domain-invalid-code-point"},
        {"http://a<b.com", "FAIL domain-invalid-code-point"},
        {"http://a%00b.com", "FAIL domain-invalid-code-point"},
        {"http://%C3%A4.com", "http://xn--4ca.com/"},  // escapes are decoded before IDNA
        // UTS #46 as the Standard calls it, not IDNA2008: symbols and emoji are domain names,
        // right-to-left labels follow the Bidi rule, joiners their context, and neither hyphens
        // nor DNS lengths are checked.
        {"https://%e2%98%83", "https://xn--n3h/"},
        {"http://\xE2\x98\x83.net/", "http://xn--n3h.net/"},
        {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
        {"http://\xD7\x90\xD9\xA0" "90/", "FAIL domain-to-ASCII"},  // Hebrew with an Arabic-Indic digit
        {"http://\xD7\x90\xD7\x91/", "http://xn--4dbc/"},
        {"http://a\xE2\x80\x8D" "b.com/", "FAIL domain-to-ASCII"},  // a joiner with no virama before it
        {"http://-\xC3\xA4-.com/", "http://xn-----via.com/"},
        {"http://\xC3\xA4" + std::string(70, 'a') + ".com/", "http://xn--" + std::string(70, 'a') + "-41f.com/"},
        // A NUL or another forbidden code point beside non-ASCII text fails the host; it must not
        // cut the domain short on its way through IDNA.
        {"https://good.example%00\xC3\xA9.other.example/", "FAIL domain-invalid-code-point"},
        {"http://\xC3\xA4%00", "FAIL domain-invalid-code-point"},
        {"http://\xC3\xA4<b.com", "FAIL domain-invalid-code-point"},
        {"http://\xC3\xA4%25.com", "FAIL domain-invalid-code-point"},
        // opaque hosts
        {"vless://a b:1", "FAIL forbidden-host-code-point"},
        {"vless://a<b:1", "FAIL forbidden-host-code-point"},
        {"vless://a^b:1", "FAIL forbidden-host-code-point"},
        {"vless://a|b:1", "FAIL forbidden-host-code-point"},
        {"vless://a%zz:1", "vless://a%zz:1"},
        // missing hosts
        {"http://", "FAIL host-missing"},
        {"http://@/", "FAIL host-missing"},
        {"http:", "FAIL host-missing"},
        {"vless://id@:443", "FAIL host-missing"},
        {"sc://a:b@", "FAIL host-missing"},
    };
    check_all(cases);
}

// Ports above 65535 fail as out of range even when the digits would overflow any integer, while
// any number of leading zeros is accepted and 0 is a valid port. A non-digit, including a leading
// space or a minus sign, gives port-invalid. A scheme must start with a letter. Empty input and
// relative references fail because parse takes no base URL to resolve them against.
TEST(UrlParse, PortsAndSchemes) {
    const Case cases[] = {
        {"http://h:65536", "FAIL port-out-of-range"},
        {"http://h:99999999999999999999", "FAIL port-out-of-range"},
        {"vless://id@host:65536", "FAIL port-out-of-range"},
        {"vless://h:0000000000000000000000000001", "vless://h:1"},
        {"vless://h:0", "vless://h:0"},
        {"http://h:1a", "FAIL port-invalid"},
        {"http://h:-1", "FAIL port-invalid"},
        {"vless://id@host:1a", "FAIL port-invalid"},
        {"vless://id@host: 1", "FAIL port-invalid"},
        {"1http://x", "FAIL missing-scheme-non-relative-URL"},
        {"://x", "FAIL missing-scheme-non-relative-URL"},
        {":x", "FAIL missing-scheme-non-relative-URL"},
        {"", "FAIL missing-scheme-non-relative-URL"},
        {"/relative/path", "FAIL missing-scheme-non-relative-URL"},
        {"a+b-c.d://x:1", "a+b-c.d://x:1"},
    };
    check_all(cases);
}

// The last "@" ends the userinfo, and earlier ones are escaped as "%40". The first colon splits
// the username from the password, and later colons become "%3A". An empty username and password
// drop the userinfo entirely; an empty password drops only the colon.
TEST(UrlParse, Userinfo) {
    const Case cases[] = {
        {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
        {"http://u@h@x/", "http://u%40h@x/"},  // every "@" but the last belongs to the userinfo
        {"http://@h/", "http://h/"},
        {"http://:@h/", "http://h/"},
        {"http://user:@h/", "http://user@h/"},
        {"http://:pass@h/", "http://:pass@h/"},
        {"http://a:b:c@h/", "http://a:b%3Ac@h/"},  // the first colon splits
        {"vless://a%2Fb+c@h:1", "vless://a%2Fb+c@h:1"},
        {"vless://\xC3\xA4;=|@h:1", "vless://%C3%A4%3B%3D%7C@h:1"},
    };
    check_all(cases);

    // username and password hold the escaped text, not decoded bytes, so "us%20er" stays as
    // written.
    const auto parsed = url::parse("vless://us%20er:p%3Aw@h:1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->username, "us%20er");
    EXPECT_EQ(parsed->password, "p%3Aw");
    EXPECT_TRUE(parsed->has_credentials());
}

TEST(UrlParse, ComponentsOfAShareLink) {
    // The scheme and the bracketed IPv6 host are lowercased, and port "0443" is stored as the
    // number 443. query and fragment are held without their leading "?" and "#". serialize(true)
    // leaves the fragment out.
    const auto parsed = url::parse("VLESS://uuid@[2001:DB8::1]:0443/?type=ws&path=%2Fa+b#My%20server");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "vless");
    EXPECT_EQ(parsed->username, "uuid");
    EXPECT_EQ(parsed->password, "");
    EXPECT_EQ(parsed->host, "[2001:db8::1]");
    EXPECT_EQ(parsed->port, 443);
    EXPECT_EQ(parsed->pathname(), "/");
    EXPECT_EQ(parsed->query, "type=ws&path=%2Fa+b");
    EXPECT_EQ(parsed->fragment, "My%20server");
    EXPECT_EQ(parsed->serialize(true), "vless://uuid@[2001:db8::1]:443/?type=ws&path=%2Fa+b");

    // With no authority, host, query and fragment are absent rather than empty, and the path
    // counts as opaque.
    const auto no_host = url::parse("mailto:x");
    ASSERT_TRUE(no_host);
    EXPECT_FALSE(no_host->host);
    EXPECT_TRUE(no_host->has_opaque_path());
    EXPECT_FALSE(no_host->query);
    EXPECT_FALSE(no_host->fragment);

    // An empty query or fragment is present as an empty string and still serializes as "?#", so
    // absent and empty are two distinct states.
    const auto empty_parts = url::parse("sc://h?#");
    ASSERT_TRUE(empty_parts);
    EXPECT_EQ(empty_parts->host, "h");
    EXPECT_EQ(empty_parts->query, "");
    EXPECT_EQ(empty_parts->fragment, "");
    EXPECT_EQ(empty_parts->serialize(), "sc://h?#");
}

// parse_without_path drops the path, including an opaque one ("mailto:someone" gives "mailto:"),
// and still checks the other parts, so a bad port fails. The 100000-slash row shows that a long
// path does not stop the query after it from parsing.
TEST(UrlParse, WithoutPathKeepsEverythingButThePath) {
    struct Case { std::string input, expected; };
    const Case cases[] = {
        {"vless://u@h:1/a/b/../c?type=ws#n", "vless://u@h:1?type=ws#n"},
        {"VLESS://u@[::1]:0443" + std::string(100000, '/') + "?q", "vless://u@[::1]:443?q"},
        {"https://H.example/a/b", "https://h.example"},
        {"mailto:someone", "mailto:"},
        {"vless://u@h:99999/a", "FAIL port-out-of-range"},
    };
    for (const auto& c : cases) {
        const auto parsed = url::parse_without_path(c.input);
        // Only the first 40 characters go into a failure message, which keeps the 100000-character
        // row readable.
        EXPECT_EQ(parsed ? parsed->serialize() : "FAIL " + parsed.error().name, c.expected) << c.input.substr(0, 40);
        if (parsed) {
            // The path is checked directly because serialize alone cannot tell an empty path from
            // one that prints nothing.
            EXPECT_TRUE(parsed->path.empty());
        }
    }
}

// The normal form must be a fixed point: parsing the serialized output and serializing again
// changes nothing. The inputs are cases where serialization rewrites a lot. One is "sc:/.//p",
// whose "/." prefix keeps a path starting with an empty segment from reading back as a host.
TEST(UrlParse, NormalFormReadsBackUnchanged) {
    const char* inputs[] = {
        "HTTP://Example.COM:80/a/./b/../c?x=1#y", "http://[::FFFF:1.2.3.4]:8080/", "sc:a ?x", "vless://a:b@c:1#d e",
        "http://0x7f.1/%2e/", "file:///C|/x", "sc:/.//p", "http://u@h@x/",
    };
    for (const char* input : inputs) {
        const auto once = url::parse(input);
        ASSERT_TRUE(once) << input;
        // ASSERT rather than EXPECT, so a failed reparse does not go on to dereference an empty
        // result.
        const auto twice = url::parse(once->serialize());
        ASSERT_TRUE(twice) << input;
        EXPECT_EQ(twice->serialize(), once->serialize()) << input;
    }
}

// The expected strings show each set encoding more than the one before. C0Control leaves all ASCII
// punctuation alone, and Fragment adds space, quote, "<", ">" and backtick. Query adds "#" but
// drops the backtick, and SpecialQuery adds the apostrophe. Path adds "?", backtick and braces,
// and Userinfo adds "/", ":", ";", "=", "@", brackets, backslash, "^" and "|". Component is the
// first to escape "$", "%", "&", "+" and ",". FormUrlencoded with true writes a space as "+" and
// leaves only "*", "-", ".", "_" and alphanumerics unescaped.
TEST(UrlPercentEncoding, EachSetEncodesWhatItShould) {
    const std::string ascii_punctuation = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::C0Control), ascii_punctuation);
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::Fragment),
        "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::Query),
        "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::SpecialQuery),
        "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::Path),
        "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]^_%60%7B|%7D~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::Userinfo),
        "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::Component),
        "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~");
    EXPECT_EQ(url::percent_encode(ascii_punctuation, url::EncodeSet::FormUrlencoded, true),
        "+%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D%7E");
    // Controls, DEL and every byte of a multi-byte sequence in every set
    for (auto set : {url::EncodeSet::C0Control, url::EncodeSet::FormUrlencoded}) {
        // Covers the smallest and the widest set. The string needs an explicit length of 5 because
        // it starts with a NUL.
        EXPECT_EQ(url::percent_encode(std::string("\x00\x1F\x7F\xC3\xA9", 5), set), "%00%1F%7F%C3%A9");
    }
    EXPECT_EQ(url::percent_encode("AZaz09", url::EncodeSet::FormUrlencoded), "AZaz09");
}

// Only "%" followed by two hex digits becomes a byte, so in "%%41" the first "%" stays and "%41"
// becomes "A". "+" stays "+", and the bytes are returned raw without UTF-8 checks, so "%ff" yields
// the single byte 0xFF.
TEST(UrlPercentEncoding, DecodingTurnsOnlyCompleteEscapesIntoBytes) {
    struct DecodeCase { std::string in, out; };
    const DecodeCase cases[] = {
        {"%41%62", "Ab"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%", "%"}, {"a%2", "a%2"},
        {"%%41", "%A"}, {"+", "+"}, {"%ff", "\xFF"}, {"%C3%a9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(url::percent_decode(c.in), c.out) << c.in;
}

// Pairs split on "&", and empty pieces are skipped. A name without "=" gets an empty value, and
// only the first "=" splits, so "d==e" gives "d" and "=e". "+" becomes a space before escapes are
// decoded, which is why "%2B" survives as "+". Unlike percent_decode, invalid UTF-8 is replaced by
// the three bytes of U+FFFD.
TEST(FormUrlencoded, SplitsDecodesAndKeepsDuplicatesInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(url::parse_form("a=1&b=%2Fx+y&&c&=v&a=2&d==e"),
        (Pairs{{"a", "1"}, {"b", "/x y"}, {"c", ""}, {"", "v"}, {"a", "2"}, {"d", "=e"}}));
    EXPECT_EQ(url::parse_form(""), Pairs{});
    EXPECT_EQ(url::parse_form("&&"), Pairs{});
    EXPECT_EQ(url::parse_form("k%2B=%2B+%zz"), (Pairs{{"k+", "+ %zz"}}));
    EXPECT_EQ(url::parse_form("x=%FF"), (Pairs{{"x", "\xEF\xBF\xBD"}}));  // invalid UTF-8 is replaced
}

// parse_ipv4 returns the address as one 32-bit number. In "1.2.65535" the last part fills the two
// remaining bytes, giving 0x0102FFFF, and 65536 no longer fits, so it is out of range. "1..2" has
// an empty part, which counts as non-numeric.
TEST(UrlHosts, Ipv4AndIpv6ParsersStandAlone) {
    EXPECT_EQ(url::parse_ipv4("192.168.0.1"), 0xC0A80001u);
    EXPECT_EQ(url::parse_ipv4("0300.0250.0.1"), 0xC0A80001u);
    EXPECT_EQ(url::parse_ipv4("0xc0.0xA8.1"), 0xC0A80001u);
    EXPECT_EQ(url::parse_ipv4("3232235521"), 0xC0A80001u);
    EXPECT_EQ(url::parse_ipv4("1.2.65535"), 0x0102FFFFu);
    EXPECT_EQ(url::parse_ipv4("1.2.65536").error().name, "IPv4-out-of-range-part");
    EXPECT_EQ(url::parse_ipv4("1..2").error().name, "IPv4-non-numeric-part");
    EXPECT_EQ(url::serialize_ipv4(0x7F000001u), "127.0.0.1");

    // parse_ipv6 yields eight 16-bit pieces that can be indexed. serialize_ipv6 compresses a
    // trailing run as well, so piece 0 set to 1 prints "1::".
    const auto v6 = url::parse_ipv6("2001:db8::ff00:42:8329");
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)[0], 0x2001);
    EXPECT_EQ((*v6)[7], 0x8329);
    EXPECT_EQ(url::serialize_ipv6(*v6), "2001:db8::ff00:42:8329");
    EXPECT_EQ(url::serialize_ipv6(url::Ipv6Address{}), "::");
    EXPECT_EQ(url::serialize_ipv6(url::Ipv6Address{1, 0, 0, 0, 0, 0, 0, 0}), "1::");
    // Five hex digits in one piece fail as an invalid code point, not as an overflow.
    EXPECT_EQ(url::parse_ipv6("").error().name, "IPv6-too-few-pieces");
    EXPECT_EQ(url::parse_ipv6("12345::").error().name, "IPv6-invalid-code-point");

    // With true the host is kept as written, like the opaque hosts above; with false it is
    // lowercased as a domain. An empty domain fails domain_to_ascii.
    EXPECT_EQ(url::parse_host("Foo.Example", true), "Foo.Example");
    EXPECT_EQ(url::parse_host("Foo.Example", false), "foo.example");
    EXPECT_EQ(url::domain_to_ascii("").error().name, "domain-to-ASCII");
}
