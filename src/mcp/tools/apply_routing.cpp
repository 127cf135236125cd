#include "mcp/tools/apply_routing.h"

#include <algorithm>

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "mcp/tools/preview_routing.h"
#include "policy/policy_changes.h"
#include "policy/routing_verify.h"
#include "routing/policy_store.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kMissingPlanId = "MISSING_PLAN_ID: 请提供 preview_routing_rules 生成的 planId。";
constexpr std::string_view kPlanNotFound =
    "PLAN_NOT_FOUND: 未找到分流计划 '{}'，请先调用 preview_routing_rules。";
constexpr std::string_view kPlanExpired = "PLAN_EXPIRED: 分流计划 '{}' 已过期，请重新预览生成新计划。";
constexpr std::string_view kExpectedVersion =
    "POLICY_VERSION_CONFLICT (409): 期望策略版本为 v{}，但当前实际版本为 "
    "v{}。其他操作已修改分流配置，请重新预览。";
constexpr std::string_view kStalePlan =
    "POLICY_VERSION_CONFLICT (409): 计划 '{}' 基于旧版本 v{} 构建，但当前策略已演进至 "
    "v{}。为防止相互覆盖，请重新调用 "
    "preview_routing_rules。";
constexpr std::string_view kNeedsApproval =
    "该分流计划包含超出 Agent 预授权范围的变更（如扩大直连范围），需用户在 KAVRO "
    "客户端内点击『批准』后方可应用。";
constexpr std::string_view kSnapshotReason = "应用计划 {} 前的自动安全快照";
constexpr std::string_view kAppliedAudit = "已应用分流计划 {} -> 策略版本 v{}（安全快照 {}）";
constexpr std::string_view kRestoredAudit = "应用计划 {} 验证失败（{}），本地已自动回滚至安全快照 {}（v{}）";
constexpr std::string_view kAutoRollback =
    "AUTO_ROLLBACK_COMPLETED: "
    "应用分流方案时验证未通过（原因：{}）。本地保护机制已自动恢复至上一份安全配置快照 '{}'（当前策略版本 "
    "v{}，隧道保持安全保护状态，未退化为全局直连；恢复验证：{}）。";
constexpr std::string_view kRestoreVerified = "通过";
// Nothing ran during the change, and nothing runs: the restored rules take effect at the next connect.
constexpr std::string_view kAutoRollbackNotConnected =
    "AUTO_ROLLBACK_COMPLETED: "
    "应用分流方案时验证未通过（原因：{}）。本地保护机制已自动恢复至上一份安全配置快照 '{}'（当前策略版本 "
    "v{}）。VPN 当前未连接，恢复后的配置已通过校验，将在下次连接时生效。";
// The connection is down at the end: the change took it down and it could not be brought back, or
// someone else's change since (a disconnect, a newer connect) stands.
constexpr std::string_view kAutoRollbackDisconnected =
    "AUTO_ROLLBACK_COMPLETED: "
    "应用分流方案时验证未通过（原因：{}）。本地已将分流策略恢复为上一份安全配置快照 '{}'（当前策略版本 "
    "v{}），但 VPN 连接当前已断开（{}），流量未经隧道保护；重新连接即可按恢复后的配置恢复保护。";
// The verification was cut short by the program's exit: the rules are back, and the engine that ran
// on them is being stopped.
constexpr std::string_view kRestoredAtExit =
    "APP_EXITING: KAVRO 正在退出，分流计划 '{}' 的校验已中断，本地已恢复至安全快照 '{}'（当前策略版本 "
    "v{}）。";
// The restore's own verification failed while an engine runs: the rules are back, but nothing is
// known about what the tunnel runs on, so the answer must not claim that it is protected.
constexpr std::string_view kAutoRollbackUnverified =
    "AUTO_ROLLBACK_COMPLETED: "
    "应用分流方案时验证未通过（原因：{}）。本地已将分流策略恢复为上一份安全配置快照 '{}'（当前策略版本 "
    "v{}），但恢复后的验证也未通过（原因：{}），无法确认隧道当前是否处于保护状态，请在 KAVRO "
    "客户端中检查连接状态。";
}  // namespace messages

constexpr std::string_view kTool = "apply_routing_rules";
constexpr std::uint64_t kIdempotencyLifetimeSeconds = 24 * 60 * 60;
constexpr std::size_t kIdempotencyLimit = 200;

Error policy_store_unavailable() {
    return fail(std::string(kPolicyStoreUnavailable));
}

template <class T>
Json sorted_list(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& r : records) out.push_back(to_sorted(record_json(r)));
    return out;
}

struct Arguments {
    std::string plan_id;
    std::optional<std::uint64_t> expected_version;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> confirmation_id;
    std::optional<std::string> verify_target;
};

// Entries of the idempotency store belong to the agent that applied: a key or a plan id sent by
// another agent never finds them (its own plan would go unapplied, and it would read another
// agent's result). A caller's key is further tied to the plan it came with.
std::string plan_entry_key(const McpAgent& agent, std::string_view plan_id) {
    return agent.id + "|plan:" + std::string(plan_id);
}
std::string caller_entry_key(const McpAgent& agent, std::string_view plan_id, std::string_view key) {
    return agent.id + "|" + std::string(plan_id) + "|key:" + std::string(key);
}

// When an entry was written: the apply time inside it (0 when it holds none).
std::uint64_t applied_at(const Json& entry) {
    const Json* diff = argument(entry, "diff");
    return diff != nullptr ? unsigned_member(*diff, "appliedAt").value_or(0) : 0;
}

// Drops entries older than a day, then all but the newest 200.
void prune_idempotency(std::map<std::string, Json>& stored, std::uint64_t now) {
    std::erase_if(stored, [now](const auto& entry) {
        return applied_at(entry.second) + kIdempotencyLifetimeSeconds <= now;
    });
    if (stored.size() <= kIdempotencyLimit) return;
    std::vector<std::pair<std::uint64_t, std::string>> by_age;
    for (const auto& [key, value] : stored) by_age.emplace_back(applied_at(value), key);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i + kIdempotencyLimit < by_age.size(); ++i) stored.erase(by_age[i].second);
}

// The stored result of this agent's earlier apply of this key or this plan, marked as a replay.
Result<std::optional<Json>> replay(McpStore& store, const McpAgent& agent, const Arguments& args) {
    auto policy = store.routing_policy.lock();
    if (policy.poisoned()) return policy_store_unavailable();
    const auto& stored = policy->appliedIdempotency;
    const std::uint64_t now = unix_now_seconds();
    auto hit = args.idempotency_key
                   ? stored.find(caller_entry_key(agent, args.plan_id, *args.idempotency_key))
                   : stored.end();
    if (hit == stored.end()) hit = stored.find(plan_entry_key(agent, args.plan_id));
    if (hit == stored.end() || applied_at(hit->second) + kIdempotencyLifetimeSeconds <= now)
        return std::optional<Json>();
    Json copy = hit->second;
    if (copy.is_object()) copy["idempotentReplay"] = true;
    return std::optional<Json>(std::move(copy));
}

// The pending plan, if it may still be applied on the policy in force.
Result<RoutingPlan> applicable_plan(McpStore& store, const Arguments& args,
                                    const std::function<std::uint64_t()>& unix_now) {
    auto policy = store.routing_policy.lock();
    if (policy.poisoned()) return policy_store_unavailable();
    const auto found = policy->pendingPlans.find(args.plan_id);
    if (found == policy->pendingPlans.end()) return fail(fill_text(messages::kPlanNotFound, {args.plan_id}));
    const RoutingPlan& plan = found->second;
    if (unix_now() > plan.expiresAt) return fail(fill_text(messages::kPlanExpired, {args.plan_id}));
    const std::uint64_t current = policy->policyVersion;
    if (args.expected_version && *args.expected_version != current)
        return fail(fill_text(messages::kExpectedVersion,
                              {decimal_text(*args.expected_version), decimal_text(current)}));
    if (plan.basePolicyVersion != current)
        return fail(fill_text(messages::kStalePlan,
                              {args.plan_id, decimal_text(plan.basePolicyVersion), decimal_text(current)}));
    return plan;
}

// The caller's own approved plan, or an approval of the user for this caller and plan. Either way
// the approval is used up by this call.
bool authorised(McpStore& store, const McpAgent& agent, const RoutingPlan& plan) {
    const bool approved_plan = plan.userApproved && plan.agentId == agent.id;
    const std::uint64_t now = unix_now_seconds();
    auto settings = store.settings.lock();
    if (settings.poisoned()) return approved_plan;
    PendingConfirmation* approval =
        find_plan_confirmation(settings->pendingConfirmations, agent, plan.planId, now);
    if (approval == nullptr) return approved_plan;
    approval->status = std::string(kConfirmationConsumed);
    approval->resolvedAt = now;
    store.save_settings_soon();
    return true;
}

Json approval_needed(const Arguments& args, const RoutingPlan& plan) {
    return Json{{"confirmationId", args.confirmation_id.value_or(plan_confirmation_id(plan.planId))},
                {"message", messages::kNeedsApproval},
                {"planId", plan.planId},
                {"reason", plan.confirmationReason ? Json(*plan.confirmationReason) : Json(nullptr)},
                {"status", "requires_user_confirmation"}};
}

// Records a verified apply, audits it while the policy is still held, and answers its result.
Result<Json> record_applied(const McpContext& context, McpStore& store, const McpAgent& agent,
                            const Arguments& args, const RoutingPlan& plan, const RoutingSnapshot& snapshot,
                            Json verification) {
    auto policy = store.routing_policy.lock();
    if (policy.poisoned()) return policy_store_unavailable();
    const std::uint64_t version = policy->policyVersion;
    const Json diff{{"added", sorted_list(plan.addedRules)},
                    {"appliedAt", unix_now_seconds()},
                    {"appliedBy", agent.name},
                    {"planId", plan.planId},
                    {"policyVersion", version},
                    {"previousPolicyVersion", snapshot.policyVersion},
                    {"removed", sorted_list(plan.removedRules)},
                    {"snapshotId", snapshot.snapshotId}};
    policy->lastDiffSummary = diff;
    policy->pendingPlans.erase(plan.planId);
    const Json result{{"activeCustomRuleCount", policy->customRules.size()},
                      {"diff", diff},
                      {"idempotentReplay", false},
                      {"planId", plan.planId},
                      {"policyVersion", version},
                      {"previousPolicyVersion", snapshot.policyVersion},
                      {"safeSnapshotId", snapshot.snapshotId},
                      {"status", "applied"},
                      {"verification", std::move(verification)}};
    prune_idempotency(policy->appliedIdempotency, unix_now_seconds());
    policy->appliedIdempotency.insert_or_assign(plan_entry_key(agent, plan.planId), result);
    if (args.idempotency_key)
        policy->appliedIdempotency.insert_or_assign(
            caller_entry_key(agent, plan.planId, *args.idempotency_key), result);
    if (auto saved = store.save_policy(*policy); !saved) return std::move(saved).error();
    append_audit_entry(
        store, agent.name, kTool, "ok",
        fill_text(messages::kAppliedAudit, {plan.planId, decimal_text(version), snapshot.snapshotId}),
        version);
    emit_mcp_state_changed(context);
    return result;
}

// Puts the snapshot's rules back as a further version, verifies once more and answers the error.
// The connection comes back as it ran before the change, its smart split included, also when the
// change's reload had stopped it; the answer says what runs at the end.
awaitable<Error> restore_snapshot(const McpContext& context, McpStore& store, const McpAgent& agent,
                                  const RoutingPlan& plan, const RoutingSnapshot& snapshot,
                                  const ReloadedConnection& failed_change, const Error& failure) {
    const std::string& reason = failure.message;
    std::uint64_t restored = 0;
    {
        auto policy = store.routing_policy.lock();
        if (policy.poisoned()) co_return policy_store_unavailable();
        adopt_rules(*policy, snapshot.customRules, snapshot.smartSplit, unix_now_seconds());
        restored = policy->policyVersion;
        if (auto saved = store.save_policy(*policy); !saved) co_return std::move(saved).error();
    }
    // Once the exit has cut the change short, nothing is verified: the engine is being stopped, and
    // the rules put back are those it ran on.
    std::optional<Result<Json>> again;
    ReloadedConnection restore;
    if (!cut_by_exit(*context.state, failure))
        again = co_await verify_routing_apply(
            context, std::nullopt, std::nullopt,
            RoutingSmartSplit{snapshot.smartSplit, false, failed_change.replaced}, false, &restore);
    append_audit_entry(store, agent.name, kTool, "auto_rollback",
                       fill_text(messages::kRestoredAudit,
                                 {plan.planId, reason, snapshot.snapshotId, decimal_text(restored)}),
                       restored);
    emit_mcp_state_changed(context);
    if (!again || context.state->routing_changes_cut() ||
        (!*again && cut_by_exit(*context.state, again->error())))
        co_return fail(
            fill_text(messages::kRestoredAtExit, {plan.planId, snapshot.snapshotId, decimal_text(restored)}));
    const std::string version = decimal_text(restored);
    const RestoredConnection end = restored_connection(*context.state, failed_change, restore, *again);
    switch (end.state) {
        case RestoredConnection::State::protected_:
            co_return fail(fill_text(messages::kAutoRollback,
                                     {reason, snapshot.snapshotId, version, messages::kRestoreVerified}));
        case RestoredConnection::State::not_connected:
            co_return fail(
                fill_text(messages::kAutoRollbackNotConnected, {reason, snapshot.snapshotId, version}));
        case RestoredConnection::State::down:
            co_return fail(fill_text(messages::kAutoRollbackDisconnected,
                                     {reason, snapshot.snapshotId, version, end.why}));
        case RestoredConnection::State::unverified:
            break;
    }
    co_return fail(fill_text(messages::kAutoRollbackUnverified,
                             {reason, snapshot.snapshotId, version, again->message()}));
}

}  // namespace

PendingConfirmation* find_plan_confirmation(std::vector<PendingConfirmation>& list, const McpAgent& agent,
                                            std::string_view plan_id, std::uint64_t now) {
    for (auto& c : list) {
        if (c.agentId == agent.id && c.planId && *c.planId == plan_id && c.status == kConfirmationApproved &&
            c.expiresAt > now)
            return &c;
    }
    return nullptr;
}

std::optional<std::string> default_verify_target(const std::optional<std::string>& given,
                                                 const std::vector<CustomRouteRule>& added_rules) {
    if (given) return given;
    for (const auto& rule : added_rules)
        if (rule.ruleType == "domain" || rule.ruleType == "domain_suffix") return rule.value;
    return std::nullopt;
}

awaitable<Result<ToolAnswer>> apply_routing_rules_tool(McpContext context, McpAgent agent, Json arguments) {
    const auto store = mcp_store(context);
    auto applying = co_await store->apply_lock.lock();
    // It waited for another change while the exit cut routing changes short: nothing of it is done.
    if (context.state->routing_changes_cut()) co_return fail(std::string(kMcpExiting));

    const auto plan_id = text_argument(arguments, "planId");
    if (!plan_id) co_return fail(std::string(messages::kMissingPlanId));
    const Arguments args{*plan_id, unsigned_argument(arguments, "expectedPolicyVersion"),
                         text_argument(arguments, "idempotencyKey"),
                         text_argument(arguments, "confirmationId"),
                         text_argument(arguments, "verifyTarget")};

    auto replayed = replay(*store, agent, args);
    if (!replayed) co_return std::move(replayed).error();
    if (*replayed) co_return ToolAnswer{std::move(**replayed), std::nullopt, false};

    auto plan = applicable_plan(*store, args, context.unix_now);
    if (!plan) co_return std::move(plan).error();
    if (!authorised(*store, agent, *plan))
        co_return ToolAnswer{approval_needed(args, *plan), std::nullopt, false};

    RoutingSnapshot snapshot;
    bool switched = false;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return policy_store_unavailable();
        const std::uint64_t now = unix_now_seconds();
        snapshot = snapshot_of_policy(*policy, "snap_v", agent.name,
                                      fill_text(messages::kSnapshotReason, {plan->planId}), now);
        push_snapshot_bounded(*policy, snapshot);
        // A plan that names a split runs the connection with it, whatever the policy's switch was.
        switched =
            adopt_rules(*policy, plan->proposedRules, plan->targetSmartSplit, now) || plan->namesSmartSplit;
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
    }

    const std::optional<std::string> target = default_verify_target(args.verify_target, plan->addedRules);
    const std::optional<std::string> expected =
        plan->addedRules.empty() ? std::nullopt
                                 : std::optional<std::string>(plan->addedRules.front().outbound);
    ReloadedConnection reload;
    auto verified = co_await verify_routing_apply(context, target, expected,
                                                  RoutingSmartSplit{plan->targetSmartSplit, switched},
                                                  plan->simulateFailure, &reload);
    if (!verified)
        co_return co_await restore_snapshot(context, *store, agent, *plan, snapshot, reload,
                                            verified.error());

    auto result = record_applied(context, *store, agent, args, *plan, snapshot, std::move(*verified));
    if (!result) co_return std::move(result).error();
    co_return ToolAnswer{std::move(*result), std::nullopt, false};
}

}  // namespace kavro
