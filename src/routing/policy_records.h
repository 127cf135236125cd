// The records of the custom routing policy: rules, snapshots, plans, the whole policy as kept in
// "custom-routing.json", service presets and proposed rules.
//
// Readers take the members in any order, ignore unknown ones, and refuse a record with a missing
// required member, a member of the wrong type, or a member given twice (also once under its name
// and once under an alias). They also accept the array form: every member, in declaration order.
// Writers emit every member in declaration order (no value → null). Where a record goes out as
// part of an answer, pass it through `to_sorted` like every other object the program assembles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

struct CustomRouteRule {
    std::string id;
    std::string ruleType;  // "domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name"
    std::string value;
    std::string outbound;  // "proxy" or "direct"
    std::optional<std::string> sourcePreset;
    std::optional<std::string> note;
    std::string createdBy;
    std::uint64_t createdAt = 0;

    bool operator==(const CustomRouteRule&) const = default;
};

struct RoutingSnapshot {
    std::string snapshotId;
    std::uint64_t policyVersion = 0;
    bool smartSplit = false;
    std::vector<CustomRouteRule> customRules;
    std::uint64_t createdAt = 0;
    std::string createdBy;
    std::string reason;

    bool operator==(const RoutingSnapshot&) const = default;
};

struct RuleConflict {
    std::string ruleType;
    std::string value;
    std::string previousOutbound;
    std::string newOutbound;
    std::string conflictSource;  // "custom_rule" or "smart_split_domestic"
    std::string description;

    bool operator==(const RuleConflict&) const = default;
};

struct RoutingPlan {
    std::string planId;
    std::string agentId;
    std::string agentName;
    std::uint64_t basePolicyVersion = 0;
    std::string operation;  // "add", "remove" or "replace"
    bool targetSmartSplit = false;
    std::vector<CustomRouteRule> proposedRules;
    std::vector<CustomRouteRule> addedRules;
    std::vector<CustomRouteRule> removedRules;
    std::uint64_t unchangedCount = 0;
    std::vector<RuleConflict> conflicts;
    bool reconnectRequired = true;
    bool requiresUserConfirmation = false;
    std::optional<std::string> confirmationReason;
    bool userApproved = false;
    bool simulateFailure = false;
    std::uint64_t createdAt = 0;
    std::uint64_t expiresAt = 0;
    // The plan was asked for with a smart-split switch of its own: applied, it runs the connection
    // with `targetSmartSplit`. Otherwise the connection keeps the split it was made with. Optional
    // when read (absent or null: false), last in the array form, which may leave it out.
    bool namesSmartSplit = false;

    bool operator==(const RoutingPlan&) const = default;
};

struct RoutingPolicyState {
    std::uint64_t policyVersion = 1;
    std::uint64_t updatedAt = 0;
    bool smartSplit = true;
    std::vector<CustomRouteRule> customRules;
    std::vector<RoutingSnapshot> snapshots;           // oldest first
    std::map<std::string, RoutingPlan> pendingPlans;  // by planId
    std::map<std::string, Json> appliedIdempotency;   // by idempotency key, opaque
    Json lastDiffSummary;                             // opaque; null when there is none

    bool operator==(const RoutingPolicyState&) const = default;
};

struct ServicePreset {
    std::string id;
    std::string name;
    std::string category;
    std::string defaultOutbound;  // read also as "recommendedOutbound"
    std::vector<std::string> domainSuffix;
    std::string source;  // read also as "sourceDoc"

    bool operator==(const ServicePreset&) const = default;
};

// Only read, never written.
struct ProposedRuleInput {
    std::string ruleType;  // read also as "type" and "rule_type"
    std::string value;
    std::string outbound;
    std::optional<std::string> note;

    bool operator==(const ProposedRuleInput&) const = default;
};

// Readers. The error text says which member was refused; callers decide what unreadable means.
Result<CustomRouteRule> read_custom_route_rule(const OrderedJson& value);
Result<RoutingSnapshot> read_routing_snapshot(const OrderedJson& value);
Result<RuleConflict> read_rule_conflict(const OrderedJson& value);
Result<RoutingPlan> read_routing_plan(const OrderedJson& value);
Result<RoutingPolicyState> read_routing_policy_state(const OrderedJson& value);
Result<ServicePreset> read_service_preset(const OrderedJson& value);
Result<ProposedRuleInput> read_proposed_rule_input(const OrderedJson& value);

// The same for values that were parsed into key-sorted objects (command arguments).
Result<CustomRouteRule> read_custom_route_rule(const Json& value);
Result<RoutingPlan> read_routing_plan(const Json& value);
Result<RoutingPolicyState> read_routing_policy_state(const Json& value);
Result<ServicePreset> read_service_preset(const Json& value);
Result<ProposedRuleInput> read_proposed_rule_input(const Json& value);

// Parses text strictly (a key given twice anywhere refuses it) and reads the policy from it:
// the reader of "custom-routing.json".
Result<RoutingPolicyState> parse_routing_policy_state(std::string_view text);

// Writers, members in declaration order.
OrderedJson record_json(const CustomRouteRule& rule);
OrderedJson record_json(const RoutingSnapshot& snapshot);
OrderedJson record_json(const RuleConflict& conflict);
OrderedJson record_json(const RoutingPlan& plan);
OrderedJson record_json(const RoutingPolicyState& policy);
OrderedJson record_json(const ServicePreset& preset);

// Version 1, updated now, smart split on, nothing else.
RoutingPolicyState default_policy_state();

}  // namespace kavro
