// The steps that every change of the routing policy shares, whoever makes it (the window's
// commands or an agent's tools): the snapshot of the policy before the change, the bound on the
// kept snapshots, the adoption of a rule list as a new version, and the record of a rollback.
// They act on a policy the caller holds under its lock and never save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/policy_records.h"
#include "util/json.h"

namespace kavro {

inline constexpr std::size_t kSnapshotLimit = 20;
inline constexpr std::string_view kRollbackPlanPrefix = "rollback_to_";

// The policy as it stands, under `prefix` + version + "_" + now ("snap_v", "snap_pre_rb_v").
RoutingSnapshot snapshot_of_policy(const RoutingPolicyState& policy, std::string_view prefix,
                                   std::string created_by, std::string reason, std::uint64_t now);

// Appends the snapshot, then drops the oldest while more than 20 remain.
void push_snapshot_bounded(RoutingPolicyState& policy, RoutingSnapshot snapshot);

// The rules and the switch in force as the next version, updated now. True when the smart-split
// switch is not the one the policy had: the change turns the split on or off.
bool adopt_rules(RoutingPolicyState& policy, std::vector<CustomRouteRule> rules, bool smart_split,
                 std::uint64_t now);

// The snapshot with this id (the first from the oldest), or the newest without an id.
std::optional<RoutingSnapshot> find_snapshot(const RoutingPolicyState& policy,
                                             const std::optional<std::string>& snapshot_id);

// `lastDiffSummary` of a rollback: {appliedAt, appliedBy, planId "rollback_to_<id>", policyVersion,
// restoredSnapshotId}.
Json rollback_diff_summary(std::uint64_t now, std::string_view applied_by, std::string_view snapshot_id,
                           std::uint64_t policy_version);

}  // namespace kavro
