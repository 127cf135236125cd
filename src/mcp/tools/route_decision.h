// The route a host is expected to take, told without asking the engine: the first matching custom
// rule, else the built-in domestic suffix list when smart split is on, else the final rule. The
// same order in which the engine document places them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/public_address.h"
#include "routing/policy_records.h"
#include "util/json.h"

namespace kavro {

// The expected outbound and the `RouteExplanation` {outbound, preset?, ruleId?, ruleType, source,
// value}. Pure; never fails.
std::pair<std::string, Json> explain_route_decision(std::string_view host,
                                                    const std::vector<CustomRouteRule>& rules,
                                                    bool smart_split,
                                                    const std::vector<std::string>& domestic_suffixes);

// Whether the leading `prefix` bits of both addresses agree; different families never do.
bool ip_in_cidr(const IpAddress& address, const IpAddress& network, std::uint8_t prefix);

}  // namespace kavro
