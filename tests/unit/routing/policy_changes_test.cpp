// The steps every routing change shares: its snapshot, the bound on kept snapshots, the choice of
// the snapshot to restore.
#include <gtest/gtest.h>

#include "policy/policy_changes.h"

using namespace kavro;

TEST(PolicyChanges, SnapshotsAreBoundedAndFound) {
    RoutingPolicyState policy = default_policy_state();
    policy.policyVersion = 7;
    policy.smartSplit = false;
    // The id joins the prefix, the policy version and the time, here snap_pre_rb_v, 7 and
    // 1700000000.
    const RoutingSnapshot first = snapshot_of_policy(policy, "snap_pre_rb_v", "助手", "why", 1700000000);
    EXPECT_EQ(first.snapshotId, "snap_pre_rb_v7_1700000000");
    EXPECT_EQ(first.policyVersion, 7u);
    EXPECT_FALSE(first.smartSplit);
    EXPECT_EQ(first.createdBy, "助手");

    EXPECT_FALSE(find_snapshot(policy, std::nullopt).has_value());
    // One push more than the 20 kept: the oldest, with time 1000, falls out, leaving 1001 to 1020,
    // and a search without an id finds the last one pushed.
    for (int i = 0; i < 21; ++i)
        push_snapshot_bounded(
            policy, snapshot_of_policy(policy, "snap_v", "t", "r", 1000 + static_cast<unsigned>(i)));
    ASSERT_EQ(policy.snapshots.size(), 20u);
    EXPECT_EQ(policy.snapshots.front().snapshotId, "snap_v7_1001");
    EXPECT_EQ(find_snapshot(policy, std::nullopt)->snapshotId, "snap_v7_1020");
    EXPECT_EQ(find_snapshot(policy, std::string("snap_v7_1005"))->createdAt, 1005u);
    EXPECT_FALSE(find_snapshot(policy, std::string("snap_v7_1000")).has_value());
    EXPECT_FALSE(find_snapshot(policy, std::string("SNAP_V7_1005")).has_value());

    // Adopting rules raises the version by one, from 7 to 8, and takes the switch and the time as
    // given rather than from the clock.
    adopt_rules(policy, {}, true, 42);
    EXPECT_EQ(policy.policyVersion, 8u);
    EXPECT_EQ(policy.updatedAt, 42u);
    EXPECT_TRUE(policy.smartSplit);
}
