/*
 * Restores the custom rules and the smart split switch of an earlier snapshot and verifies the
 * result. One apply lock spans the whole call, while the policy lock covers only the step that
 * picks the snapshot, backs up the current policy, adopts the old rules and saves. Verification
 * follows with the policy lock released, and only its success leads to the audit entry, the change
 * event and the answer.
 */
#include "mcp/tools/rollback_routing.h"

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "policy/policy_changes.h"
#include "policy/routing_verify.h"
#include "routing/policy_store.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kNotFound = "SNAPSHOT_NOT_FOUND: 未找到快照 '{}'。";
constexpr std::string_view kEmpty = "SNAPSHOT_EMPTY: 当前没有可恢复的历史快照。";
constexpr std::string_view kReason = "回滚至 {} 前的备份";
constexpr std::string_view kAudit = "已回滚至安全快照 {} -> 当前策略版本 v{}";
// The verification was cut short by the program's exit: the rollback stays saved, as one whose
// verification failed does.
constexpr std::string_view kSavedAtExit =
    "APP_EXITING: KAVRO 正在退出，回滚至快照 '{}' 已保存（当前策略版本 "
    "v{}），但校验已中断，将在下次连接时生效。";
}  // namespace messages

}  // namespace

awaitable<Result<ToolAnswer>> rollback_routing_rules_tool(McpContext context, McpAgent agent,
                                                          Json arguments) {
    const auto store = mcp_store(context);
    // Declared after `store`, so it is released first, while the store is still held.
    auto applying = co_await store->apply_lock.lock();
    // It waited for another change while the exit cut routing changes short: nothing of it is done.
    if (context.state->routing_changes_cut()) co_return fail(std::string(kMcpExiting));
    const std::optional<std::string> snapshot_id = text_argument(arguments, "snapshotId");
    const std::optional<std::string> verify_target = text_argument(arguments, "verifyTarget");

    RoutingSnapshot chosen;
    std::uint64_t version = 0;
    bool switched = false;
    {
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return fail(std::string(kPolicyStoreUnavailable));
        // Without an id the choice is left to find_snapshot, and finding nothing then means there
        // is no snapshot to restore.
        auto found = find_snapshot(*policy, snapshot_id);
        if (!found)
            co_return fail(snapshot_id ? fill_text(messages::kNotFound, {*snapshot_id})
                                       : std::string(messages::kEmpty));
        // `chosen` is an object of its own, so pushing the backup into the stored list cannot
        // alter it.
        chosen = std::move(*found);
        const std::uint64_t now = unix_now_seconds();
        // Must come before adopt_rules, or the backup would hold the restored rules and the
        // replaced ones would be lost.
        push_snapshot_bounded(*policy,
                              snapshot_of_policy(*policy, "snap_pre_rb_v", agent.name,
                                                 fill_text(messages::kReason, {chosen.snapshotId}), now));
        switched = adopt_rules(*policy, chosen.customRules, chosen.smartSplit, now);
        // Read after the adoption, so that summary, audit and answer name the version now in
        // force; the snapshot's own goes out as `restoredFromPolicyVersion`.
        version = policy->policyVersion;
        policy->lastDiffSummary = rollback_diff_summary(now, agent.name, chosen.snapshotId, version);
        if (auto saved = store->save_policy(*policy); !saved) co_return std::move(saved).error();
    }

    auto verified = co_await verify_routing_apply(context, verify_target, std::nullopt,
                                                  RoutingSmartSplit{chosen.smartSplit, switched}, false);
    // Both failure returns leave the adopted policy in place and come before the audit entry and
    // the event.
    if (!verified) {
        if (cut_by_exit(*context.state, verified.error()))
            co_return fail(fill_text(messages::kSavedAtExit, {chosen.snapshotId, decimal_text(version)}));
        co_return std::move(verified).error();
    }

    Json rules = Json::array();
    for (const auto& rule : chosen.customRules) rules.push_back(to_sorted(record_json(rule)));
    Json answer{{"activeCustomRules", std::move(rules)},
                {"policyVersion", version},
                {"restoredFromPolicyVersion", chosen.policyVersion},
                {"restoredSnapshotId", chosen.snapshotId},
                {"smartSplit", chosen.smartSplit},
                {"status", "rolled_back"},
                {"verification", std::move(*verified)}};
    // Recorded while the apply lock is still held, like every routing change.
    append_audit_entry(*store, agent.name, "rollback_routing_rules", "ok",
                       fill_text(messages::kAudit, {chosen.snapshotId, decimal_text(version)}), version);
    emit_mcp_state_changed(context);
    // No ToolAudit goes back, as the entry was already appended above under the apply lock.
    co_return ToolAnswer{std::move(answer), std::nullopt, false};
}

}  // namespace kavro
