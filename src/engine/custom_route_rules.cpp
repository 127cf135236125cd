/*
 * Translates stored routing rules into engine JSON in a single pass: each rule's type text is
 * classified, then its value is appended to the route list and, for domain kinds, to the DNS list
 * too.
 */
#include "engine/custom_route_rules.h"

#include <string>

namespace kavro {

namespace {

enum class RuleKind { domain_match, ip_match, process_match, unknown };

RuleKind kind_of(std::string_view rule_type) {
    // The accepted text is later used as the JSON key itself, so a type added here must be a
    // matcher the engine knows in both route and DNS rules.
    if (rule_type == "domain" || rule_type == "domain_suffix" || rule_type == "domain_keyword")
        return RuleKind::domain_match;
    if (rule_type == "ip_cidr") return RuleKind::ip_match;
    if (rule_type == "process_name") return RuleKind::process_match;
    return RuleKind::unknown;
}

}  // namespace

CustomEngineRules build_custom_route_rules(const std::vector<CustomRouteRule>& rules,
                                           std::string_view proxy_tag, std::string_view tunnel_mode) {
    CustomEngineRules out;
    for (const auto& rule : rules) {
        const bool direct = rule.outbound == "direct";
        // The comparison is case-sensitive: "Direct" or an empty outbound goes to `proxy_tag`.
        const std::string outbound = direct ? std::string("direct") : std::string(proxy_tag);
        const char* server = direct ? "cn-dns" : "proxy-dns";
        const Json values = Json::array({rule.value});

        switch (kind_of(rule.ruleType)) {
            case RuleKind::domain_match:
                out.route_rules.push_back(
                    Json{{"action", "route"}, {rule.ruleType, values}, {"outbound", outbound}});
                out.dns_rules.push_back(
                    Json{{"action", "route"}, {rule.ruleType, values}, {"server", server}});
                break;
            case RuleKind::ip_match:
                out.route_rules.push_back(
                    Json{{"action", "route"}, {"ip_cidr", values}, {"outbound", outbound}});
                break;
            case RuleKind::process_match:
                // The program name is only known to the engine when it captures the traffic itself.
                if (tunnel_mode == "tun")
                    out.route_rules.push_back(
                        Json{{"action", "route"}, {"outbound", outbound}, {"process_name", values}});
                break;
            // Skipped silently, so the remaining rules still take effect.
            case RuleKind::unknown:
                break;
        }
    }
    return out;
}

}  // namespace kavro
