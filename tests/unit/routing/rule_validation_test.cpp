/*
 * Table-driven checks of how proposed routing rules turn into stored rules or into a refusal. The
 * validate helper feeds each proposal to validate_proposed_rules with a fixed creator, the
 * embedded preset list and, unless a case says otherwise, TUN mode on Windows. Accepted cases
 * compare the resulting fields one by one, refusals compare the whole message text, so a changed
 * word or punctuation mark fails a test. Later tests cover what needs several proposals at once:
 * count limits, numbering, duplicates and the growth of one preset into several rules. The last
 * test calls the single-value checks directly.
 */
#include "routing/rule_validation.h"

#include <gtest/gtest.h>

#include "routing/service_presets.h"

using namespace kavro;

namespace {

// The list is read from the manifest on the first call and kept for the rest of the run, so
// references and pointers into it stay valid between calls. PresetExpansion relies on that when it
// holds a pointer to one preset.
const std::vector<ServicePreset>& presets() {
    static const auto list = list_service_presets(service_preset_manifest());
    return list;
}

// The defaults matter for process_name rows: that type needs TUN mode and a desktop platform, so
// an accepted process rule depends on both. "agent-x" comes back as createdBy.
Result<std::vector<CustomRouteRule>> validate(std::vector<ProposedRuleInput> proposals,
                                              std::string_view mode = "tun",
                                              std::string_view platform = "windows") {
    return validate_proposed_rules(proposals, mode, platform, "agent-x", presets());
}

// The note is left unset, which lets a preset write its own note; a test that wants a note sets it
// on the returned value.
ProposedRuleInput proposal(std::string type, std::string value, std::string outbound = "proxy") {
    return ProposedRuleInput{std::move(type), std::move(value), std::move(outbound), std::nullopt};
}

}  // namespace

TEST(RuleValidation, AcceptedRulesAreNormalisedWithStableIds) {
    struct Case {
        ProposedRuleInput input;
        const char* rule_type;
        const char* value;
        const char* id;
        const char* outbound;
    };
    const Case cases[] = {
        {proposal("domain", "..Example.COM"), "domain", "example.com", "rule_domain_example.com", "proxy"},
        {proposal(" Domain_Suffix ", " .Example.org\t", " Proxy "), "domain_suffix", "example.org",
         "rule_suffix_example.org", "proxy"},
        {proposal("domain", "my_host.example", "DIRECT"), "domain", "my_host.example",
         "rule_domain_my_host.example", "direct"},
        {proposal("domain_keyword", "Comm"), "domain_keyword", "comm", "rule_kw_comm", "proxy"},
        {proposal("ip_cidr", "1.2.3.0/24"), "ip_cidr", "1.2.3.0/24", "rule_cidr_1.2.3.0_24", "proxy"},
        {proposal("ip_cidr", " 1.2.3.4/+024 "), "ip_cidr", "1.2.3.4/24", "rule_cidr_1.2.3.4_24", "proxy"},
        {proposal("ip_cidr", "2001:db8::/32"), "ip_cidr", "2001:db8::/32", "rule_cidr_2001_db8___32",
         "proxy"},
        {proposal("ip_cidr", "2001:0DB8:0:0:1:0:0:1/128"), "ip_cidr", "2001:db8::1:0:0:1/128",
         "rule_cidr_2001_db8__1_0_0_1_128", "proxy"},
        {proposal("ip_cidr", "::ffff:8.8.8.8/120"), "ip_cidr", "::ffff:8.8.8.8/120",
         "rule_cidr___ffff_8.8.8.8_120", "proxy"},
        {proposal("process_name", "Chrome.exe"), "process_name", "Chrome.exe", "rule_proc_chrome.exe",
         "proxy"},
        {proposal("process_name", " Claude Helper "), "process_name", "Claude Helper",
         "rule_proc_claude helper", "proxy"},
    };
    for (const auto& c : cases) {
        auto r = validate({c.input});
        // A refusal has to end the test here, because the lines below read through r.
        ASSERT_TRUE(r) << c.input.value << ": " << r.message();
        ASSERT_EQ(r->size(), 1u);
        const CustomRouteRule& rule = r->front();
        EXPECT_EQ(rule.ruleType, c.rule_type);
        EXPECT_EQ(rule.value, c.value);
        EXPECT_EQ(rule.id, c.id);
        EXPECT_EQ(rule.outbound, c.outbound);
        EXPECT_EQ(rule.createdBy, "agent-x");
        // Without a preset behind the rule and without a note in the proposal, both fields stay
        // empty; PresetExpansion covers the filled case.
        EXPECT_FALSE(rule.sourcePreset);
        EXPECT_FALSE(rule.note);
    }
}

TEST(RuleValidation, RefusalsCarryTheirExactTexts) {
    struct Case {
        ProposedRuleInput input;
        std::string message;
        // These two come last and have defaults, so a row may stop after the message and then runs
        // as TUN on Windows.
        const char* mode = "tun";
        const char* platform = "windows";
    };
    // Each row sends a single proposal, hence the fixed "#1". The two range texts end in an open
    // full-width bracket; the row adds the CIDR and closes it.
    const std::string cidr = "INVALID_IP_CIDR: 规则 #1 ";
    const std::string lan = "不能对局域网或回环私有地址段（";
    const std::string general = "不能对私有、回环、链路本地或保留地址段（";
    // The rows also fix the order of the checks. /256 does not read as a length at all, while /33
    // reads and then fails the range. fd00::/8 is refused for its width and fd00::/64 for being
    // private, so width is tested first. The android row also passes proxy mode yet expects the
    // platform text, so the platform is tested before the mode. Domains, types and preset names
    // are quoted after trimming, but the CIDR length is quoted with its inner space.
    const Case cases[] = {
        {proposal("domain", "x.com", "reject"),
         "UNSUPPORTED_OUTBOUND: 规则 #1 的出站类型 'reject' 不受支持。当前内核仅支持 'proxy'（当前 VPN "
         "出口）和 "
         "'direct'（直连）。"},
        // The outbound is tested before the type, and quoted as given.
        {proposal("regex", ".*", " Block "),
         "UNSUPPORTED_OUTBOUND: 规则 #1 的出站类型 ' Block ' 不受支持。当前内核仅支持 'proxy'（当前 VPN "
         "出口）和 "
         "'direct'（直连）。"},
        {proposal(" GEOIP ", "cn"),
         "UNSUPPORTED_RULE_TYPE: 规则类型 'geoip' 不受支持。当前仅开放内核真实支持的 "
         "domain、domain_suffix、domain_keyword、ip_cidr、process_name（仅 TUN 模式）与 service_preset。"},
        {proposal("domain", "example.com."),
         "INVALID_DOMAIN: 规则 #1 的域名 'example.com.' 格式无效（不支持通配符、IP 或全网匹配）。"},
        {proposal("domain", " *.example.com "),
         "INVALID_DOMAIN: 规则 #1 的域名 '*.example.com' 格式无效（不支持通配符、IP 或全网匹配）。"},
        {proposal("domain", "1.2.3.4"),
         "INVALID_DOMAIN: 规则 #1 的域名 '1.2.3.4' 格式无效（不支持通配符、IP 或全网匹配）。"},
        {proposal("domain", "localhost"),
         "INVALID_DOMAIN: 规则 #1 的域名 'localhost' 格式无效（不支持通配符、IP 或全网匹配）。"},
        {proposal("domain_suffix", "a..b"), "INVALID_DOMAIN_SUFFIX: 规则 #1 的域名后缀 'a..b' 格式无效。"},
        {proposal("domain_suffix", "-a.com"),
         "INVALID_DOMAIN_SUFFIX: 规则 #1 的域名后缀 '-a.com' 格式无效。"},
        {proposal("domain_suffix", "例子.com"),
         "INVALID_DOMAIN_SUFFIX: 规则 #1 的域名后缀 '例子.com' 格式无效。"},
        {proposal("domain_suffix", std::string(64, 'a') + ".com"),
         "INVALID_DOMAIN_SUFFIX: 规则 #1 的域名后缀 '" + std::string(64, 'a') + ".com' 格式无效。"},
        {proposal("domain_keyword", "com"),
         "INVALID_DOMAIN_KEYWORD: 规则 #1 的域名关键字 'com' 无效或过于宽泛（至少 3 "
         "个字符，且不能为顶级域名）。"},
        {proposal("domain_keyword", "ab"),
         "INVALID_DOMAIN_KEYWORD: 规则 #1 的域名关键字 'ab' 无效或过于宽泛（至少 3 "
         "个字符，且不能为顶级域名）。"},
        {proposal("domain_keyword", "foo_bar"),
         "INVALID_DOMAIN_KEYWORD: 规则 #1 的域名关键字 'foo_bar' 无效或过于宽泛（至少 3 "
         "个字符，且不能为顶级域名）。"},
        {proposal("ip_cidr", "8.8.8.8"), cidr + "IP CIDR 规则必须包含掩码前缀（例如 1.2.3.0/24）：8.8.8.8"},
        {proposal("ip_cidr", "08.8.8.8/24"), cidr + "无效的 IP 地址：08.8.8.8"},
        {proposal("ip_cidr", "fe80::1%eth0/64"), cidr + "无效的 IP 地址：fe80::1%eth0"},
        {proposal("ip_cidr", "8.8.8.0/-8"), cidr + "无效的 CIDR 掩码长度：-8"},
        {proposal("ip_cidr", "8.8.8.0/256"), cidr + "无效的 CIDR 掩码长度：256"},
        {proposal("ip_cidr", "8.8.8.0/24/1"), cidr + "无效的 CIDR 掩码长度：24/1"},
        {proposal("ip_cidr", "8.8.8.0/ 24"), cidr + "无效的 CIDR 掩码长度： 24"},
        {proposal("ip_cidr", "8.8.8.0/7"),
         cidr + "拒绝应用过宽或全网段 IPv4 CIDR（/7），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。"},
        {proposal("ip_cidr", "8.8.8.0/33"),
         cidr + "拒绝应用过宽或全网段 IPv4 CIDR（/33），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。"},
        {proposal("ip_cidr", "10.1.0.0/16"), cidr + lan + "10.1.0.0/16）设置自定义分流规则。"},
        {proposal("ip_cidr", "192.168.1.0/24"), cidr + lan + "192.168.1.0/24）设置自定义分流规则。"},
        {proposal("ip_cidr", "127.0.0.1/32"), cidr + lan + "127.0.0.1/32）设置自定义分流规则。"},
        {proposal("ip_cidr", "172.31.0.0/16"), cidr + lan + "172.31.0.0/16）设置自定义分流规则。"},
        {proposal("ip_cidr", "100.64.0.0/10"), cidr + general + "100.64.0.0/10）设置自定义分流规则。"},
        {proposal("ip_cidr", "224.0.0.0/8"), cidr + general + "224.0.0.0/8）设置自定义分流规则。"},
        {proposal("ip_cidr", "fd00::/64"),
         cidr + "不能对本地或私有 IPv6 地址段（fd00::/64）设置自定义分流规则。"},
        {proposal("ip_cidr", "::1/128"),
         cidr + "不能对本地或私有 IPv6 地址段（::1/128）设置自定义分流规则。"},
        {proposal("ip_cidr", "fe80::/64"), cidr + general + "fe80::/64）设置自定义分流规则。"},
        {proposal("ip_cidr", "::ffff:10.0.0.1/128"),
         cidr + general + "::ffff:10.0.0.1/128）设置自定义分流规则。"},
        {proposal("ip_cidr", "fd00::/8"),
         cidr + "拒绝应用过宽或全网段 IPv6 CIDR（/8），子网掩码需在 /16 到 /128 之间。"},
        {proposal("process_name", "curl"),
         "PROCESS_RULE_REQUIRES_TUN_MODE: "
         "当前处于系统代理（proxy）模式，内核无法识别发起连接的本地进程名；请先切换到 "
         "TUN 虚拟网卡模式后再使用 process_name 规则，系统不会将其静默改为全局规则。",
         "proxy"},
        {proposal("process_name", "curl"),
         "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: 当前移动平台不支持 process_name "
         "进程规则；拒绝静默降级为全局规则。",
         "proxy", "android"},
        {proposal("process_name", "C:\\apps\\x.exe"),
         "INVALID_PROCESS_NAME: 规则 #1 process_name 仅支持可执行文件名称（如 chromium、curl 或 "
         "claude），不支持路径或通配符。"},
        {proposal("process_name", "*.exe"),
         "INVALID_PROCESS_NAME: 规则 #1 process_name 仅支持可执行文件名称（如 chromium、curl 或 "
         "claude），不支持路径或通配符。"},
        {proposal("process_name", "微信.exe"),
         "INVALID_PROCESS_NAME: 规则 #1 进程名称包含非法字符：微信.exe"},
        {proposal("process_name", "   "),
         "INVALID_PROCESS_NAME: 规则 #1 进程名称不能为空且长度不能超过 120 个字符。"},
        {proposal("process_name", std::string(121, 'a')),
         "INVALID_PROCESS_NAME: 规则 #1 进程名称不能为空且长度不能超过 120 个字符。"},
        {proposal("service_preset", " openai2 "),
         "UNKNOWN_SERVICE_PRESET: 未找到已验证的服务预设 "
         "'openai2'。为防止模型凭空编造依赖域名，仅允许使用内置已验证预设：["
         "alibaba, amap, anthropic, baidu, bilibili, github, google, openai, qichacha, telegram, wechat, "
         "xiaohongshu]。"},
    };
    // The table stops at the first row that is wrongly accepted, since there would be no refusal
    // text to compare.
    for (const auto& c : cases) {
        auto r = validate({c.input}, c.mode, c.platform);
        ASSERT_FALSE(r) << c.input.ruleType << " " << c.input.value;
        EXPECT_EQ(r.message(), c.message);
    }
}

TEST(RuleValidation, CountsAndOrder) {
    EXPECT_EQ(validate({}).message(), "INVALID_RULES_EMPTY: 拟议规则列表不能为空。");
    // One more than the limit of 50. The entries are identical and valid, so nothing but the count
    // can cause the refusal.
    std::vector<ProposedRuleInput> many(51, proposal("domain", "a.com"));
    EXPECT_EQ(validate(many).message(), "INVALID_RULES_TOO_MANY: 单次最多允许预览或变更 50 条规则。");
    // Back to exactly 50 proposals, the last one now a preset with 11 suffixes: 49 + 11 = 60 rules
    // leave the call.
    many.pop_back();
    many.back() = proposal("service_preset", "alibaba");
    auto fifty = validate(many);
    ASSERT_TRUE(fifty) << fifty.message();
    EXPECT_EQ(fifty->size(), 49u + 11u);  // the bound counts proposals, not rules
    // One call gives all its rules the same creation time, those expanded from a preset included.
    for (const auto& rule : *fifty) EXPECT_EQ(rule.createdAt, fifty->front().createdAt);

    // The number in a message is the proposal's place; a preset proposal counts once.
    auto second = validate({proposal("service_preset", "amap"), proposal("domain", "bad..name")});
    EXPECT_EQ(second.message(),
              "INVALID_DOMAIN: 规则 #2 的域名 'bad..name' 格式无效（不支持通配符、IP 或全网匹配）。");
    // Duplicates pass here; the plan builder matches them.
    auto dup = validate({proposal("domain", "a.com"), proposal("domain", "A.com")});
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->size(), 2u);
}

TEST(RuleValidation, PresetExpansion) {
    // The id is matched without regard to case, and "direct" differs from the preset's own "proxy"
    // so that the outbound check below can tell the two apart.
    ProposedRuleInput p = proposal("service_preset", "OpenAI", "direct");
    auto r = validate({proposal("domain", "first.com"), p});
    ASSERT_TRUE(r) << r.message();
    // One plain rule plus the four openai suffixes. The expanded rules stand where their proposal
    // stood, after first.com.
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].value, "first.com");
    const ServicePreset* openai = nullptr;
    for (const auto& preset : presets())
        if (preset.id == "openai") openai = &preset;
    ASSERT_NE(openai, nullptr);
    // The offset of one skips first.com. The bound of 4 must follow the preset's suffix count, or
    // domainSuffix[i] would be read past its end.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& rule = (*r)[i + 1];
        EXPECT_EQ(rule.ruleType, "domain_suffix");
        EXPECT_EQ(rule.value, openai->domainSuffix[i]);
        EXPECT_EQ(rule.id, "rule_suffix_" + openai->domainSuffix[i]);
        EXPECT_EQ(rule.outbound, "direct");  // the proposal's outbound, not the preset's
        EXPECT_EQ(rule.sourcePreset, "openai");
        EXPECT_EQ(rule.note, openai->name + " (" + openai->source + ")");
    }
    // A note in the proposal replaces the text built from the preset's name and source.
    p.note = "mine";
    auto noted = validate({p});
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->front().note, "mine");
}

TEST(RuleValidation, SingleValueTests) {
    EXPECT_TRUE(validate_rule_domain("  .Sub.Example.com "));
    EXPECT_FALSE(validate_rule_domain("*"));
    EXPECT_FALSE(validate_rule_domain("::1"));
    EXPECT_FALSE(validate_rule_domain("nodot"));
    // The first label alone has 250 characters, far over the 63 that the next line accepts.
    EXPECT_FALSE(validate_rule_domain(std::string(250, 'a') + ".com"));
    // Both labels sit exactly at the limit of 63; the refusal table holds the matching case with
    // 64.
    EXPECT_TRUE(validate_rule_domain(std::string(63, 'a') + "." + std::string(63, 'b')));
    // A dot is allowed inside a keyword, unlike the underscore of "foo_bar" in the refusal table.
    EXPECT_TRUE(is_valid_domain_keyword("a.b"));
    EXPECT_FALSE(is_valid_domain_keyword(std::string(65, 'a')));
    // Top-level names are refused in upper case too. Only the whole word counts: "Comm" is
    // accepted above although it contains "com".
    EXPECT_FALSE(is_valid_domain_keyword("NET"));
    // Type, value and outbound make up the summary; the other fields leave no trace in it.
    EXPECT_EQ(
        format_rule_summary(CustomRouteRule{"i", "domain_suffix", "example.org", "proxy", {}, {}, "a", 0}),
        "domain_suffix:example.org -> proxy");
}
