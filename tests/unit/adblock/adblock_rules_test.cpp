/*
 * Checks the functions that turn hosts text and an allowlist into a DNS reject rule. Text goes
 * through the parser to become a sorted list of distinct names, and the builder joins that list
 * with the allowlist or answers an error message. The tests pin the limits on both sides: 99
 * against 100 blocked names, 500 against 501 allowed ones. They share no state, so their order
 * does not matter.
 */
#include "adblock/adblock_rules.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

using kavro::testing::json_at;

using namespace kavro;

namespace {

// `count` distinct valid names, one per hosts line.
std::string hosts_with(std::size_t count, std::string_view sink = "0.0.0.0") {
    // The heading is a comment that yields no name, so the parsed count equals `count` exactly,
    // which the limit tests rely on.
    std::string text = "# generated\n";
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(sink) + " ad" + std::to_string(i) + ".example.com\n";
    return text;
}

std::vector<std::string> allowlist_of(std::size_t count) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back("ok" + std::to_string(i) + ".example.org");
    return list;
}

}  // namespace

TEST(AdblockRules, HostsParsing) {
    struct Case {
        const char* text;
        std::vector<std::string> domains;
    };
    const Case cases[] = {
        {"0.0.0.0 a.com b.com\tc.com\r\n", {"a.com", "b.com", "c.com"}},
        {"127.0.0.1 B.COM\n:: a.com\n", {"a.com", "b.com"}},
        {"1.2.3.4 a.com\n0.0.0.1 b.com\n", {}},
        {"0.0.0.0 a.com # b.com\n#0.0.0.0 c.com\n0.0.0.0 d.com#e.com", {"a.com", "d.com"}},
        {"0.0.0.0 localhost.localdomain x.localhost localhost single under_score.com -a.com a-.com a..com "
         ".a.com",
         {}},
        {"  0.0.0.0   z.com  \n0.0.0.0 z.com a.com\n", {"a.com", "z.com"}},
        // Any Unicode white space separates fields; non-ASCII names are refused.
        {"0.0.0.0\xE3\x80\x80w.com\xC2\xA0x.com 例子.com\n", {"w.com", "x.com"}},
        {"0.0.0.0\n\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hosts_domains(c.text), c.domains) << c.text;

    // A label may hold 63 characters but not 64. The refused name comes first, which shows that it
    // does not cost the line its later names.
    const std::string long_label =
        "0.0.0.0 " + std::string(64, 'a') + ".com " + std::string(63, 'b') + ".com";
    EXPECT_EQ(parse_hosts_domains(long_label), std::vector<std::string>{std::string(63, 'b') + ".com"});
}

TEST(AdblockRules, HostsDomainTest) {
    EXPECT_TRUE(is_valid_hosts_domain("a-b.c0m"));
    for (const char* bad :
         {"Ads.com", "a_b.com", "com", ".a.com", "a.com.", "a..com", "-a.com", "a.-com", "ä.com", ""})
        EXPECT_FALSE(is_valid_hosts_domain(bad)) << bad;
    // The loop stops at 254 characters and the cut to 253 drops the final dot, leaving 127
    // one-letter labels. Appending "a" makes a valid label "aa", so only the total length of 254
    // can cause the refusal.
    std::string name;
    while (name.size() < 253) name += "a.";
    name.resize(253);
    if (name.back() == '.') name.back() = 'a';
    EXPECT_TRUE(is_valid_hosts_domain(name));
    EXPECT_FALSE(is_valid_hosts_domain(name + "a"));
}

TEST(AdblockRules, AllowlistNormalisation) {
    // Lower-casing touches ASCII letters only, so Ü stays. Blank entries go, while order and
    // duplicates are kept.
    EXPECT_EQ(normalize_allowlist({"  Example.COM ", "   ", "", "a.com", "a.com", "\xE3\x80\x80Ü.com"}),
              (std::vector<std::string>{"example.com", "a.com", "a.com", "Ü.com"}));
}

TEST(AdblockRules, DnsRuleInBothForms) {
    const std::string hosts = hosts_with(100);
    auto plain = build_adblock_dns_rule(hosts, {});
    ASSERT_TRUE(plain) << plain.message();
    // An empty allowlist gives the short form, with just an action and the names.
    EXPECT_EQ(plain->size(), 2u);
    EXPECT_EQ(json_at(*plain, {"action"}), "reject");
    EXPECT_EQ(json_at(*plain, {"domain"}).size(), 100u);
    EXPECT_EQ(json_at(*plain, {"domain", 0}), "ad0.example.com");
    // "ad1." sorts before "ad10" because '.' is a lower byte than '0'.
    EXPECT_EQ(json_at(*plain, {"domain", 1}), "ad1.example.com");
    EXPECT_EQ(json_at(*plain, {"domain", 2}), "ad10.example.com");  // ascending byte order

    auto logical = build_adblock_dns_rule(hosts, {"z.com", "a.com", "z.com"});
    ASSERT_TRUE(logical) << logical.message();
    const std::string text = dump_compact(*logical);
    EXPECT_EQ(text.substr(0, 55), R"({"action":"reject","mode":"and","rules":[{"domain":["ad)");
    // The inverted suffix entry combined by "and" exempts allowlisted names from the block. The
    // builder copies the allowlist as given, including the repeated z.com.
    EXPECT_NE(text.find(R"(]},{"domain_suffix":["z.com","a.com","z.com"],"invert":true}],"type":"logical"})"),
              std::string::npos)
        << text;
}

TEST(AdblockRules, Limits) {
    EXPECT_EQ(build_adblock_dns_rule(hosts_with(99), {}).message(), "广告规则无效，已保留之前的规则。");
    // 150 entries that hold only 99 distinct names.
    EXPECT_EQ(build_adblock_dns_rule(hosts_with(99) + hosts_with(51), {}).message(),
              "广告规则无效，已保留之前的规则。");
    EXPECT_EQ(build_adblock_dns_rule(hosts_with(99), {"Bad_Name.com"}).message(),
              "广告规则无效，已保留之前的规则。");  // the list is checked first

    const std::string hosts = hosts_with(100);
    EXPECT_TRUE(build_adblock_dns_rule(hosts, allowlist_of(500)));
    // One entry too many gets the same message as an invalid name, though all 501 names are valid.
    EXPECT_EQ(build_adblock_dns_rule(hosts, allowlist_of(501)).message(), "允许名单包含无效域名。");
    // The builder does not normalise: Upper.com and " a.com" are refused here, so callers must run
    // `normalize_allowlist` first. One bad entry refuses the whole list, even after a good one.
    for (const char* bad : {"under_score.com", "Upper.com", " a.com", "single"})
        EXPECT_EQ(build_adblock_dns_rule(hosts, {"a.com", bad}).message(), "允许名单包含无效域名。") << bad;
}

TEST(AdblockRules, BuiltinListIsUsable) {
    const std::string_view builtin = builtin_adblock_hosts();
    EXPECT_GE(builtin.size(), 100205u);
    // Also fails when there is no line end at all, since npos + 1 wraps to 0.
    EXPECT_EQ(builtin.find('\n'), builtin.find("\r\n") + 1);
    std::size_t lf = 0;
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < builtin.size(); ++i) {
        lf += builtin[i] == '\n';
        crlf += builtin[i] == '\n' && i > 0 && builtin[i - 1] == '\r';
    }
    EXPECT_EQ(lf, crlf);  // CRLF line ends only
    EXPECT_GE(parse_hosts_domains(builtin).size(), 2854u);
    EXPECT_TRUE(build_adblock_dns_rule(builtin, {}));
}
