#include "policy/custom_routing.h"

#include <algorithm>

#include "agents/audit_log.h"
#include "agents/disconnect.h"
#include "agents/mcp_store.h"
#include "agents/state_view.h"
#include "core/command_args.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "engine/tunnel_mode.h"
#include "policy/policy_changes.h"
#include "policy/routing_plan.h"
#include "policy/routing_verify.h"
#include "routing/policy_store.h"
#include "routing/rule_sets.h"
#include "routing/service_presets.h"
#include "util/fill_text.h"

// GCC 12 inlines the coroutine frame's own operator delete into some coroutines and then wrongly
// reports it as mismatched with the frame's operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kUnknownPlan = "未找到该预览方案。";
constexpr std::string_view kStalePlan =
    "POLICY_VERSION_CONFLICT (409): 方案 '{}' 基于旧版本 v{} 构建，但当前策略已演进至 "
    "v{}。请重新预览后再应用。";
constexpr std::string_view kApplyRestored = "应用失败，已自动恢复上一份安全配置：{}";
constexpr std::string_view kApplyRestoredDisconnected =
    "应用失败，已自动恢复上一份安全配置：{}；"
    "但 VPN 连接当前已断开（{}），重新连接即可按恢复后的配置恢复保护。";
// A rollback or a removal whose verification the exit cut short stays saved, as one whose
// verification failed does; unlike that one, it was never refused by the engine.
constexpr std::string_view kSavedUnverified = "{}变更已保存，将在下次连接时生效。";
constexpr std::string_view kUnknownSnapshot = "未找到指定的快照。";
constexpr std::string_view kNoSnapshot = "当前没有可恢复的快照。";
constexpr std::string_view kUnknownConfirmation = "未找到该待确认请求。";
constexpr std::string_view kConfirmationResolved = "该待确认请求已处理（{}），不能再次确认。";
constexpr std::string_view kConfirmationExpired = "该待确认请求已过期，请让 Agent 重新发起请求。";
constexpr std::string_view kConnectionChanged =
    "该断开请求针对的 VPN 连接已结束或已重新建立，为避免断开新的连接，此请求已作废，请让 Agent "
    "重新发起请求。";

constexpr std::string_view kApplyReason = "客户端手动应用方案 {}";
constexpr std::string_view kRemoveReason = "移除规则 {}";
constexpr std::string_view kApplyAudit = "客户端内应用分流变更";
constexpr std::string_view kRollbackAudit = "一键恢复至快照 {}";
constexpr std::string_view kRemoveAudit = "移除自定义分流规则 {}";
constexpr std::string_view kApprovedAudit = "用户已批准 Agent '{}' 的请求 ({})";
constexpr std::string_view kRejectedAudit = "用户已拒绝 Agent '{}' 的请求 ({})";
}  // namespace messages

constexpr std::string_view kAuditActor = "user";
constexpr std::string_view kDisconnectAction = "disconnect_vpn";

Error policy_unavailable() {
    return fail(std::string(kPolicyStoreUnavailable));
}

// A change that waited for another one while the exit cut routing changes short: nothing of it is done.
Error not_run_at_exit() {
    return fail(std::string(kNotRunAtExit));
}

// A verification's failure as a rollback or a removal answers it: the change stays saved either way.
Error unverified_change(const McpContext& context, const Error& verification) {
    if (cut_by_exit(*context.state, verification))
        return fail(fill_text(messages::kSavedUnverified, {verification.message}));
    return verification;
}

std::string decimal(std::uint64_t n) {
    return std::to_string(n);
}

// A snapshot of the policy as it stands, before a change of it.
RoutingSnapshot snapshot_of(const RoutingPolicyState& policy, std::string reason) {
    return snapshot_of_policy(policy, "snap_v", std::string(kWindowAgentName), std::move(reason),
                              unix_now_seconds());
}

// Puts the rules and the switch of `before` back as a new version and has them verified (and the
// connection reloaded on them as it ran before the apply, its split included, also when the apply's
// reload had stopped it). Once the exit has cut the apply short, nothing is verified: the engine is
// being stopped, and the rules put back are those it ran on. Answers what the connection is then;
// none at the exit.
awaitable<std::optional<RestoredConnection>> restore_after_failed_apply(
    const McpContext& context, McpStore& store, const RoutingSnapshot& before,
    const ReloadedConnection& failed_change, const Error& failure, const RoutingServices& services) {
    {
        auto policy = store.routing_policy.lock();
        if (!policy.poisoned()) {
            policy->customRules = before.customRules;
            policy->smartSplit = before.smartSplit;
            policy->policyVersion += 1;
            (void)store.save_policy(*policy);
        }
    }
    if (cut_by_exit(*context.state, failure)) co_return std::nullopt;
    ReloadedConnection restore;
    const auto again = co_await services.verify(
        context, RoutingSmartSplit{before.smartSplit, false, failed_change.replaced}, &restore);
    if (context.state->routing_changes_cut() || (!again && cut_by_exit(*context.state, again.error())))
        co_return std::nullopt;
    co_return restored_connection(*context.state, failed_change, restore, again);
}

// The answer of an apply that failed and was restored: the first verification's text and, when the
// connection is down at the end, that it is and why.
Error apply_restored(const Error& failure, const std::optional<RestoredConnection>& end) {
    std::string reason = failure.message;
    if (!end || end->state != RestoredConnection::State::down)
        return fail(fill_text(messages::kApplyRestored, {reason}));
    if (reason.ends_with("。")) reason.resize(reason.size() - std::string_view("。").size());
    return fail(fill_text(messages::kApplyRestoredDisconnected, {reason, end->why}));
}

}  // namespace

RoutingServices default_routing_services() {
    return RoutingServices{
        [](const McpContext& context, RoutingSmartSplit smart_split, ReloadedConnection* reload) {
            // The window's commands verify no target and never simulate a failure.
            return verify_routing_apply(context, std::nullopt, std::nullopt, smart_split, false, reload);
        },
        [](const McpContext& context) -> awaitable<void> { (void)co_await mcp_disconnect_vpn(context); }};
}

McpAgent window_pseudo_agent() {
    McpAgent agent;
    agent.id = std::string(kWindowAgentId);
    agent.name = std::string(kWindowAgentName);
    agent.clientType = std::string(kWindowAgentClientType);
    agent.scopes = {"read", "diagnose", "modify"};
    agent.permissions = AgentPermissions{true, true, true, true, true};
    agent.createdAt = unix_now_seconds();
    return agent;
}

Result<std::vector<ProposedRuleInput>> read_proposed_rules(const CommandArgs& args) {
    auto elements = args.list_of_values("rules");
    if (!elements) return std::move(elements).error();
    std::vector<ProposedRuleInput> rules;
    rules.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
        auto rule = read_proposed_rule_input((*elements)[i]);
        if (!rule) return args.invalid("rules", "element " + decimal(i) + ": " + rule.message());
        rules.push_back(std::move(*rule));
    }
    return rules;
}

Result<Json> preview_custom_routing(const McpContext& context, std::string_view operation,
                                    const std::vector<ProposedRuleInput>& rules,
                                    std::optional<bool> smart_split) {
    const auto store = mcp_store(context);
    const McpAgent agent = window_pseudo_agent();
    PlanRequest request{std::string(operation),
                        smart_split,
                        preferred_tunnel_mode_in_dir(context.data_dir),
                        std::string(kWindowPlatform),
                        agent.id,
                        agent.name,
                        agent.permissions};
    const std::vector<std::string> suffixes =
        domestic_domain_suffixes(context.app).value_or(std::vector<std::string>{});
    const std::vector<ServicePreset> presets = list_service_presets(service_preset_manifest());

    auto policy = store->routing_policy.lock();
    if (policy.poisoned()) return policy_unavailable();
    auto plan = build_routing_plan(*policy, suffixes, rules, request, presets);
    if (!plan) return std::move(plan).error();
    policy->pendingPlans.insert_or_assign(plan->planId, *plan);
    if (auto saved = store->save_policy(*policy); !saved) return std::move(saved).error();
    return to_sorted(record_json(*plan));
}

awaitable<Result<Json>> apply_custom_routing(McpContext context, std::string plan_id,
                                             RoutingServices services) {
    const auto store = mcp_store(context);
    auto applying = co_await store->apply_lock.lock();
    if (context.state->routing_changes_cut()) co_return not_run_at_exit();

    RoutingPlan plan;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return policy_unavailable();
        const auto found = policy->pendingPlans.find(plan_id);
        if (found == policy->pendingPlans.end()) co_return fail(std::string(messages::kUnknownPlan));
        plan = found->second;
        // A plan built on an older policy would silently undo the changes made since; it stays
        // pending, and the user previews again.
        if (plan.basePolicyVersion != policy->policyVersion)
            co_return fail(fill_text(messages::kStalePlan, {plan.planId, decimal(plan.basePolicyVersion),
                                                            decimal(policy->policyVersion)}));
    }

    RoutingSnapshot before;
    bool switched = false;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return policy_unavailable();
        before = snapshot_of(*policy, fill_text(messages::kApplyReason, {plan.planId}));
        policy->snapshots.push_back(before);
        // A plan that names a split runs the connection with it, whatever the policy's switch was.
        switched = adopt_rules(*policy, plan.proposedRules, plan.targetSmartSplit, unix_now_seconds()) ||
                   plan.namesSmartSplit;
        policy->pendingPlans.erase(plan.planId);
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
    }

    ReloadedConnection reload;
    auto verified =
        co_await services.verify(context, RoutingSmartSplit{plan.targetSmartSplit, switched}, &reload);
    if (!verified) {
        const auto end =
            co_await restore_after_failed_apply(context, *store, before, reload, verified.error(), services);
        // The failed reload had taken the connection down, and the restore brought it back or left it
        // down after the page saw the failure: the page reads the connection again, as after an
        // agent's change.
        if (reload.replaced) emit_mcp_state_changed(context);
        co_return apply_restored(verified.error(), end);
    }

    append_audit_entry(*store, kAuditActor, "apply_custom_routing", "ok", messages::kApplyAudit,
                       std::nullopt);
    co_return mcp_state_view(context);
}

awaitable<Result<Json>> rollback_custom_routing(McpContext context, std::optional<std::string> snapshot_id,
                                                RoutingServices services) {
    const auto store = mcp_store(context);
    auto applying = co_await store->apply_lock.lock();
    if (context.state->routing_changes_cut()) co_return not_run_at_exit();

    RoutingSnapshot chosen;
    bool switched = false;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return policy_unavailable();
        auto found = find_snapshot(*policy, snapshot_id);
        if (!found)
            co_return fail(std::string(snapshot_id ? messages::kUnknownSnapshot : messages::kNoSnapshot));
        chosen = std::move(*found);
        const std::uint64_t now = unix_now_seconds();
        switched = adopt_rules(*policy, chosen.customRules, chosen.smartSplit, now);
        policy->lastDiffSummary =
            rollback_diff_summary(now, kWindowAgentName, chosen.snapshotId, policy->policyVersion);
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
    }

    auto verified =
        co_await services.verify(context, RoutingSmartSplit{chosen.smartSplit, switched}, nullptr);
    if (!verified) co_return unverified_change(context, verified.error());

    append_audit_entry(*store, kAuditActor, "rollback_custom_routing", "ok",
                       fill_text(messages::kRollbackAudit, {chosen.snapshotId}), std::nullopt);
    emit_mcp_state_changed(context);
    co_return mcp_state_view(context);
}

awaitable<Result<Json>> remove_custom_rule(McpContext context, std::string rule_id,
                                           RoutingServices services) {
    const auto store = mcp_store(context);
    auto applying = co_await store->apply_lock.lock();
    if (context.state->routing_changes_cut()) co_return not_run_at_exit();

    bool smart_split = false;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return policy_unavailable();
        policy->snapshots.push_back(snapshot_of(*policy, fill_text(messages::kRemoveReason, {rule_id})));
        std::erase_if(policy->customRules, [&](const CustomRouteRule& r) { return r.id == rule_id; });
        policy->policyVersion += 1;
        policy->updatedAt = unix_now_seconds();
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
        smart_split = policy->smartSplit;
    }

    // A removal leaves the switch as it is.
    auto verified = co_await services.verify(context, RoutingSmartSplit{smart_split, false}, nullptr);
    if (!verified) co_return unverified_change(context, verified.error());

    append_audit_entry(*store, kAuditActor, "remove_custom_rule", "ok",
                       fill_text(messages::kRemoveAudit, {rule_id}), std::nullopt);
    emit_mcp_state_changed(context);
    co_return mcp_state_view(context);
}

awaitable<Result<Json>> resolve_mcp_confirmation(McpContext context, std::string confirmation_id,
                                                 bool approve, RoutingServices services) {
    const auto store = mcp_store(context);

    std::string agent_name, action;
    std::optional<std::string> plan_id;
    bool stale_disconnect = false;
    {
        auto settings = store->settings.lock();
        if (settings.poisoned()) co_return fail(std::string(kMcpSettingsUnavailable));
        auto& list = settings->pendingConfirmations;
        auto it = std::find_if(list.begin(), list.end(), [&](const PendingConfirmation& c) {
            return c.confirmationId == confirmation_id;
        });
        if (it == list.end()) co_return fail(std::string(messages::kUnknownConfirmation));
        // A decision counts only for a request that still waits for one: an approval must not
        // revive a request that was already decided, used, or has run out of time.
        if (it->status != kConfirmationPending)
            co_return fail(fill_text(messages::kConfirmationResolved, {it->status}));
        const std::uint64_t now = unix_now_seconds();
        if (now >= it->expiresAt) co_return fail(std::string(messages::kConfirmationExpired));

        const bool disconnect = it->action == kDisconnectAction;
        if (approve && disconnect && it->connection != current_connection(*context.state)) {
            // The approval would end a connection the agent never asked about.
            it->status = std::string(kConfirmationExpired);
            it->resolvedAt = now;
            (void)store->save_settings_now(*settings);
            stale_disconnect = true;
        } else {
            // An approved disconnect is carried out right here, once: it is used up with it, and
            // the agent naming it later cannot disconnect again.
            it->status = std::string(!approve     ? kConfirmationRejected
                                     : disconnect ? kConfirmationConsumed
                                                  : kConfirmationApproved);
            it->resolvedAt = now;
            agent_name = it->agentName;
            action = it->action;
            plan_id = it->planId;
            if (auto saved = store->save_settings_now(*settings); !saved) co_return std::move(saved).error();
        }
    }
    if (stale_disconnect) {
        emit_mcp_state_changed(context);
        co_return fail(std::string(messages::kConnectionChanged));
    }

    if (approve) {
        if (plan_id) {
            auto policy = store->routing_policy.lock();
            if (!policy.poisoned()) {
                if (auto plan = policy->pendingPlans.find(*plan_id); plan != policy->pendingPlans.end())
                    plan->second.userApproved = true;
                (void)store->save_policy(*policy);
            }
        }
        if (action == kDisconnectAction) co_await services.disconnect(context);
    }

    append_audit_entry(*store, kAuditActor, "resolve_confirmation",
                       approve ? kConfirmationApproved : kConfirmationRejected,
                       fill_text(approve ? messages::kApprovedAudit : messages::kRejectedAudit,
                                 {agent_name, confirmation_id}),
                       std::nullopt);
    emit_mcp_state_changed(context);
    co_return mcp_state_view(context);
}

}  // namespace kavro
