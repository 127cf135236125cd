/*
 * Pins down how routing records are read from JSON and written back: which texts are accepted,
 * what an error says and the exact bytes of the output. Text goes through a strict parser into an
 * ordered document, then through the reader of one record; writing takes the opposite path. The
 * cases move from a single rule over proposals and presets to plans and whole policy files, which
 * contain the smaller records.
 */
#include "routing/policy_records.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

// A parse failure is reported but does not end the test: the reader under test then gets an empty
// document instead of a failed result being dereferenced.
OrderedJson parse(const char* text) {
    auto r = parse_json_strict(text);
    EXPECT_TRUE(r) << text << ": " << r.message();
    return r ? *r : OrderedJson();
}

constexpr const char* kRule =
    R"({"id":"rule_suffix_example.org","ruleType":"domain_suffix","value":"example.org","outbound":"proxy",)"
    R"("sourcePreset":null,"note":"n","createdBy":"KAVRO App 用户","createdAt":1700000000})";

// Removes the first occurrence only. A part that no longer occurs fails the test, since the text
// would otherwise stay complete and the missing member would go untested.
std::string without(std::string text, const std::string& part) {
    const auto at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
}

}  // namespace

TEST(PolicyRecords, RuleReaderAcceptsAndRefuses) {
    // error_part need only occur somewhere in the message; it is ignored for readable texts.
    struct Case {
        const char* text;
        bool readable;
        const char* error_part;
    };
    // The time must be a non-negative integer: the string "1", -1 and 1.0 are all refused as the
    // wrong type. Null is refused for a required member such as id, while the array form shows it
    // standing in for the optional ones.
    const Case cases[] = {
        {kRule, true, ""},
        // Optional members may be missing; unknown members are ignored; any order.
        {R"({"createdAt":1,"createdBy":"a","outbound":"direct","value":"v","ruleType":"domain","id":"i","extra":[1]})",
         true, ""},
        {R"({"id":"i","ruleType":"domain","value":"v","outbound":"direct","createdAt":1})", false,
         "missing member \"createdBy\""},
        {R"({"id":"i","ruleType":"domain","value":"v","outbound":"direct","createdBy":"a","createdAt":"1"})",
         false, "\"createdAt\" has the wrong type"},
        {R"({"id":"i","ruleType":"domain","value":"v","outbound":"direct","createdBy":"a","createdAt":-1})",
         false, "\"createdAt\" has the wrong type"},
        {R"({"id":"i","ruleType":"domain","value":"v","outbound":"direct","createdBy":"a","createdAt":1.0})",
         false, "\"createdAt\" has the wrong type"},
        {R"({"id":"i","ruleType":"domain","value":"v","outbound":"direct","note":7,"createdBy":"a","createdAt":1})",
         false, "\"note\" has the wrong type"},
        {R"({"id":null,"ruleType":"domain","value":"v","outbound":"direct","createdBy":"a","createdAt":1})",
         false, "\"id\" has the wrong type"},
        // The array form: every member in declaration order, no more and no fewer.
        {R"(["i","domain","v","direct",null,null,"a",1])", true, ""},
        {R"(["i","domain","v","direct",null,null,"a"])", false, "expected an array of 8 members"},
        {R"(["i","domain","v","direct",null,null,"a",1,2])", false, "expected an array of 8 members"},
        {R"("rule")", false, "expected an object"},
    };
    for (const auto& c : cases) {
        auto r = read_custom_route_rule(parse(c.text));
        EXPECT_EQ(bool(r), c.readable) << c.text;
        if (!c.readable) {
            EXPECT_NE(r.message().find(c.error_part), std::string::npos) << c.text << " → " << r.message();
        }
    }
}

TEST(PolicyRecords, AliasesCountAsTheSameMember) {
    struct Case {
        const char* text;
        bool readable;
        const char* rule_type;
    };
    // ruleType, type and rule_type are three spellings of one member. Giving two of them is
    // refused even with equal values, and giving none is refused as well.
    const Case proposals[] = {
        {R"({"type":"domain","value":"a.com","outbound":"proxy"})", true, "domain"},
        {R"({"rule_type":"ip_cidr","value":"1.2.3.0/24","outbound":"proxy","note":null})", true, "ip_cidr"},
        {R"({"ruleType":"domain","type":"domain","value":"a.com","outbound":"proxy"})", false, ""},
        {R"({"type":"domain","rule_type":"domain","value":"a.com","outbound":"proxy"})", false, ""},
        {R"({"value":"a.com","outbound":"proxy"})", false, ""},
        {R"(["domain","a.com","proxy",null])", true, "domain"},
    };
    for (const auto& c : proposals) {
        auto r = read_proposed_rule_input(parse(c.text));
        ASSERT_EQ(bool(r), c.readable) << c.text;
        if (r) {
            EXPECT_EQ(r->ruleType, c.rule_type);
        }
    }

    // recommendedOutbound and sourceDoc are read as defaultOutbound and source, and writing uses
    // only the latter names, so a preset read from the other spelling changes its text when
    // written.
    auto preset = read_service_preset(parse(
        R"({"id":"x","name":"X","category":"ai","recommendedOutbound":"proxy","domainSuffix":["x.com"],"sourceDoc":"d"})"));
    ASSERT_TRUE(preset) << preset.message();
    EXPECT_EQ(preset->defaultOutbound, "proxy");
    EXPECT_EQ(preset->source, "d");
    EXPECT_EQ(
        dump_compact(record_json(*preset)),
        R"({"id":"x","name":"X","category":"ai","defaultOutbound":"proxy","domainSuffix":["x.com"],"source":"d"})");

    auto both = read_service_preset(parse(
        R"({"id":"x","name":"X","category":"ai","defaultOutbound":"proxy","recommendedOutbound":"proxy",)"
        R"("domainSuffix":["x.com"],"source":"d"})"));
    ASSERT_FALSE(both);
    EXPECT_NE(both.message().find("given twice"), std::string::npos);
    // One element of the wrong type, the number 1, makes the whole preset unreadable rather than
    // being dropped.
    EXPECT_FALSE(read_service_preset(parse(
        R"({"id":"x","name":"X","category":"ai","defaultOutbound":"proxy","domainSuffix":["x.com",1],"source":"d"})")));

    // Key-sorted command arguments read the same way.
    EXPECT_TRUE(
        read_proposed_rule_input(Json::parse(R"({"type":"domain","value":"a.com","outbound":"proxy"})")));
}

TEST(PolicyRecords, PlanConfirmationReasonIsOptionalUserApprovedIsNot) {
    // This text lacks confirmationReason and namesSmartSplit, the two members that may be missing,
    // and spells out the other 17. Parts are cut from it by exact match, so its spacing and member
    // order matter.
    std::string plan =
        R"({"planId":"plan_0123456789ab","agentId":"user_ui","agentName":"KAVRO App 用户","basePolicyVersion":3,)"
        R"("operation":"add","targetSmartSplit":true,"proposedRules":[)" +
        std::string(kRule) +
        R"(],"addedRules":[],"removedRules":[],"unchangedCount":0,"conflicts":[{"ruleType":"domain",)"
        R"("value":"a.com","previousOutbound":"direct","newOutbound":"proxy","conflictSource":"custom_rule",)"
        R"("description":"d"}],"reconnectRequired":true,"requiresUserConfirmation":false,"userApproved":true,)"
        R"("simulateFailure":false,"createdAt":10,"expiresAt":610})";
    auto read = read_routing_plan(parse(plan.c_str()));
    ASSERT_TRUE(read) << read.message();
    EXPECT_FALSE(read->confirmationReason);
    EXPECT_EQ(read->conflicts.at(0).conflictSource, "custom_rule");

    // A plan without userApproved is refused, so a damaged file cannot leave the approval to a
    // default.
    const std::string without_approval = without(plan, R"("userApproved":true,)");
    auto refused = read_routing_plan(parse(without_approval.c_str()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("missing member \"userApproved\""), std::string::npos);

    // A nested record that does not read makes the plan unreadable.
    const std::string bad_rule = without(plan, R"("createdBy":"KAVRO App 用户",)");
    EXPECT_FALSE(read_routing_plan(parse(bad_rule.c_str())));

    // Whether the plan names its switch: a plan stored without it names none; the array form may
    // leave it out, as its last member.
    EXPECT_FALSE(read->namesSmartSplit);
    // Cuts off the closing brace and appends the member, so for "true" the text ends in
    // ,"namesSmartSplit":true}.
    const auto with_names = [&](const char* value) {
        return plan.substr(0, plan.size() - 1) + R"(,"namesSmartSplit":)" + value + "}";
    };
    // True is kept, null counts as naming none, and the number 1 is not taken as a boolean.
    EXPECT_TRUE(read_routing_plan(parse(with_names("true").c_str()))->namesSmartSplit);
    EXPECT_FALSE(read_routing_plan(parse(with_names("null").c_str()))->namesSmartSplit);
    EXPECT_FALSE(read_routing_plan(parse(with_names("1").c_str())));
    const OrderedJson written = record_json(*read);
    OrderedJson array = OrderedJson::array();
    // The two members absent from the text are written too, which makes 19 instead of 17, so
    // walking the record in order gives the array form with each value in its place.
    for (const auto& [key, value] : written.items()) array.push_back(value);
    ASSERT_EQ(array.size(), 19u);
    // The last member is namesSmartSplit: set to true it is read as such, and erased it leaves 18
    // members and reads as false. Erasing one more leaves 17, below the minimum.
    array.back() = true;
    EXPECT_TRUE(read_routing_plan(array)->namesSmartSplit);
    array.erase(array.size() - 1);
    EXPECT_FALSE(read_routing_plan(array)->namesSmartSplit);
    array.erase(array.size() - 1);
    EXPECT_EQ(read_routing_plan(array).message(), "expected an array of 18 to 19 members, found 17");
}

TEST(PolicyRecords, DefaultPolicyIsWrittenByteForByte) {
    RoutingPolicyState policy = default_policy_state();
    EXPECT_EQ(policy.policyVersion, 1u);
    EXPECT_TRUE(policy.smartSplit);
    // The default takes its time from the clock, so only a lower bound can be checked. A constant
    // then replaces it to make the whole text comparable.
    EXPECT_GT(policy.updatedAt, 1700000000u);
    policy.updatedAt = 1767225600;
    EXPECT_EQ(dump_pretty(record_json(policy)),
              "{\n"
              "  \"policyVersion\": 1,\n"
              "  \"updatedAt\": 1767225600,\n"
              "  \"smartSplit\": true,\n"
              "  \"customRules\": [],\n"
              "  \"snapshots\": [],\n"
              "  \"pendingPlans\": {},\n"
              "  \"appliedIdempotency\": {},\n"
              "  \"lastDiffSummary\": null\n"
              "}");
}

TEST(PolicyRecords, RuleWithoutOptionalMembersIsWrittenWithNulls) {
    // The members come in reverse and without sourcePreset and note; the output has its fixed
    // order and writes both as null.
    auto rule = read_custom_route_rule(parse(
        R"({"createdAt":5,"createdBy":"a","outbound":"direct","value":"v.com","ruleType":"domain","id":"i"})"));
    ASSERT_TRUE(rule);
    EXPECT_EQ(dump_compact(record_json(*rule)),
              R"({"id":"i","ruleType":"domain","value":"v.com","outbound":"direct","sourcePreset":null,)"
              R"("note":null,"createdBy":"a","createdAt":5})");
    // Answers to the page carry the same members in ascending key order.
    EXPECT_EQ(
        dump_compact(to_sorted(record_json(*rule))),
        R"({"createdAt":5,"createdBy":"a","id":"i","note":null,"outbound":"direct","ruleType":"domain",)"
        R"("sourcePreset":null,"value":"v.com"})");
}

TEST(PolicyRecords, PolicyFileRoundTripsAndRefusesDuplicates) {
    RoutingPolicyState policy = default_policy_state();
    policy.policyVersion = 4;
    policy.updatedAt = 99;
    policy.smartSplit = false;
    auto rule = read_custom_route_rule(parse(kRule));
    ASSERT_TRUE(rule);
    policy.customRules.push_back(*rule);
    // Each collection of the policy gets an entry, so the round trip below covers more than empty
    // lists.
    policy.snapshots.push_back(RoutingSnapshot{"snap_initial", 1, true, {}, 1, "system", "初始安全基线配置"});
    RoutingPlan plan;
    plan.planId = "plan_aaaaaaaaaaaa";
    plan.proposedRules = {*rule};
    plan.confirmationReason = "why";
    plan.namesSmartSplit = true;
    policy.pendingPlans.emplace(plan.planId, plan);
    // Given with z before a, but Json sorts its keys, so a is written first.
    policy.appliedIdempotency["k"] = Json{{"z", 1}, {"a", Json::array({1, nullptr})}};
    policy.lastDiffSummary = Json{{"planId", "rollback_to_snap_initial"}, {"appliedAt", 7}};

    const std::string text = dump_pretty(record_json(policy));
    // Opaque values keep ascending keys inside the declaration-order record.
    EXPECT_NE(text.find("\"k\": {\n      \"a\": [\n        1,\n        null\n      ],\n      \"z\": 1\n"),
              std::string::npos)
        << text;
    auto back = parse_routing_policy_state(text);
    ASSERT_TRUE(back) << back.message();
    // Equal records show that no value was lost; equal text shows that writing an unchanged policy
    // again gives the same bytes.
    EXPECT_EQ(*back, policy);
    EXPECT_EQ(dump_pretty(record_json(*back)), text);

    struct Case {
        const char* text;
        const char* error_part;
    };
    // Duplicate keys are an error, so neither of the two versions silently wins. An array is not
    // accepted for the pendingPlans map, and an error in a nested rule is reported under the
    // member that holds it.
    const Case refused[] = {
        {R"({"policyVersion":1,"policyVersion":2,"updatedAt":0,"smartSplit":true,"customRules":[],)"
         R"("snapshots":[],"pendingPlans":{},"appliedIdempotency":{}})",
         "duplicate key"},
        {R"({"policyVersion":1,"updatedAt":0,"smartSplit":true,"customRules":[],"snapshots":[],)"
         R"("pendingPlans":[],"appliedIdempotency":{}})",
         "\"pendingPlans\" has the wrong type"},
        {R"({"policyVersion":1,"updatedAt":0,"smartSplit":"yes","customRules":[],"snapshots":[],)"
         R"("pendingPlans":{},"appliedIdempotency":{}})",
         "\"smartSplit\" has the wrong type"},
        {R"({"policyVersion":1,"updatedAt":0,"smartSplit":true,"customRules":[{"id":"x"}],"snapshots":[],)"
         R"("pendingPlans":{},"appliedIdempotency":{}})",
         "member \"customRules\": missing member"},
        {"not json", "parse error"},
    };
    for (const auto& c : refused) {
        auto r = parse_routing_policy_state(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.message().find(c.error_part), std::string::npos) << r.message();
    }

    // lastDiffSummary may be missing; it then reads as null.
    auto minimal = parse_routing_policy_state(
        R"({"policyVersion":0,"updatedAt":0,"smartSplit":true,"customRules":[],"snapshots":[],)"
        R"("pendingPlans":{},"appliedIdempotency":{}})");
    ASSERT_TRUE(minimal) << minimal.message();
    EXPECT_TRUE(minimal->lastDiffSummary.is_null());
    // Version 0 is readable too, although a default policy starts at 1.
    EXPECT_EQ(minimal->policyVersion, 0u);
}
