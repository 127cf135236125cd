#include "policy/diagnose_target.h"

#include <cstdio>
#include <variant>

#include "net/public_address.h"
#include "net/url.h"
#include "routing/rule_validation.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kEmpty = "INVALID_TARGET: 诊断目标不能为空。";
constexpr std::string_view kBadUrl = "INVALID_TARGET: 无效的 URL '{}'";
constexpr std::string_view kNoHost = "INVALID_TARGET: URL 缺少主机名 '{}'";
constexpr std::string_view kNotPublicName = "INVALID_TARGET: 目标 '{}' 不是有效的公网域名或 IP 地址。";
constexpr std::string_view kLocalName =
    "FORBIDDEN_TARGET: 禁止使用诊断工具探测本机或内网主机（localhost / .local）。";
constexpr std::string_view kPrivateAddress = "FORBIDDEN_TARGET: 禁止探测私有、回环或保留 IP 地址（{}）。";
}  // namespace messages

std::string ipv4_text(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The usual text form: lower-case groups without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) written "::", an IPv4-mapped address with its dotted tail.
std::string ipv6_text(const Ipv6Address& a) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) return "::ffff:" + ipv4_text({a[12], a[13], a[14], a[15]});
    std::size_t best = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    if (best_len < 2) best = 8;
    std::string out;
    char buffer[8];
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
    return out;
}

std::string address_text(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return ipv4_text(*v4);
    return ipv6_text(std::get<Ipv6Address>(address));
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<DiagnoseTarget> normalize_diagnose_target(std::string_view target) {
    const std::string_view trimmed = trim_unicode_whitespace(target);
    if (trimmed.empty()) return fail(std::string(messages::kEmpty));

    DiagnoseTarget result;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
        auto url = parse_url(trimmed);
        if (!url) return fail(fill_text(messages::kBadUrl, {trimmed}));
        if (url->host_kind() == HostKind::none || url->host().empty())
            return fail(fill_text(messages::kNoHost, {trimmed}));
        result.host = url->host();
        result.probeUrl = std::string(trimmed);
    } else {
        std::string_view host = trimmed.substr(0, trimmed.find('/'));
        host = host.substr(0, host.find(':'));
        if (!validate_rule_domain(host) && !parse_ip_literal(host))
            return fail(fill_text(messages::kNotPublicName, {trimmed}));
        result.host = std::string(host);
        result.probeUrl = "https://" + result.host;
    }

    const std::string lower = ascii_lower(result.host);
    if (lower == "localhost" || ends_with(lower, ".local") || ends_with(lower, ".internal"))
        return fail(std::string(messages::kLocalName));

    std::string_view literal = result.host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    if (const auto address = parse_ip_literal(literal); address && !is_public_ip(*address))
        return fail(fill_text(messages::kPrivateAddress, {address_text(*address)}));
    return result;
}

}  // namespace kavro
