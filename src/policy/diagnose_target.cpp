#include "policy/diagnose_target.h"

#include <cstdio>
#include <variant>

#include "core/app_context.h"
#include "net/public_address.h"
#include "net/url.h"
#include "routing/rule_validation.h"
#include "servers/subscription_download.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"

// GCC 12 inlines the coroutine frame's own operator delete into some coroutines and then wrongly
// reports it as mismatched with the frame's operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

// A host inside square brackets is read as the address inside them.
std::string_view address_part(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// At least two labels (a trailing dot does not count as one).
bool is_dotted_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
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

    const std::string_view literal = address_part(result.host);
    const auto address = parse_ip_literal(literal);
    if (address && !is_public_ip(*address))
        return fail(fill_text(messages::kPrivateAddress, {address_text(*address)}));
    // A name without a dot is a name of the local machine or network (a hosts-file entry, a
    // search domain), never a public one.
    if (!address && !is_dotted_name(lower)) return fail(std::string(messages::kLocalName));
    return result;
}

const SubscriptionAddressRules& diagnose_address_rules(const AppContext* app) {
    if (app != nullptr) {
        if (const auto* replaced = app->subscription_addresses()) return *replaced;
    }
    return system_address_rules();
}

awaitable<Result<AcceptedAddresses>> check_diagnose_target_addresses(const DiagnoseTarget& target,
                                                                     const SubscriptionAddressRules& rules) {
    AcceptedAddresses accepted;
    const std::string_view literal = address_part(target.host);
    if (const auto address = parse_ip_literal(literal)) {
        accepted.addresses.push_back(*address);
        co_return accepted;
    }
    std::string name(literal);
    if (name.ends_with('.')) name.pop_back();
    auto resolved = co_await rules.resolve(name, 443);
    if (!resolved) {
        accepted.lookup_error = resolved.message();
        co_return accepted;
    }
    if (resolved->empty()) {
        accepted.lookup_error = "no address for " + name;
        co_return accepted;
    }
    for (const auto& address : *resolved)
        if (!rules.is_public(address))
            co_return fail(fill_text(messages::kPrivateAddress, {address_text(address)}));
    accepted.addresses = std::move(*resolved);
    co_return accepted;
}

Result<HttpRequest> pinned_probe_request(const DiagnoseTarget& target, const AcceptedAddresses& accepted,
                                         std::uint16_t proxy_port, std::chrono::milliseconds timeout) {
    if (accepted.addresses.empty()) return fail(accepted.lookup_error.value_or(""));
    auto url = parse_url(target.probeUrl);
    if (!url) return fail(url.message());
    HttpRequest request;
    request.url = url->href();
    request.proxy = "socks5://127.0.0.1:" + std::to_string(proxy_port);
    request.timeout = timeout;
    const std::string host(url->bare_hostname());
    if (!parse_ip_literal(host)) {
        HttpPin pin{host, url->port_or_default(), {}};
        for (const auto& address : accepted.addresses) pin.addresses.push_back(address_text(address));
        // A name written with its final dot is the same name: pinned in both spellings.
        if (host.ends_with('.')) {
            HttpPin bare = pin;
            bare.host.pop_back();
            request.pins.push_back(std::move(bare));
        }
        request.pins.push_back(std::move(pin));
    }
    return request;
}

std::optional<KernelRouteEvidence> pinned_route_evidence(const std::filesystem::path& log,
                                                         const DiagnoseTarget& target,
                                                         const AcceptedAddresses& accepted,
                                                         std::uint64_t mark) {
    if (auto seen = collect_kernel_route_evidence(log, target.host, mark)) return seen;
    for (const auto& address : accepted.addresses)
        if (auto seen = collect_kernel_route_evidence(log, address_text(address), mark)) return seen;
    return std::nullopt;
}

}  // namespace kavro
