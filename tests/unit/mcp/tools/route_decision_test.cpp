// The expected route of a host (custom rules, then the domestic split, then the final rule), the
// address-range test behind "ip_cidr" rules, and the trace body of the exit-address probe.
#include <gtest/gtest.h>

#include "mcp/tools/route_decision.h"
#include "mcp/tools/vpn_status.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;

namespace {

// Gives fixed values to the fields these tests don't vary. A test that needs sourcePreset sets it
// on the returned rule.
CustomRouteRule rule(std::string type, std::string value, std::string outbound, std::string id = "r") {
    return CustomRouteRule{std::move(id),
                           std::move(type),
                           std::move(value),
                           std::move(outbound),
                           std::nullopt,
                           std::nullopt,
                           "t",
                           1};
}

// With the split off and no domestic list, a host that matches no rule falls through to the final
// proxy route. Rules meant to show a match therefore use direct, so the outbound alone tells
// whether they matched.
std::string outbound_for(std::string_view host, const std::vector<CustomRouteRule>& rules) {
    return explain_route_decision(host, rules, false, {}).first;
}

}  // namespace

TEST(RouteDecision, CustomRulesMatchByTheirType) {
    struct Case {
        CustomRouteRule rule;
        std::string host;
        bool matches;
    };
    // The host is cleaned before matching, but the rule is not: " Example.COM.. " matches the
    // value Example.com, while a trailing dot or leading space in the value prevents a match. Case
    // is ignored in values but counts in the rule type. A suffix must begin at a label boundary,
    // so badexample.com fails. A range needs a prefix length, where +8 and 008 both read as 8, and
    // matches only addresses of its own family, even at /0.
    const std::vector<Case> cases{
        {rule("domain", "Example.com", "direct"), " Example.COM.. ", true},
        {rule("domain", "example.com.", "direct"), "example.com", false},
        {rule("domain", " example.com", "direct"), "example.com", false},
        {rule("Domain", "example.com", "direct"), "example.com", false},
        {rule("domain_suffix", "example.com", "direct"), "a.b.example.com", true},
        {rule("domain_suffix", "example.com", "direct"), "badexample.com", false},
        {rule("domain_keyword", "ample.co", "direct"), "shop.example.com", true},
        {rule("process_name", "example.com", "direct"), "example.com", false},
        {rule("ip_cidr", "10.0.0.0/8", "direct"), "10.200.1.1", true},
        {rule("ip_cidr", "10.0.0.0/+8", "direct"), "10.200.1.1", true},
        {rule("ip_cidr", "10.0.0.0/008", "direct"), "10.200.1.1", true},
        {rule("ip_cidr", "10.1.2.3/8", "direct"), "10.9.9.9", true},
        {rule("ip_cidr", "10.0.0.0", "direct"), "10.0.0.0", false},
        {rule("ip_cidr", "10.0.0.0/33", "direct"), "10.0.0.1", false},
        {rule("ip_cidr", "10.0.0.0/-8", "direct"), "10.0.0.1", false},
        {rule("ip_cidr", "10.0.0.0/", "direct"), "10.0.0.1", false},
        {rule("ip_cidr", "::/0", "direct"), "2001:db8::1", true},
        {rule("ip_cidr", "::/0", "direct"), "1.2.3.4", false},
        {rule("ip_cidr", "0.0.0.0/0", "direct"), "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outbound_for(c.host, {c.rule}), c.matches ? "direct" : "proxy")
            << c.rule.ruleType << " " << c.rule.value << " / " << c.host;
}

TEST(RouteDecision, OrderAndExplanations) {
    // Both rules match shop.example.com. The first in the list wins, although the second names the
    // host exactly, so list order is the priority.
    const std::vector<CustomRouteRule> rules{rule("domain_keyword", "example", "direct", "k"),
                                             rule("domain", "shop.example.com", "proxy", "d")};
    auto [outbound, why] = explain_route_decision("shop.example.com", rules, false, {});
    EXPECT_EQ(outbound, "direct");
    EXPECT_EQ(why, (Json{{"outbound", "direct"},
                         {"preset", nullptr},
                         {"ruleId", "k"},
                         {"ruleType", "domain_keyword"},
                         {"source", "custom_rule"},
                         {"value", "example"}}));

    const std::vector<std::string> domestic{"CN", "Baidu.com"};
    auto custom = rule("domain", "www.baidu.com", "proxy");
    custom.sourcePreset = "baidu";
    // The split is on and would match this host too; a preset in the answer shows that the custom
    // rule was tried first.
    EXPECT_EQ(json_at(explain_route_decision("www.baidu.com", {custom}, true, domestic).second, {"preset"}),
              "baidu");
    auto [split, split_why] = explain_route_decision("WWW.baidu.com", {}, true, domestic);
    EXPECT_EQ(split, "direct");
    // The value is the list entry as written, Baidu.com, not the host or a lower-case form of it.
    EXPECT_EQ(split_why, (Json{{"outbound", "direct"},
                               {"ruleType", "domain_suffix"},
                               {"source", "smart_split_domestic"},
                               {"value", "Baidu.com"}}));
    // The same host and list with the split off: the list is ignored and the final rule decides.
    auto [final_route, final_why] = explain_route_decision("www.baidu.com", {}, false, domestic);
    EXPECT_EQ(final_route, "proxy");
    EXPECT_EQ(
        final_why,
        (Json{{"outbound", "proxy"}, {"ruleType", "final"}, {"source", "default_final"}, {"value", "*"}}));
}

TEST(RouteDecision, AddressRanges) {
    // Dereferences the parse result unchecked, so each text passed in must be a valid address
    // literal.
    const auto ip = [](std::string_view text) { return *parse_ip_literal(text); };
    EXPECT_TRUE(ip_in_cidr(ip("192.168.1.77"), ip("192.168.1.64"), 26));
    EXPECT_FALSE(ip_in_cidr(ip("192.168.1.128"), ip("192.168.1.64"), 26));
    // A zero prefix compares no bits, so any two addresses of one family match.
    EXPECT_TRUE(ip_in_cidr(ip("1.2.3.4"), ip("9.9.9.9"), 0));
    EXPECT_TRUE(ip_in_cidr(ip("1.2.3.4"), ip("1.2.3.4"), 32));
    // A prefix longer than the address is false even for equal addresses; the limits are 32 bits
    // here and 128 for IPv6 below.
    EXPECT_FALSE(ip_in_cidr(ip("1.2.3.4"), ip("1.2.3.4"), 33));
    EXPECT_TRUE(ip_in_cidr(ip("2001:db8::1"), ip("2001:db8::"), 32));
    EXPECT_FALSE(ip_in_cidr(ip("2001:db9::1"), ip("2001:db8::"), 32));
    EXPECT_FALSE(ip_in_cidr(ip("::1"), ip("::1"), 129));
    // An IPv4-mapped IPv6 address is not unwrapped, so it counts as IPv6 and never falls in an
    // IPv4 range.
    EXPECT_FALSE(ip_in_cidr(ip("::ffff:10.0.0.1"), ip("10.0.0.0"), 8));
}

TEST(ExitProbe, TraceBodyLines) {
    // Both line endings are accepted and blanks around a value are trimmed.
    const auto fields =
        parse_trace_body("fl=1\r\nip= 203.0.113.9 \nloc=DE\n colo=X\nLOC=no\ncolo=FRA\r\nloc=\n");
    EXPECT_EQ(fields.ip, "203.0.113.9");
    EXPECT_EQ(fields.loc, "");  // a later line replaces an earlier one, even with nothing
    EXPECT_EQ(fields.colo, "FRA");
    EXPECT_EQ(parse_trace_body("ip=1.1.1.1\nip=   ").ip, "");
    // Keys are case-sensitive and must start the line. A key never seen leaves the field unset,
    // which differs from one seen with an empty value.
    EXPECT_FALSE(parse_trace_body("IP=1.1.1.1\n ip=2.2.2.2").ip.has_value());
}
