// The user's and the agents' custom routing rules as engine rules: one route rule per rule and,
// for the three kinds of domain rule, one DNS rule that resolves the name on the same path
// (direct names through "cn-dns", proxied names through "proxy-dns").
#pragma once

#include <string_view>
#include <vector>

#include "routing/policy_records.h"
#include "util/json.h"

namespace kavro {

struct CustomEngineRules {
    std::vector<Json> route_rules;
    std::vector<Json> dns_rules;
};

// In policy order, like rules not merged. `outbound` exactly "direct" goes direct, anything else
// through `proxy_tag`. A "process_name" rule applies only when `tunnel_mode` is "tun"; a rule of an
// unknown kind yields nothing. Values are used as stored. Cannot fail.
CustomEngineRules build_custom_route_rules(const std::vector<CustomRouteRule>& rules,
                                           std::string_view proxy_tag, std::string_view tunnel_mode);

}  // namespace kavro
