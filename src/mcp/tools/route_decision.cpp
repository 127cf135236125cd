/*
 * Predicts the outbound for a host by comparing text and address bits, with no lookup of names.
 * The host is normalised once, then tried against the custom rules in list order, where the first
 * match ends the search, and then against the domestic suffixes. Rule values that cannot be read
 * simply do not match, so a malformed rule is passed over and the search goes on.
 */
#include "mcp/tools/route_decision.h"

#include <optional>

#include "util/unicode_text.h"

namespace kavro {

namespace {

// Trimmed, without trailing dots, ASCII letters lower-cased.
std::string normalized_host(std::string_view host) {
    // White space goes first so that a closing dot is really last: " Example.COM. " becomes
    // "example.com".
    std::string_view h = trim_unicode_whitespace(host);
    while (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return ascii_lower(h);
}

// Matches whole labels: for the suffix "example.com", "a.example.com" has a '.' just before it and
// matches, while "badexample.com" has a 'd' there and does not. The size test keeps the index from
// wrapping below zero.
bool matches_suffix(std::string_view host, std::string_view suffix) {
    if (host == suffix) return true;
    return host.size() > suffix.size() && host.ends_with(suffix) &&
           host[host.size() - suffix.size() - 1] == '.';
}

// "+"? digits, 0 to 255.
std::optional<std::uint8_t> prefix_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value never passes 2559 and cannot overflow, however
        // long the text.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

bool cidr_matches(std::string_view host, std::string_view value) {
    // A host that is a name has no address here, so an "ip_cidr" rule never matches it.
    const auto address = parse_ip_literal(host);
    if (!address) return false;
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return false;
    const auto network = parse_ip_literal(value.substr(0, slash));
    const auto prefix = prefix_length(value.substr(slash + 1));
    return network && prefix && ip_in_cidr(*address, *network, *prefix);
}

bool rule_matches(const CustomRouteRule& rule, std::string_view host) {
    if (rule.ruleType == "domain") return host == ascii_lower(rule.value);
    if (rule.ruleType == "domain_suffix") return matches_suffix(host, ascii_lower(rule.value));
    if (rule.ruleType == "domain_keyword")
        return host.find(ascii_lower(rule.value)) != std::string_view::npos;
    if (rule.ruleType == "ip_cidr") return cidr_matches(host, rule.value);
    return false;
}

template <std::size_t N>
bool leading_bits_equal(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b,
                        unsigned prefix) {
    // `prefix_length` lets values up to 255 through; this is where 33 for an IPv4 address is
    // turned down, before the loop could read past the array.
    if (prefix > N * 8) return false;
    const unsigned whole = prefix / 8;
    for (unsigned i = 0; i < whole; ++i)
        if (a[i] != b[i]) return false;
    const unsigned rest = prefix % 8;
    // Also keeps a full-length prefix inside the array: 32 bits of IPv4 give `whole` 4, and `a[4]`
    // does not exist.
    if (rest == 0) return true;
    // For a prefix of 20, two whole bytes are compared above, `rest` is 4 and the mask 0xF0 tests
    // the upper half of the third byte.
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ip_in_cidr(const IpAddress& address, const IpAddress& network, std::uint8_t prefix) {
    // The `std::get` calls below rely on this test; with mixed families they would throw.
    if (address.index() != network.index()) return false;
    if (const auto* v4 = std::get_if<Ipv4Address>(&address))
        return leading_bits_equal(*v4, std::get<Ipv4Address>(network), prefix);
    return leading_bits_equal(std::get<Ipv6Address>(address), std::get<Ipv6Address>(network), prefix);
}

std::pair<std::string, Json> explain_route_decision(std::string_view host,
                                                    const std::vector<CustomRouteRule>& rules,
                                                    bool smart_split,
                                                    const std::vector<std::string>& domestic_suffixes) {
    const std::string h = normalized_host(host);
    for (const auto& rule : rules) {
        if (!rule_matches(rule, h)) continue;
        return {rule.outbound, Json{{"outbound", rule.outbound},
                                    {"preset", rule.sourcePreset ? Json(*rule.sourcePreset) : Json(nullptr)},
                                    {"ruleId", rule.id},
                                    {"ruleType", rule.ruleType},
                                    {"source", "custom_rule"},
                                    {"value", rule.value}}};
    }
    if (smart_split) {
        for (const auto& suffix : domestic_suffixes) {
            if (!matches_suffix(h, ascii_lower(suffix))) continue;
            return {"direct", Json{{"outbound", "direct"},
                                   {"ruleType", "domain_suffix"},
                                   {"source", "smart_split_domestic"},
                                   {"value", suffix}}};
        }
    }
    return {"proxy",
            Json{{"outbound", "proxy"}, {"ruleType", "final"}, {"source", "default_final"}, {"value", "*"}}};
}

}  // namespace kavro
