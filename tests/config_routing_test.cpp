/*
 * Tests config::routing, which turns an EngineConfigInput (the server, a route preset, the tunnel
 * flag, listed domains and custom rules) into the engine's routing object. The expected rule order
 * is the server's own address sent direct first, the tunnel's DNS rule when the tunnel is on, then
 * the custom rules in stored order, and the preset's rules last. custom_rule isolates how a single
 * pattern is classified as an ip or a domain rule and rewritten. A golden file covers all of it
 * together.
 */
#include "config_routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden.hpp"

using namespace velmora;
using Json = nlohmann::json;

namespace {

// The server is given by an IP address, yet server_rule expects it as a "full:" domain match.
config::EngineConfigInput input_for(RoutePreset preset, bool tunnel = false) {
    config::EngineConfigInput input;
    input.server = Server{"s", Protocol::Trojan, "192.0.2.10", 443, Auth::Trojan{"pw"}, Transport::Tcp{}, Security::None{}};
    input.route_preset = preset;
    input.tunnel = tunnel;
    return input;
}

// Builds one field rule: a single match key, its value, and the outbound tag.
Json rule(const std::string& key, Json value, const std::string& outbound) {
    return {{"type", "field"}, {key, std::move(value)}, {"outboundTag", outbound}};
}

const Json server_rule = rule("domain", Json::array({"full:192.0.2.10"}), "direct");
// Present only with the tunnel on: DNS traffic on port 53 from the tun-in inbound goes to dns-out.
const Json tunnel_dns_rule = {
    {"type", "field"}, {"inboundTag", Json::array({"tun-in"})}, {"port", 53}, {"network", "udp,tcp"}, {"outboundTag", "dns-out"}};
const Json private_ip_rule = rule("ip", Json::array({"geoip:private"}), "direct");

// The single custom rule's matching member, as written between the server rule and the preset's rule.
Json custom_rule(const std::string& pattern, RuleTarget target = RuleTarget::Direct) {
    auto input = input_for(RoutePreset::All);
    input.custom_rules = {{pattern, target}};
    const Json rules = config::routing(input)["rules"];
    // The All preset alone yields exactly two rules, so with one custom rule there must be three,
    // and index 1 is the custom one.
    EXPECT_EQ(rules.size(), 3u);
    return rules.size() == 3 ? rules[1] : Json();
}

}  // namespace

// All keeps only the server rule and private addresses direct; everything else falls through to
// the default outbound.
TEST(Routing, PresetAllWithoutTunnelHasTwoRules) {
    EXPECT_EQ(config::routing(input_for(RoutePreset::All)),
              (Json{{"domainStrategy", "IPIfNonMatch"}, {"rules", Json::array({server_rule, private_ip_rule})}}));
}

// Smart adds private sites direct and the ads category blocked after the private address rule, and
// the tunnel puts the DNS rule second.
TEST(Routing, PresetSmartWithTunnelHasFiveRules) {
    const Json expected = Json::array({server_rule, tunnel_dns_rule, private_ip_rule,
                                       rule("domain", Json::array({"geosite:private"}), "direct"),
                                       rule("domain", Json::array({"geosite:category-ads-all"}), "block")});
    EXPECT_EQ(config::routing(input_for(RoutePreset::Smart, true))["rules"], expected);
}

TEST(Routing, OnlyListedSendsListedDomainsToProxyAndTheRestDirect) {
    // Catches all TCP and UDP traffic not matched earlier and sends it direct; with no listed
    // domains there is no proxy rule at all.
    const Json rest_direct = {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "direct"}};

    auto input = input_for(RoutePreset::OnlyListed);
    EXPECT_EQ(config::routing(input)["rules"], Json::array({server_rule, rest_direct}));

    // Listed domains are used as stored, not trimmed.
    input.listed_domains = {"example.com", " spaced.org"};
    EXPECT_EQ(config::routing(input)["rules"],
              Json::array({server_rule, rule("domain", Json::array({"domain:example.com", "domain: spaced.org"}), "proxy"),
                           rest_direct}));
}

TEST(Routing, CustomRulesComeBeforeThePresetInStoredOrder) {
    auto input = input_for(RoutePreset::Smart, true);
    input.custom_rules = {{"ads.example.com", RuleTarget::Direct}, {"geoip:cn", RuleTarget::Block},
                          {"10.0.0.0/8", RuleTarget::Proxy}};
    const Json rules = config::routing(input)["rules"];
    // Eight rules: the server rule, the DNS rule, three custom rules and Smart's three.
    ASSERT_EQ(rules.size(), 8u);
    EXPECT_EQ(rules[0], server_rule);
    EXPECT_EQ(rules[1], tunnel_dns_rule);
    EXPECT_EQ(rules[2], rule("domain", Json::array({"domain:ads.example.com"}), "direct"));
    EXPECT_EQ(rules[3], rule("ip", Json::array({"geoip:cn"}), "block"));
    EXPECT_EQ(rules[4], rule("ip", Json::array({"10.0.0.0/8"}), "proxy"));
    EXPECT_EQ(rules[5], private_ip_rule);
}

// The address is written with its case kept, not lower-cased.
TEST(Routing, ServerAddressRuleIsFirstAsStored) {
    auto input = input_for(RoutePreset::All);
    input.server.address = "Proxy.Example.COM";
    EXPECT_EQ(config::routing(input)["rules"][0], rule("domain", Json::array({"full:Proxy.Example.COM"}), "direct"));
}

// An ip rule needs a plain IPv4 address without leading zeros, an IPv6 address without zone or
// brackets, or such an address with a prefix length within the family's range; a single leading
// "+" in the prefix is dropped, while leading zeros there are kept. Surrounding white space is
// trimmed first. The lower-case prefixes pass through as they are, with geoip: the only one that
// makes an ip rule; anything else, the empty pattern included, becomes "domain:" plus the trimmed
// text.
TEST(Routing, PatternsChooseIpOrDomain) {
    struct Case { std::string pattern; std::string key; std::string value; };
    const Case cases[] = {
        // addresses
        {"192.0.2.10", "ip", "192.0.2.10"},
        {" \t192.0.2.10\n", "ip", "192.0.2.10"},
        {"\u3000192.0.2.10\u00a0", "ip", "192.0.2.10"},  // Unicode white space is trimmed too
        {"::1", "ip", "::1"},
        {"2001:db8::ffff:192.0.2.1", "ip", "2001:db8::ffff:192.0.2.1"},
        {"010.0.0.1", "domain", "domain:010.0.0.1"},
        {"1.2.3", "domain", "domain:1.2.3"},
        {"256.1.1.1", "domain", "domain:256.1.1.1"},
        {"fe80::1%eth0", "domain", "domain:fe80::1%eth0"},
        {"[::1]", "domain", "domain:[::1]"},
        // ranges
        {"  10.0.0.0/8  ", "ip", "10.0.0.0/8"},
        {"10.0.0.0/0", "ip", "10.0.0.0/0"},
        {"10.0.0.0/32", "ip", "10.0.0.0/32"},
        {"10.0.0.0/008", "ip", "10.0.0.0/008"},
        {"192.0.2.10/+8", "ip", "192.0.2.10/8"},  // the engine refuses the "+"
        {"2001:db8::/+64", "ip", "2001:db8::/64"},
        {"::/128", "ip", "::/128"},
        {"10.0.0.0/33", "domain", "domain:10.0.0.0/33"},  // above the family's maximum
        {"::/129", "domain", "domain:::/129"},
        {"192.0.2.10/300", "domain", "domain:192.0.2.10/300"},
        {"10.0.0.0/99999999999999999999", "domain", "domain:10.0.0.0/99999999999999999999"},
        {"10.0.0.0/", "domain", "domain:10.0.0.0/"},
        {"10.0.0.0/+", "domain", "domain:10.0.0.0/+"},
        {"10.0.0.0/++8", "domain", "domain:10.0.0.0/++8"},
        {"10.0.0.0/-8", "domain", "domain:10.0.0.0/-8"},
        {"10.0.0.0/ 8", "domain", "domain:10.0.0.0/ 8"},
        {"10.0.0.0/8/9", "domain", "domain:10.0.0.0/8/9"},
        {"010.0.0.0/8", "domain", "domain:010.0.0.0/8"},
        {"example.com/8", "domain", "domain:example.com/8"},
        // categories and prefixes
        {"geoip:cn", "ip", "geoip:cn"},
        {"geoip:", "ip", "geoip:"},
        {"geosite:cn", "domain", "geosite:cn"},
        {"keyword:ads", "domain", "keyword:ads"},
        {"regexp:^ads\\.", "domain", "regexp:^ads\\."},
        {"domain:example.com", "domain", "domain:example.com"},
        {"full:", "domain", "full:"},
        {"Full:x", "domain", "domain:Full:x"},
        {"GEOIP:cn", "domain", "domain:GEOIP:cn"},
        // plain names
        {"intranet", "domain", "domain:intranet"},
        {"", "domain", "domain:"},
        {"   ", "domain", "domain:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(custom_rule(c.pattern), rule(c.key, Json::array({c.value}), "direct"));
    }
}

// Each rule target maps to the outbound tag of the same name in lower case.
TEST(Routing, TargetsMapToOutboundTags) {
    EXPECT_EQ(custom_rule("a", RuleTarget::Proxy)["outboundTag"], "proxy");
    EXPECT_EQ(custom_rule("a", RuleTarget::Direct)["outboundTag"], "direct");
    EXPECT_EQ(custom_rule("a", RuleTarget::Block)["outboundTag"], "block");
}

TEST(Routing, CustomRulesMatchTheirGolden) {
    // Combines OnlyListed, the tunnel, listed domains and one pattern of each kind, so the golden
    // holds the full rule order in one object.
    auto input = input_for(RoutePreset::OnlyListed, true);
    input.listed_domains = {"example.com", "example.org"};
    input.custom_rules = {
        {"192.0.2.1", RuleTarget::Block},
        {"2001:db8::1", RuleTarget::Direct},
        {" 10.0.0.0/8 ", RuleTarget::Direct},
        {"192.0.2.0/+24", RuleTarget::Proxy},
        {"10.0.0.0/33", RuleTarget::Proxy},
        {"geoip:cn", RuleTarget::Direct},
        {"geosite:netflix", RuleTarget::Proxy},
        {"domain:example.net", RuleTarget::Proxy},
        {"full:www.example.net", RuleTarget::Direct},
        {"regexp:^ads[0-9]+\\.", RuleTarget::Block},
        {"keyword:tracker", RuleTarget::Block},
        {"Full:x", RuleTarget::Proxy},
        {"intranet", RuleTarget::Direct},
        {"", RuleTarget::Direct},
    };
    velmora::testing::expect_golden("config/routing_custom_rules.json", config::routing(input));
}
