// The window's routing commands on a fresh user, with the verification and the disconnect replaced
// by recorders: what each command changes in memory and on disk, what it audits and announces, and
// that every refusal leaves both files as they were.
#include "policy/custom_routing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agents/disconnect.h"
#include "agents/mcp_store.h"
#include "core/app_context.h"
#include "core/command_args.h"
#include "core/desktop_state.h"
#include "policy/routing_verify.h"
#include "routing/policy_store.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"
#include "util/async.h"

using kavro::testing::json_at;

using namespace kavro;
using kavro::testing::read_file;
using kavro::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Shared between the fixture and the fake services: tests set fail and during before a command and
// read the lists after it. The two vectors grow together, so entry i of both describes the same
// verification.
struct Recorder {
    std::mutex mutex;
    std::vector<bool> verified;     // the smart-split switch of each verification
    std::vector<bool> switched;     // whether the change of each verification turned it on or off
    std::vector<std::string> fail;  // failures to answer, in order ("" succeeds)
    int disconnects = 0;
    std::function<void()> during;  // what happens while a verification runs
};

class CustomRouting : public kavro::testing::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        auto context = mcp_context(ctx());
        ASSERT_TRUE(context) << context.message();
        context_ = *context;
    }

    // Builds fresh fakes for one command. Both hold the recorder by shared pointer, so it lives at
    // least as long as either of them. The connection argument is ignored, and a verification that
    // succeeds answers that the tunnel was not reloaded.
    RoutingServices services() {
        auto rec = recorder_;
        return RoutingServices{[rec](const McpContext&, RoutingSmartSplit smart_split,
                                     ReloadedConnection*) -> awaitable<Result<Json>> {
                                   std::string failure;
                                   // Runs before the lock is taken: a hook that locked the
                                   // recorder's mutex would otherwise deadlock. The failure to
                                   // answer is read after it, so a hook may still choose one.
                                   if (rec->during) rec->during();
                                   {
                                       std::lock_guard l(rec->mutex);
                                       rec->verified.push_back(smart_split.value);
                                       rec->switched.push_back(smart_split.switched);
                                       // One entry is used up per verification. With a single
                                       // "engine refused it" in the list, the first verification
                                       // fails and the second, such as the restore after a failed
                                       // apply, finds the list empty and succeeds.
                                       if (!rec->fail.empty()) {
                                           failure = rec->fail.front();
                                           rec->fail.erase(rec->fail.begin());
                                       }
                                   }
                                   if (!failure.empty()) co_return fail(failure);
                                   co_return Json{{"tunnelReloaded", false}};
                               },
                               [rec](const McpContext&) -> awaitable<void> {
                                   std::lock_guard l(rec->mutex);
                                   ++rec->disconnects;
                                   co_return;
                               }};
    }

    // run_sync needs a value type with a default: the answer travels in an optional.
    template <class T>
    T run(awaitable<T> op) {
        // The operation is moved into the wrapper's parameter, which lives in the coroutine frame
        // until the awaited answer is returned. The optional is dereferenced unchecked: after a
        // normal run it holds the value.
        auto wrapped = [](awaitable<T> o) -> awaitable<std::optional<T>> { co_return co_await std::move(o); };
        return *run_sync(ctx().runtime().executor(), wrapped(std::move(op)));
    }

    // Without smart_split the plan names no switch, and applying it keeps the one the policy has.
    Result<Json> preview(std::string operation, std::vector<ProposedRuleInput> rules,
                         std::optional<bool> smart_split = std::nullopt) {
        return preview_custom_routing(context_, operation, rules, smart_split);
    }
    Result<Json> apply(std::string plan) { return run(apply_custom_routing(context_, plan, services())); }
    Result<Json> rollback(std::optional<std::string> id) {
        return run(rollback_custom_routing(context_, id, services()));
    }
    Result<Json> remove(std::string id) { return run(remove_custom_rule(context_, id, services())); }
    Result<Json> resolve(std::string id, bool approve) {
        return run(resolve_mcp_confirmation(context_, id, approve, services()));
    }

    RoutingPolicyState policy() { return *mcp_store(context_)->routing_policy.copy(); }
    McpSettings settings() { return *mcp_store(context_)->settings.copy(); }
    std::string policy_file() { return read_file(data_dir() / "custom-routing.json"); }
    std::string settings_file() { return read_file(data_dir() / "mcp-config.json"); }
    std::size_t events() {
        std::lock_guard l(host_.mutex);
        std::size_t n = 0;
        for (const auto& [name, payload] : host_.events)
            n += name == "mcp-state-changed" && payload.is_null();
        return n;
    }

    // Both files as they are, to prove that a refusal changed neither.
    // What is on disk once the settings writer has caught up with every change made so far.
    std::pair<std::string, std::string> files() {
        // Without this wait, a settings write still queued when the first pair is read could land
        // before the second and make a refused command look as if it had changed the file.
        mcp_store(context_)->flush_settings();
        return {policy_file(), settings_file()};
    }

    static ProposedRuleInput rule(std::string value, std::string outbound = "proxy") {
        return ProposedRuleInput{"domain", std::move(value), std::move(outbound), std::nullopt};
    }

    McpContext context_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

PendingConfirmation confirmation(std::string id, std::string action, std::optional<std::string> plan,
                                 std::uint64_t expires_at, std::string status = "pending") {
    PendingConfirmation c;
    c.confirmationId = std::move(id);
    c.agentId = "agent_x";
    c.agentName = "助手";
    c.action = std::move(action);
    c.summary = "s";
    c.planId = std::move(plan);
    c.status = std::move(status);
    c.createdAt = 1;
    c.expiresAt = expires_at;
    return c;
}

constexpr std::uint64_t kFarFuture = 4102444800;

}  // namespace

// A plan made in the window is stored in memory and on disk straight away, but the policy version
// stays at 1 and neither an audit entry nor an event follows, since the routing itself has not
// changed yet.
TEST_F(CustomRouting, PreviewStoresThePlanAndChangesNothingElse) {
    auto plan = preview("add", {rule("example.com")});
    ASSERT_TRUE(plan) << plan.message();
    EXPECT_EQ(json_at(*plan, {"agentId"}), "user_ui");
    EXPECT_EQ(json_at(*plan, {"agentName"}), "KAVRO App 用户");
    EXPECT_EQ(json_at(*plan, {"requiresUserConfirmation"}), false);
    EXPECT_EQ(json_at(*plan, {"basePolicyVersion"}), 1);
    const std::string id = json_at(*plan, {"planId"});
    EXPECT_EQ(policy().pendingPlans.count(id), 1u);
    EXPECT_EQ(policy().policyVersion, 1u);
    EXPECT_EQ(parse_routing_policy_state(policy_file())->pendingPlans.count(id), 1u);
    EXPECT_TRUE(settings().auditLog.empty());
    EXPECT_EQ(events(), 0u);
}

TEST_F(CustomRouting, RefusedPreviewsChangeNeitherFile) {
    ASSERT_TRUE(preview("add", {rule("first.com")}));
    const auto before = files();
    EXPECT_EQ(preview("delete", {rule("a.com")}).message(),
              "INVALID_OPERATION: 不支持的操作类型 'delete'，仅支持 'add'、'remove' 或 'replace'。");
    EXPECT_TRUE(preview("add", {rule("a.com", "reject")}).message().starts_with("UNSUPPORTED_OUTBOUND"));
    EXPECT_TRUE(preview("add", {}).message().starts_with("INVALID_RULES_EMPTY"));
    EXPECT_EQ(files(), before);

    const Json args = {{"rules", Json::array({{{"ruleType", "domain"}, {"outbound", "proxy"}}})}};
    auto read = read_proposed_rules(CommandArgs("preview_custom_routing", args));
    EXPECT_TRUE(
        read.message().starts_with("invalid args `rules` for command `preview_custom_routing`: element 0"))
        << read.message();
}

TEST_F(CustomRouting, ApplyAdoptsThePlanOnce) {
    // The plan turns smart split off while the fresh policy has it on, so the checks below can
    // tell the new state from the one in the snapshot.
    auto plan = preview("add", {rule("example.com", "direct")}, false);
    ASSERT_TRUE(plan);
    const std::string id = json_at(*plan, {"planId"});
    auto view = apply(id);
    ASSERT_TRUE(view) << view.message();
    const auto p = policy();
    EXPECT_EQ(p.policyVersion, 2u);
    EXPECT_FALSE(p.smartSplit);
    ASSERT_EQ(p.customRules.size(), 1u);
    EXPECT_EQ(p.customRules[0].value, "example.com");
    EXPECT_EQ(p.pendingPlans.count(id), 0u);
    // A fresh store already holds snap_initial, and the apply adds the second snapshot. It records
    // the policy as it was before the change: its id carries v1 and its smart split is on, though
    // the policy is now at version 2 with the split off.
    ASSERT_EQ(p.snapshots.size(), 2u);
    EXPECT_TRUE(p.snapshots[1].snapshotId.starts_with("snap_v1_"));
    EXPECT_EQ(p.snapshots[1].reason, "客户端手动应用方案 " + id);
    EXPECT_EQ(p.snapshots[1].createdBy, "KAVRO App 用户");
    EXPECT_TRUE(p.snapshots[1].smartSplit);
    EXPECT_EQ(*parse_routing_policy_state(policy_file()), p);
    EXPECT_EQ(recorder_->verified, std::vector<bool>{false});
    EXPECT_EQ(json_at(*view, {"policy", "policyVersion"}), 2);
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "summary"}), "客户端内应用分流变更");
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "tool"}), "apply_custom_routing");
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "actor"}), "user");
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "policyVersion"}), nullptr);
    // An apply from the window announces nothing, while a rollback or a removal that succeeds
    // announces once.
    EXPECT_EQ(events(), 0u);

    const auto before = files();
    EXPECT_EQ(apply(id).message(), "未找到该预览方案。");
    EXPECT_EQ(files(), before);
}

TEST_F(CustomRouting, ApplyRefusesAPlanBuiltOnAnOlderPolicy) {
    auto plan = preview("add", {rule("example.com")});
    ASSERT_TRUE(plan);
    const std::string id = json_at(*plan, {"planId"});
    // Removing an unknown rule still counts as a change and raises the version from 1 to 2, which
    // is enough to make a plan built on version 1 stale.
    ASSERT_TRUE(remove("nothing"));  // version 2
    const auto before = files();
    EXPECT_EQ(apply(id).message(), "POLICY_VERSION_CONFLICT (409): 方案 '" + id +
                                       "' 基于旧版本 v1 构建，但当前策略已演进至 v2。请重新预览后再应用。");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(policy().pendingPlans.count(id), 1u);  // nothing is lost
}

// Both the change and its undoing raise the version: the policy starts at 2, the apply makes it 3
// and the restore 4. The snapshot taken before the apply stays, the plan is used up although it
// failed, and no audit entry or event is left.
TEST_F(CustomRouting, FailedVerificationRestoresThePreviousPolicy) {
    ASSERT_TRUE(apply(json_at((*preview("add", {rule("kept.com")})), {"planId"})));
    const auto start = policy();
    const std::size_t audits = settings().auditLog.size();
    auto plan = preview("replace", {rule("new.com", "direct")}, false);
    const std::string id = json_at(*plan, {"planId"});
    recorder_->fail = {"engine refused it"};
    // Drops the entry of the kept.com apply, so the list holds just the failed verification with
    // the split off and the one of the restored policy with it on.
    recorder_->verified.clear();
    EXPECT_EQ(apply(id).message(), "应用失败，已自动恢复上一份安全配置：engine refused it");
    const auto p = policy();
    EXPECT_EQ(p.policyVersion, start.policyVersion + 2);
    EXPECT_EQ(p.customRules, start.customRules);
    EXPECT_EQ(p.smartSplit, start.smartSplit);
    EXPECT_EQ(p.snapshots.size(), start.snapshots.size() + 1);
    EXPECT_EQ(p.pendingPlans.count(id), 0u);
    EXPECT_EQ(p.lastDiffSummary, start.lastDiffSummary);
    EXPECT_EQ(*parse_routing_policy_state(policy_file()), p);
    EXPECT_EQ(recorder_->verified, (std::vector<bool>{false, true}));
    EXPECT_EQ(settings().auditLog.size(), audits);
    EXPECT_EQ(events(), 0u);
}

// Each change says whether it turns smart split on or off, so that a reload keeps the split of the
// running connection otherwise: a plan or a rollback with the policy's own switch does not, one with
// the other switch does, and so does the restore of an apply that did; a removal never does.
TEST_F(CustomRouting, EachChangeSaysWhetherItSwitchesSmartSplit) {
    ASSERT_TRUE(apply(json_at(*preview("add", {rule("kept.com")}), {"planId"})));
    ASSERT_TRUE(apply(json_at(*preview("add", {rule("off.com")}, false), {"planId"})));
    recorder_->fail = {"engine refused it"};
    // This apply fails, so it verifies twice: once for the plan and once for the policy put back.
    EXPECT_FALSE(apply(json_at(*preview("add", {rule("on.com")}, true), {"planId"})));
    // Index 0 is snap_initial, 1 was taken before kept.com and 2 before off.com, so it holds
    // kept.com with the split on. That also leaves a rule for the removal at the end to take.
    const std::string on_snapshot = policy().snapshots.at(2).snapshotId;  // before "off.com": on
    ASSERT_TRUE(rollback(on_snapshot));
    // The first rollback turned the split back on; this one finds it on already, so it is not a
    // switch.
    ASSERT_TRUE(rollback(on_snapshot));
    ASSERT_TRUE(remove(policy().customRules.at(0).id));
    // In order: kept.com, off.com, on.com, its restore, the two rollbacks, the removal.
    EXPECT_EQ(recorder_->verified, (std::vector<bool>{true, false, true, false, true, true, true}));
    EXPECT_EQ(recorder_->switched, (std::vector<bool>{false, true, true, false, true, false, false}));
}

TEST_F(CustomRouting, Rollback) {
    mcp_store(context_);
    const auto before_any = files();
    EXPECT_EQ(rollback("snap_none").message(), "未找到指定的快照。");
    EXPECT_EQ(files(), before_any);

    ASSERT_TRUE(apply(json_at((*preview("add", {rule("a.com")})), {"planId"})));  // snapshot 2 holds no rules
    ASSERT_TRUE(apply(json_at((*preview("add", {rule("b.com")})), {"planId"})));  // snapshot 3 holds a.com
    const auto snapshots = policy().snapshots;
    ASSERT_EQ(snapshots.size(), 3u);

    // Without an id the newest snapshot is restored, here the one holding a.com. A rollback adds
    // no snapshot of its own, so the second round picks the same one again instead of swapping
    // back to b.com.
    for (int round = 0; round < 2; ++round) {
        auto view = rollback(std::nullopt);
        ASSERT_TRUE(view) << view.message();
        EXPECT_EQ(policy().customRules, snapshots[2].customRules);
    }
    EXPECT_EQ(policy().snapshots, snapshots);
    EXPECT_EQ(events(), 2u);

    auto view = rollback(snapshots[0].snapshotId);
    ASSERT_TRUE(view);
    const auto p = policy();
    EXPECT_TRUE(p.customRules.empty());
    // Two applies bring the version from 1 to 3, two rollbacks to 5 and this one to 6: restoring
    // an old snapshot does not bring back its old version number.
    EXPECT_EQ(p.policyVersion, 6u);
    EXPECT_EQ(json_at(p.lastDiffSummary, {"planId"}), "rollback_to_snap_initial");
    EXPECT_EQ(json_at(p.lastDiffSummary, {"restoredSnapshotId"}), "snap_initial");
    EXPECT_EQ(json_at(p.lastDiffSummary, {"appliedBy"}), "KAVRO App 用户");
    EXPECT_EQ(json_at(p.lastDiffSummary, {"policyVersion"}), 6);
    EXPECT_EQ(json_at(*view, {"policy", "lastDiffSummary"}), p.lastDiffSummary);
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "summary"}), "一键恢复至快照 snap_initial");
    EXPECT_EQ(events(), 3u);

    // A failed verification keeps the change and announces nothing.
    recorder_->fail = {"reload failed"};
    // Unlike a failed apply, a failed rollback is not undone: the version rises once, from 6 to 7,
    // and the rules of the snapshot stay in force.
    EXPECT_EQ(rollback(snapshots[2].snapshotId).message(), "reload failed");
    EXPECT_EQ(policy().policyVersion, 7u);
    EXPECT_EQ(policy().customRules, snapshots[2].customRules);
    EXPECT_EQ(events(), 3u);
}

TEST_F(CustomRouting, RollbackWithoutSnapshots) {
    {
        // Even a fresh store has a snapshot, so the list must be emptied by hand. The inner scope
        // releases the lock before the rollback needs it.
        auto p = mcp_store(context_)->routing_policy.lock();
        p->snapshots.clear();
    }
    EXPECT_EQ(rollback(std::nullopt).message(), "当前没有可恢复的快照。");
}

TEST_F(CustomRouting, RemoveRule) {
    ASSERT_TRUE(apply(json_at((*preview("add", {rule("a.com"), rule("b.com", "direct")})), {"planId"})));
    const std::string id = policy().customRules[0].id;
    auto view = remove(id);
    ASSERT_TRUE(view) << view.message();
    auto p = policy();
    EXPECT_EQ(p.customRules.size(), 1u);
    EXPECT_EQ(p.snapshots.back().reason, "移除规则 " + id);
    EXPECT_EQ(p.policyVersion, 3u);
    EXPECT_EQ(json_at(*view, {"auditLog", 0, "summary"}), "移除自定义分流规则 " + id);
    EXPECT_EQ(events(), 1u);

    // An unknown id is not refused: the rules stay the same, yet the version goes from 3 to 4, and
    // a snapshot and an announcement follow as for a real removal.
    ASSERT_TRUE(remove("no_such_rule"));
    p = policy();
    EXPECT_EQ(p.customRules.size(), 1u);
    EXPECT_EQ(p.policyVersion, 4u);
    EXPECT_EQ(p.snapshots.back().reason, "移除规则 no_such_rule");
    EXPECT_EQ(events(), 2u);
}

TEST_F(CustomRouting, ResolveConfirmations) {
    auto plan = preview("add", {rule("x.com")});
    const std::string plan_id = json_at(*plan, {"planId"});
    {
        auto p = mcp_store(context_)->routing_policy.lock();
        p->pendingPlans.at(plan_id).userApproved = false;
    }
    {
        // The requests go into memory and, through save_mcp_config, onto disk, so both agree
        // before the baseline is read. Their order matters: they are looked up by position as well
        // as by id.
        auto s = mcp_store(context_)->settings.lock();
        s->pendingConfirmations = {
            confirmation("confirm_plan", "apply_routing_rules", plan_id, kFarFuture),
            confirmation("confirm_no", "apply_routing_rules", plan_id, kFarFuture),
            confirmation("confirm_disc_1", "disconnect_vpn", std::nullopt, kFarFuture),
            confirmation("confirm_old", "disconnect_vpn", std::nullopt, 1000),
            confirmation("confirm_done", "disconnect_vpn", std::nullopt, kFarFuture, "consumed")};
        // Asked about the connection that runs now.
        s->pendingConfirmations[2].connection = current_connection(*context_.state);
        ASSERT_TRUE(save_mcp_config(data_dir(), *s));
    }
    const auto before = files();
    EXPECT_EQ(resolve("confirm_none", true).message(), "未找到该待确认请求。");
    // Expiry 1000 lies far in the past. The consumed request has a far expiry, so its refusal
    // comes from the status alone.
    EXPECT_EQ(resolve("confirm_old", true).message(), "该待确认请求已过期，请让 Agent 重新发起请求。");
    EXPECT_EQ(resolve("confirm_done", true).message(), "该待确认请求已处理（consumed），不能再次确认。");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(recorder_->disconnects, 0);

    auto rejected = resolve("confirm_no", false);
    ASSERT_TRUE(rejected) << rejected.message();
    EXPECT_FALSE(policy().pendingPlans.at(plan_id).userApproved);
    EXPECT_EQ(json_at(*rejected, {"auditLog", 0, "summary"}), "用户已拒绝 Agent '助手' 的请求 (confirm_no)");
    EXPECT_EQ(json_at(*rejected, {"auditLog", 0, "status"}), "rejected");

    // Approval only marks the plan, in memory and on disk. It does not apply it: the policy
    // version is still 1 at the end.
    auto approved = resolve("confirm_plan", true);
    ASSERT_TRUE(approved);
    EXPECT_TRUE(policy().pendingPlans.at(plan_id).userApproved);
    EXPECT_TRUE(parse_routing_policy_state(policy_file())->pendingPlans.at(plan_id).userApproved);
    EXPECT_EQ(json_at(*approved, {"auditLog", 0, "summary"}),
              "用户已批准 Agent '助手' 的请求 (confirm_plan)");
    EXPECT_EQ(json_at(*approved, {"auditLog", 0, "tool"}), "resolve_confirmation");
    // Read without flush_settings, so the new status must already be in the file when the command
    // answers.
    const auto stored = parse_mcp_settings(settings_file());
    EXPECT_EQ(stored->pendingConfirmations[0].status, "approved");
    EXPECT_TRUE(stored->pendingConfirmations[0].resolvedAt);
    EXPECT_EQ(recorder_->disconnects, 0);
    EXPECT_EQ(resolve("confirm_plan", false).message(), "该待确认请求已处理（approved），不能再次确认。");

    ASSERT_TRUE(resolve("confirm_disc_1", true));
    EXPECT_EQ(recorder_->disconnects, 1);
    // The rejection, the approval and the disconnect each announced once; the refused answers
    // announced nothing.
    EXPECT_EQ(events(), 3u);
    EXPECT_EQ(policy().policyVersion, 1u);
}

TEST_F(CustomRouting, PoisonedLocksAreReported) {
    ASSERT_TRUE(preview("add", {rule("a.com")}));
    const auto before = files();
    auto store = mcp_store(context_);
    // The exception unwinds through the held guard, which marks the lock as poisoned; a plain
    // release would not. At this point only the settings are poisoned, so the answer to resolve
    // comes from them.
    try {
        auto held = store->settings.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(resolve("any", true).message(), "MCP 配置不可用。");
    try {
        auto held = store->routing_policy.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(preview("add", {rule("b.com")}).message(), "策略存储不可用。");
    EXPECT_EQ(apply("plan_x").message(), "策略存储不可用。");
    EXPECT_EQ(rollback(std::nullopt).message(), "策略存储不可用。");
    EXPECT_EQ(remove("r").message(), "策略存储不可用。");
    EXPECT_EQ(files(), before);
}

// The program's exit cuts short the verification under way: the change answers how it ended and
// keeps what it answered.
TEST_F(CustomRouting, AnApplyCutShortByTheQuitPutsTheEarlierRulesBackUnverified) {
    ASSERT_TRUE(apply((*preview("add", {rule("kept.com")}))["planId"]));
    const auto start = policy();
    const std::size_t audits = settings().auditLog.size();
    const std::string id = (*preview("add", {rule("cut.com")}))["planId"];
    // The hook cuts changes off while the verification is under way, and the recorder then answers
    // with the text for a cut verification. Together they imitate the program exiting during an
    // apply.
    recorder_->during = [state = ctx().state()] { state->cut_routing_changes_for_exit(); };
    recorder_->fail = {std::string(kVerifyCutByExit)};
    recorder_->verified.clear();
    EXPECT_EQ(apply(id).message(),
              "应用失败，已自动恢复上一份安全配置：KAVRO 正在退出，分流变更的校验已中断。");
    // The engine is being stopped: the rules put back are not verified again.
    EXPECT_EQ(recorder_->verified.size(), 1u);
    const auto p = policy();
    EXPECT_EQ(p.customRules, start.customRules);
    EXPECT_EQ(p.policyVersion, start.policyVersion + 2);
    EXPECT_EQ(*parse_routing_policy_state(policy_file()), p);
    EXPECT_EQ(settings().auditLog.size(), audits);

    // A change that waited for the one cut short runs no more.
    const auto before = files();
    // Changes that start after the cut are refused before they verify or save anything, so the
    // count stays at 1 and both files stay the same.
    EXPECT_EQ(rollback(std::nullopt).message(), "KAVRO 正在退出，此操作未执行。");
    EXPECT_EQ(remove(p.customRules.front().id).message(), "KAVRO 正在退出，此操作未执行。");
    EXPECT_EQ(recorder_->verified.size(), 1u);
    EXPECT_EQ(files(), before);
}

// A rollback or a removal whose verification the quit cut short stays saved, unaudited, and says so.
class CutRoutingChange : public CustomRouting {
  protected:
    // Both changes leave no rules: the removal deletes the only one, and the rollback takes the
    // newest snapshot, made before gone.com was added. So the same checks fit both. Unlike an
    // apply cut short, the change is not undone, and the answer says it takes effect on the next
    // connection.
    void cut_while_verifying(bool removal) {
        ASSERT_TRUE(apply((*preview("add", {rule("gone.com")}))["planId"]));
        const std::size_t audits = settings().auditLog.size();
        const std::size_t announced = events();
        recorder_->during = [state = ctx().state()] { state->cut_routing_changes_for_exit(); };
        recorder_->fail = {std::string(kVerifyCutByExit)};
        const auto answer = removal ? remove(policy().customRules.front().id) : rollback(std::nullopt);
        EXPECT_EQ(answer.message(), "KAVRO 正在退出，分流变更的校验已中断。变更已保存，将在下次连接时生效。");
        EXPECT_TRUE(policy().customRules.empty());
        EXPECT_EQ(*parse_routing_policy_state(policy_file()), policy());
        EXPECT_EQ(settings().auditLog.size(), audits);
        EXPECT_EQ(events(), announced);
    }
};

TEST_F(CutRoutingChange, Rollback) {
    cut_while_verifying(false);
}

TEST_F(CutRoutingChange, Removal) {
    cut_while_verifying(true);
}
