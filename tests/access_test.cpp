/*
 * Checks the access-log reader and the byte and rate formatters with table-driven cases. Each
 * parse_line row pairs one engine log line with the AccessEvent it must yield, or with none when
 * the line is no access entry. Each format row pairs a number with its exact text. A failing row
 * is named by SCOPED_TRACE or by the streamed input, so one loop covers every form.
 */
#include "access.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace velmora;
using access::AccessEvent;

namespace {

// One row of the parse table: the name SCOPED_TRACE shows on failure, the raw log line, and the
// expected result, where nullopt means parse_line must return no event at all.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<AccessEvent> expected;
};

// Builds an AccessEvent by aggregate initialisation in field order (time, target, inbound,
// outbound, network, label, rejected). Rows can then leave the last three at their defaults: no
// network, no label, accepted.
AccessEvent event(std::string time, std::string target, std::string inbound, std::string outbound,
                  std::optional<std::string> network = std::nullopt, std::optional<std::string> label = std::nullopt,
                  bool rejected = false) {
    return {std::move(time), std::move(target), std::move(inbound), std::move(outbound), std::move(network),
            std::move(label), rejected};
}

}  // namespace

TEST(AccessParseLine, ReadsEveryFormTheEngineWrites) {
    // A date, a time with a microsecond fraction and one trailing space. The expected events keep
    // only "12:34:56", so the date and the fraction must be dropped.
    const std::string stamp = "2026/08/19 12:34:56.123456 ";
    // Read from the rows: "->", ">>" and "==>" all split inbound from outbound, and a one-word
    // route gives only the outbound. A lower-case "tcp:" or "udp:" prefix becomes the network and
    // leaves the target. "//" gives tcp. A label is a short all-capital word followed by a space
    // (eight capitals are too many, and a tab does not count). Rejected lines never carry a route,
    // even when their reason holds brackets.
    const LineCase cases[] = {
        {"routing rule arrow", stamp + "from tcp:127.0.0.1:5555 accepted tcp:example.com:443 [socks -> proxy]",
         event("12:34:56", "example.com:443", "socks", "proxy", "tcp")},
        {"default route arrow", stamp + "from tcp:127.0.0.1:5555 accepted tcp:example.com:443 [socks >> proxy]",
         event("12:34:56", "example.com:443", "socks", "proxy", "tcp")},
        {"forced detour arrow", stamp + "from tcp:127.0.0.1:5555 accepted udp:1.1.1.1:53 [mixed-in ==> direct]",
         event("12:34:56", "1.1.1.1:53", "mixed-in", "direct", "udp")},
        {"route without inbound tag", stamp + "from tcp:127.0.0.1:5555 accepted tcp:10.0.0.1:80 [block]",
         event("12:34:56", "10.0.0.1:80", "", "block", "tcp")},
        {"engine's own DNS lookup", stamp + "from DNS accepted https://1.1.1.1/dns-query [local]",
         event("12:34:56", "https://1.1.1.1/dns-query", "", "local")},
        {"HTTP CONNECT", stamp + "from tcp:127.0.0.1:5555 accepted //example.com:443 [mixed-in >> proxy]",
         event("12:34:56", "example.com:443", "mixed-in", "proxy", "tcp")},
        {"plain HTTP", stamp + "from 127.0.0.1:5555 accepted http://example.com/a/b [mixed-in >> proxy]",
         event("12:34:56", "http://example.com/a/b", "mixed-in", "proxy")},
        // A rejected line is "DEST REASON" without a route: the reason is not part of the target.
        {"rejected with a reason", stamp + "from tcp:127.0.0.1:5555 rejected tcp:8.8.8.8:53 some reason ",
         event("12:34:56", "8.8.8.8:53", "", "", "tcp", std::nullopt, true)},
        {"rejected with an empty destination", stamp + "from tcp:127.0.0.1:5555 rejected  proxy/socks: bad version",
         event("12:34:56", "", "", "", std::nullopt, std::nullopt, true)},
        {"rejected without a reason", stamp + "from tcp:127.0.0.1:5555 rejected //example.com:443",
         event("12:34:56", "example.com:443", "", "", "tcp", std::nullopt, true)},
        {"rejected reason with brackets is no route", stamp + "from x rejected tcp:h:1 failed to dial [::1]:443 [a -> b]",
         event("12:34:56", "h:1", "", "", "tcp", std::nullopt, true)},
        {"rejected with a label", stamp + "from x rejected DNS udp:8.8.8.8:53 blocked by rule",
         event("12:34:56", "8.8.8.8:53", "", "", "udp", "DNS", true)},
        {"IPv6 destination with a route", stamp + "from x accepted tcp:[2001:db8::1]:443 [mixed-in -> proxy]",
         event("12:34:56", "[2001:db8::1]:443", "mixed-in", "proxy", "tcp")},
        {"IPv6 destination of HTTP CONNECT", stamp + "from x accepted //[::1]:8080 [mixed-in >> direct]",
         event("12:34:56", "[::1]:8080", "mixed-in", "direct", "tcp")},
        {"label before the destination", stamp + "from 127.0.0.1:1 accepted DNS udp:8.8.8.8:53 [dns-in -> dns-out]",
         event("12:34:56", "8.8.8.8:53", "dns-in", "dns-out", "udp", "DNS")},
        {"eight capitals are no label", stamp + "from x accepted ABCDEFGH udp:8.8.8.8:53 [a -> b]",
         event("12:34:56", "ABCDEFGH udp:8.8.8.8:53", "a", "b")},
        {"a small letter is no label", stamp + "from x accepted Dns udp:8.8.8.8:53 [a -> b]",
         event("12:34:56", "Dns udp:8.8.8.8:53", "a", "b")},
        {"a tab separates no label", stamp + "from x accepted DNS\tudp:8.8.8.8:53 [a -> b]",
         event("12:34:56", "DNS\tudp:8.8.8.8:53", "a", "b")},
        {"email tail after the route", stamp + "from x accepted tcp:h:1 [in >> out] email: user@example.com",
         event("12:34:56", "h:1", "in", "out", "tcp")},
        {"extra words after the outbound", stamp + "from x accepted tcp:h:1 [in >> out extra]",
         event("12:34:56", "h:1", "in", "out", "tcp")},
        {"route without closing bracket", stamp + "from x accepted tcp:h:1 [in -> out",
         event("12:34:56", "h:1", "in", "out", "tcp")},
        {"nothing after the arrow", stamp + "from x accepted tcp:h:1 [in -> ]", event("12:34:56", "h:1", "in", "", "tcp")},
        {"upper-case prefix is no network", stamp + "from x accepted TCP:h:1 [a >> b]",
         event("12:34:56", "TCP:h:1", "a", "b")},
        {"accepted is searched first", stamp + "from x rejected y accepted tcp:h:1 [a >> b]",
         event("12:34:56", "h:1", "a", "b", "tcp")},
        {"single-word prefix gives no time", "12:34:56 from x accepted tcp:h:1 [a >> b]", event("", "h:1", "a", "b", "tcp")},
        {"time without fraction", "2026/08/19 12:34:56 from x accepted tcp:h:1 [a >> b]",
         event("12:34:56", "h:1", "a", "b", "tcp")},
        {"no from", stamp + "[Warning] core: Xray 26.7.28 started", std::nullopt},
        {"from without verdict", stamp + "from somewhere came a line", std::nullopt},
        {"verdict without its spaces", stamp + "from x accepted", std::nullopt},
        {"empty line", "", std::nullopt},
        {"invalid UTF-8 passes through", stamp + "from x accepted tcp:\xff\xfe:1 [a >> b]",
         event("12:34:56", "\xff\xfe:1", "a", "b", "tcp")},
    };
    // EXPECT_EQ compares the whole optional, so a missing event, an unexpected event and any
    // single wrong field all fail the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access::parse_line(c.line), c.expected);
    }
}

// Units step by 1000, not 1024. 1350 gives 1.35 kB, which rounds up to "1.4". 99949 gives 99.949,
// which becomes "99.9". From 100 upward no decimal is shown. 999999 stays in kB because it is
// below 1000000, and 999.999 then rounds to "1000". TB is the last unit, so 10^18 bytes reads
// "1000000 TB".
TEST(AccessFormat, BytesInDecimalUnits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1250, "1.2 kB"},  // an exact half goes to the even digit
        {1350, "1.4 kB"},
        {1500, "1.5 kB"},
        {99949, "99.9 kB"},
        {100000, "100 kB"},
        {999999, "1000 kB"},  // the unit is chosen before rounding
        {1000000, "1.0 MB"},
        {2500000000, "2.5 GB"},
        {1000000000000, "1.0 TB"},
        {1000000000000000000, "1000000 TB"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744 TB"},
    };
    for (const auto& [bytes, text] : cases) {
        // The rows have no names, so streaming the byte count identifies a failing row.
        EXPECT_EQ(access::format_bytes(bytes), text) << bytes;
    }
}

// A negative value, NaN and negative infinity all read as zero. Below 1 kB the value is truncated,
// not rounded: 999.9 gives "999 B/s". Infinity, 1e30 and 2^64 are clamped to the largest uint64_t
// and show the same text format_bytes gives for that maximum. Converting a double outside the
// uint64_t range to an integer would be undefined behaviour.
TEST(AccessFormat, RatesAreClampedBeforeTheyBecomeCounts) {
    const std::pair<double, const char*> cases[] = {
        {-5.0, "0 B/s"},
        {std::nan(""), "0 B/s"},
        {-std::numeric_limits<double>::infinity(), "0 B/s"},
        {0.99, "0 B/s"},
        {999.9, "999 B/s"},
        {1500.7, "1.5 kB/s"},
        {1e30, "18446744 TB/s"},
        {std::numeric_limits<double>::infinity(), "18446744 TB/s"},
        {18446744073709551616.0, "18446744 TB/s"},
    };
    for (const auto& [rate, text] : cases) {
        EXPECT_EQ(access::format_rate(rate), text) << rate;
    }
}
