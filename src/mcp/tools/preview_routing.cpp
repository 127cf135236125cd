/*
 * Turns an agent's proposed rules into a routing plan, stores the plan and answers with what it
 * would change. The input is parsed first, then the plan is built from the current policy under
 * its lock. If the plan needs the user's consent, a confirmation is filed under the settings lock,
 * and only after that is the plan stored and saved under the policy lock, taken a second time. The
 * two locks are not held together here, and nothing is applied: the one thing this code writes to
 * the policy is its set of pending plans.
 */
#include "mcp/tools/preview_routing.h"

#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "engine/tunnel_mode.h"
#include "policy/routing_plan.h"
#include "routing/policy_store.h"
#include "routing/rule_sets.h"
#include "routing/rule_validation.h"
#include "routing/service_presets.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kMissingRules = "MISSING_RULES: 请提供 rules 数组。";
constexpr std::string_view kBadRules = "INVALID_RULES_FORMAT: 规则参数格式无效：";
constexpr std::string_view kConfirmationSummary =
    "Agent '{}' 请求应用分流计划 {}（新增 {} 条，移除 {} 条，含直连范围变更）";
constexpr std::string_view kReloadNote =
    "应用新分流规则时会平滑重载本地 sing-box 核心，新建连接立即按新规则分流，已有长连接会重新握手建立。";
constexpr std::string_view kAudit = "预览分流方案 {}（+{} / -{}，冲突 {} 项）";
}  // namespace messages

constexpr std::string_view kPlatform = "linux";

Result<std::vector<ProposedRuleInput>> read_rules(const Json& value) {
    if (!value.is_array())
        return fail(std::string(messages::kBadRules) + "rules must be an array of rule objects");
    std::vector<ProposedRuleInput> rules;
    // Stops at the first bad element and names its zero-based index, so a wrong second rule is
    // reported as `element 1`. An empty array passes as an empty list.
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto rule = read_proposed_rule_input(value[i]);
        if (!rule)
            return fail(std::string(messages::kBadRules) + "element " + decimal_text(i) + ": " +
                        rule.message());
        rules.push_back(std::move(*rule));
    }
    return rules;
}

template <class T>
Json sorted_list(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(to_sorted(record_json(r)));
    return out;
}

// `confirmationId` and `confirmationReason` are null rather than left out when absent, so the
// answer has the same keys for each plan.
Json preview_answer(const RoutingPlan& plan, const std::optional<std::string>& confirmation_id) {
    Json targets = Json::array();
    for (const auto& rule : plan.addedRules) targets.push_back(format_rule_summary(rule));
    return Json{
        {"authorization",
         {{"confirmationId", confirmation_id ? Json(*confirmation_id) : Json(nullptr)},
          {"confirmationReason", plan.confirmationReason ? Json(*plan.confirmationReason) : Json(nullptr)},
          {"requiresUserConfirmation", plan.requiresUserConfirmation},
          {"userApproved", plan.userApproved}}},
        {"basePolicyVersion", plan.basePolicyVersion},
        {"changes",
         {{"added", sorted_list(plan.addedRules)},
          {"removed", sorted_list(plan.removedRules)},
          {"targetSmartSplit", plan.targetSmartSplit},
          {"totalCustomRulesAfterApply", plan.proposedRules.size()},
          {"unchangedCount", plan.unchangedCount}}},
        {"conflicts", sorted_list(plan.conflicts)},
        {"expiresAt", plan.expiresAt},
        {"impactScope",
         {{"affectedTargets", std::move(targets)},
          {"existingConnectionsNote", messages::kReloadNote},
          {"reconnectRequired", plan.reconnectRequired}}},
        {"networkModified", false},
        {"operation", plan.operation},
        {"planId", plan.planId}};
}

// The per-agent limit's refusal when the agent has too many requests waiting; a poisoned lock
// drops the request and the preview goes on (the id then names no record).
Result<void> file_confirmation(McpStore& store, const McpAgent& agent, const RoutingPlan& plan,
                               const std::string& id) {
    // The request takes over the plan's own expiry, so the two lapse together.
    PendingConfirmation request;
    request.confirmationId = id;
    request.agentId = agent.id;
    request.agentName = agent.name;
    request.action = std::string(kApplyRoutingAction);
    request.summary = fill_text(messages::kConfirmationSummary,
                                {agent.name, plan.planId, decimal_text(plan.addedRules.size()),
                                 decimal_text(plan.removedRules.size())});
    request.planId = plan.planId;
    request.status = std::string(kConfirmationPending);
    request.createdAt = unix_now_seconds();
    request.expiresAt = plan.expiresAt;
    auto settings = store.settings.lock();
    if (settings.poisoned()) return ok();
    auto filed =
        file_pending_confirmation(settings->pendingConfirmations, std::move(request), unix_now_seconds());
    // A refusal costs no write of its own: a flood of them must not keep the disk busy.
    if (filed)
        store.save_settings_soon();
    else
        store.note_unsaved_change();
    return filed;
}

}  // namespace

// Cuts five characters without looking at them: plan_ab12 gives confirm_ab12, and an id of five
// characters or fewer gives just confirm_. The same plan id yields the same confirmation id each
// time.
std::string plan_confirmation_id(std::string_view plan_id) {
    return "confirm_" + std::string(plan_id.size() > 5 ? plan_id.substr(5) : std::string_view());
}

awaitable<Result<ToolAnswer>> preview_routing_rules_tool(McpContext context, McpAgent agent, Json arguments) {
    // The operation is not checked here; whatever text the agent sent goes to build_routing_plan
    // in the request.
    const std::string operation = text_argument(arguments, "operation").value_or("add");
    const std::optional<bool> smart_split = bool_argument(arguments, "smartSplit");
    const Json* rules_value = argument(arguments, "rules");
    if (rules_value == nullptr) co_return fail(std::string(messages::kMissingRules));
    auto rules = read_rules(*rules_value);
    if (!rules) co_return std::move(rules).error();

    // The recorded active mode wins; with none, the preferred mode for the data directory is used,
    // so a plan can be made without a running tunnel.
    std::string mode = clone_guarded_text(context.state->active_mode).value_or("");
    if (mode.empty()) mode = preferred_tunnel_mode_in_dir(context.data_dir);
    // Suffixes and presets are gathered before the policy lock, which leaves only the planning
    // itself under it. A failed suffix lookup counts as an empty list.
    const std::vector<std::string> suffixes =
        domestic_domain_suffixes(context.app).value_or(std::vector<std::string>{});
    const std::vector<ServicePreset> presets = list_service_presets(service_preset_manifest());
    const PlanRequest request{operation,  smart_split,      mode, std::string(kPlatform), agent.id,
                              agent.name, agent.permissions};

    const auto store = mcp_store(context);
    // A placeholder failure, replaced in the block below before it is read; the plan has to
    // outlive the lock.
    Result<RoutingPlan> plan = fail("");
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return fail(std::string(kPolicyStoreUnavailable));
        plan = build_routing_plan(*policy, suffixes, *rules, request, presets);
    }
    if (!plan) co_return std::move(plan).error();

    std::optional<std::string> confirmation_id;
    // The policy lock is free between building and storing, so another call may change the policy
    // meanwhile; the plan still names the version it was built on.
    if (plan->requiresUserConfirmation) {
        confirmation_id = plan_confirmation_id(plan->planId);
        // Refused before the plan is kept: a refused preview leaves nothing behind.
        if (auto filed = file_confirmation(*store, agent, *plan, *confirmation_id); !filed)
            co_return std::move(filed).error();
    }

    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return fail(std::string(kPolicyStoreUnavailable));
        const std::uint64_t now = unix_now_seconds();
        // Each preview clears out lapsed plans, so they do not pile up; one whose `expiresAt`
        // equals `now` goes too.
        std::erase_if(policy->pendingPlans,
                      [now](const auto& entry) { return entry.second.expiresAt <= now; });
        // Stored as a copy, since the audit text and the answer still read `plan`.
        policy->pendingPlans.insert_or_assign(plan->planId, *plan);
        // Saved under the same lock, so no other change slips in between the insertion and the
        // write. A failed write makes the whole call fail.
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
    }

    ToolAudit audit{"ok",
                    fill_text(messages::kAudit, {plan->planId, decimal_text(plan->addedRules.size()),
                                                 decimal_text(plan->removedRules.size()),
                                                 decimal_text(plan->conflicts.size())}),
                    plan->basePolicyVersion};
    co_return ToolAnswer{preview_answer(*plan, confirmation_id), std::move(audit), true};
}

}  // namespace kavro
