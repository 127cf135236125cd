#include "policy/policy_changes.h"

#include <algorithm>

namespace kavro {

RoutingSnapshot snapshot_of_policy(const RoutingPolicyState& policy, std::string_view prefix,
                                   std::string created_by, std::string reason, std::uint64_t now) {
    return RoutingSnapshot{
        std::string(prefix) + std::to_string(policy.policyVersion) + "_" + std::to_string(now),
        policy.policyVersion,
        policy.smartSplit,
        policy.customRules,
        now,
        std::move(created_by),
        std::move(reason)};
}

void push_snapshot_bounded(RoutingPolicyState& policy, RoutingSnapshot snapshot) {
    auto& snapshots = policy.snapshots;
    snapshots.push_back(std::move(snapshot));
    if (snapshots.size() > kSnapshotLimit)
        snapshots.erase(snapshots.begin(),
                        snapshots.begin() + static_cast<std::ptrdiff_t>(snapshots.size() - kSnapshotLimit));
}

bool adopt_rules(RoutingPolicyState& policy, std::vector<CustomRouteRule> rules, bool smart_split,
                 std::uint64_t now) {
    const bool switched = policy.smartSplit != smart_split;
    policy.customRules = std::move(rules);
    policy.smartSplit = smart_split;
    policy.policyVersion += 1;
    policy.updatedAt = now;
    return switched;
}

std::optional<RoutingSnapshot> find_snapshot(const RoutingPolicyState& policy,
                                             const std::optional<std::string>& snapshot_id) {
    const auto& snapshots = policy.snapshots;
    if (!snapshot_id) {
        if (snapshots.empty()) return std::nullopt;
        return snapshots.back();
    }
    auto it = std::find_if(snapshots.begin(), snapshots.end(),
                           [&](const RoutingSnapshot& s) { return s.snapshotId == *snapshot_id; });
    if (it == snapshots.end()) return std::nullopt;
    return *it;
}

Json rollback_diff_summary(std::uint64_t now, std::string_view applied_by, std::string_view snapshot_id,
                           std::uint64_t policy_version) {
    return Json{{"appliedAt", now},
                {"appliedBy", applied_by},
                {"planId", std::string(kRollbackPlanPrefix) + std::string(snapshot_id)},
                {"policyVersion", policy_version},
                {"restoredSnapshotId", snapshot_id}};
}

}  // namespace kavro
