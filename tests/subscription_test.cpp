/*
 * Tests the subscription code. The pure parsers are checked case by case: header text, update
 * interval, user info, title, body decoding, server counts, the store caps, address checks and the
 * moved-to address. Full downloads then run against local plain and TLS test servers. Small
 * helpers build share links, Base64 bodies, clients and header lists. HeapPeak measures how far
 * the heap grows during one fetch, so the million-link test can show that the cap is enforced
 * while the body is read, not after it has been turned into records.
 */
#include "subscription.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface, whose header GCC does not install.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base64.hpp"
#include "runtime.hpp"
#include "pki_fixture.hpp"
#include "test_server.hpp"
#include "text.hpp"

using namespace velmora;
using velmora::testing::Reply;
using velmora::testing::ReceivedRequest;
using velmora::testing::TestPki;
using velmora::testing::TestServer;
using namespace std::chrono_literals;

namespace {

// Builds a distinct vless share link for each i. The identifier's last group is 12 digits
// (100000000000 + i), the host is node<i>.example.net and the fragment decodes to "Node <i>". For
// example, link(1) parses to a server named "Node 1", which the download tests check.
std::string link(int i) {
    return "vless://0b7c4f7e-6d2a-4c1b-9f3e-" + std::to_string(100000000000 + i) + "@node" + std::to_string(i) +
           ".example.net:443?security=tls&type=ws&path=%2Fws#Node%20" + std::to_string(i);
}

// Base64 of `text`, broken into lines of 76 characters as mail-style encoders write it.
std::string wrapped_base64(const std::string& text) {
    // Encodes in the standard alphabet, then cuts the result into 76-character lines. Each line,
    // the last one included, ends in CRLF. A 100-character encoding becomes 76 + CRLF + 24 + CRLF.
    const std::string encoded = base64::encode(text, base64::Alphabet::Standard, true);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// Without a CA bundle the client uses its default trust, which is fine for the plain-HTTP servers.
// The 10 s deadline is overridden where a test needs a longer or shorter one.
http::Client client_with(std::optional<std::filesystem::path> ca = std::nullopt, std::chrono::milliseconds deadline = 10s) {
    return http::Client(http::ClientOptions{.user_agent = "velmora-test", .deadline = deadline, .ca_bundle = ca});
}

// Runs the asynchronous fetch to completion on the program's runtime, so each test reads a plain
// Result.
Result<FetchedSubscription> fetch(const http::Client& client, const std::string& address) {
    return runtime::runtime().block_on(subscription::fetch(client, address));
}

// Network and Subscription errors yield only their inner text, so tests can compare the bare
// message. Any other kind falls back to the full to_string form.
std::string message_of(const CoreError& error) {
    if (const auto* n = error.get_if<CoreError::Network>()) return n->message;
    if (const auto* s = error.get_if<CoreError::Subscription>()) return s->what;
    return error.to_string();
}

// Keeps the pairs in order and keeps duplicates. The header tests rely on this to check which of
// two same-named headers wins.
std::vector<http::Header> headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<http::Header> out;
    for (const auto& [name, value] : pairs) out.push_back({name, value});
    return out;
}

// The PkiTest base provides pki(), with the server certificate, key and CA file used by the TLS
// test.
class SubscriptionFetch : public velmora::testing::PkiTest {};

// `count` short share links, one a line, as a list meant to flood the store is written.
std::string short_links(std::size_t count) {
    std::string body;
    body.reserve(count * 19);
    for (std::size_t i = 0; i < count; ++i) {
        body += "socks://10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + ":1\n";
    }
    return body;
}

// The heap this process has in use: the sanitizer's count in sanitized builds (freed memory that
// it holds back to catch late uses is not in use), glibc's otherwise.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own count is used because, as noted above, glibc's figures would include
    // freed memory the sanitizer holds back.
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    // Bytes handed out from the arenas plus bytes in separately mapped blocks; together they are
    // the glibc heap in use.
    return info.uordblks + info.hblkhd;
#endif
}

// The heap in use, sampled every millisecond while this lives; `peak_growth` is the most it stood
// above where it was at the start.
class HeapPeak {
public:
    // Members start in declaration order, so start_, peak_ and stop_ are all set before sampler_
    // launches the thread that reads them. Moving sampler_ above them would let the thread see
    // uninitialised state.
    HeapPeak() : start_(heap_in_use()), peak_(start_), sampler_([this] {
        while (!stop_) {
            const std::size_t now = heap_in_use();
            // Only the sampler thread writes peak_ until it is joined, so this check-then-store
            // never races another writer.
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~HeapPeak() { stop(); }
    // Stops the sampler first, so the peak read here is final. peak_ starts at start_ and only
    // rises, so the result is zero when the heap never grew.
    std::size_t peak_growth() {
        stop();
        return peak_ > start_ ? peak_ - start_ : 0;
    }

private:
    // Can be called more than once: the joinable check makes the destructor's call a no-op after
    // peak_growth has already joined.
    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    std::size_t start_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace

// ---- the pure parts ----

TEST(SubscriptionHeaders, HeaderTextIsTrimmedPrintableAscii) {
    // Expects a case-insensitive lookup where the first matching header wins, with spaces and tabs
    // trimmed. Blank, non-ASCII or control-character values give no text. The "a\x01" "b" literal
    // is split so the escape stops at \x01 instead of reading \x01b.
    const auto list = headers({{"Profile-Title", "  My VPN \t"},
                               {"profile-title", "second"},
                               {"x-empty", "   "},
                               {"x-raw", "Caf\xC3\xA9"},
                               {"x-control", "a\x01" "b"}});
    EXPECT_EQ(subscription::header_text(list, "profile-title"), "My VPN");
    EXPECT_EQ(subscription::header_text(list, "x-empty"), std::nullopt);
    EXPECT_EQ(subscription::header_text(list, "x-raw"), std::nullopt);
    EXPECT_EQ(subscription::header_text(list, "x-control"), std::nullopt);
    EXPECT_EQ(subscription::header_text(list, "absent"), std::nullopt);
}

// Values are whole hours turned into seconds: "24" gives 86400, and a leading '+' is accepted. The
// last row is the largest hour count whose seconds still fit: 5124095576030431 × 3600 =
// 18446744073709551600, at most 18446744073709551615. One hour more overflows, which is why the
// all-ones input is refused.
TEST(SubscriptionHeaders, UpdateIntervalIsWholeHours) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"24", 86400}, {"+12", 43200}, {"1", 3600},
        {"0", std::nullopt}, {"-1", std::nullopt}, {"12h", std::nullopt}, {"1.5", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"1 2", std::nullopt}, {"", std::nullopt},
        {"18446744073709551616", std::nullopt},  // above the largest unsigned 64-bit number
        {"18446744073709551615", std::nullopt},  // fits, but not once turned into seconds
        {"5124095576030431", 5124095576030431ULL * 3600},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(subscription::parse_update_interval(text), seconds) << text;
}

// UserInfo fields are upload, download, total and expire, in that order. Keys are
// case-insensitive, spaces around keys and values are ignored, and '+' is allowed. A repeated key
// takes the later value, and an unreadable later value clears the key: "total=7; total=x" leaves
// total empty. Keys without '=' and unknown keys are skipped.
TEST(SubscriptionHeaders, UserInfoReadsEachKnownKey) {
    struct Case { const char* text; UserInfo info; };
    const Case cases[] = {
        {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
        {" UPLOAD = 10 ;Download=+20;  TOTAL=30 ; Expire= 40 ", {10, 20, 30, 40}},
        {"upload=5; total=lots", {5, std::nullopt, std::nullopt, std::nullopt}},
        {"total=7; total=8", {std::nullopt, std::nullopt, 8, std::nullopt}},
        {"total=7; total=x", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"upload=0;download", {0, std::nullopt, std::nullopt, std::nullopt}},
        {"plan=gold; up=1", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(subscription::parse_userinfo(c.text), c.info) << c.text;
}

// Only the exact lowercase "base64:" prefix is decoded, with either alphabet and with or without
// padding. Space around the encoded part is trimmed. Once decoded, control and invisible
// characters are dropped and tabs become spaces, as the last rows show; the tab rule also applies
// to plain titles. If nothing visible is left, there is no title.
TEST(SubscriptionHeaders, TitleMayBeBase64) {
    const std::pair<const char*, OptionalText> cases[] = {
        {"Plain title", "Plain title"},
        {"", std::nullopt},
        // Blanks after decoding are no title: the subscription keeps its name or takes the address's.
        {"base64:", std::nullopt},
        {"base64:ICAg", std::nullopt},                                   // three spaces
        {"base64:4oCDCQ==", std::nullopt},                               // an em space and a tab
        {"base64:8J+agCBGYXN0IFZQTg==", "\xF0\x9F\x9A\x80 Fast VPN"},  // padded standard
        {"base64:8J-agCBGYXN0IFZQTg", "\xF0\x9F\x9A\x80 Fast VPN"},    // URL-safe, unpadded
        {"base64:  IE15IFZQTiA=  ", "My VPN"},                          // trimmed before and after
        {"base64:@@@", std::nullopt},
        {"Base64:TXk=", "Base64:TXk="},  // the prefix is case-sensitive
        // Control and invisible characters: nothing that shows is no title either.
        {"base64:AA==", std::nullopt},                                   // NUL
        {"base64:Gw==", std::nullopt},                                   // ESC
        {"base64:4oCL", std::nullopt},                                   // zero-width space
        {"base64:77u/4oCNAA==", std::nullopt},                           // BOM, zero-width joiner, NUL
        {"base64:G1szMW1NeSBWUE4bWzBt", "[31mMy VPN[0m"},                // ESC [31m My VPN ESC [0m
        {"base64:AE15CVZQTgc=", "My VPN"},                               // NUL My TAB VPN BEL
        {"My\tVPN", "My VPN"},
    };
    for (const auto& [text, title] : cases) EXPECT_EQ(subscription::decode_title(text), title) << text;
}

TEST(SubscriptionBody, ClashIsRecognisedInTheFirstFiftyLines) {
    std::string at_30;
    std::string at_51;
    for (int i = 1; i <= 60; ++i) {
        at_30 += (i == 30 ? "proxies:" : "# line vless://x") + std::string("\r\n");
        at_51 += (i == 51 ? "proxies:" : "# line vless://x") + std::string("\n");
    }
    EXPECT_TRUE(subscription::looks_like_clash(at_30));
    EXPECT_FALSE(subscription::looks_like_clash(at_51));
    EXPECT_TRUE(subscription::looks_like_clash("mixed-port: 7890"));
    EXPECT_TRUE(subscription::looks_like_clash("a\nproxy-groups:\n"));
    EXPECT_FALSE(subscription::looks_like_clash("  proxies:"));  // not at the start of its line

    // A Clash body is refused with its own error kind, not a generic subscription error.
    auto body = subscription::decode_body(at_30);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().get_if<CoreError::Clash>());
    EXPECT_TRUE(subscription::decode_body(at_51));
    // A Clash profile inside Base64 is refused too.
    auto encoded = subscription::decode_body(wrapped_base64("port: 1\nproxies:\n  - name: a\n"));
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().get_if<CoreError::Clash>());
}

// A plain body comes back trimmed, while a decoded Base64 body comes back exactly as decoded,
// trailing newline and all. This is why the expected values differ between the two kinds of row.
TEST(SubscriptionBody, DecodesPlainAndBase64Bodies) {
    const std::string links = link(1) + "\n" + link(2) + "\n";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case { std::string body; Result<std::string> expected; };
    const Case cases[] = {
        {"  \n" + links + "\n\n", std::string(text::trim(links))},
        {wrapped_base64(links), links},
        {base64::encode(links, base64::Alphabet::UrlSafe, false), links},
        {" \r\n\t \n", std::unexpected(CoreError::Subscription{"empty response"})},
        {base64::encode("just some words", base64::Alphabet::Standard, true),
         std::unexpected(CoreError::Subscription{"body is neither share links nor base64"})},
        {"<html>nothing here</html>", std::unexpected(CoreError::Subscription{"body is neither share links nor base64"})},
        // A byte order mark, as editors save it, before the body or inside its Base64: one goes.
        {bom + links, std::string(text::trim(links))},
        {bom + wrapped_base64(links), links},
        {wrapped_base64(bom + links), links},
        {bom + wrapped_base64(bom + links), links},
        {bom + bom + links, bom + std::string(text::trim(links))},
    };
    for (const auto& c : cases) {
        const auto got = subscription::decode_body(c.body);
        // Checks that success or failure matches first, so the next line reads *c.expected only
        // when it holds a value. Errors are compared by their full text.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.body;
        if (got) EXPECT_EQ(*got, *c.expected);
        else EXPECT_EQ(got.error().to_string(), c.expected.error().to_string());
    }
}

TEST(SubscriptionBody, ServersAreCountedAsTheyAreRead) {
    // The last row of this test expects too_many_servers, and the message check in the
    // million-link download test compares against the same constant.
    const std::size_t cap = subscription::max_servers;
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::size_t> servers;  // none: refused as too many
    };
    // Exactly cap valid links, so the first row tests the boundary with the extra non-server lines
    // added around them.
    const std::string at_cap = short_links(cap);
    const std::vector<Case> cases = {
        // Lines that do not read, and other lines, are no servers: only servers count.
        {"exactly the cap among lines that are no servers",
         "# comment\n" + at_cap + "socks://\nvless://broken\nhttps://example.com/\n", cap},
        {"one past the cap", at_cap + "socks://10.9.9.9:1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = subscription::read_servers(c.text);
        if (c.servers) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(read->size(), *c.servers) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().to_string(), CoreError(CoreError::Subscription{std::string(subscription::too_many_servers)}).to_string());
        }
    }
    // A body with no parsable server line is an error of its own, not an empty list.
    EXPECT_EQ(subscription::read_servers("# nothing\nvless://\n").error().to_string(),
              CoreError(CoreError::Subscription{"no servers in subscription"}).to_string());
}

// The store's count is small and the incoming counts large: only numbers are compared.
TEST(SubscriptionBody, AllSubscriptionsTogetherStayWithinTheirCap) {
    const std::size_t cap = subscription::max_total_servers;
    Profiles store;
    // The store holds five subscription servers (3 in "three" and 2 in "two") plus one hand-added
    // server with no group, which the cap ignores. With that count, a new subscription fits when 5
    // + incoming ≤ cap, so cap − 5 fits and cap − 4 does not. Updating "three" replaces its own 3
    // servers, so only 2 + incoming ≤ cap is needed: cap − 2 fits and cap − 1 does not.
    store.subscriptions = {Subscription{.id = "three"}, Subscription{.id = "two"}};
    const auto entry = [](std::optional<std::string> group) {
        ServerEntry made = ServerEntry::create(Server{.name = "n", .protocol = Protocol::Socks, .address = "127.0.0.1",
                                                      .port = 1080, .auth = Auth::UserPass{}});
        made.group = std::move(group);
        return made;
    };
    for (int i = 0; i < 3; ++i) store.servers.push_back(entry("three"));
    for (int i = 0; i < 2; ++i) store.servers.push_back(entry("two"));
    store.servers.push_back(entry(std::nullopt));  // added by hand: not counted
    struct Case {
        std::string name;
        std::optional<std::string_view> id;  // none: a new subscription
        std::size_t incoming;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"add under the cap", std::nullopt, cap - 6, true},
        {"add up to the cap", std::nullopt, cap - 5, true},
        {"add past the cap", std::nullopt, cap - 4, false},
        {"update under the cap", "three", cap - 3, true},
        {"update up to the cap, its own servers replaced", "three", cap - 2, true},
        {"update past the cap", "three", cap - 1, false},
        {"an id no subscription has counts as new", "gone", cap - 4, false},
        {"more than the cap alone", std::nullopt, cap + 1, false},
        {"a count near the largest size", std::nullopt, std::numeric_limits<std::size_t>::max(), false},
    };
    for (const auto& c : cases) {
        // Only the yes/no answer and the message are checked; fits_store is not expected to change
        // the store.
        const auto fits = subscription::fits_store(store, c.id, c.incoming);
        EXPECT_EQ(fits.has_value(), c.fits) << c.name;
        if (!fits) {
            EXPECT_EQ(fits.error().to_string(),
                      CoreError(CoreError::Subscription{std::string(subscription::too_many_servers_in_all)}).to_string())
                << c.name;
        }
    }
}

// A store of five full subscriptions, taken in before the cap existed: each of them may still be
// updated to the same size or smaller, and one may grow again only up to the cap, while a new
// subscription does not fit. The servers are merged for real, so that each row sees the store the
// earlier ones left.
TEST(SubscriptionBody, AStorePastTheCapTakesUpdatesThatDoNotGrowTheirSubscription) {
    // full is max_servers. The comment on the growth row gives 50,000 for it, and the total cap it
    // implies is 200,000.
    constexpr std::size_t full = subscription::max_servers;
    // Spreads n over the last three octets of 10.x.y.z, so every n below 2^24 gets its own
    // address.
    const auto socks = [](std::size_t n) {
        return Server{.name = "n", .protocol = Protocol::Socks,
                      .address = "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
                                 std::to_string(n % 256),
                      .port = 1080, .auth = Auth::UserPass{}};
    };
    Profiles store;
    // Filled by pushing entries directly, with no cap check, so the store starts at 5 × full, past
    // the total cap. This is the state the test needs.
    for (int s = 0; s < 5; ++s) {
        const std::string id = "s" + std::to_string(s);
        store.subscriptions.push_back(Subscription{.id = id});
        for (std::size_t i = 0; i < full; ++i) {
            store.servers.push_back(ServerEntry{.id = id + "-" + std::to_string(i), .group = id, .server = socks(i)});
        }
    }
    // Counts a subscription's servers by their group, which is the same rule fits_store is
    // expected to use to find "its own" servers.
    const auto count_of = [&](std::string_view id) {
        return static_cast<std::size_t>(
            std::ranges::count_if(store.servers, [&](const ServerEntry& entry) { return entry.group == id; }));
    };
    struct Case {
        std::string name;
        std::optional<std::string> id;  // none: a new subscription
        std::size_t incoming;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"a new subscription", std::nullopt, 1, false},
        {"an update of the same size", "s0", full, true},
        {"an update that shrinks", "s1", 10000, true},
        {"an update to one server", "s2", 1, true},
        {"growth past the cap", "s1", full, false},  // 150,001 others and 50,000: one too many
        {"growth up to the cap", "s1", full - 1, true},
        {"a new subscription once the store is full", std::nullopt, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = store.servers.size();
        // Taken before the merge, so the expected size is the old total minus the replaced servers
        // plus the new ones.
        const std::size_t own = c.id ? count_of(*c.id) : 0;
        const auto fits = subscription::fits_store(store, c.id, c.incoming);
        ASSERT_EQ(fits.has_value(), c.fits);
        // Refused rows and new-subscription rows only check the answer. Only accepted updates are
        // merged, which changes what the following rows see.
        if (!fits || !c.id) continue;
        std::vector<Server> fetched;
        for (std::size_t i = 0; i < c.incoming; ++i) fetched.push_back(socks(i + 1));
        // An empty FetchedSubscription carries no metadata; only the server list matters here.
        ASSERT_TRUE(store.apply_subscription_update(*c.id, FetchedSubscription{}, IncomingServers::from(std::move(fetched))));
        EXPECT_EQ(count_of(*c.id), c.incoming);
        EXPECT_EQ(store.servers.size(), before - own + c.incoming);
    }
    EXPECT_EQ(store.servers.size(), subscription::max_total_servers);
}

TEST(SubscriptionAddress, IsSubscriptionUrl) {
    const std::pair<const char*, bool> cases[] = {
        {"http://", true}, {"  https://example.com/sub?token=1 \n", true},
        {"HTTPS://example.com", false}, {"https://example.com/a b", false},
        {"https://example.com/a\xE3\x80\x80" "b", false}, {"vless://id@host:443", false}, {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(subscription::is_subscription_url(text), expected) << text;
}

// A redirect chain counts as a move only when every step in it is 301 or 308; one temporary step
// cancels it. A header address wins over the chain only if it is an http or https URL with a host
// and does not drop https for http. Any other header is ignored and the chain decides.
TEST(SubscriptionAddress, MovedToFollowsOnlyPermanentMoves) {
    const std::string address = "https://sub.example.com/s?token=1";
    struct Case { const char* name; OptionalText header; std::string final_url; std::vector<long> redirects; OptionalText expected; };
    const Case cases[] = {
        {"stays", std::nullopt, address, {}, std::nullopt},
        {"permanent", std::nullopt, "https://new.example.com/s?token=1", {301}, "https://new.example.com/s?token=1"},
        {"permanent chain", std::nullopt, "https://new.example.com/x", {308, 301}, "https://new.example.com/x"},
        {"temporary", std::nullopt, "https://cdn.example.com/tmp?sig=1", {302}, std::nullopt},
        {"mixed", std::nullopt, "https://cdn.example.com/tmp?sig=1", {301, 307}, std::nullopt},
        {"header wins", "https://next.example.com/s", "https://cdn.example.com/tmp", {302}, "https://next.example.com/s"},
        {"header downgrade ignored", "http://next.example.com/s", address, {}, std::nullopt},
        {"header not a URL ignored", "next.example.com/s", "https://new.example.com/s", {301}, "https://new.example.com/s"},
        {"header without host ignored", "https://", address, {}, std::nullopt},
        {"header of another scheme ignored", "ftp://next.example.com/s", address, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subscription::moved_to(address, c.header, c.final_url, c.redirects), c.expected) << c.name;
    }
    // A difference in form alone counts: the "/" after a bare host, a host in capitals.
    EXPECT_EQ(subscription::moved_to("https://Sub.Example.com", std::nullopt, "https://sub.example.com/", {}),
              "https://sub.example.com/");
    // Over plain http a header to https is fine.
    EXPECT_EQ(subscription::moved_to("http://a.example/s", "https://b.example/s", "http://a.example/s", {}),
              "https://b.example/s");
}

// ---- downloads from real servers ----

TEST_F(SubscriptionFetch, PlainBodyWithHeaders) {
    // The body mixes a comment, a blank line, CRLF, a non-link line and a broken link, so exactly
    // two servers should be read. The interval "12" gives 12 × 3600 = 43200 seconds, and the
    // javascript: support URL is dropped.
    auto server = TestServer::plain([](const ReceivedRequest&) {
        return Reply{.headers = {{"Subscription-Userinfo", "upload=100; download=200; total=1000; expire=1700000000"},
                                 {"Profile-Title", "base64:TXkgUHJvdmlkZXI="},
                                 {"Profile-Update-Interval", "12"},
                                 {"Profile-Web-Page-Url", "https://provider.example/account"},
                                 {"Support-Url", "javascript:alert(1)"}},
                     .body = "# servers\n" + link(1) + "\n\n" + link(2) + "\r\nnot a link\nvless://broken\n"};
    });
    auto client = client_with();
    const std::string address = server->url("/sub?token=abc");
    auto got = fetch(client, address);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->servers.size(), 2u);
    EXPECT_EQ(got->servers[0].name, "Node 1");
    EXPECT_EQ(got->servers[1].address, "node2.example.net");
    EXPECT_EQ(got->user_info, (UserInfo{100, 200, 1000, 1700000000}));
    EXPECT_EQ(got->title, "My Provider");
    EXPECT_EQ(got->update_interval, 43200u);
    EXPECT_EQ(got->web_page_url, "https://provider.example/account");
    EXPECT_EQ(got->support_url, std::nullopt);  // only http and https addresses are kept
    EXPECT_EQ(got->moved_to, std::nullopt);

    // One request shows that no retry or second fetch happened. The target keeps its query, and
    // the Accept header is the one the fetch sends.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/sub?token=abc");
    EXPECT_EQ(requests[0].header("accept"), "text/plain, */*");
}

TEST_F(SubscriptionFetch, Base64BodyOverHttps) {
    std::string links;
    for (int i = 0; i < 50; ++i) links += link(i) + "\n";
    // The server uses the fixture's certificate, and the client trusts the fixture's CA file, so
    // the download goes over verified TLS.
    auto server = TestServer::tls(
        [&](const ReceivedRequest&) {
            // A title sent as raw UTF-8 is not a usable header value.
            return Reply{.headers = {{"Profile-Title", "Caf\xC3\xA9 VPN"}, {"Profile-Update-Interval", "12h"}},
                         .body = wrapped_base64(links)};
        },
        pki().server_cert_pem, pki().server_key_pem);
    auto client = client_with(pki().ca_file);
    auto got = fetch(client, server->url("/b64"));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->servers.size(), 50u);
    EXPECT_EQ(got->servers[49].name, "Node 49");
    // Without usable headers every optional field stays empty.
    EXPECT_EQ(got->user_info, std::nullopt);
    EXPECT_EQ(got->title, std::nullopt);
    EXPECT_EQ(got->update_interval, std::nullopt);
}

TEST_F(SubscriptionFetch, ATitleThatShowsNothingLeavesTheNameToTheAddressOrAsItWas) {
    // Atomic because the server handler reads it on the server's thread while the test changes it
    // between fetches.
    std::atomic<const char*> title = "base64:V29yaw==";  // Work
    auto server = TestServer::plain([&](const ReceivedRequest&) {
        return Reply{.headers = {{"Profile-Title", title.load()}}, .body = link(1)};
    });
    auto client = client_with();
    const std::string address = server->url("/sub");
    for (const char* shows_nothing : {"base64:AA==", "base64:Gw==", "base64:4oCL"}) {
        SCOPED_TRACE(shows_nothing);
        // A fresh store for each value, so the first subscription is always at index 0.
        Profiles store;
        title = shows_nothing;
        const auto added = fetch(client, address);
        ASSERT_TRUE(added) << added.error();
        const std::string id = store.add_subscription(address, *added);
        // With no usable title, a new subscription is named after the address's host, here the
        // local test server.
        EXPECT_EQ(store.subscriptions.at(0).name, "127.0.0.1");

        title = "base64:V29yaw==";
        const auto named = fetch(client, address);
        ASSERT_TRUE(named) << named.error();
        ASSERT_TRUE(store.apply_subscription_update(id, *named));
        ASSERT_EQ(store.subscriptions.at(0).name, "Work");

        title = shows_nothing;
        const auto updated = fetch(client, address);
        ASSERT_TRUE(updated) << updated.error();
        ASSERT_TRUE(store.apply_subscription_update(id, *updated));
        // An update with a blank title keeps the name the previous update set.
        EXPECT_EQ(store.subscriptions.at(0).name, "Work");
    }
}

TEST_F(SubscriptionFetch, FailuresAndTheirMessages) {
    std::string clash = "mixed-port: 7890\nproxies:\n  - {name: a, server: vless://x}\n";
    auto server = TestServer::plain([&](const ReceivedRequest& r) {
        // A 404 or 502 is a Network error even when its body holds a valid link, so the body is
        // not read as a subscription.
        if (r.target.starts_with("/missing")) return Reply{.status = 404, .body = link(1)};
        if (r.target.starts_with("/down")) return Reply{.status = 502, .body = link(1)};
        if (r.target.starts_with("/clash")) return Reply{.body = clash};
        if (r.target.starts_with("/blank")) return Reply{.body = "\n\n  \n"};
        if (r.target.starts_with("/junk")) return Reply{.body = "vless://\ntrojan://@:\n# nothing\n"};
        // Every other path, here /words, gets Base64 of plain words, which decodes to no share
        // links.
        return Reply{.body = "SGVsbG8gd29ybGQ="};
    });
    auto client = client_with();
    struct Case { const char* path; CoreError::Kind kind; std::string message; };
    const Case cases[] = {
        {"/missing?token=s3cret", CoreError::Kind::Network, "the server answered with HTTP status 404"},
        {"/down?token=s3cret", CoreError::Kind::Network, "the server answered with HTTP status 502"},
        {"/clash?token=s3cret", CoreError::Kind::Clash, CoreError(CoreError::Clash{}).to_string()},
        {"/blank", CoreError::Kind::Subscription, "empty response"},
        {"/junk", CoreError::Kind::Subscription, "no servers in subscription"},
        {"/words", CoreError::Kind::Subscription, "body is neither share links nor base64"},
    };
    for (const auto& c : cases) {
        auto got = fetch(client, server->url(c.path));
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().kind(), c.kind) << c.path << ": " << got.error();
        EXPECT_EQ(message_of(got.error()), c.message) << c.path;
        // The token in the query must not appear in any error text.
        EXPECT_EQ(got.error().to_string().find("s3cret"), std::string::npos);
    }
}

TEST_F(SubscriptionFetch, AddressesThatAreNotUrlsAreNotRequested) {
    auto client = client_with();
    // Each of these addresses must fail with a Network error, from an unparsable URL, a missing
    // host, an unclosed IPv6 bracket or an empty string.
    for (const char* address : {"not a url", "https://", "http://[::1", ""}) {
        auto got = fetch(client, address);
        ASSERT_FALSE(got) << address;
        EXPECT_TRUE(got.error().get_if<CoreError::Network>()) << address << ": " << got.error();
    }
}

TEST_F(SubscriptionFetch, RedirectsDecideTheNewAddress) {
    std::unique_ptr<TestServer> server;
    server = TestServer::plain([&](const ReceivedRequest& r) {
        const std::string& t = r.target;
        if (t == "/old?token=1") return Reply{.status = 301, .headers = {{"Location", "/new?token=1"}}};
        if (t == "/perm?token=1") return Reply{.status = 308, .headers = {{"Location", "/new?token=1"}}};
        if (t == "/tmp?token=1") return Reply{.status = 302, .headers = {{"Location", "/signed?exp=60"}}};
        if (t == "/see?token=1") return Reply{.status = 303, .headers = {{"Location", "/signed?exp=60"}}};
        if (t == "/temp?token=1") return Reply{.status = 307, .headers = {{"Location", "/signed?exp=60"}}};
        if (t == "/chain?token=1") return Reply{.status = 301, .headers = {{"Location", "/tmp?token=1"}}};
        if (t == "/announce?token=1") {
            return Reply{.headers = {{"Moved-Permanently-To", "https://elsewhere.example/s?token=2"}}, .body = link(1)};
        }
        if (t == "/announce-ftp?token=1") {
            return Reply{.headers = {{"Moved-Permanently-To", "ftp://elsewhere.example/s"}}, .body = link(1)};
        }
        return Reply{.body = link(1)};
    });
    auto client = client_with();
    // Locations are relative, so they resolve against this base, which is also how the expected
    // moved-to addresses are built.
    const std::string base = server->url("");
    const std::pair<const char*, OptionalText> cases[] = {
        {"/old?token=1", base + "/new?token=1"},
        {"/perm?token=1", base + "/new?token=1"},
        {"/tmp?token=1", std::nullopt},
        {"/see?token=1", std::nullopt},
        {"/temp?token=1", std::nullopt},
        {"/chain?token=1", std::nullopt},
        {"/announce?token=1", "https://elsewhere.example/s?token=2"},
        {"/announce-ftp?token=1", std::nullopt},
        {"/same?token=1", std::nullopt},
    };
    for (const auto& [path, moved] : cases) {
        auto got = fetch(client, base + path);
        ASSERT_TRUE(got) << path << ": " << got.error();
        EXPECT_EQ(got->moved_to, moved) << path;
    }
    // An address typed without a path moves to the same address with "/".
    auto bare = fetch(client, base);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->moved_to, base + "/");
}

TEST_F(SubscriptionFetch, BodiesAreReadUpToThirtyTwoMebibytes) {
    // One byte past the limit, so the check is on the exact size, not a rounded one.
    std::string huge(subscription::max_body_bytes + 1, 'A');
    auto server = TestServer::plain([&](const ReceivedRequest&) { return Reply{.body = huge}; });
    auto client = client_with();
    auto got = fetch(client, server->url("/huge"));
    ASSERT_FALSE(got);
    EXPECT_EQ(message_of(got.error()), "the subscription is larger than 32 MiB");
}

// A million short links fit the body limit. They are refused once the cap is passed, never read
// into a million records first: the memory the download takes stays far below what those take.
TEST_F(SubscriptionFetch, AMillionLinksAreRefusedWithBoundedMemory) {
    // The body is built before HeapPeak starts, so its own 20-odd megabytes are not counted in the
    // growth.
    const std::string body = short_links(1'000'000);
    ASSERT_LE(body.size(), subscription::max_body_bytes);
    // Checks that short_links gives readable links, so the refusal below comes from the cap and
    // not from bad lines.
    ASSERT_EQ(subscription::read_servers(short_links(3))->size(), 3u);
    auto server = TestServer::plain([&](const ReceivedRequest&) { return Reply{.body = body}; });
    // The longer deadline leaves room for a body of this size.
    auto client = client_with(std::nullopt, 120s);
    HeapPeak memory;
    auto got = fetch(client, server->url("/flood"));
    const std::size_t growth = memory.peak_growth();
    // Google Test evaluates the streamed message only when the assertion fails, so got->servers is
    // read only when got holds servers.
    ASSERT_FALSE(got) << got->servers.size() << " servers read";
    EXPECT_EQ(message_of(got.error()), subscription::too_many_servers);
    // The limit is half of what a million Server records alone would take. A fetch that parsed
    // every line before counting would pass it.
    const std::size_t million_records = 1'000'000 * sizeof(Server);
    EXPECT_LT(growth, million_records / 2) << "grew by " << (growth >> 20) << " MiB";
}

TEST_F(SubscriptionFetch, ATricklingBodyRunsIntoTheDeadline) {
    auto server = TestServer::plain([](const ReceivedRequest&) {
        // A link plus its newline is 108 bytes. In 4-byte pieces that is 27 pieces, about a second
        // at 40 ms apart, well past the 300 ms deadline. The deadline has to cover the whole
        // transfer and not just the gaps between pieces.
        return Reply{.body = link(1) + "\n", .piece = 4, .pause = 40ms};
    });
    auto client = client_with(std::nullopt, 300ms);
    auto got = fetch(client, server->url("/slow?token=s3cret"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().get_if<CoreError::Network>()) << got.error();
    EXPECT_NE(message_of(got.error()).find("timed out"), std::string::npos) << got.error();
    EXPECT_EQ(got.error().to_string().find("s3cret"), std::string::npos);
}

// A redirect's own body is thrown away. One that never ends must not hold the download until its
// deadline: the transfer goes on to the next address, or fails there, at once.
TEST_F(SubscriptionFetch, ARedirectWhoseBodyNeverEndsIsCutShort) {
    // Both redirects send a body that never ends. /moved leads on to a normal list, while /loop
    // points back to itself until the redirect limit ends the fetch.
    auto server = TestServer::plain([](const ReceivedRequest& r) {
        if (r.target == "/moved?token=1") {
            return Reply{.status = 302, .headers = {{"Location", "/list?token=1"}}, .body = "moved ", .endless = true};
        }
        if (r.target == "/loop?token=1") {
            return Reply{.status = 301, .headers = {{"Location", "/loop?token=1"}}, .body = "again ", .endless = true};
        }
        return Reply{.body = link(1) + "\n"};
    });
    // The deadline of the program's own client.
    auto client = client_with(std::nullopt, 30s);
    const std::pair<const char*, const char*> cases[] = {
        {"/moved?token=1", ""},
        {"/loop?token=1", "too many redirects"},
    };
    for (const auto& [path, message] : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto got = fetch(client, server->url(path));
        const auto took = std::chrono::steady_clock::now() - started;
        // Far below the 30 s deadline, so waiting on a redirect's endless body until the deadline
        // would fail this.
        ASSERT_LT(took, 10s) << path;
        // An empty message marks a row that should succeed with the one linked server.
        if (*message == '\0') {
            ASSERT_TRUE(got) << path << ": " << got.error();
            EXPECT_EQ(got->servers.size(), 1u) << path;
        } else {
            ASSERT_FALSE(got) << path;
            EXPECT_EQ(message_of(got.error()), message) << path;
        }
    }
}
