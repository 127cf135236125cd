// Every change of the custom routing policy is first previewed as a `RoutingPlan`: the whole rule
// list the policy would have afterwards, what it adds and removes, which routings it overrides,
// and whether the user must confirm it first. Building a plan changes nothing; its caller stores
// it in `pendingPlans` and a later apply adopts `proposedRules` and `targetSmartSplit`.
//
// Two rules match when their `ruleType` texts are equal and their `value` texts are equal ignoring
// ASCII case; every step of plan building and removal uses this one relation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "routing/policy_records.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::uint64_t kPlanLifetimeSeconds = 600;

bool rules_match(const CustomRouteRule& a, const CustomRouteRule& b);

// Who asks for the plan, and in which circumstances.
struct PlanRequest {
    std::string operation;            // "add", "remove" or "replace", any case, white space around
    std::optional<bool> smart_split;  // none: the policy's switch stays
    std::string tunnel_mode;          // decides whether process rules are allowed
    std::string platform;
    std::string agent_id;
    std::string agent_name;  // also the creator of the new rules
    AgentPermissions permissions;
};

// The plan for `proposals` against `policy` (only read), or the first refusal: the operation's
// INVALID_OPERATION text or the rule validation's coded text. `domestic_suffixes` find proposed
// proxy rules that override the domestic split (none: no such conflict). Created now, valid for
// 600 seconds.
Result<RoutingPlan> build_routing_plan(const RoutingPolicyState& policy,
                                       const std::vector<std::string>& domestic_suffixes,
                                       const std::vector<ProposedRuleInput>& proposals,
                                       const PlanRequest& request, const std::vector<ServicePreset>& presets);
// The same at a given time (Unix seconds).
Result<RoutingPlan> build_routing_plan_at(const RoutingPolicyState& policy,
                                          const std::vector<std::string>& domestic_suffixes,
                                          const std::vector<ProposedRuleInput>& proposals,
                                          const PlanRequest& request,
                                          const std::vector<ServicePreset>& presets, std::uint64_t now);

}  // namespace kavro
