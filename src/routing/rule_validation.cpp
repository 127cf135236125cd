/*
 * Turns proposed routing rules into CustomRouteRule values, or into a single failure message.
 * validate_proposed_rules trims and lower-cases the outbound and the type, sends the value to the
 * check for that type, and builds the rule from the normalised text, so that id and stored value
 * agree. The first bad proposal ends the run and discards the rules built before it. The checks
 * keep no state and can be called on their own; those for domains and keywords answer yes or no,
 * while those for CIDR blocks and process names return the text to store.
 */
#include "routing/rule_validation.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "net/public_address.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {
namespace {

namespace messages {
// The part before the first colon is a fixed code in front of the readable text. Placeholders are
// filled in order, so a change to the wording must keep their number and sequence in step with the
// fill_text calls.
constexpr std::string_view rules_empty = "INVALID_RULES_EMPTY: 拟议规则列表不能为空。";
constexpr std::string_view rules_too_many = "INVALID_RULES_TOO_MANY: 单次最多允许预览或变更 50 条规则。";
constexpr std::string_view unsupported_outbound =
    "UNSUPPORTED_OUTBOUND: 规则 #{} 的出站类型 '{}' 不受支持。当前内核仅支持 'proxy'（当前 VPN 出口）和 "
    "'direct'（直连）。";
constexpr std::string_view unsupported_rule_type =
    "UNSUPPORTED_RULE_TYPE: 规则类型 '{}' 不受支持。当前仅开放内核真实支持的 "
    "domain、domain_suffix、domain_keyword、ip_cidr、process_name（仅 TUN 模式）与 service_preset。";
constexpr std::string_view invalid_domain =
    "INVALID_DOMAIN: 规则 #{} 的域名 '{}' 格式无效（不支持通配符、IP 或全网匹配）。";
constexpr std::string_view invalid_domain_suffix =
    "INVALID_DOMAIN_SUFFIX: 规则 #{} 的域名后缀 '{}' 格式无效。";
constexpr std::string_view invalid_domain_keyword =
    "INVALID_DOMAIN_KEYWORD: 规则 #{} 的域名关键字 '{}' 无效或过于宽泛（至少 3 个字符，且不能为顶级域名）。";
// The second placeholder takes a complete sentence from the cidr_ messages below;
// invalid_process_name does the same with the process_name_ messages.
constexpr std::string_view invalid_ip_cidr = "INVALID_IP_CIDR: 规则 #{} {}";
constexpr std::string_view invalid_process_name = "INVALID_PROCESS_NAME: 规则 #{} {}";
constexpr std::string_view unsupported_on_platform =
    "UNSUPPORTED_RULE_TYPE_ON_PLATFORM: 当前移动平台不支持 process_name 进程规则；拒绝静默降级为全局规则。";
constexpr std::string_view process_rule_requires_tun =
    "PROCESS_RULE_REQUIRES_TUN_MODE: 当前处于系统代理（proxy）模式，"
    "内核无法识别发起连接的本地进程名；请先切换到 TUN 虚拟网卡模式后再使用 process_name 规则，"
    "系统不会将其静默改为全局规则。";
constexpr std::string_view unknown_service_preset =
    "UNKNOWN_SERVICE_PRESET: 未找到已验证的服务预设 '{}'。"
    "为防止模型凭空编造依赖域名，仅允许使用内置已验证预设：[{}]。";

constexpr std::string_view cidr_needs_prefix = "IP CIDR 规则必须包含掩码前缀（例如 1.2.3.0/24）：{}";
constexpr std::string_view cidr_bad_address = "无效的 IP 地址：{}";
constexpr std::string_view cidr_bad_prefix = "无效的 CIDR 掩码长度：{}";
constexpr std::string_view cidr_v4_too_wide =
    "拒绝应用过宽或全网段 IPv4 CIDR（/{}），为防止误劫持全局流量，子网掩码需在 /8 到 /32 之间。";
constexpr std::string_view cidr_v4_local = "不能对局域网或回环私有地址段（{}）设置自定义分流规则。";
constexpr std::string_view cidr_v6_too_wide =
    "拒绝应用过宽或全网段 IPv6 CIDR（/{}），子网掩码需在 /16 到 /128 之间。";
constexpr std::string_view cidr_v6_local = "不能对本地或私有 IPv6 地址段（{}）设置自定义分流规则。";
constexpr std::string_view cidr_not_public =
    "不能对私有、回环、链路本地或保留地址段（{}）设置自定义分流规则。";

constexpr std::string_view process_name_length = "进程名称不能为空且长度不能超过 120 个字符。";
constexpr std::string_view process_name_path =
    "process_name 仅支持可执行文件名称（如 chromium、curl 或 claude），不支持路径或通配符。";
constexpr std::string_view process_name_char = "进程名称包含非法字符：{}";
}  // namespace messages

// Limits the proposals, not the resulting rules: one service preset can expand into several.
constexpr std::size_t kMaxProposals = 50;
constexpr std::size_t kMaxProcessNameBytes = 120;

// Drops every leading dot, so ".example.com" and "example.com" become the same value and get the
// same id.
std::string_view strip_leading_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return s;
}

// Explicit ranges rather than std::isalnum, which depends on the locale and is undefined for
// negative char values. Bytes of a multi-byte UTF-8 character therefore count as not alphanumeric.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unsigned decimal with an optional "+", as a number of at most 255.
std::optional<unsigned> parse_prefix_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The cap prevents overflow and leaves the real limit to the caller, which knows the
        // address family. "/33" on IPv4 passes here and is refused by the range check, while
        // "/256" is already a malformed prefix.
        if (value > 255) return std::nullopt;
    }
    return value;
}

std::string ipv4_text(const Ipv4Address& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first
// on a tie) as "::"; an IPv4-mapped address keeps its IPv4 part in dotted decimal.
std::string ipv6_text(const Ipv6Address& a) {
    std::array<unsigned, 8> groups{};
    // Joins two bytes, high one first, into a group: 0x20 and 0x01 give 0x2001.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) return "::ffff:" + ipv4_text({a[12], a[13], a[14], a[15]});

    // 8 means "no run", since no group has that index.
    std::size_t best_start = 8;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater, so the earlier of two equal runs wins: 2001:db8:0:0:1:0:0:1 is printed
        // as 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0", not shortened.
    if (best_len < 2) best_start = 8;

    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the run; the loop's own ++i accounts for the last group.
            i += best_len - 1;
            continue;
        }
        // No colon before the first group, nor after "::", which already ends in one.
        if (!out.empty() && out.back() != ':') out += ':';
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

std::string cidr_rule_id(std::string_view value) {
    std::string id = "rule_cidr_";
    for (char c : value) id += (c == '/' || c == ':') ? '_' : c;
    return id;
}

// Copies the proposal's note but leaves sourcePreset alone; the preset branch of
// validate_proposed_rules sets it afterwards.
CustomRouteRule make_rule(std::string id, std::string rule_type, std::string value,
                          const std::string& outbound, const ProposedRuleInput& proposal,
                          std::string_view creator, std::uint64_t now) {
    CustomRouteRule r;
    r.id = std::move(id);
    r.ruleType = std::move(rule_type);
    r.value = std::move(value);
    r.outbound = outbound;
    r.note = proposal.note;
    r.createdBy = std::string(creator);
    r.createdAt = now;
    return r;
}

std::uint64_t now_unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Trims, strips leading dots and lower-cases a private copy, and returns only the verdict. A
// caller that stores the domain has to normalise it itself, as validate_proposed_rules does.
bool validate_rule_domain(std::string_view text) {
    const std::string t = ascii_lower(strip_leading_dots(trim_unicode_whitespace(text)));
    // 253 characters for the whole name and 63 for a label are the DNS limits.
    if (t.empty() || t.size() > 253) return false;
    if (t == "*" || t == "localhost") return false;
    if (parse_ip_literal(t)) return false;
    // A bare label such as "com" is refused; as a suffix it would match a whole top-level domain.
    if (t.find('.') == std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = t.find('.', start);
        const std::string_view label =
            std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Also catches doubled and trailing dots: in "example.com." the text after the last dot is
        // an empty label.
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        // The underscore is allowed for names such as "_dmarc.example.com". Non-ASCII names fail
        // here and have to be given in their "xn--" form.
        for (char c : label)
            if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return true;
}

// Unlike a domain, a keyword needs no dot, may begin or end with a hyphen or dot, and may not
// contain an underscore.
bool is_valid_domain_keyword(std::string_view text) {
    const std::string t = ascii_lower(trim_unicode_whitespace(text));
    if (t.size() < 3 || t.size() > 64) return false;
    // A keyword matches anywhere in a name, so these words would catch a large share of all
    // domains. The comparison is with the whole keyword; "come" passes.
    if (t == "com" || t == "net" || t == "org") return false;
    for (char c : t)
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    return true;
}

Result<std::string> validate_cidr_rule(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    const std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return fail(fill_text(messages::cidr_needs_prefix, {t}));
    const std::string_view address_text = t.substr(0, slash);
    const std::string_view prefix_text = t.substr(slash + 1);

    const auto address = parse_ip_literal(address_text);
    if (!address) return fail(fill_text(messages::cidr_bad_address, {address_text}));
    const auto prefix = parse_prefix_length(prefix_text);
    if (!prefix) return fail(fill_text(messages::cidr_bad_prefix, {prefix_text}));
    const std::string prefix_number = std::to_string(*prefix);

    std::string canonical;
    if (const auto* v4 = std::get_if<Ipv4Address>(&*address)) {
        // Catches both ends of the range, so "/33" gets this message as well as "/7".
        if (*prefix < 8 || *prefix > 32) return fail(fill_text(messages::cidr_v4_too_wide, {prefix_number}));
        const unsigned a = (*v4)[0];
        const unsigned b = (*v4)[1];
        const bool local = a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
                           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
        if (local) return fail(fill_text(messages::cidr_v4_local, {t}));
        canonical = ipv4_text(*v4);
    } else {
        const auto& v6 = std::get<Ipv6Address>(*address);
        if (*prefix < 16 || *prefix > 128)
            return fail(fill_text(messages::cidr_v6_too_wide, {prefix_number}));
        // Together with the loop this matches exactly "::" and "::1": fifteen zero bytes followed
        // by 0 or 1.
        bool unspecified_or_loopback = v6[15] <= 1;
        for (std::size_t i = 0; i < 15; ++i) unspecified_or_loopback = unspecified_or_loopback && v6[i] == 0;
        // The mask ignores the lowest bit of the first byte, so 0xFC and 0xFD both match, which is
        // the unique local range fc00::/7.
        if (unspecified_or_loopback || (v6[0] & 0xFE) == 0xFC)
            return fail(fill_text(messages::cidr_v6_local, {t}));
        canonical = ipv6_text(v6);
    }
    // Applies to both families after their own checks, and refuses with a more general message
    // whatever those let through.
    if (!is_public_ip(*address)) return fail(fill_text(messages::cidr_not_public, {t}));
    return canonical + "/" + prefix_number;
}

bool is_process_name_char(char c) {
    return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
}

// Returns the trimmed name with its case kept; lower case is used only for the rule id.
Result<std::string> validate_process_name(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    // Counts bytes, which equal characters for any name that gets through, since the last check
    // admits ASCII alone.
    if (t.empty() || t.size() > kMaxProcessNameBytes) return fail(std::string(messages::process_name_length));
    // Comes before the character check so that a path or wildcard gets its own explanation. The
    // ".." test is needed in its own right, because a dot is a permitted character.
    if (t.find_first_of("/\\*:") != std::string_view::npos || t.find("..") != std::string_view::npos)
        return fail(std::string(messages::process_name_path));
    for (char c : t)
        if (!is_process_name_char(c)) return fail(fill_text(messages::process_name_char, {t}));
    return std::string(t);
}

// Rules come back in the order of the proposals, and equal ones are not merged: the same domain
// proposed twice yields two rules with the same id.
Result<std::vector<CustomRouteRule>> validate_proposed_rules(const std::vector<ProposedRuleInput>& proposals,
                                                             std::string_view tunnel_mode,
                                                             std::string_view platform,
                                                             std::string_view creator,
                                                             const std::vector<ServicePreset>& presets) {
    if (proposals.empty()) return fail(std::string(messages::rules_empty));
    if (proposals.size() > kMaxProposals) return fail(std::string(messages::rules_too_many));
    // Read once, so every rule of the batch carries the same createdAt.
    const std::uint64_t now = now_unix_seconds();

    std::vector<CustomRouteRule> rules;
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        const ProposedRuleInput& p = proposals[i];
        // Messages count proposals from 1.
        const std::string n = std::to_string(i + 1);

        const std::string outbound = ascii_lower(trim_unicode_whitespace(p.outbound));
        if (outbound != "proxy" && outbound != "direct")
            return fail(fill_text(messages::unsupported_outbound, {n, p.outbound}));
        const std::string type = ascii_lower(trim_unicode_whitespace(p.ruleType));
        const std::string_view value = trim_unicode_whitespace(p.value);

        if (type == "domain" || type == "domain_suffix") {
            // Normalised before the check, so the text that was checked is the text that is
            // stored. For a suffix, ".Example.COM" becomes "example.com" with the id
            // "rule_suffix_example.com".
            std::string normalised = ascii_lower(strip_leading_dots(value));
            const bool exact = type == "domain";
            if (!validate_rule_domain(normalised))
                return fail(fill_text(exact ? messages::invalid_domain : messages::invalid_domain_suffix,
                                      {n, value}));
            // Built in its own statement because the next one moves from normalised, and the order
            // in which arguments are evaluated is not fixed.
            std::string id = (exact ? "rule_domain_" : "rule_suffix_") + normalised;
            rules.push_back(make_rule(std::move(id), type, std::move(normalised), outbound, p, creator, now));
        } else if (type == "domain_keyword") {
            std::string normalised = ascii_lower(value);
            if (!is_valid_domain_keyword(normalised))
                return fail(fill_text(messages::invalid_domain_keyword, {n, value}));
            rules.push_back(make_rule("rule_kw_" + normalised, type, normalised, outbound, p, creator, now));
        } else if (type == "ip_cidr") {
            auto cidr = validate_cidr_rule(value);
            if (!cidr) return fail(fill_text(messages::invalid_ip_cidr, {n, cidr.message()}));
            rules.push_back(make_rule(cidr_rule_id(*cidr), type, *cidr, outbound, p, creator, now));
        } else if (type == "process_name") {
            // Comes before the tunnel-mode check, since advice to switch to TUN would not help on
            // these platforms. The comparison is exact, so platform must be given in lower case.
            if (platform == "ios" || platform == "android")
                return fail(std::string(messages::unsupported_on_platform));
            // Every mode other than exactly "tun" is refused.
            if (tunnel_mode != "tun") return fail(std::string(messages::process_rule_requires_tun));
            auto name = validate_process_name(value);
            if (!name) return fail(fill_text(messages::invalid_process_name, {n, name.message()}));
            // The id is lower-cased but the value is not, so two spellings that differ only in
            // case share an id and keep their own values.
            rules.push_back(
                make_rule("rule_proc_" + ascii_lower(*name), type, *name, outbound, p, creator, now));
        } else if (type == "service_preset") {
            const std::string wanted = ascii_lower(value);
            const ServicePreset* preset = nullptr;
            for (const auto& candidate : presets) {
                if (ascii_iequals(candidate.id, wanted)) {
                    preset = &candidate;
                    break;
                }
            }
            if (preset == nullptr) {
                // Lists the known preset ids in the message, so the caller can pick a valid one.
                std::string ids;
                for (const auto& candidate : presets) {
                    if (!ids.empty()) ids += ", ";
                    ids += candidate.id;
                }
                return fail(fill_text(messages::unknown_service_preset, {value, ids}));
            }
            // Expands the preset into ordinary domain_suffix rules, one for each suffix and none
            // for an empty list. The ids take the same form as those of directly proposed
            // suffixes, so an identical suffix from either source gets the same id.
            for (const auto& suffix : preset->domainSuffix) {
                CustomRouteRule r =
                    make_rule("rule_suffix_" + suffix, "domain_suffix", suffix, outbound, p, creator, now);
                r.sourcePreset = preset->id;
                // A note given in the proposal takes precedence; the preset's name and source fill
                // in only when there is none.
                if (!r.note) r.note = fill_text("{} ({})", {preset->name, preset->source});
                rules.push_back(std::move(r));
            }
        } else {
            return fail(fill_text(messages::unsupported_rule_type, {type}));
        }
    }
    return rules;
}

// One line for display, for example "domain_suffix:example.com -> proxy".
std::string format_rule_summary(const CustomRouteRule& rule) {
    return fill_text("{}:{} -> {}", {rule.ruleType, rule.value, rule.outbound});
}

}  // namespace kavro
