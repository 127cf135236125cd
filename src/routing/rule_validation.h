// Checks the rules that a user or an agent proposes and turns them into CustomRouteRule records:
// normalised values, stable ids, and refusals (coded Chinese texts) for anything the engine
// cannot honour or that would take over traffic wholesale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "routing/policy_records.h"
#include "util/result.h"

namespace kavro {

// The first invalid proposal ends the validation with its error text. A "service_preset"
// proposal yields one "domain_suffix" rule per suffix of the preset, at its place.
Result<std::vector<CustomRouteRule>> validate_proposed_rules(const std::vector<ProposedRuleInput>& proposals,
                                                             std::string_view tunnel_mode,
                                                             std::string_view platform,
                                                             std::string_view creator,
                                                             const std::vector<ServicePreset>& presets);

// Domain and domain-suffix test (trimmed, leading dots removed, lower-cased first).
bool validate_rule_domain(std::string_view text);
bool is_valid_domain_keyword(std::string_view text);
// The canonical "address/prefix" text, or the detail message.
Result<std::string> validate_cidr_rule(std::string_view text);
// The trimmed process name, or the detail message.
Result<std::string> validate_process_name(std::string_view text);
bool is_process_name_char(char c);

// "ruleType:value -> outbound"
std::string format_rule_summary(const CustomRouteRule& rule);

}  // namespace kavro
