/*
 * Checks how a user's own routing rules become route rules and DNS rules for the engine. Each test
 * builds its rules with rule(), passes them with the proxy's outbound tag and a mode to
 * build_custom_route_rules, and compares the two lists that come back. Both lists keep the order
 * of the input, but the DNS list can be shorter, since rules on addresses or programs have no DNS
 * counterpart here.
 */
#include "engine/custom_route_rules.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

// The id is made from the value alone, so two rules with the same value share an id, as the two
// example.org rules below do.
CustomRouteRule rule(const char* type, const char* value, const char* outbound) {
    CustomRouteRule r;
    r.id = std::string("r-") + value;
    r.ruleType = type;
    r.value = value;
    r.outbound = outbound;
    r.createdBy = "user";
    return r;
}

// Wraps the rules in one JSON array so that a single comparison covers their number, order and
// content.
Json list(const std::vector<Json>& rules) {
    return Json(rules);
}

}  // namespace

TEST(CustomRouteRules, EveryKindInPolicyOrderWithItsPath) {
    const std::vector<CustomRouteRule> rules = {
        rule("domain", "Api.Example.com ", "direct"),   rule("domain_suffix", "example.org", "proxy"),
        rule("domain_keyword", "video", "Direct"),  // other letter case: the proxy
        rule("ip_cidr", "203.0.113.0/24", "direct"),    rule("process_name", "game.exe", "proxy"),
        rule("Domain", "ignored.example", "direct"),    rule("geoip", "cn", "direct"),
        rule("domain_suffix", "example.org", "direct"),  // like rules are not merged
    };
    // Eight rules go in and six come out: kinds are matched in exact letter case, so "Domain" is
    // dropped, and "geoip" yields nothing either.
    const auto out = build_custom_route_rules(rules, "chain-exit", "tun");
    EXPECT_EQ(list(out.route_rules), Json::parse(R"([
        {"action":"route","domain":["Api.Example.com "],"outbound":"direct"},
        {"action":"route","domain_suffix":["example.org"],"outbound":"chain-exit"},
        {"action":"route","domain_keyword":["video"],"outbound":"chain-exit"},
        {"action":"route","ip_cidr":["203.0.113.0/24"],"outbound":"direct"},
        {"action":"route","outbound":"chain-exit","process_name":["game.exe"]},
        {"action":"route","domain_suffix":["example.org"],"outbound":"direct"}])"));
    // Only the domain kinds appear here. A rule sent direct resolves through cn-dns, one sent to
    // the proxy through proxy-dns.
    EXPECT_EQ(list(out.dns_rules), Json::parse(R"([
        {"action":"route","domain":["Api.Example.com "],"server":"cn-dns"},
        {"action":"route","domain_suffix":["example.org"],"server":"proxy-dns"},
        {"action":"route","domain_keyword":["video"],"server":"proxy-dns"},
        {"action":"route","domain_suffix":["example.org"],"server":"cn-dns"}])"));
}

TEST(CustomRouteRules, ProgramRulesOnlyInTunMode) {
    const std::vector<CustomRouteRule> rules = {rule("process_name", "game.exe", "direct"),
                                                rule("ip_cidr", "198.51.100.0/24", "proxy")};
    // The mode is compared exactly: "TUN" and an empty mode both drop the program rule.
    for (const char* mode : {"proxy", "TUN", ""}) {
        const auto out = build_custom_route_rules(rules, "proxy", mode);
        EXPECT_EQ(list(out.route_rules),
                  Json::parse(R"([{"action":"route","ip_cidr":["198.51.100.0/24"],"outbound":"proxy"}])"))
            << mode;
        EXPECT_TRUE(out.dns_rules.empty());
    }
    const auto tun = build_custom_route_rules(rules, "proxy", "tun");
    ASSERT_EQ(tun.route_rules.size(), 2u);
    EXPECT_EQ(tun.route_rules[0],
              Json::parse(R"({"action":"route","outbound":"direct","process_name":["game.exe"]})"));
}

TEST(CustomRouteRules, ThreeRulesGiveThreeRouteAndTwoDnsRules) {
    const auto out = build_custom_route_rules(
        {rule("domain", "a.example", "proxy"), rule("ip_cidr", "192.0.2.0/24", "proxy"),
         rule("domain_keyword", "cdn", "proxy")},
        "proxy", "proxy");
    ASSERT_EQ(out.route_rules.size(), 3u);
    ASSERT_EQ(out.dns_rules.size(), 2u);
    EXPECT_TRUE(out.route_rules[1].contains("ip_cidr"));
    EXPECT_TRUE(out.dns_rules[0].contains("domain"));
    EXPECT_TRUE(out.dns_rules[1].contains("domain_keyword"));
}
