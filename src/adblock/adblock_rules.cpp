/*
 * Reduces hosts text to a sorted set of names and wraps them, with the allowlist, in a DNS reject
 * rule. Text goes line by line through the address test, lower-casing and the name check; the rule
 * builder then refuses too short a list or a bad allowlist entry. It checks entries as given, so
 * the allowlist has to be normalised first.
 */
#include "adblock/adblock_rules.h"

#include <set>

#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {
namespace {

namespace messages {
constexpr std::string_view rules_invalid = "广告规则无效，已保留之前的规则。";
constexpr std::string_view allowlist_invalid = "允许名单包含无效域名。";
}  // namespace messages

// Compares the spelling, not the address: "::1" or "0:0:0:0:0:0:0:0" does not count.
bool is_sink_address(std::string_view field) {
    return field == "0.0.0.0" || field == "127.0.0.1" || field == "::";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_valid_hosts_domain(std::string_view text) {
    // A name needs a dot, so a bare "localhost" already fails here.
    if (text.size() > 253 || text.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        // The last label has been checked by now. With "a.com." the search goes on after the final
        // dot, finds an empty label and refuses the name.
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::vector<std::string> parse_hosts_domains(std::string_view text) {
    std::set<std::string> domains;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // On a last line without a newline, end is text.size() and pos becomes one more, which
        // ends the loop.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        const auto fields = split_unicode_whitespace(line);
        if (fields.empty() || !is_sink_address(fields.front())) continue;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            std::string name = ascii_lower(fields[i]);
            if (!is_valid_hosts_domain(name) || name == "localhost.localdomain" ||
                ends_with(name, ".localhost"))
                continue;
            domains.insert(std::move(name));
        }
    }
    return {domains.begin(), domains.end()};
}

std::vector<std::string> normalize_allowlist(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        std::string normalised = ascii_lower(trim_unicode_whitespace(entry));
        if (!normalised.empty()) out.push_back(std::move(normalised));
    }
    return out;
}

Result<Json> build_adblock_dns_rule(std::string_view hosts_text, const std::vector<std::string>& allowlist) {
    return build_adblock_dns_rule_for(parse_hosts_domains(hosts_text), allowlist);
}

Result<Json> build_adblock_dns_rule_for(const std::vector<std::string>& domains,
                                        const std::vector<std::string>& allowlist) {
    if (domains.size() < kMinAdblockDomains) return fail(std::string(messages::rules_invalid));
    if (allowlist.size() > kMaxAllowlistEntries) return fail(std::string(messages::allowlist_invalid));
    for (const auto& entry : allowlist)
        if (!is_valid_hosts_domain(entry)) return fail(std::string(messages::allowlist_invalid));

    Json rule = Json::object();
    rule["action"] = "reject";
    if (allowlist.empty()) {
        rule["domain"] = domains;
        return rule;
    }
    rule["mode"] = "and";
    // Both parts must hold: the name is listed and does not match an allowlisted suffix. With
    // ads.example.com listed and example.com allowed, the inverted part is false and the name is
    // not rejected.
    rule["rules"] =
        Json::array({Json{{"domain", domains}}, Json{{"domain_suffix", allowlist}, {"invert", true}}});
    rule["type"] = "logical";
    return rule;
}

}  // namespace kavro
