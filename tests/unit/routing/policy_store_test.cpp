/*
 * Runs the routing policy store against real files in a temporary data directory and compares the
 * state it returns with the bytes left on disk. A TempMachine comes first in each test, because
 * its constructor creates the directories and sets the environment. Tests then plant a
 * custom-routing.json, or leave it out, load it, and look at the state, the file and any backups
 * beside it. Three outcomes are kept apart: content that cannot be parsed is backed up and
 * replaced, a readable policy is used, and a failed read leaves the file alone.
 */
#include <gtest/gtest.h>

#include "routing/policy_store.h"
#include "routing_test_env.h"
#include "support/descriptor_limit.h"

using namespace kavro;
using namespace routing_test;

namespace {

// Matches by prefix, since rfind with position 0 can only succeed at the start of the name;
// whatever follows the last dash is ignored.
std::vector<fs::path> backups(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("custom-routing.json.unreadable-", 0) == 0)
            out.push_back(e.path());
    return out;
}

constexpr const char* kRule =
    R"({"id":"rule_domain_a.com","ruleType":"domain","value":"a.com","outbound":"proxy","createdBy":"x","createdAt":1})";

// The arguments are pasted in as raw JSON, so an empty string yields an empty array. smartSplit is
// false here while the default policy has true, which lets a test tell a loaded file from the
// default.
std::string policy_text(const std::string& version, const std::string& rules, const std::string& snapshots) {
    return R"({"policyVersion":)" + version + R"(,"updatedAt":5,"smartSplit":false,"customRules":[)" + rules +
           R"(],"snapshots":[)" + snapshots + R"(],"pendingPlans":{},"appliedIdempotency":{}})";
}

}  // namespace

TEST(PolicyStore, MissingFileGivesDefaultWithBaselineSaved) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    RoutingPolicyState p = load_routing_policy(dir).policy;
    EXPECT_EQ(p.policyVersion, 1u);
    EXPECT_TRUE(p.smartSplit);
    ASSERT_EQ(p.snapshots.size(), 1u);
    EXPECT_EQ(p.snapshots[0].snapshotId, "snap_initial");
    EXPECT_EQ(p.snapshots[0].createdBy, "system");
    EXPECT_EQ(p.snapshots[0].reason, "初始安全基线配置");
    const std::string saved = read_file(dir / "custom-routing.json");
    // Byte equality shows that the baseline snapshot reached the file and not just the returned
    // state.
    EXPECT_EQ(saved, dump_pretty(record_json(p)));
    EXPECT_NE(saved.find("\"lastDiffSummary\": null"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "custom-routing.tmp"));
    EXPECT_TRUE(backups(dir).empty());
}

TEST(PolicyStore, UnreadableFileIsKeptBesideBeforeTheDefaultReplacesIt) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    // The same rule as kRule but without createdBy, so one incomplete rule makes the whole file
    // unreadable.
    const std::string no_creator = policy_text(
        "3",
        R"({"id":"rule_domain_a.com","ruleType":"domain","value":"a.com","outbound":"proxy","createdAt":1})",
        "");
    // Four kinds of damage: a missing field, broken JSON, bytes that are not UTF-8, and a repeated
    // key. The replace swaps the 15 characters of the quoted key after the brace, giving
    // {"policyVersion":1,"policyVersion":1 and so on.
    for (const std::string& bad :
         {no_creator, std::string("{not json"), std::string("\xff\xfe{}"),
          policy_text("1", kRule, "").replace(1, 15, "\"policyVersion\":1,\"policyVersion\"")}) {
        write_file(dir / "custom-routing.json", bad);
        RoutingPolicyState p = load_routing_policy(dir).policy;
        EXPECT_TRUE(p.customRules.empty());
        EXPECT_TRUE(p.smartSplit);
        ASSERT_EQ(p.snapshots.size(), 1u);
        EXPECT_EQ(read_file(dir / "custom-routing.json"), dump_pretty(record_json(p)));
        auto kept = backups(dir);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), bad);
        // Without this the next pass would find two backups and fail the count of one.
        fs::remove(kept[0]);
    }
}

TEST(PolicyStore, VersionZeroIsFixedInMemoryOnlyAndMissingBaselineIsSaved) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    const std::string snapshot =
        R"({"snapshotId":"s1","policyVersion":0,"smartSplit":false,"customRules":[],"createdAt":1,"createdBy":"system","reason":"r"})";
    const std::string with_snapshot = policy_text("0", kRule, snapshot);
    write_file(dir / "custom-routing.json", with_snapshot);
    RoutingPolicyState p = load_routing_policy(dir).policy;
    EXPECT_EQ(p.policyVersion, 1u);
    EXPECT_EQ(p.customRules.size(), 1u);
    // The version went from 0 to 1 in the returned state, yet the file must still hold its old
    // bytes.
    EXPECT_EQ(read_file(dir / "custom-routing.json"), with_snapshot);

    // With no snapshots stored, the baseline is built from the file's own contents: version 7,
    // smartSplit false and its one rule, not the default values.
    write_file(dir / "custom-routing.json", policy_text("7", kRule, ""));
    RoutingPolicyState q = load_routing_policy(dir).policy;
    ASSERT_EQ(q.snapshots.size(), 1u);
    EXPECT_EQ(q.snapshots[0].policyVersion, 7u);
    EXPECT_FALSE(q.snapshots[0].smartSplit);
    EXPECT_EQ(q.snapshots[0].customRules, q.customRules);
    EXPECT_EQ(*parse_routing_policy_state(read_file(dir / "custom-routing.json")), q);
    EXPECT_TRUE(backups(dir).empty());
}

TEST(PolicyStore, SaveAndEngineReader) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    EXPECT_TRUE((*saved_custom_rules(dir))->empty());
    RoutingPolicyState p = default_policy_state();
    p.customRules.push_back(*read_custom_route_rule(*parse_json_strict(kRule)));
    ASSERT_TRUE(save_routing_policy(dir, p));
    EXPECT_EQ(**saved_custom_rules(dir), p.customRules);
    // Valid JSON of the wrong shape reads as no rules, not as an error; only the failed read in
    // the next test gives one.
    write_file(dir / "custom-routing.json", "[]");
    EXPECT_TRUE((*saved_custom_rules(dir))->empty());

    // A save that cannot replace the file answers the system's own text.
    fs::remove(dir / "custom-routing.json");
    // A directory with something in it now holds the file's name, so a regular file cannot take
    // its place.
    fs::create_directories(dir / "custom-routing.json" / "occupied");
    auto refused = save_routing_policy(dir, p);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.message().empty());
}

TEST(PolicyStore, AFileTheSystemCannotReadIsLeftAsItIsAndReportedToTheEngineReader) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    const std::string mine = policy_text("4", kRule, "");
    write_file(dir / "custom-routing.json", mine);
    LoadedRoutingPolicy loaded;
    // Starts as a failure with its own text, so the message check below cannot pass unless the
    // call inside the block assigned it.
    Result<std::shared_ptr<const std::vector<CustomRouteRule>>> rules = fail("not read");
    if (kavro::testing::kSanitizedBuild) GTEST_SKIP() << kavro::testing::kNoDescriptorFloodHere;
    {
        // The flood must end with this block, because the checks after it open files themselves.
        kavro::testing::DescriptorsRunOut flood;
        loaded = load_routing_policy(dir);
        rules = saved_custom_rules(dir);
    }
    ASSERT_TRUE(loaded.read_error);
    EXPECT_EQ(*loaded.read_error, "Too many open files");
    // The default policy stands in, in memory only.
    EXPECT_TRUE(loaded.policy.customRules.empty());
    EXPECT_EQ(loaded.policy.snapshots.size(), 1u);
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.message(), "Too many open files");
    EXPECT_EQ(read_file(dir / "custom-routing.json"), mine);
    EXPECT_TRUE(backups(dir).empty());

    // Once descriptors are free the same call reads the stored policy, so the earlier failure is
    // not remembered.
    LoadedRoutingPolicy again = load_routing_policy(dir);
    EXPECT_FALSE(again.read_error);
    EXPECT_EQ(again.policy.policyVersion, 4u);
    EXPECT_EQ(again.policy.customRules.size(), 1u);
}
