// The plan builder: add, remove and replace against a policy, conflicts with stored rules and with
// the domestic split, the confirmation an agent's permissions call for, and the plan's id and time.
#include "policy/routing_plan.h"

#include <gtest/gtest.h>

#include "routing/service_presets.h"

using namespace kavro;

namespace {

// A fixed clock keeps plan ids and times repeatable, since the time goes into the id.
constexpr std::uint64_t kNow = 1700000000;
const AgentPermissions kAll{true, true, true, true, true};

ProposedRuleInput proposal(std::string type, std::string value, std::string outbound = "proxy",
                           std::optional<std::string> note = std::nullopt) {
    return ProposedRuleInput{std::move(type), std::move(value), std::move(outbound), std::move(note)};
}

// The creator "someone" differs from the "Agent A" of a request, so a test can tell a stored rule
// from one the builder made.
CustomRouteRule stored(std::string id, std::string type, std::string value, std::string outbound,
                       std::optional<std::string> note = std::nullopt) {
    return CustomRouteRule{std::move(id), std::move(type), std::move(value), std::move(outbound),
                           std::nullopt,  std::move(note), "someone",        1};
}

// Version 4 is set by hand so that basePolicyVersion can be told from the default policy's 1.
RoutingPolicyState policy_with(std::vector<CustomRouteRule> rules, bool smart_split = true) {
    RoutingPolicyState p = default_policy_state();
    p.policyVersion = 4;
    p.smartSplit = smart_split;
    p.customRules = std::move(rules);
    return p;
}

// Leaving smart_split unset means the request does not name the switch, and the policy's own value
// applies; passing a value names it, even when it is the same.
PlanRequest request(std::string operation, std::optional<bool> smart_split = std::nullopt,
                    AgentPermissions permissions = kAll, std::string agent = "agent_a") {
    return PlanRequest{std::move(operation), smart_split, "tun",      "windows",
                       std::move(agent),     "Agent A",   permissions};
}

// The presets are loaded once and shared by the calls. The default suffixes make example.test a
// domestic name, and passing an empty list turns that conflict off.
Result<RoutingPlan> build(const RoutingPolicyState& policy, std::vector<ProposedRuleInput> proposals,
                          const PlanRequest& req, std::uint64_t now = kNow,
                          std::vector<std::string> suffixes = {"example.test", "cn"}) {
    static const auto presets = list_service_presets(service_preset_manifest());
    return build_routing_plan_at(policy, suffixes, proposals, req, presets, now);
}

std::vector<std::string> values(const std::vector<CustomRouteRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.value + "->" + r.outbound);
    return out;
}

}  // namespace

TEST(RoutingPlan, AddOfAnIdenticalRuleChangesNothing) {
    const auto policy =
        policy_with({stored("r1", "domain", "a.com", "proxy"), stored("r2", "domain", "b.com", "direct")});
    // The operation is trimmed and lowercased, and the domain is matched without regard to case,
    // so this proposal equals r1: same type, value, outbound and no note.
    auto plan = build(policy, {proposal("domain", "A.COM")}, request(" ADD "));
    ASSERT_TRUE(plan) << plan.message();
    EXPECT_EQ(plan->operation, "add");
    EXPECT_TRUE(plan->addedRules.empty());
    EXPECT_TRUE(plan->conflicts.empty());
    // The repeated rule counts as unchanged along with b.com, hence 2.
    EXPECT_EQ(plan->unchangedCount, 2u);
    EXPECT_EQ(plan->proposedRules, policy.customRules);
}

TEST(RoutingPlan, AddOverridingAStoredRuleTakesItsPlace) {
    const auto policy =
        policy_with({stored("r1", "domain", "a.com", "proxy"), stored("r2", "domain", "b.com", "proxy")});
    auto plan = build(policy, {proposal("domain", "a.com", "direct", "mine")}, request("add"));
    ASSERT_TRUE(plan) << plan.message();
    // The conflict carries the stored outbound first and the proposed one second, here proxy and
    // then direct.
    ASSERT_EQ(plan->conflicts.size(), 1u);
    EXPECT_EQ(plan->conflicts[0],
              (RuleConflict{"domain", "a.com", "proxy", "direct", "custom_rule",
                            "现有自定义规则将 a.com (domain) 路由至 proxy，新方案将其改为 direct。"}));
    // The new rule takes the slot of the one it overrides instead of going to the end, so the
    // order of the list is kept.
    EXPECT_EQ(values(plan->proposedRules), (std::vector<std::string>{"a.com->direct", "b.com->proxy"}));
    EXPECT_EQ(plan->proposedRules[0].note, "mine");
    EXPECT_EQ(plan->proposedRules[0].createdBy, "Agent A");
    EXPECT_EQ(plan->addedRules.size(), 1u);
    // Only b.com is left untouched; the overridden a.com is counted under addedRules.
    EXPECT_EQ(plan->unchangedCount, 1u);

    // The same outbound with another note is a change but no conflict.
    auto renoted = build(policy, {proposal("domain", "a.com", "proxy", "why")}, request("add"));
    EXPECT_TRUE(renoted->conflicts.empty());
    EXPECT_EQ(renoted->addedRules.size(), 1u);
}

TEST(RoutingPlan, ProxiedDomesticNamesConflictWithTheSplit) {
    const auto policy = policy_with({});
    const std::string description =
        "域名 video.example.test 原本命中内置智能分流国内直连规则（.example.test -> "
        "direct），本规则优先级更高，将强制改为走 "
        "VPN 代理（proxy）。";
    struct Case {
        ProposedRuleInput input;
        std::optional<bool> smart_split;
        bool conflict;
    };
    // A suffix covers the name itself and names below it at a dot, in any case, so EXAMPLE.test
    // conflicts and myexample.test does not. Keyword rules and direct rules never conflict here.
    // The third row names the switch as off, which wins over the policy's true.
    const Case cases[] = {
        {proposal("domain_suffix", "video.example.test"), std::nullopt, true},
        {proposal("domain", "EXAMPLE.test"), std::nullopt, true},
        {proposal("domain_suffix", "video.example.test"), false, false},
        {proposal("domain_suffix", "video.example.test", "direct"), std::nullopt, false},
        {proposal("domain_keyword", "example"), std::nullopt, false},
        {proposal("domain", "myexample.test"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto plan = build(policy, {c.input}, request("add", c.smart_split));
        ASSERT_TRUE(plan) << c.input.value << ": " << plan.message();
        EXPECT_EQ(plan->conflicts.size(), c.conflict ? 1u : 0u) << c.input.value;
    }
    auto plan = build(policy, {proposal("domain_suffix", "video.example.test")}, request("add"));
    EXPECT_EQ(plan->conflicts.at(0), (RuleConflict{"domain_suffix", "video.example.test", "direct", "proxy",
                                                   "smart_split_domestic", description}));
    // No list, no such conflict.
    EXPECT_TRUE(
        build(policy, {proposal("domain", "example.test")}, request("add"), kNow, {})->conflicts.empty());
}

TEST(RoutingPlan, Remove) {
    // r1 and r3 hold the same domain in different case and with different outbounds, so one
    // proposal has to find both.
    const auto twice =
        policy_with({stored("r1", "domain", "a.com", "proxy"), stored("r2", "domain", "b.com", "direct"),
                     stored("r3", "domain", "A.com", "direct")});
    auto plan = build(twice, {proposal("domain", "a.com"), proposal("domain", "a.com")}, request("remove"));
    ASSERT_TRUE(plan) << plan.message();
    // Removal matches on type and value only: the proposals say proxy, yet the direct A.com goes
    // too. Naming a.com twice does not list a rule twice.
    EXPECT_EQ(values(plan->removedRules), (std::vector<std::string>{"a.com->proxy", "A.com->direct"}));
    EXPECT_EQ(values(plan->proposedRules), (std::vector<std::string>{"b.com->direct"}));
    EXPECT_TRUE(plan->addedRules.empty());
    EXPECT_TRUE(plan->conflicts.empty());

    // Removing a rule that is not stored is no error; the plan simply leaves the three rules as
    // they were.
    auto absent = build(twice, {proposal("domain", "zzz.com")}, request("remove"));
    EXPECT_TRUE(absent->removedRules.empty());
    EXPECT_EQ(absent->proposedRules, twice.customRules);
    EXPECT_EQ(absent->unchangedCount, 3u);

    // The outbound plays no part in matching, but a remove proposal is still validated and an
    // unsupported one refused.
    EXPECT_TRUE(build(twice, {proposal("domain", "a.com", "reject")}, request("remove"))
                    .message()
                    .starts_with("UNSUPPORTED_OUTBOUND"));
}

TEST(RoutingPlan, Replace) {
    const auto policy =
        policy_with({stored("r1", "domain", "a.com", "proxy"), stored("r2", "domain", "b.com", "direct")});
    auto same = build(policy, {proposal("domain", "a.com"), proposal("domain", "b.com", "direct")},
                      request("replace"));
    ASSERT_TRUE(same) << same.message();
    // A replace lists its proposals as added even when the same rules are already stored, so
    // unchangedCount is 0. removedRules holds just the stored rules absent from the new list,
    // which is none here.
    EXPECT_EQ(same->addedRules.size(), 2u);
    EXPECT_TRUE(same->removedRules.empty());
    EXPECT_TRUE(same->conflicts.empty());
    EXPECT_EQ(same->unchangedCount, 0u);

    auto twice = build(policy, {proposal("domain", "c.com"), proposal("domain", "c.com", "direct")},
                       request("replace"));
    // For a repeated value the later proposal wins, so c.com ends as direct, while addedRules
    // still counts both proposals.
    EXPECT_EQ(values(twice->proposedRules), (std::vector<std::string>{"c.com->direct"}));
    EXPECT_EQ(twice->addedRules.size(), 2u);
    EXPECT_EQ(twice->unchangedCount, 0u);
    EXPECT_EQ(values(twice->removedRules), (std::vector<std::string>{"a.com->proxy", "b.com->direct"}));
}

TEST(RoutingPlan, RefusedOperationsAndRules) {
    const auto policy = policy_with({});
    EXPECT_EQ(build(policy, {proposal("domain", "a.com")}, request("delete")).message(),
              "INVALID_OPERATION: 不支持的操作类型 'delete'，仅支持 'add'、'remove' 或 'replace'。");
    // The message quotes the operation as it was sent, with its spaces and capitals, although
    // matching uses the trimmed lowercase form.
    EXPECT_EQ(build(policy, {proposal("domain", "a.com")}, request(" Delete ")).message(),
              "INVALID_OPERATION: 不支持的操作类型 ' Delete '，仅支持 'add'、'remove' 或 'replace'。");
    EXPECT_TRUE(build(policy, {}, request("add")).message().starts_with("INVALID_RULES_EMPTY"));
}

TEST(RoutingPlan, ConfirmationByPermissions) {
    const std::string direct_reason =
        "该方案包含新增直连规则、移除代理保护规则或更改智能分流开关，超出当前 Agent 预授权范围，需在 KAVRO "
        "客户端内点击确认后方可执行。";
    const std::string proxy_reason =
        "当前 Agent 未开启自动添加代理分流规则权限，需在 KAVRO 客户端内确认后执行。";
    // The flags are positional: clearing the fourth stops unconfirmed direct rules, and clearing
    // the third stops unconfirmed proxy rules. The cases below depend on this order.
    const AgentPermissions no_direct{true, true, true, false, true};
    const AgentPermissions no_proxy{true, true, false, true, true};
    const auto policy =
        policy_with({stored("r1", "domain", "p.com", "proxy"), stored("r2", "domain", "d.com", "direct")});
    struct Case {
        std::vector<ProposedRuleInput> proposals;
        PlanRequest req;
        std::optional<std::string> reason;
    };
    // The first row proposes a rule that is already stored, so turning the split from true to
    // false is the only change and still needs consent. Removing a proxy rule needs it too, while
    // removing a direct one does not. In the sixth row a proxy rule and a direct rule arrive
    // together under default permissions, and the direct reason is the one reported.
    const Case cases[] = {
        {{proposal("domain", "p.com")}, request("add", false, no_direct), direct_reason},  // the switch only
        {{proposal("domain", "x.com", "direct")}, request("add", std::nullopt, no_direct), direct_reason},
        {{proposal("domain", "p.com")}, request("remove", std::nullopt, no_direct), direct_reason},
        {{proposal("domain", "d.com", "direct")}, request("remove", std::nullopt, no_direct), std::nullopt},
        {{proposal("domain", "x.com")}, request("add", std::nullopt, no_proxy), proxy_reason},
        {{proposal("domain", "x.com"), proposal("domain", "y.com", "direct")},
         request("add", std::nullopt, AgentPermissions{}),
         direct_reason},
        {{proposal("domain", "x.com")}, request("add"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto plan = build(policy, c.proposals, c.req);
        ASSERT_TRUE(plan) << plan.message();
        EXPECT_EQ(plan->requiresUserConfirmation, c.reason.has_value());
        EXPECT_EQ(plan->confirmationReason, c.reason);
        // A plan that needs no confirmation counts as approved from the start; one that does
        // starts unapproved.
        EXPECT_EQ(plan->userApproved, !c.reason.has_value());
    }
}

TEST(RoutingPlan, IdsAndTimes) {
    const auto policy = policy_with({stored("r1", "domain", "a.com", "proxy")});
    const std::vector<ProposedRuleInput> add_b{proposal("domain", "b.com")};
    auto first = build(policy, add_b, request("add"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->planId.starts_with("plan_"));
    // Five characters of prefix and twelve lowercase hex digits make 17.
    EXPECT_EQ(first->planId.size(), 17u);
    EXPECT_EQ(first->planId.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(first->createdAt, kNow);
    // Times are in seconds, so a plan lasts ten minutes: 1700000000 expires at 1700000600.
    EXPECT_EQ(first->expiresAt - first->createdAt, 600u);
    EXPECT_EQ(first->basePolicyVersion, 4u);
    EXPECT_EQ(first->agentId, "agent_a");
    EXPECT_TRUE(first->reconnectRequired);
    EXPECT_FALSE(first->simulateFailure);

    // Equal inputs at the same second give the same id. The next checks change one input at a
    // time, the clock, the agent and then the policy version, and each must change the id.
    EXPECT_EQ(build(policy, add_b, request("add"))->planId, first->planId);
    EXPECT_NE(build(policy, add_b, request("add"), kNow + 1)->planId, first->planId);
    EXPECT_NE(build(policy, add_b, request("add", std::nullopt, kAll, "agent_b"))->planId, first->planId);
    auto later_version = policy;
    later_version.policyVersion = 5;
    EXPECT_NE(build(later_version, add_b, request("add"))->planId, first->planId);

    // Same resulting rule list, different operation or switch: different plans, different ids.
    auto unchanged_add = build(policy, {proposal("domain", "a.com")}, request("add"));
    auto unchanged_remove = build(policy, {proposal("domain", "zzz.com")}, request("remove"));
    // The lists have to be equal first, otherwise the differing ids would not show that the
    // operation itself is part of the id.
    ASSERT_EQ(unchanged_add->proposedRules, unchanged_remove->proposedRules);
    EXPECT_NE(unchanged_add->planId, unchanged_remove->planId);
    auto switched = build(policy, add_b, request("add", false));
    EXPECT_NE(switched->planId, first->planId);
    // A plan that names the switch the policy has is another plan than one that names none: applied,
    // it runs the connection with that split.
    EXPECT_FALSE(first->namesSmartSplit);
    auto named = build(policy, add_b, request("add", policy.smartSplit));
    EXPECT_TRUE(named->namesSmartSplit);
    // Both plans end with the split on, so the differing id can only come from whether the request
    // named the switch.
    EXPECT_EQ(named->targetSmartSplit, first->targetSmartSplit);
    EXPECT_NE(named->planId, first->planId);
}
