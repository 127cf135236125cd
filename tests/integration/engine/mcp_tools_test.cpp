// The agents' tools against the stand-in engine and the fake endpoints, through the executor in
// this process: connect, status with the exit address, switch, disconnect; the privilege retry;
// applying, replaying and rolling back a plan on a running connection; the diagnosis.
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "agents/mcp_store.h"
#include "app/application.h"
#include "app/exit_handler.h"
#include "connection_fixture.h"
#include "engine/system_proxy.h"
#include "mcp/tools/tool_executor.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "routing/policy_store.h"
#include "support/json_reads.h"
#include "support/loopback_addresses.h"
#include "support/test_http_server.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

McpAgent agent_with(AgentPermissions permissions, std::string id = "agent_t") {
    McpAgent agent;
    agent.id = std::move(id);
    agent.name = "测试助手";
    agent.clientType = "cursor";
    agent.scopes = {"read", "diagnose", "modify"};
    agent.permissions = permissions;
    return agent;
}

const AgentPermissions kEverything{true, true, true, true, true};

class McpTools : public ConnectionFixture {
  protected:
    void SetUp() override {
        names_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_HOSTS", "*.kavro.test=127.0.0.1");
        ConnectionFixture::SetUp();
        if (IsSkipped()) return;
        for (const auto& e : fs::directory_iterator(data_dir())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("custom-routing") || name.starts_with("mcp-config")) fs::remove(e.path());
        }
        ASSERT_TRUE(context().has_value());
        mcp_store(*context())->settings.lock()->enabled = true;
    }

    Result<McpContext> context() { return mcp_context(app_->context()); }

    Result<Json> tool(const McpAgent& agent, const std::string& name, Json arguments = Json::object()) {
        auto run = [](McpContext c, McpAgent a, std::string n,
                      Json args) -> awaitable<std::optional<Result<Json>>> {
            co_return co_await mcp_call_tool(std::move(c), std::move(a), std::move(n), std::move(args));
        };
        return *run_sync(app_->context().runtime().executor(),
                         run(*context(), agent, name, std::move(arguments)));
    }

    // The same call, answered later.
    std::future<Result<Json>> start_tool(const McpAgent& agent, const std::string& name,
                                         Json arguments = Json::object()) {
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto future = answered->get_future();
        auto run = [](McpContext c, McpAgent a, std::string n, Json args,
                      std::shared_ptr<std::promise<Result<Json>>> done) -> awaitable<void> {
            done->set_value(
                co_await mcp_call_tool(std::move(c), std::move(a), std::move(n), std::move(args)));
        };
        asio::co_spawn(app_->context().runtime().executor(),
                       run(*context(), agent, name, std::move(arguments), answered), asio::detached);
        return future;
    }

    // The answer of a call, or a failure of the test when none came.
    static Result<Json> answer_of(std::future<Result<Json>>& answer) {
        if (answer.wait_for(120s) != std::future_status::ready) return fail("no answer");
        return answer.get();
    }

    // The stand-in servers on the loopback play public ones, to the program (its resolver answers
    // from `names`, else 127.0.0.1, and loopback addresses count as public) and to the engine (its
    // rule for private addresses leaves them alone), as a real target's public addresses would be.
    void play_public_servers(fx::NameTable names = {}) {
        play_public_servers(fx::loopback_address_rules(std::move(names)));
    }
    void play_public_servers(std::shared_ptr<const SubscriptionAddressRules> rules) {
        public_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_PUBLIC", "127.0.0.0/8");
        app_.reset();
        AppOptions options;
        options.subscription_addresses = std::move(rules);
        app_ = Application::create(host_, options);
        ASSERT_TRUE(context().has_value());
        mcp_store(*context())->settings.lock()->enabled = true;
    }

    // A pending plan that adds `rule` with the switch `split`, approved, of `agent` (none: the window's
    // user), on the policy in force.
    void seed_plan(const std::string& id, const McpAgent* agent, const CustomRouteRule& rule, bool split) {
        RoutingPlan plan;
        plan.planId = id;
        plan.agentId = agent != nullptr ? agent->id : "user_ui";
        plan.agentName = agent != nullptr ? agent->name : "KAVRO App 用户";
        plan.operation = "add";
        plan.targetSmartSplit = split;
        plan.proposedRules = {rule};
        plan.addedRules = {rule};
        plan.userApproved = true;
        plan.createdAt = unix_now_seconds();
        plan.expiresAt = plan.createdAt + 600;
        auto policy = mcp_store(*context())->routing_policy.lock();
        plan.basePolicyVersion = policy->policyVersion;
        policy->pendingPlans[id] = plan;
    }

    std::deque<AuditLogEntry> audit() { return mcp_store(*context())->settings.copy()->auditLog; }
    RoutingPolicyState policy() { return *mcp_store(*context())->routing_policy.copy(); }

    std::size_t state_events() {
        std::lock_guard l(host_.mutex);
        std::size_t n = 0;
        for (const auto& [name, payload] : host_.events)
            n += name == "mcp-state-changed" && payload.is_null();
        return n;
    }

    std::unique_ptr<ScopedEnv> names_;
    std::unique_ptr<ScopedEnv> public_;
};

}  // namespace

TEST_F(McpTools, ConnectReportSwitchAndDisconnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    const McpAgent agent = agent_with({true, false, false, false, true});

    auto report = tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}, {"smartSplit", false}});
    ASSERT_TRUE(report) << report.message();
    EXPECT_EQ(json_at(*report, {"connected"}), true);
    EXPECT_EQ(json_at(*report, {"tunnelMode"}), "proxy");
    EXPECT_EQ(json_at(*report, {"currentNode"}), (Json{{"id", "direct:s1"},
                                                       {"name", "线路 s1"},
                                                       {"protocol", "vless"},
                                                       {"region", "SG"},
                                                       {"source", "subscription"}}));
    // The switch is not this agent's to change (it lacks allowAddDirectRules): kept, and said so.
    EXPECT_EQ(json_at(*report, {"smartSplit"}), true);
    EXPECT_EQ(json_at(*report, {"smartSplitNotice"}),
              "SMART_SPLIT_UNCHANGED: 当前 Agent 未获授权更改智能分流开关（需用户开启“允许添加直连规则”），"
              "本次连接沿用当前设置：智能分流开启。");
    EXPECT_EQ(json_at(*report, {"policyVersion"}), 1);
    const Json& exit = json_at(*report, {"exitInfo"});
    EXPECT_EQ(json_at(exit, {"exitIp"}), "127.0.0.1") << exit;
    EXPECT_EQ(json_at(exit, {"colo"}), "TST");
    EXPECT_EQ(json_at(exit, {"country"}), "ZZ");
    EXPECT_EQ(json_at(exit, {"probeEndpoint"}), endpoints().trace_url);
    EXPECT_EQ(state().active_connection_key.copy(), std::optional<std::string>("direct:s1|"));
    EXPECT_TRUE(policy().smartSplit);
    EXPECT_EQ(audit()[0].summary, "连接 VPN 节点 direct:s1");
    EXPECT_EQ(audit()[0].policyVersion, 1u);
    EXPECT_EQ(state_events(), 1u);
    const int first = engine_pids().at(0);

    // The trace answers nothing usable: the echo service tells the address.
    ASSERT_TRUE(shared_endpoints().add_fault(
        {{"path", "/cdn-cgi/trace"}, {"status", 200}, {"body", "ip=   \nloc=XX\n"}}));
    auto status = tool(agent, "get_vpn_status");
    ASSERT_TRUE(status) << status.message();
    const Json& echoed = json_at(*status, {"exitInfo"});
    EXPECT_EQ(json_at(echoed, {"country"}), nullptr);
    EXPECT_EQ(json_at(echoed, {"exitIp"}), "127.0.0.1");
    EXPECT_FALSE(echoed.contains("colo"));
    const std::string echo = endpoints().ip_echo_url;
    EXPECT_EQ(json_at(echoed, {"probeEndpoint"}), echo.substr(0, echo.find('/', echo.find("://") + 3)));
    ASSERT_TRUE(shared_endpoints().add_fault({{"path", "/"}, {"status", 503}}));
    EXPECT_EQ(json_at((*tool(agent, "get_vpn_status")), {"exitInfo"}), nullptr);
    ASSERT_TRUE(shared_endpoints().clear_faults());
    EXPECT_EQ(json_at((*tool(agent, "get_vpn_status", {{"probeExitIp", false}})), {"exitInfo"}), nullptr);
    // The three status reads of the minute are one entry that counts them.
    EXPECT_TRUE(audit()[0].summary.starts_with("读取 VPN 状态（connected=true）")) << audit()[0].summary;
    EXPECT_EQ(state_events(), 1u);

    // Another server needs the switch permission; the same one is rebuilt.
    EXPECT_EQ(tool(agent, "connect_vpn", {{"nodeId", "direct:s2"}}).message(),
              "PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。");
    ASSERT_TRUE(tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}}));
    ASSERT_EQ(engine_pids().size(), 2u);
    EXPECT_TRUE(wait_until_ended(first, 30s));
    auto switched =
        tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s2"}, {"smartSplit", false}});
    ASSERT_TRUE(switched) << switched.message();
    EXPECT_EQ(json_at(*switched, {"currentNode", "id"}), "direct:s2");
    EXPECT_EQ(json_at(*switched, {"smartSplit"}), false);
    EXPECT_FALSE(switched->contains("smartSplitNotice"));
    EXPECT_FALSE(policy().smartSplit);
    // Without an id: the server of the last connection again.
    auto again = tool(agent, "connect_vpn");
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(json_at(*again, {"currentNode", "id"}), "direct:s2");
    ASSERT_EQ(engine_pids().size(), 4u);

    auto off = tool(agent, "disconnect_vpn");
    ASSERT_TRUE(off) << off.message();
    EXPECT_EQ(*off, (Json{{"connected", false}, {"policyVersion", 1}, {"status", "disconnected"}}));
    EXPECT_EQ(audit()[0].summary, "已断开 VPN 连接");
    EXPECT_EQ(state_events(), 5u);
    expect_clean_machine();
    EXPECT_EQ(json_at((*tool(agent, "get_vpn_status")), {"connected"}), false);
}

// The window's status names the server of the connection, its chained exit and its smart split
// whoever made it (an agent's connect takes the policy's switch, on by default), and tells a disconnect that
// an agent asked for, on its own right or with the user's approval, until the next change; the window's own
// disconnect and a connect leave no such mark.
TEST_F(McpTools, TheWindowsStatusNamesTheRunningServerAndAnAgentsDisconnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    const auto connected_on = [](const char* node, bool split = false) {
        return Json{{"connected", true}, {"mode", "proxy"}, {"nodeId", node}, {"smartSplit", split}};
    };
    const Json by_agent{{"connected", false}, {"disconnectedBy", "agent"}, {"mode", nullptr}};

    ASSERT_TRUE(call("connect", connect_args("direct:s1", false, Json::array(), "direct:s2")));
    Json chained = connected_on("direct:s1");
    chained["chainNodeId"] = "direct:s2";
    EXPECT_EQ(*call("get_vpn_status"), chained);
    ASSERT_TRUE(tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s2"}}));
    EXPECT_EQ(*call("get_vpn_status"), connected_on("direct:s2", true));
    ASSERT_TRUE(tool(agent_with(kEverything), "disconnect_vpn"));
    EXPECT_EQ(*call("get_vpn_status"), by_agent);
    EXPECT_EQ(*call("get_vpn_status"), by_agent);
    // The window's disconnect that finds nothing to take down (the first step of a rebuild that the
    // agent's disconnect overtook) leaves the agent's as what took the connection down.
    ASSERT_TRUE(call("disconnect"));
    EXPECT_EQ(*call("get_vpn_status"), by_agent);

    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    EXPECT_EQ(*call("get_vpn_status"), connected_on("direct:s1"));
    ASSERT_TRUE(call("disconnect"));
    EXPECT_EQ(*call("get_vpn_status"), (Json{{"connected", false}, {"mode", nullptr}}));

    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    auto asked = tool(agent_with({true, true, true, true, false}), "disconnect_vpn");
    ASSERT_TRUE(asked) << asked.message();
    EXPECT_EQ(*call("get_vpn_status"), connected_on("direct:s1"));
    ASSERT_TRUE(call("resolve_mcp_confirmation",
                     {{"confirmationId", json_at(*asked, {"confirmationId"})}, {"approve", true}}));
    EXPECT_EQ(*call("get_vpn_status"), by_agent);
    expect_clean_machine();
}

// The page's connect that brings back a connection that is down is made only while it is down as
// the page saw it: after an agent's disconnect, or with an agent's connection up, it answers
// cancelled and leaves the agent's change as it is.
TEST_F(McpTools, AConnectOnlyWhileDownLeavesSomeoneElsesChange) {
    use_tunnel_mode("proxy");
    save_subscription();
    Json back = connect_args("direct:s1");
    back["onlyWhileDown"] = true;
    const Json cancelled{{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}};

    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    ASSERT_TRUE(call("disconnect"));
    ASSERT_TRUE(call("connect", back));
    EXPECT_EQ(json_at(*call("get_vpn_status"), {"nodeId"}), "direct:s1");

    ASSERT_TRUE(tool(agent_with(kEverything), "disconnect_vpn"));
    EXPECT_EQ(*call("connect", back), cancelled);
    EXPECT_EQ(*call("get_vpn_status"),
              (Json{{"connected", false}, {"disconnectedBy", "agent"}, {"mode", nullptr}}));

    ASSERT_TRUE(tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s2"}}));
    const std::size_t runs = engine_pids().size();
    EXPECT_EQ(*call("connect", back), cancelled);
    EXPECT_EQ(json_at(*call("get_vpn_status"), {"nodeId"}), "direct:s2");
    EXPECT_EQ(engine_pids().size(), runs);
    EXPECT_TRUE(process_alive(engine_pids().back()));
    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

TEST_F(McpTools, TheWindowTheCommandsAndTheAgentsNameAStoredServerAlike) {
    use_tunnel_mode("proxy");
    // Two stored servers, one whose own id begins with "direct:".
    auto stored = [](const char* id, const char* host) {
        return Json{{"id", id},
                    {"name", std::string("线路 ") + id},
                    {"region", "SG"},
                    {"outbounds", Json::array({fx::vless("proxy", host)})}};
    };
    auto saved = call(
        "save_subscription",
        {{"url", "https://sub.kavro.test/link"},
         {"nodes", Json::array({stored("b", "fast.kavro.test"), stored("direct:b", "exit.kavro.test")})}});
    ASSERT_TRUE(saved) << saved.message();
    const std::vector<std::string> ids{"direct:b", "direct:direct:b"};

    auto view = call("get_subscription");
    ASSERT_TRUE(view) << view.message();
    std::vector<std::string> page;
    for (const auto& node : json_at(*view, {"nodes"})) page.push_back(json_at(node, {"id"}));
    EXPECT_EQ(page, ids);
    const McpAgent agent = agent_with(kEverything);
    auto listed = tool(agent, "list_servers");
    ASSERT_TRUE(listed) << listed.message();
    std::vector<std::string> agents;
    for (const auto& server : json_at(*listed, {"servers"})) agents.push_back(json_at(server, {"id"}));
    EXPECT_EQ(agents, ids);

    // The window connects by that id, and the agent finds the connection under it.
    auto connected = call("connect", connect_args("direct:direct:b"));
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(json_at(Json::parse(json_at(engine_invocations(record_).back(), {"config"}).get<std::string>()),
                      {"outbounds", 0, "server"}),
              "exit.kavro.test");
    auto status = tool(agent, "get_vpn_status", {{"probeExitIp", false}});
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(json_at(*status, {"currentNode", "id"}), "direct:direct:b");
    EXPECT_EQ(json_at(*status, {"currentNode", "source"}), "subscription");

    // The agent connects by the same id to the same server.
    auto again = tool(agent, "connect_vpn", {{"nodeId", "direct:direct:b"}, {"smartSplit", false}});
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(json_at(*again, {"currentNode", "id"}), "direct:direct:b");
    EXPECT_EQ(json_at(Json::parse(json_at(engine_invocations(record_).back(), {"config"}).get<std::string>()),
                      {"outbounds", 0, "server"}),
              "exit.kavro.test");
    EXPECT_EQ(state().active_connection_key.copy(), std::optional<std::string>("direct:direct:b|"));
    ASSERT_TRUE(tool(agent, "disconnect_vpn"));
    expect_clean_machine();
}

TEST_F(McpTools, AStatusWithoutAnEngineRestoresTheProxyBackup) {
    // Left behind as by a program that died while connected in system-proxy mode.
    ASSERT_TRUE(settings_->set_mode("manual"));
    ASSERT_TRUE(settings_->set_http("127.0.0.1", 40000));
    settings_->sync();
    fakes::write_file(backup_file(), backup_text(kUserProxyValues));
    auto status = tool(agent_with({}), "get_vpn_status");
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(json_at(*status, {"connected"}), false);
    EXPECT_EQ(json_at(*status, {"exitInfo"}), nullptr);
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_EQ(desktop_proxy_of_test_user(), kUserProxyValues);
    EXPECT_TRUE(shared_endpoints().request_log("/cdn-cgi/trace")->empty());
}

TEST_F(McpTools, TunRefusedForLackOfPrivilegeIsRetriedOnceAsSystemProxy) {
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "deny");
    save_subscription();
    auto report = tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s1"}});
    ASSERT_TRUE(report) << report.message();
    EXPECT_EQ(json_at(*report, {"tunnelMode"}), "proxy");
    EXPECT_EQ(json_at(*report, {"preferredTunnelMode"}), "tun");
    EXPECT_EQ(engine_pids().size(), 2u);
    ASSERT_TRUE(tool(agent_with(kEverything), "disconnect_vpn"));
    expect_clean_machine();
}

TEST_F(McpTools, ADisconnectWhileTheEngineStartsCancelsTheConnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    const McpAgent agent = agent_with(kEverything);
    ScopedEnv slow("KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "1500");
    auto pending = std::async(std::launch::async, [&] {
        return tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}});
    });
    ASSERT_TRUE(wait_for_engine_runs(1, 60s));
    auto off = tool(agent, "disconnect_vpn");
    ASSERT_TRUE(off) << off.message();
    EXPECT_EQ(pending.get().message(), "CONNECT_CANCELLED");
    expect_clean_machine();
    const auto log = audit();
    ASSERT_EQ(log.size(), 1u);  // failures are recorded by the caller
    EXPECT_EQ(log[0].tool, "disconnect_vpn");
}

TEST_F(McpTools, ApplyReplayAndRollbackOnARunningConnection) {
    play_public_servers();
    use_tunnel_mode("proxy");
    save_subscription();
    const McpAgent agent = agent_with(kEverything);
    ASSERT_TRUE(tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}}));

    auto preview =
        tool(agent, "preview_routing_rules",
             {{"rules", {{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}}}});
    ASSERT_TRUE(preview) << preview.message();
    const std::string plan_id = json_at(*preview, {"planId"});
    const std::string target = shared_endpoints().http_url("/generate_204", "direct.kavro.test");
    const std::size_t events = state_events();

    auto applied = tool(agent, "apply_routing_rules",
                        {{"planId", plan_id}, {"idempotencyKey", "k1"}, {"verifyTarget", target}});
    ASSERT_TRUE(applied) << applied.message();
    EXPECT_EQ(json_at(*applied, {"status"}), "applied");
    EXPECT_EQ(json_at(*applied, {"policyVersion"}), 2);
    EXPECT_EQ(json_at(*applied, {"previousPolicyVersion"}), 1);
    EXPECT_EQ(json_at(*applied, {"idempotentReplay"}), false);
    EXPECT_EQ(json_at(*applied, {"activeCustomRuleCount"}), 1);
    const Json& verification = json_at(*applied, {"verification"});
    EXPECT_EQ(json_at(verification, {"tunnelReloaded"}), true);
    EXPECT_EQ(json_at(verification, {"targetVerification", "httpStatus"}), 204);
    // The probe is pinned to the checked address, which the engine takes for a public one: only the
    // name it reads from the request itself (a sniff) leads it to the rule for the name.
    const Json& verified = json_at(verification, {"targetVerification", "kernelLogEvidence"});
    EXPECT_NE(json_at(verified, {"logLine"}).get<std::string>().find("outbound connection to 127.0.0.1:"),
              std::string::npos)
        << verified;
    EXPECT_EQ(json_at(verified, {"observedOutbound"}), "direct");
    const std::string snapshot = json_at(*applied, {"safeSnapshotId"});
    EXPECT_EQ(audit()[0].summary,
              "已应用分流计划 " + plan_id + " -> 策略版本 v2（安全快照 " + snapshot + "）");
    EXPECT_EQ(audit()[0].policyVersion, 2u);
    EXPECT_EQ(state_events(), events + 1);
    auto saved = parse_routing_policy_state(fakes::read_file(data_dir() / "custom-routing.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->policyVersion, 2u);
    EXPECT_EQ(saved->pendingPlans.count(plan_id), 0u);
    EXPECT_EQ(json_at(saved->lastDiffSummary, {"planId"}), plan_id);

    // Replays: the stored answer, nothing recorded or announced, the version stays.
    const std::size_t entries = audit().size();
    Json expected = *applied;
    expected["idempotentReplay"] = true;
    EXPECT_EQ(*tool(agent, "apply_routing_rules", {{"planId", plan_id}}), expected);
    EXPECT_EQ(*tool(agent, "apply_routing_rules", {{"planId", plan_id}, {"idempotencyKey", "k1"}}), expected);
    // A key belongs to its agent and its plan: elsewhere it finds nothing.
    for (const auto& [caller, plan] : {std::pair{agent, std::string("plan_other")},
                                       std::pair{agent_with(kEverything, "agent_u"), plan_id}}) {
        const std::string refused =
            tool(caller, "apply_routing_rules", {{"planId", plan}, {"idempotencyKey", "k1"}}).message();
        EXPECT_TRUE(refused.starts_with("PLAN_NOT_FOUND: ")) << refused;
    }
    EXPECT_EQ(audit().size(), entries);
    EXPECT_EQ(state_events(), events + 1);
    EXPECT_EQ(policy().policyVersion, 2u);

    // The diagnosis expects the rule's route, and the engine takes it.
    auto diagnosis = tool(agent_with({}), "diagnose_connection", {{"target", target}});
    ASSERT_TRUE(diagnosis) << diagnosis.message();
    EXPECT_EQ(json_at(*diagnosis, {"expectedRoute"}), "direct");
    EXPECT_EQ(json_at(*diagnosis, {"kernelRouteEvidence", "observedOutbound"}), "direct") << *diagnosis;

    // The newest snapshot is the apply's safety snapshot.
    auto rolled = tool(agent_with({}), "rollback_routing_rules");
    ASSERT_TRUE(rolled) << rolled.message();
    EXPECT_EQ(json_at(*rolled, {"status"}), "rolled_back");
    EXPECT_EQ(json_at(*rolled, {"restoredSnapshotId"}), snapshot);
    EXPECT_EQ(json_at(*rolled, {"restoredFromPolicyVersion"}), 1);
    EXPECT_EQ(json_at(*rolled, {"policyVersion"}), 3);
    EXPECT_EQ(json_at(*rolled, {"activeCustomRules"}), Json::array());
    EXPECT_EQ(json_at(*rolled, {"verification", "tunnelReloaded"}), true);
    EXPECT_EQ(audit()[0].summary, "已回滚至安全快照 " + snapshot + " -> 当前策略版本 v3");
    EXPECT_EQ(state_events(), events + 2);
    const RoutingPolicyState now = policy();
    ASSERT_EQ(now.snapshots.size(), 3u);
    EXPECT_TRUE(now.snapshots.back().snapshotId.starts_with("snap_pre_rb_v2_"));
    EXPECT_EQ(now.snapshots.back().reason, "回滚至 " + snapshot + " 前的备份");
    EXPECT_EQ(json_at(now.lastDiffSummary, {"planId"}), "rollback_to_" + snapshot);
    EXPECT_TRUE(now.customRules.empty());
    EXPECT_TRUE(process_alive(engine_pids().back()));

    ASSERT_TRUE(tool(agent, "disconnect_vpn"));
    expect_clean_machine();
}

// The page connects to another server while an agent's apply checks its document: the apply then
// puts its rule into effect on the server the page chose, checking that server's document first.
TEST_F(McpTools, AnApplyTakesEffectOnTheServerAConnectChoseMeanwhile) {
    play_public_servers();
    use_tunnel_mode("proxy");
    save_subscription();
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    ScopedEnv hold("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
    const McpAgent agent = agent_with(kEverything);

    auto first = start("connect", connect_args("direct:s1"));
    ASSERT_TRUE(let_held_check_go(held, 0));
    ASSERT_TRUE(answer_of(first));  // its run is invocation 1
    auto preview =
        tool(agent, "preview_routing_rules",
             {{"rules", {{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}}}});
    ASSERT_TRUE(preview) << preview.message();
    auto applied =
        start_tool(agent, "apply_routing_rules",
                   {{"planId", json_at(*preview, {"planId"})},
                    {"verifyTarget", shared_endpoints().http_url("/generate_204", "direct.kavro.test")}});
    ASSERT_TRUE(wait_for_engine_invocations(3, 60s));  // the apply's check, held

    auto second = start("connect", connect_args("direct:s2"));
    ASSERT_TRUE(let_held_check_go(held, 3));
    auto connected = answer_of(second);  // its run is invocation 4
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(json_at(*connected, {"ok"}), true);
    ASSERT_TRUE(let_held_check_go(held, 2));
    // The document of the server that runs now, then the restart's own check.
    ASSERT_TRUE(let_held_check_go(held, 5));
    ASSERT_TRUE(let_held_check_go(held, 6));
    auto result = answer_of(applied);
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(json_at(*result, {"status"}), "applied");
    EXPECT_EQ(json_at(*result, {"verification", "tunnelReloaded"}), true);
    EXPECT_EQ(
        json_at(*result, {"verification", "targetVerification", "kernelLogEvidence", "observedOutbound"}),
        "direct");

    const Json running = newest_run_document();
    EXPECT_EQ(proxy_server_of(running), "exit.kavro.test") << running;
    EXPECT_TRUE(routes_domain(running, "direct.kavro.test", "direct")) << running;
    EXPECT_EQ(state().active_connection_key.copy(), std::optional<std::string>("direct:s2|"));
    const std::size_t engines = engine_pids().size();
    auto again = call("connect", connect_args("direct:s2"));
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(engine_pids().size(), engines);  // found running

    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

// An agent that may connect but not switch servers is refused while the user's connect to
// another server is under way, whichever server it asks for but that one, and once it is done.
TEST_F(McpTools, AnAgentWithoutTheSwitchRightCannotTakeTheConnectionTheUserIsMaking) {
    use_tunnel_mode("proxy");
    save_subscription();
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    ScopedEnv hold("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
    const McpAgent agent = agent_with({true, false, false, false, true});
    const std::string denied = "PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。";

    auto first = start("connect", connect_args("direct:s1"));
    ASSERT_TRUE(let_held_check_go(held, 0));
    ASSERT_TRUE(answer_of(first));
    auto second = start("connect", connect_args("direct:s2"));
    ASSERT_TRUE(wait_for_engine_invocations(3, 60s));  // the user's check, held
    auto back = start_tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}});
    EXPECT_EQ(answer_of(back).message(), denied);
    ASSERT_TRUE(let_held_check_go(held, 2));
    auto connected = answer_of(second);
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(json_at(*connected, {"ok"}), true);
    EXPECT_EQ(tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}}).message(), denied);
    EXPECT_EQ(state().active_connection_key.copy(), std::optional<std::string>("direct:s2|"));
    EXPECT_EQ(engine_pids().size(), 2u);
    EXPECT_EQ(audit().size(), 0u);  // refusals are recorded by the caller

    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

// An agent's connect that names no server while a connect to another server is under way follows
// that connect instead of taking the connection back to the server it leaves: the connect under way
// is not cancelled, the agent is told of the connection it made, and the agent starts no engine of
// its own, whatever its rights; so too after another agent's switch.
TEST_F(McpTools, AConnectNamingNoServerFollowsTheConnectUnderWay) {
    use_tunnel_mode("proxy");
    save_subscription();
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    ScopedEnv hold("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
    const McpAgent limited = agent_with({true, false, false, false, true}, "agent_limited");
    const McpAgent trusted = agent_with(kEverything, "agent_trusted");

    auto first = start("connect", connect_args("direct:s1"));
    ASSERT_TRUE(let_held_check_go(held, 0));
    ASSERT_TRUE(answer_of(first));  // its run is invocation 1

    struct Case {
        bool by_user;              // the user connects to `server`, else the trusted agent
        const McpAgent* follower;  // the agent whose call names no server
        std::string server;
    };
    const Case cases[] = {
        {true, &limited, "direct:s2"}, {true, &trusted, "direct:s1"}, {false, &limited, "direct:s2"}};
    std::size_t check = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.by_user ? "the user to " : "an agent to ") + c.server + ", followed by " +
                     c.follower->id);
        auto connecting = c.by_user ? start("connect", connect_args(c.server))
                                    : start_tool(trusted, "connect_vpn", {{"nodeId", c.server}});
        ASSERT_TRUE(wait_for_engine_invocations(check + 1, 60s));  // its check, held
        auto following = start_tool(*c.follower, "connect_vpn");
        ASSERT_TRUE(let_held_check_go(held, check));
        auto connected = answer_of(connecting);
        ASSERT_TRUE(connected) << connected.message();
        if (c.by_user) {
            EXPECT_EQ(json_at(*connected, {"ok"}), true) << *connected;
        } else {
            EXPECT_EQ(json_at(*connected, {"currentNode", "id"}), c.server);
        }
        auto followed = answer_of(following);
        ASSERT_TRUE(followed) << followed.message();
        EXPECT_EQ(json_at(*followed, {"connected"}), true);
        EXPECT_EQ(json_at(*followed, {"currentNode", "id"}), c.server);
        EXPECT_EQ(state().active_connection_key.copy(), std::optional<std::string>(c.server + "|"));
        // The connect's check and run, and nothing of the agent's.
        check += 2;
        EXPECT_EQ(engine_invocations(record_).size(), check);
        EXPECT_TRUE(process_alive(engine_pids().back()));
    }

    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

// An agent's connect naming no server restarts or follows a chained connection as it is: its server,
// its exit, and the split the agent asks for; the window's status names it so, and the page's
// rebuild from that status connects.
TEST_F(McpTools, AConnectNamingNoServerKeepsAChainedConnection) {
    use_tunnel_mode("proxy");
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    const McpAgent trusted = agent_with(kEverything);
    const auto chained_on = [](bool split) {
        return Json{{"chainNodeId", "direct:s2"},
                    {"connected", true},
                    {"mode", "proxy"},
                    {"nodeId", "direct:s1"},
                    {"smartSplit", split}};
    };
    const auto runs_the_chain = [&] {
        const Json running = newest_run_document();
        return running.dump().find("\"chain-exit\"") != std::string::npos && proxy_server_of(running).empty();
    };

    ASSERT_TRUE(call("connect", connect_args("direct:s1", false, Json::array(), "direct:s2")));
    auto restarted = tool(trusted, "connect_vpn");
    ASSERT_TRUE(restarted) << restarted.message();
    EXPECT_EQ(json_at(*restarted, {"currentNode", "id"}), "direct:s1");
    EXPECT_EQ(*call("get_vpn_status"), chained_on(true));  // the policy's switch, on
    EXPECT_TRUE(runs_the_chain());

    // The page's rebuild, from what the status names.
    Json seen{{"nodeId", "direct:s1"}, {"chainNodeId", "direct:s2"}, {"smartSplit", true}};
    EXPECT_EQ(*call("disconnect", {{"onlyWhileRunning", seen}}), (Json{{"ok", true}}));
    Json back = connect_args("direct:s1", false, Json::array(), "direct:s2");
    back["onlyWhileDown"] = true;
    auto rebuilt = call("connect", back);
    ASSERT_TRUE(rebuilt) << rebuilt.message();
    EXPECT_EQ(json_at(*rebuilt, {"ok"}), true) << *rebuilt;
    EXPECT_EQ(*call("get_vpn_status"), chained_on(false));
    ASSERT_TRUE(call("disconnect"));

    // Followers of the page's chained connect, held at its check, with and without another split.
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    ScopedEnv hold("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
    for (const Json& arguments : {Json::object(), Json{{"smartSplit", true}}}) {
        SCOPED_TRACE(arguments.dump());
        const std::size_t check = engine_invocations(record_).size();
        auto connecting = start("connect", connect_args("direct:s1", false, Json::array(), "direct:s2"));
        ASSERT_TRUE(wait_for_engine_invocations(check + 1, 60s));
        auto following = start_tool(trusted, "connect_vpn", arguments);
        ASSERT_TRUE(let_held_check_go(held, check));
        ASSERT_TRUE(answer_of(connecting));
        // Another split rebuilds the connection the follower met: its own check, held too.
        if (arguments.contains("smartSplit")) {
            ASSERT_TRUE(let_held_check_go(held, check + 2));
        }
        auto followed = answer_of(following);
        ASSERT_TRUE(followed) << followed.message();
        EXPECT_EQ(json_at(*followed, {"currentNode", "id"}), "direct:s1");
        EXPECT_EQ(*call("get_vpn_status"), chained_on(arguments.contains("smartSplit")));
        EXPECT_TRUE(runs_the_chain());
        ASSERT_TRUE(call("disconnect"));
    }
    expect_clean_machine();
}

// The page's disconnect that takes down only the connection it last saw running leaves a change
// someone else made since: another server, another split, a disconnect. A malformed request is the
// shell's argument error.
TEST_F(McpTools, ADisconnectOnlyWhileRunningLeavesSomeoneElsesChange) {
    use_tunnel_mode("proxy");
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    const McpAgent agent = agent_with(kEverything);
    const Json cancelled{{"cancelled", true}, {"ok", false}};
    const auto only_while = [](const char* node, bool split) {
        return Json{
            {"onlyWhileRunning", {{"nodeId", node}, {"chainNodeId", nullptr}, {"smartSplit", split}}}};
    };

    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    ASSERT_TRUE(tool(agent, "connect_vpn", {{"nodeId", "direct:s2"}, {"smartSplit", false}}));
    EXPECT_EQ(*call("disconnect", only_while("direct:s1", false)), cancelled);
    ASSERT_TRUE(tool(agent, "connect_vpn", {{"smartSplit", true}}));
    EXPECT_EQ(*call("disconnect", only_while("direct:s2", false)), cancelled);
    EXPECT_EQ(json_at(*call("get_vpn_status"), {"nodeId"}), "direct:s2");
    EXPECT_TRUE(process_alive(engine_pids().back()));
    EXPECT_EQ(*call("disconnect", only_while("direct:s2", true)), (Json{{"ok", true}}));
    EXPECT_EQ(json_at(*call("get_vpn_status"), {"connected"}), false);

    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    ASSERT_TRUE(tool(agent, "disconnect_vpn"));
    EXPECT_EQ(*call("disconnect", only_while("direct:s1", false)), cancelled);
    EXPECT_EQ(json_at(*call("get_vpn_status"), {"disconnectedBy"}), "agent");

    for (const Json& bad :
         {Json{{"onlyWhileRunning", "direct:s1"}}, Json{{"onlyWhileRunning", Json::object()}},
          Json{{"onlyWhileRunning", {{"nodeId", "direct:s1"}, {"smartSplit", "on"}}}}}) {
        auto refused = call("disconnect", bad);
        EXPECT_FALSE(refused) << bad;
        EXPECT_NE(refused.message().find("onlyWhileRunning"), std::string::npos) << refused.message();
    }
    expect_clean_machine();
}

// A routing change that fails before it reaches the connection is restored without touching the
// split the connection runs with, plain, chained or in TUN mode, whether an agent or the page made
// it and whether or not its plan turned the policy's switch.
TEST_F(McpTools, AFailedChangesRestoreKeepsTheSplitThatRan) {
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    const McpAgent agent = agent_with(kEverything);
    // A rule the engine refuses: the plan's document fails its check.
    const CustomRouteRule refused{"rule_cidr_bad", "ip_cidr",    "999.1.1.1/8", "direct",
                                  std::nullopt,    std::nullopt, "test",        1};

    int round = 0;
    for (const std::string mode : {"proxy", "chained", "tun"}) {
        use_tunnel_mode(mode == "tun" ? "tun" : "proxy");
        for (const bool by_agent : {true, false}) {
            for (const bool plan_split : {false, true}) {
                const std::string id = "plan_bad" + std::to_string(++round);
                SCOPED_TRACE(mode + (by_agent ? ", the agent's apply" : ", the page's apply") +
                             (plan_split ? ", the plan keeping the switch on" : ", the plan turning it off"));
                ASSERT_TRUE(call("connect", connect_args("direct:s1", false, Json::array(),
                                                         mode == "chained" ? Json("direct:s2") : Json())));
                const std::size_t runs = engine_pids().size();
                seed_plan(id, by_agent ? &agent : nullptr, refused, plan_split);
                const auto applied = by_agent ? tool(agent, "apply_routing_rules", {{"planId", id}})
                                              : call("apply_custom_routing", {{"planId", id}});
                ASSERT_FALSE(applied);
                EXPECT_TRUE(applied.message().starts_with(by_agent ? "AUTO_ROLLBACK_COMPLETED"
                                                                   : "应用失败，已自动恢复上一份安全配置"))
                    << applied.message();
                // The restore reloaded the connection on the restored rules, as it ran.
                EXPECT_EQ(engine_pids().size(), runs + 1);
                EXPECT_FALSE(splits_domestic(newest_run_document()));
                EXPECT_EQ(state().running_connection()->smart_split, false);
                EXPECT_EQ(json_at(*call("get_vpn_status"), {"mode"}), mode == "tun" ? "tun" : "proxy");
                EXPECT_TRUE(policy().smartSplit);
                EXPECT_TRUE(policy().customRules.empty());
                ASSERT_TRUE(call("disconnect"));
            }
        }
    }
    expect_clean_machine();
}

// A routing change that leaves the smart split alone reloads the connection with the split the
// connection was made with, whoever makes the change and although the policy's switch is on; a plan
// that turns the switch off reloads it without the split.
TEST_F(McpTools, ARoutingReloadKeepsTheSplitTheConnectionWasMadeWith) {
    use_tunnel_mode("proxy");
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    const McpAgent agent = agent_with(kEverything);
    const auto rules_for = [](const std::string& domain) {
        return Json::array({{{"ruleType", "domain"}, {"value", domain}, {"outbound", "direct"}}});
    };
    const auto agent_applies = [&](const Json& preview_arguments) {
        auto preview = tool(agent, "preview_routing_rules", preview_arguments);
        ASSERT_TRUE(preview) << preview.message();
        auto applied = tool(agent, "apply_routing_rules", {{"planId", json_at(*preview, {"planId"})}});
        ASSERT_TRUE(applied) << applied.message();
        EXPECT_EQ(json_at(*applied, {"verification", "tunnelReloaded"}), true) << *applied;
    };
    const auto one_engine_runs = [&] {
        const auto pids = engine_pids();
        return std::count_if(pids.begin(), pids.end(), [](int pid) { return process_alive(pid); }) == 1;
    };

    enum class Change { agent_apply, page_apply, page_removal };
    int round = 0;
    for (const bool split : {false, true}) {
        for (const Change change : {Change::agent_apply, Change::page_apply, Change::page_removal}) {
            const std::string domain = "rule" + std::to_string(++round) + ".kavro.test";
            SCOPED_TRACE(domain + (split ? ", with smart split" : ", without smart split"));
            ASSERT_TRUE(call("connect", connect_args("direct:s1", split)));
            if (change == Change::agent_apply) {
                agent_applies({{"rules", rules_for(domain)}});
            } else {
                auto plan =
                    call("preview_custom_routing", {{"operation", "add"}, {"rules", rules_for(domain)}});
                ASSERT_TRUE(plan) << plan.message();
                auto applied = call("apply_custom_routing", {{"planId", json_at(*plan, {"planId"})}});
                ASSERT_TRUE(applied) << applied.message();
            }
            if (change == Change::page_removal) {
                const auto rules = policy().customRules;
                const auto rule = std::find_if(rules.begin(), rules.end(),
                                               [&](const CustomRouteRule& r) { return r.value == domain; });
                ASSERT_NE(rule, rules.end());
                auto removed = call("remove_custom_rule", {{"ruleId", rule->id}});
                ASSERT_TRUE(removed) << removed.message();
            }
            const Json running = newest_run_document();
            EXPECT_EQ(splits_domestic(running), split);
            EXPECT_EQ(routes_domain(running, domain, "direct"), change != Change::page_removal) << running;
            EXPECT_EQ(state().running_connection()->smart_split, split);
            EXPECT_TRUE(policy().smartSplit);
            EXPECT_TRUE(one_engine_runs());
            ASSERT_TRUE(call("disconnect"));
        }
    }

    ASSERT_TRUE(call("connect", connect_args("direct:s1", true)));
    agent_applies({{"rules", rules_for("off.kavro.test")}, {"smartSplit", false}});
    const Json running = newest_run_document();
    EXPECT_FALSE(splits_domestic(running));
    EXPECT_TRUE(routes_domain(running, "off.kavro.test", "direct")) << running;
    EXPECT_FALSE(policy().smartSplit);
    EXPECT_TRUE(one_engine_runs());
    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

namespace {

// While it lives, answers every check that the stand-in holds (KAVRO_FAKE_ENGINE_CHECK_HOLD) as it
// comes, from the invocation `from` on: `what` of its ordinal (1 the first) says whether it goes on,
// is killed as a check that dies would be, or stays held.
enum class HeldCheck { go, kill, hold };
class CheckAnswerer {
  public:
    CheckAnswerer(fs::path held, fs::path record, std::size_t from, std::function<HeldCheck(int)> what)
        : held_(std::move(held)),
          record_(std::move(record)),
          next_(from),
          what_(std::move(what)),
          thread_([this] { run(); }) {}
    ~CheckAnswerer() {
        stop_ = true;
        thread_.join();
    }
    // How many checks it has met.
    int met() const { return met_.load(); }

  private:
    void run() {
        while (!stop_) {
            const auto invocations = engine_invocations(record_);
            for (; next_ < invocations.size(); ++next_) {
                const Json& invocation = invocations[next_];
                if (json_at(invocation, {"args", 0}) != "check") continue;
                const int pid = json_at(invocation, {"pid"}).get<int>();
                switch (what_(++met_)) {
                    case HeldCheck::go:
                        fx::write_file(held_ / std::to_string(pid), "");
                        break;
                    case HeldCheck::kill:
                        ::kill(pid, SIGKILL);
                        break;
                    case HeldCheck::hold:
                        break;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    fs::path held_;
    fs::path record_;
    std::size_t next_;
    std::function<HeldCheck(int)> what_;
    std::atomic<int> met_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A routing change whose reload fails after it stopped the running engine (the public check through
// the new engine fails, or the new engine's check dies): its restore starts the connection again as
// it ran (server, chained exit, tunnel mode, split) on the rules before the change, the answers say
// so, and the page's rebuild finds it running. When starting it again fails too, the connection
// stays down with that failure, and the answers say it is down and why.
TEST_F(McpTools, AReloadThatFailedAfterStoppingTheEngineIsUndoneWithTheConnection) {
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    const McpAgent agent = agent_with(kEverything);
    const CustomRouteRule rule{"rule_fail", "domain", "fail.kavro.test", "direct", std::nullopt, std::nullopt,
                               "test",      1};
    // The public check through an engine fails `starts` times in a row: each of its tries asks the
    // three targets once.
    const auto public_check_fails = [](int starts, const std::string& mode) {
        const int tries = mode == "tun" ? 3 : 2;
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(
                shared_endpoints().add_fault({{"path", "/probe-" + std::to_string(i) + "/generate_204"},
                                              {"status", 503},
                                              {"times", starts * tries}}));
    };
    const std::string protected_text = "隧道保持安全保护状态，未退化为全局直连；恢复验证：通过";

    enum class Failure { public_check, check_dies, and_again };
    int round = 0;
    for (const std::string mode : {"proxy", "chained", "tun"}) {
        use_tunnel_mode(mode == "tun" ? "tun" : "proxy");
        const Json chain = mode == "chained" ? Json("direct:s2") : Json();
        for (const bool by_agent : {true, false}) {
            for (const Failure failure : {Failure::public_check, Failure::check_dies, Failure::and_again}) {
                const std::string id = "plan_fail" + std::to_string(++round);
                SCOPED_TRACE(mode + (by_agent ? ", the agent's apply" : ", the page's apply") +
                             (failure == Failure::public_check ? ", the public check fails"
                              : failure == Failure::check_dies ? ", the engine's check dies"
                                                               : ", and fails again when brought back"));
                ASSERT_TRUE(call("connect", connect_args("direct:s1", false, Json::array(), chain)));
                seed_plan(id, by_agent ? &agent : nullptr, rule, true);
                std::optional<ScopedEnv> hold;
                std::optional<CheckAnswerer> checks;
                if (failure == Failure::check_dies) {
                    hold.emplace("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
                    // The verification's check of the document, then the reload's own: it dies.
                    checks.emplace(held, record_, engine_invocations(record_).size(),
                                   [](int n) { return n == 2 ? HeldCheck::kill : HeldCheck::go; });
                } else {
                    public_check_fails(failure == Failure::and_again ? 2 : 1, mode);
                }
                const std::size_t runs = engine_pids().size();
                const std::size_t events = state_events();
                const auto applied = by_agent ? tool(agent, "apply_routing_rules", {{"planId", id}})
                                              : call("apply_custom_routing", {{"planId", id}});
                // The page, which saw the reload fail and follows no change it did not see begin,
                // is told to read the connection again once the restore has ended.
                EXPECT_GT(state_events(), events);
                checks.reset();
                hold.reset();
                ASSERT_TRUE(shared_endpoints().clear_faults());
                ASSERT_FALSE(applied);
                const std::string& text = applied.message();
                EXPECT_TRUE(text.starts_with(by_agent ? "AUTO_ROLLBACK_COMPLETED: "
                                                      : "应用失败，已自动恢复上一份安全配置："))
                    << text;
                EXPECT_TRUE(policy().customRules.empty());
                EXPECT_TRUE(policy().smartSplit);
                const Json status = *call("get_vpn_status");

                if (failure == Failure::and_again) {
                    // Down, with the failure of bringing it back; nobody is told it is protected.
                    EXPECT_EQ(text.find(protected_text), std::string::npos) << text;
                    EXPECT_NE(text.find(by_agent ? "但 VPN 连接当前已断开（恢复原连接失败："
                                                 : "；但 VPN 连接当前已断开（恢复原连接失败："),
                              std::string::npos)
                        << text;
                    EXPECT_NE(text.find("重新连接即可"), std::string::npos) << text;
                    EXPECT_EQ(json_at(status, {"connected"}), false) << status;
                    EXPECT_TRUE(json_at(status, {"lastFailure"}).is_string()) << status;
                    EXPECT_FALSE(state().engine_running());
                    EXPECT_EQ(engine_pids().size(), runs + 2);
                    continue;
                }
                if (by_agent)
                    EXPECT_NE(text.find(protected_text), std::string::npos) << text;
                else
                    EXPECT_EQ(text.find("断开"), std::string::npos) << text;
                // The reload's engine and the one brought back.
                EXPECT_EQ(engine_pids().size(), runs + (failure == Failure::check_dies ? 1 : 2));
                ASSERT_TRUE(state().engine_running());
                EXPECT_TRUE(process_alive(engine_pids().back()));
                const Json running = newest_run_document();
                EXPECT_FALSE(routes_domain(running, "fail.kavro.test", "direct")) << running;
                EXPECT_FALSE(splits_domestic(running));
                Json expected{{"connected", true},
                              {"mode", mode == "tun" ? "tun" : "proxy"},
                              {"nodeId", "direct:s1"},
                              {"smartSplit", false}};
                if (mode == "chained") expected["chainNodeId"] = "direct:s2";
                EXPECT_EQ(status, expected);
                auto agents_view = tool(agent, "get_vpn_status");
                ASSERT_TRUE(agents_view) << agents_view.message();
                EXPECT_EQ(json_at(*agents_view, {"connected"}), true) << *agents_view;

                // The page's rebuild, from what the status names.
                Json seen{{"nodeId", "direct:s1"}, {"chainNodeId", chain}, {"smartSplit", false}};
                EXPECT_EQ(*call("disconnect", {{"onlyWhileRunning", seen}}), (Json{{"ok", true}}));
                Json back = connect_args("direct:s1", false, Json::array(), chain);
                back["onlyWhileDown"] = true;
                auto rebuilt = call("connect", back);
                ASSERT_TRUE(rebuilt) << rebuilt.message();
                EXPECT_EQ(json_at(*rebuilt, {"ok"}), true) << *rebuilt;
                ASSERT_TRUE(call("disconnect"));
            }
        }
    }
    expect_clean_machine();
}

// The user's disconnect that cuts a routing change's reload stands: the restore starts nothing, and
// the answers say that the connection is down because the user disconnected.
TEST_F(McpTools, TheUsersDisconnectDuringAFailingReloadStands) {
    use_tunnel_mode("proxy");
    save_subscription();
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    const McpAgent agent = agent_with(kEverything);
    const Json rules =
        Json::array({{{"ruleType", "domain"}, {"value", "cut.kavro.test"}, {"outbound", "direct"}}});
    for (const bool by_agent : {true, false}) {
        SCOPED_TRACE(by_agent ? "the agent's apply" : "the page's apply");
        ASSERT_TRUE(call("connect", connect_args("direct:s1")));
        auto preview = by_agent ? tool(agent, "preview_routing_rules", {{"rules", rules}})
                                : call("preview_custom_routing", {{"operation", "add"}, {"rules", rules}});
        ASSERT_TRUE(preview) << preview.message();
        const Json plan{{"planId", json_at(*preview, {"planId"})}};
        ScopedEnv hold("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string());
        // The reload's own check is held until the user's disconnect has stopped it.
        CheckAnswerer checks(held, record_, engine_invocations(record_).size(),
                             [](int n) { return n == 2 ? HeldCheck::hold : HeldCheck::go; });
        auto applying =
            by_agent ? start_tool(agent, "apply_routing_rules", plan) : start("apply_custom_routing", plan);
        ASSERT_TRUE(eventually([&] { return checks.met() == 2; }, 60s));
        EXPECT_EQ(*call("disconnect"), (Json{{"ok", true}}));
        const auto applied = answer_of(applying);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.message().find("隧道保持安全保护状态"), std::string::npos) << applied.message();
        EXPECT_NE(applied.message().find("VPN 连接当前已断开（用户已断开连接）"), std::string::npos)
            << applied.message();
        EXPECT_FALSE(state().engine_running());
        EXPECT_EQ(*call("get_vpn_status"), (Json{{"connected", false}, {"mode", nullptr}}));
        EXPECT_TRUE(policy().customRules.empty());
        let_every_held_check_go(held);
    }
    expect_clean_machine();
}

// A plan that names a smart split runs the connection with it when it is applied, although the
// policy's switch is that split already and the connection was made with the other one: the
// agent's or the page's plan, plain or in TUN mode. Both statuses then say the split that runs.
TEST_F(McpTools, APlanThatNamesASplitRunsTheConnectionWithIt) {
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    const McpAgent agent = agent_with(kEverything);
    int round = 0;
    for (const std::string mode : {"proxy", "tun"}) {
        use_tunnel_mode(mode);
        for (const bool split : {false, true}) {
            for (const bool by_agent : {true, false}) {
                const std::string domain = "named" + std::to_string(++round) + ".kavro.test";
                SCOPED_TRACE(mode + (split ? ", connected with the split" : ", connected without it") +
                             (by_agent ? ", the agent's plan" : ", the page's plan"));
                mcp_store(*context())->routing_policy.lock()->smartSplit = !split;
                ASSERT_TRUE(call("connect", connect_args("direct:s1", split)));
                const Json rules =
                    Json::array({{{"ruleType", "domain"}, {"value", domain}, {"outbound", "direct"}}});
                if (by_agent) {
                    auto preview =
                        tool(agent, "preview_routing_rules", {{"rules", rules}, {"smartSplit", !split}});
                    ASSERT_TRUE(preview) << preview.message();
                    auto applied =
                        tool(agent, "apply_routing_rules", {{"planId", json_at(*preview, {"planId"})}});
                    ASSERT_TRUE(applied) << applied.message();
                    EXPECT_EQ(json_at(*applied, {"verification", "tunnelReloaded"}), true) << *applied;
                } else {
                    auto preview = call("preview_custom_routing",
                                        {{"operation", "add"}, {"rules", rules}, {"smartSplit", !split}});
                    ASSERT_TRUE(preview) << preview.message();
                    auto applied = call("apply_custom_routing", {{"planId", json_at(*preview, {"planId"})}});
                    ASSERT_TRUE(applied) << applied.message();
                }
                const Json running = newest_run_document();
                EXPECT_EQ(splits_domestic(running), !split);
                EXPECT_TRUE(routes_domain(running, domain, "direct")) << running;
                EXPECT_EQ(state().running_connection()->smart_split, !split);
                EXPECT_EQ(json_at(*call("get_vpn_status"), {"smartSplit"}), !split);
                EXPECT_EQ(policy().smartSplit, !split);
                ASSERT_TRUE(call("disconnect"));
            }
        }
    }
    expect_clean_machine();
}

namespace {

// A resolver that takes every question about "hang.kavro.test" and answers none, as on a network
// whose name server has gone; other names as `loopback_address_rules` answers them.
std::shared_ptr<const SubscriptionAddressRules> rules_with_a_name_that_hangs(
    std::shared_ptr<std::atomic<int>> asked) {
    return std::make_shared<const SubscriptionAddressRules>(SubscriptionAddressRules{
        [asked](std::string host, std::uint16_t) -> awaitable<Result<std::vector<IpAddress>>> {
            if (host != "hang.kavro.test") co_return co_await fx::resolve_in_table({}, std::move(host));
            ++*asked;
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(use_awaitable);
            co_return fail("answered after all");
        },
        [](const IpAddress& address) { return fx::is_loopback(address) || is_public_ip(address); },
    });
}

}  // namespace

// The target of a routing change's verification is looked up through a resolver that never
// answers: the lookup counts within the verification's own time, and a disconnect ends the
// verification at once, the reload done.
TEST_F(McpTools, AVerificationWhoseLookupHangsEndsInItsTimeAndAtADisconnect) {
    const auto asked = std::make_shared<std::atomic<int>>(0);
    play_public_servers(rules_with_a_name_that_hangs(asked));
    use_tunnel_mode("proxy");
    save_subscription();
    const McpAgent agent = agent_with(kEverything);
    ASSERT_TRUE(tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}}));
    auto preview =
        tool(agent, "preview_routing_rules",
             {{"rules", {{{"ruleType", "domain"}, {"value", "hang.kavro.test"}, {"outbound", "direct"}}}}});
    ASSERT_TRUE(preview) << preview.message();

    auto pending = start_tool(agent, "apply_routing_rules", {{"planId", json_at(*preview, {"planId"})}});
    auto applied = answer_of(pending);
    ASSERT_TRUE(applied) << applied.message();
    EXPECT_EQ(asked->load(), 1);
    EXPECT_EQ(json_at(*applied, {"status"}), "applied");
    EXPECT_EQ(json_at(*applied, {"verification", "tunnelReloaded"}), true);
    EXPECT_EQ(json_at(*applied, {"verification", "targetVerification"}),
              (Json{{"httpStatus", nullptr},
                    {"kernelLogEvidence", nullptr},
                    {"latencyMs", 0},
                    {"probeUrl", "https://hang.kavro.test"},
                    {"target", "hang.kavro.test"}}));

    auto rolling = start_tool(agent, "rollback_routing_rules", {{"verifyTarget", "hang.kavro.test"}});
    ASSERT_TRUE(eventually([&] { return asked->load() == 2; }, 60s));
    auto disconnecting = start("disconnect");
    auto off = answer_of(disconnecting);
    ASSERT_TRUE(off) << off.message();
    auto rolled = answer_of(rolling);
    ASSERT_TRUE(rolled) << rolled.message();
    EXPECT_EQ(json_at(*rolled, {"status"}), "rolled_back");
    EXPECT_EQ(json_at(*rolled, {"verification", "tunnelReloaded"}), true);
    EXPECT_EQ(json_at(*rolled, {"verification", "targetVerification"}), nullptr);
    expect_clean_machine();
}

// The quit meets an agent's apply or rollback whose target's lookup never answers: the lookup ends
// at once, well before the exit would cut the change, and the change answers as one the quit cut
// short: the apply put back, the rollback saved.
TEST_F(McpTools, AVerificationWhoseLookupHangsEndsAtTheQuit) {
    const auto asked = std::make_shared<std::atomic<int>>(0);
    const McpAgent agent = agent_with(kEverything);
    const Json hanging{{"ruleType", "domain"}, {"value", "hang.kavro.test"}, {"outbound", "direct"}};
    for (const std::string change : {"apply_routing_rules", "rollback_routing_rules"}) {
        SCOPED_TRACE(change);
        play_public_servers(rules_with_a_name_that_hangs(asked));
        use_tunnel_mode("proxy");
        save_subscription();
        ASSERT_TRUE(tool(agent, "connect_vpn", {{"nodeId", "direct:s1"}, {"smartSplit", false}}));
        auto preview = tool(agent, "preview_routing_rules", {{"rules", Json::array({hanging})}});
        ASSERT_TRUE(preview) << preview.message();
        Json arguments{{"planId", json_at(*preview, {"planId"})}};
        if (change == "rollback_routing_rules") {
            // The rule applied, its verification ended in its own time; then taken back.
            ASSERT_TRUE(tool(agent, "apply_routing_rules", arguments));
            arguments = {{"verifyTarget", "hang.kavro.test"}};
        }
        const int before = asked->load();
        auto pending = start_tool(agent, change, arguments);
        ASSERT_TRUE(eventually([&] { return asked->load() == before + 1; }, 60s));

        const auto since = std::chrono::steady_clock::now();
        auto exit = std::async(std::launch::async, [&] { app_->on_exit(); });
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - since;
        ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
        EXPECT_LT(took, kExitWaitForCommands / 2);
        EXPECT_LT(std::chrono::steady_clock::now() - since, kExitWaitForCommands / 2);
        const auto answered = pending.get();
        ASSERT_FALSE(answered) << *answered;
        EXPECT_TRUE(answered.message().starts_with("APP_EXITING")) << answered.message();
        const bool rule_kept =
            std::any_of(policy().customRules.begin(), policy().customRules.end(),
                        [](const CustomRouteRule& r) { return r.value == "hang.kavro.test"; });
        EXPECT_FALSE(rule_kept);
        expect_clean_machine();
    }
}

// The diagnosis with the stand-in servers on 127.0.0.1 playing public ones.
class McpDiagnosis : public McpTools {
  protected:
    void SetUp() override {
        McpTools::SetUp();
        if (IsSkipped()) return;
        play_public_servers({{"gone.kavro.test", std::nullopt}});
    }
};

TEST_F(McpDiagnosis, NotConnectedThenThroughTheTunnel) {
    use_tunnel_mode("proxy");
    save_subscription();
    const McpAgent agent = agent_with({});
    const std::string target = shared_endpoints().http_url("/generate_204", "diag.kavro.test");

    auto alone = tool(agent, "diagnose_connection", {{"target", target}});
    ASSERT_TRUE(alone) << alone.message();
    EXPECT_EQ(json_at(*alone, {"vpnConnected"}), false);
    EXPECT_EQ(json_at(*alone, {"host"}), "diag.kavro.test");
    EXPECT_EQ(json_at(*alone, {"target"}), target);
    EXPECT_EQ(
        json_at(*alone, {"tunnelProbe"}),
        (Json{{"reachable", false}, {"reason", "VPN 当前未连接，未执行隧道内探测。"}, {"skipped", true}}));
    EXPECT_EQ(json_at(*alone, {"directProbe", "httpStatus"}), 204);
    EXPECT_EQ(json_at(*alone, {"dns"}), (Json{{"error", nullptr},
                                              {"ipv4Records", {"127.0.0.1"}},
                                              {"ipv6Available", false},
                                              {"ipv6Records", Json::array()}}));
    EXPECT_EQ(json_at(*alone, {"expectedRoute"}), "proxy");
    EXPECT_EQ(json_at(*alone, {"matchedRule", "source"}), "default_final");
    EXPECT_EQ(json_at(*alone, {"kernelRouteEvidence"}), nullptr);
    EXPECT_EQ(json_at(*alone, {"protocolPaths", "dns"}),
              "proxy-dns (" + endpoints().global_doh.url() + " via VPN tunnel)");
    EXPECT_EQ(audit()[0].summary, "诊断目标 " + target + "（匹配出站：proxy）");
    EXPECT_EQ(state_events(), 0u);

    auto gone = tool(agent, "diagnose_connection", {{"target", "gone.kavro.test"}});
    ASSERT_TRUE(gone) << gone.message();
    EXPECT_EQ(json_at(*gone, {"dns", "error"}), "no such name");
    EXPECT_EQ(json_at(*gone, {"directProbe", "reason"}), "无法解析订阅服务器地址。");

    ASSERT_TRUE(tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s1"}}));
    auto tunnelled = tool(agent, "diagnose_connection", {{"target", target}});
    ASSERT_TRUE(tunnelled) << tunnelled.message();
    EXPECT_EQ(json_at(*tunnelled, {"vpnConnected"}), true);
    EXPECT_EQ(json_at(*tunnelled, {"tunnelProbe", "httpStatus"}), 204);
    EXPECT_EQ(json_at(*tunnelled, {"tunnelProbe", "reachable"}), true);
    // The engine is handed the checked address, not the name, and routes that public address (and
    // the name it reads from the request, which no rule names) through the proxy, as expected.
    const Json& evidence = json_at(*tunnelled, {"kernelRouteEvidence"});
    ASSERT_TRUE(evidence.is_object()) << *tunnelled;
    EXPECT_NE(json_at(evidence, {"logLine"}).get<std::string>().find("outbound connection to 127.0.0.1:"),
              std::string::npos)
        << evidence;
    EXPECT_EQ(json_at(evidence, {"observedOutbound"}), "proxy");
    ASSERT_TRUE(tool(agent_with(kEverything), "disconnect_vpn"));
    expect_clean_machine();
}

// A name that the engine itself would lead to a service of this machine (its hosts table says
// 127.0.0.1), while the program's resolver answers 127.0.0.2, which plays a public server here: the
// check accepts 127.0.0.2, and the probe through the tunnel goes there and nowhere else.
class McpDiagnosisPinning : public McpTools {
  protected:
    void SetUp() override {
        McpTools::SetUp();
        if (IsSkipped()) return;
        auto servers = start_rebinding_servers();
        accepted_ = std::move(servers.accepted);
        local_ = std::move(servers.local);
        ASSERT_TRUE(local_);
        play_public_servers({{"rebind.kavro.test", std::vector<IpAddress>{Ipv4Address{127, 0, 0, 2}}},
                             {"rebind.kavro.test.", std::vector<IpAddress>{Ipv4Address{127, 0, 0, 2}}},
                             {"gone.kavro.test", std::nullopt}});
    }

    std::string url(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(accepted_->port()) + "/probe";
    }

    std::unique_ptr<test::TestHttpServer> accepted_;
    std::unique_ptr<test::TestHttpServer> local_;
};

TEST_F(McpDiagnosisPinning, TheTunnelProbeGoesOnlyWhereTheCheckAgreed) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_TRUE(tool(agent_with(kEverything), "connect_vpn", {{"nodeId", "direct:s1"}}));
    const auto port = state().local_proxy_port.copy().value_or(std::nullopt);
    ASSERT_TRUE(port);

    // Asked for the name, the engine answers from the service of this machine.
    HttpRequest by_name;
    by_name.url = url("rebind.kavro.test");
    by_name.proxy = "http://127.0.0.1:" + std::to_string(*port);
    by_name.timeout = 20s;
    auto reached = run_sync(app_->context().runtime().executor(), app_->context().http().send(by_name));
    ASSERT_TRUE(reached) << reached.message();
    EXPECT_EQ(reached->status, 200);
    ASSERT_EQ(local_->requests().size(), 1u);

    const McpAgent agent = agent_with({});
    for (const std::string host : {"rebind.kavro.test", "rebind.kavro.test."}) {
        auto diagnosis = tool(agent, "diagnose_connection", {{"target", url(host)}});
        ASSERT_TRUE(diagnosis) << diagnosis.message();
        EXPECT_EQ(json_at(*diagnosis, {"vpnConnected"}), true);
        EXPECT_EQ(json_at(*diagnosis, {"tunnelProbe", "httpStatus"}), 204)
            << json_at(*diagnosis, {"tunnelProbe"});
        EXPECT_EQ(json_at(*diagnosis, {"directProbe", "httpStatus"}), 204)
            << json_at(*diagnosis, {"directProbe"});
        // The engine's line about the probe names the address it was handed.
        const Json& evidence = json_at(*diagnosis, {"kernelRouteEvidence"});
        ASSERT_TRUE(evidence.is_object()) << *diagnosis;
        EXPECT_NE(json_at(evidence, {"logLine"}).get<std::string>().find("outbound connection to 127.0.0.2:"),
                  std::string::npos)
            << evidence;
        EXPECT_EQ(json_at(evidence, {"observedOutbound"}), "proxy");
    }
    // A name the program's resolver does not know is not probed through the tunnel at all: the
    // engine would have looked it up on its own.
    auto unknown = tool(agent, "diagnose_connection", {{"target", url("gone.kavro.test")}});
    ASSERT_TRUE(unknown) << unknown.message();
    EXPECT_EQ(json_at(*unknown, {"tunnelProbe"}),
              (Json{{"error", "no such name"}, {"latencyMs", 0}, {"reachable", false}}));

    EXPECT_EQ(local_->requests().size(), 1u);  // the engine's own answer above, nothing more
    EXPECT_EQ(accepted_->requests().size(), 4u);
    ASSERT_TRUE(tool(agent_with(kEverything), "disconnect_vpn"));
    expect_clean_machine();
}
