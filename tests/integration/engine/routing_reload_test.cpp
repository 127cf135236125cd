// Routing changes against a running connection: the window's commands through the command harness
// with the stand-in engine (reload on apply, a refused document, the automatic restore, the
// announcements, an expired confirmation), and the verification itself in this process with a
// target probed through the reloaded engine.
#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "agents/mcp_store.h"
#include "connection_fixture.h"
#include "core/paths.h"
#include "policy/route_evidence.h"
#include "policy/routing_verify.h"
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

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};
const fx::Environment kTestNames{{"KAVRO_FAKE_ENGINE_HOSTS", "*.kavro.test=127.0.0.1"}};

Json value_of(const Json& answer) {
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    return answer.value("value", Json());
}

std::string error_of(const Json& answer) {
    EXPECT_EQ(answer.value("ok", true), false) << answer;
    return answer.value("error", std::string());
}

CustomRouteRule stored_rule(std::string id, std::string type, std::string value, std::string outbound) {
    return CustomRouteRule{std::move(id), std::move(type), std::move(value), std::move(outbound),
                           std::nullopt,  std::nullopt,    "test",           1};
}

// A rule the validation would never let in: the engine refuses a document that holds it.
const CustomRouteRule kRefusedRule = stored_rule("rule_cidr_bad", "ip_cidr", "999.1.1.1/8", "direct");

class RoutingReload : public ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        if (IsSkipped()) return;
        for (const auto& e : fs::directory_iterator(data_dir())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("custom-routing") || name.starts_with("mcp-config")) fs::remove(e.path());
        }
    }

    // A harness with the subscription saved and system-proxy mode preferred.
    std::unique_ptr<HarnessSession> harness(const fx::Environment& engine_env = {}) {
        fx::Environment env = kTestNames;
        env.insert(env.end(), engine_env.begin(), engine_env.end());
        auto s = HarnessSession::start(scratch_ / ("harness-" + std::to_string(++sessions_)), env);
        if (!s) return s;
        value_of(s->call("save_subscription",
                         {{"url", "https://sub.kavro.test/link"}, {"nodes", subscription_servers()}}));
        value_of(s->call("set_tunnel_mode", {{"mode", "proxy"}}));
        return s;
    }

    static std::size_t state_events(const HarnessSession& h) {
        std::size_t n = 0;
        std::istringstream lines(h.output());
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            n += j && j->value("event", "") == "mcp-state-changed" && json_at(*j, {"payload"}).is_null();
        }
        return n;
    }

    // The local proxy port of the newest engine run, from the document it was started with.
    std::uint16_t newest_engine_port() const {
        std::uint16_t port = 0;
        for (const auto& run : engine_invocations(record_)) {
            if (!(json_at(run, {"args"}).is_array() && !json_at(run, {"args"}).empty() &&
                  json_at(run, {"args", 0}) == "run"))
                continue;
            auto doc = parse_json(json_at(run, {"config"}).get<std::string>());
            if (doc) port = json_at(*doc, {"inbounds", 0, "listen_port"}).get<std::uint16_t>();
        }
        return port;
    }

    fs::path engine_log() const { return runtime_dir_or(data_dir()) / "sing-box.log"; }

    // An HTTP request through the engine's local proxy to the fake endpoints under `host`.
    void request_through(std::uint16_t port, const std::string& host) {
        fx::CurlRequest r;
        r.url = shared_endpoints().http_url("/generate_204", host);
        r.proxy = "http://127.0.0.1:" + std::to_string(port);
        auto answer = fx::curl_request(r);
        ASSERT_TRUE(answer) << answer.message();
        EXPECT_EQ(answer->status, 204);
    }

    std::optional<KernelRouteEvidence> evidence_for(const std::string& host) {
        // The engine writes its line before it answers; a moment for the file to show it.
        for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            if (auto e = collect_kernel_route_evidence(engine_log(), host)) return e;
        }
        return collect_kernel_route_evidence(engine_log(), host);
    }

    void seed_policy(const RoutingPolicyState& policy) {
        ASSERT_TRUE(save_routing_policy(data_dir(), policy));
    }

    int sessions_ = 0;
};

}  // namespace

TEST_F(RoutingReload, ApplyReloadsTheRunningConnection) {
    auto h = harness();
    ASSERT_TRUE(h);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    ASSERT_EQ(engine_pids().size(), 1u);
    const int before = engine_pids()[0];

    const Json plan = value_of(h->call(
        "preview_custom_routing",
        {{"operation", "add"},
         {"rules",
          Json::array({{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}})}}));
    ASSERT_TRUE(json_at(plan, {"planId"}).is_string());
    const Json view = value_of(h->call("apply_custom_routing", {{"planId", json_at(plan, {"planId"})}}));
    EXPECT_EQ(json_at(view, {"policy", "policyVersion"}), 2);
    EXPECT_EQ(json_at(view, {"policy", "customRules", 0, "value"}), "direct.kavro.test");

    ASSERT_EQ(engine_pids().size(), 2u);
    const int after = engine_pids()[1];
    EXPECT_NE(after, before);
    EXPECT_TRUE(wait_until_ended(before, 30s));
    EXPECT_TRUE(process_alive(after));
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));

    // The new engine routes by the new rule.
    const std::uint16_t port = newest_engine_port();
    request_through(port, "direct.kavro.test");
    request_through(port, "other.kavro.test");
    auto direct = evidence_for("direct.kavro.test");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->observedOutbound, "direct") << direct->logLine;
    auto proxied = evidence_for("other.kavro.test");
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->observedOutbound, "proxy") << proxied->logLine;
    EXPECT_EQ(state_events(*h), 0u);  // preview and apply announce nothing

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_TRUE(h->finish());
}

// The program is asked to end while a change restarts the engine on its new policy: the change is
// saved and put into effect, not cut short and undone, and the exit then cleans up as always.
TEST_F(RoutingReload, AChangeRestartingTheEngineAsTheProgramEndsFinishes) {
    // Each engine opens its listener only once the test lets it: the restarted one is still waiting
    // when the program is asked to end, however fast or slow the machine.
    const fs::path hold = scratch_ / "listen-hold";
    fs::create_directories(hold);
    const auto let_listen = [&](int pid) { std::ofstream(hold / std::to_string(pid)).put('\n'); };
    auto h = harness({{"KAVRO_FAKE_ENGINE_LISTEN_HOLD", hold.string()}});
    ASSERT_TRUE(h);
    h->send("connect", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(wait_for_engine_runs(1, 60s));
    let_listen(engine_pids().at(0));
    EXPECT_EQ(value_of(h->answer("connect")), kConnectedProxy);
    const Json plan = value_of(h->call(
        "preview_custom_routing",
        {{"operation", "add"},
         {"rules",
          Json::array({{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}})}}));
    h->send("apply", "apply_custom_routing", {{"planId", json_at(plan, {"planId"})}});
    ASSERT_TRUE(wait_for_engine_runs(2, 60s));
    ASSERT_EQ(::kill(h->pid(), SIGTERM), 0);
    let_listen(engine_pids().at(1));
    auto status = h->finish();
    ASSERT_TRUE(status && status->success());

    const Json view = value_of(h->answer("apply", 0s));
    EXPECT_EQ(json_at(view, {"policy", "policyVersion"}), 2);
    auto saved = parse_routing_policy_state(fx::read_file(data_dir() / "custom-routing.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->policyVersion, 2u);
    ASSERT_EQ(saved->customRules.size(), 1u);
    EXPECT_EQ(saved->customRules[0].value, "direct.kavro.test");
    for (int pid : engine_pids())
        EXPECT_TRUE(wait_until_ended(pid, 10s)) << "engine " << pid << " still runs";
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup_file()));
}

// A routing change sent while the user's connect to another server is under way waits for that
// connect instead of replacing it: the connect ends on the server the user chose, and the engine
// that runs there is restarted on a document that holds the new rule, checked for that server.
TEST_F(RoutingReload, AChangeWaitsForTheConnectUnderWayAndTakesEffectOnItsServer) {
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    auto h = harness({{"KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string()}});
    ASSERT_TRUE(h);
    h->send("s1", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(let_held_check_go(held, 0));
    EXPECT_EQ(value_of(h->answer("s1")), kConnectedProxy);  // its run is invocation 1
    const Json plan = value_of(h->call(
        "preview_custom_routing",
        {{"operation", "add"},
         {"rules",
          Json::array({{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}})}}));

    h->send("s2", "connect", connect_args("direct:s2"));
    ASSERT_TRUE(wait_for_engine_invocations(3, 60s));  // the connect's check, held
    h->send("apply", "apply_custom_routing", {{"planId", json_at(plan, {"planId"})}});
    ASSERT_TRUE(let_held_check_go(held, 3));  // the change's check of the server running then
    // The connect goes on: nothing answers it before its check does.
    EXPECT_TRUE(h->answer("s2", 1s).is_null());
    ASSERT_TRUE(let_held_check_go(held, 2));
    EXPECT_EQ(value_of(h->answer("s2")), kConnectedProxy);  // its run is invocation 4
    // Then the change: the document of the server that runs now is checked, and the restart's own.
    ASSERT_TRUE(let_held_check_go(held, 5));
    ASSERT_TRUE(let_held_check_go(held, 6));
    const Json view = value_of(h->answer("apply"));
    EXPECT_EQ(json_at(view, {"policy", "policyVersion"}), 2);

    const Json running = newest_run_document();
    EXPECT_EQ(proxy_server_of(running), "exit.kavro.test") << running;
    EXPECT_TRUE(routes_domain(running, "direct.kavro.test", "direct")) << running;
    ASSERT_EQ(engine_pids().size(), 3u);
    EXPECT_TRUE(process_alive(engine_pids()[2]));
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s2"}, {"smartSplit", false}}));
    // The connection is the one the user made: asked for again, it is found running.
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s2"))), kConnectedProxy);
    EXPECT_EQ(engine_pids().size(), 3u);

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_TRUE(h->finish());
    for (int pid : engine_pids())
        EXPECT_TRUE(wait_until_ended(pid, 30s)) << "engine " << pid << " still runs";
}

// The subscription is removed while a connection test holds the connection, and a routing change
// waits behind both: the removal ends the connection, and the change finds nothing running.
TEST_F(RoutingReload, AChangeAfterTheSubscriptionsRemovalStartsNothing) {
    auto h = harness();
    ASSERT_TRUE(h);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    const Json plan = value_of(h->call(
        "preview_custom_routing",
        {{"operation", "add"},
         {"rules",
          Json::array({{{"ruleType", "domain"}, {"value", "direct.kavro.test"}, {"outbound", "direct"}}})}}));
    // The test's probes through the engine are answered only after a while.
    const std::array<std::string, 3> probes{"/probe-1/generate_204", "/probe-2/generate_204",
                                            "/probe-3/generate_204"};
    ASSERT_TRUE(shared_endpoints().clear_log());
    for (const auto& path : probes)
        ASSERT_TRUE(shared_endpoints().add_fault({{"path", path}, {"delayMs", 1500}}));
    struct ClearFaults {
        ~ClearFaults() { (void)shared_endpoints().clear_faults(); }
    } clear_faults;
    h->send("test", "test_connection", connect_args("direct:s1"));
    ASSERT_TRUE(eventually(
        [&] {
            return std::any_of(probes.begin(), probes.end(), [](const std::string& path) {
                return !shared_endpoints().request_log(path)->empty();
            });
        },
        60s));
    h->send("remove", "remove_subscription");
    h->send("apply", "apply_custom_routing", {{"planId", json_at(plan, {"planId"})}});

    value_of(h->answer("test"));
    value_of(h->answer("remove"));
    const Json view = value_of(h->answer("apply"));
    EXPECT_EQ(json_at(view, {"policy", "policyVersion"}), 2);
    EXPECT_EQ(value_of(h->call("get_vpn_status")), Json({{"connected", false}, {"mode", nullptr}}));
    ASSERT_EQ(engine_pids().size(), 1u);
    EXPECT_TRUE(wait_until_ended(engine_pids()[0], 30s));
    EXPECT_TRUE(h->finish());
}

TEST_F(RoutingReload, RefusedDocumentsRestoreOrLeaveTheConnection) {
    // A stored plan that brings in the refused rule, and a snapshot that holds it.
    RoutingPolicyState policy = default_policy_state();
    policy.snapshots.push_back(RoutingSnapshot{"snap_initial", 1, true, {}, 1, "system", "初始安全基线配置"});
    policy.snapshots.push_back(RoutingSnapshot{"snap_bad", 1, false, {kRefusedRule}, 2, "test", "bad"});
    RoutingPlan plan;
    plan.planId = "plan_000000000bad";
    plan.agentId = "agent_x";
    plan.agentName = "x";
    plan.basePolicyVersion = 1;
    plan.operation = "add";
    plan.proposedRules = {kRefusedRule};
    plan.addedRules = {kRefusedRule};
    plan.createdAt = 1;
    plan.expiresAt = 601;
    policy.pendingPlans[plan.planId] = plan;
    seed_policy(policy);

    auto h = harness();
    ASSERT_TRUE(h);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    const int first = engine_pids().at(0);

    // Apply: the check refuses, the previous policy comes back as version 3, and the restore's
    // own verification reloads the connection on it.
    const std::string applied = error_of(h->call("apply_custom_routing", {{"planId", plan.planId}}));
    EXPECT_TRUE(applied.starts_with("应用失败，已自动恢复上一份安全配置：")) << applied;
    EXPECT_NE(applied.find("ip_cidr"), std::string::npos) << applied;
    auto restored = parse_routing_policy_state(fx::read_file(data_dir() / "custom-routing.json"));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->policyVersion, 3u);
    EXPECT_TRUE(restored->customRules.empty());
    EXPECT_TRUE(restored->smartSplit);
    EXPECT_EQ(restored->pendingPlans.count(plan.planId), 0u);
    EXPECT_EQ(restored->snapshots.size(), 3u);
    EXPECT_FALSE(fs::exists(data_dir() / "mcp-config.json"));  // no audit entry
    ASSERT_EQ(engine_pids().size(), 2u);
    EXPECT_TRUE(wait_until_ended(first, 30s));
    const int second = engine_pids()[1];
    EXPECT_TRUE(process_alive(second));

    // Rollback to the snapshot with the refused rule: the change stays, the connection is not
    // touched, nothing is audited or announced.
    const std::string rolled = error_of(h->call("rollback_custom_routing", {{"snapshotId", "snap_bad"}}));
    EXPECT_NE(rolled.find("ip_cidr"), std::string::npos) << rolled;
    EXPECT_EQ(parse_routing_policy_state(fx::read_file(data_dir() / "custom-routing.json"))->policyVersion,
              4u);
    EXPECT_EQ(engine_pids().size(), 2u);
    EXPECT_TRUE(process_alive(second));
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "mcp-verify-check.json"));
    EXPECT_EQ(state_events(*h), 0u);

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_TRUE(h->finish());
}

TEST_F(RoutingReload, RollbackAndRemoveAnnounceOnceEach) {
    auto h = harness();
    ASSERT_TRUE(h);
    const Json plan = value_of(h->call(
        "preview_custom_routing",
        {{"operation", "add"},
         {"rules",
          Json::array({{{"ruleType", "domain_suffix"}, {"value", "a.kavro.test"}, {"outbound", "proxy"}}})},
         {"smartSplit", nullptr}}));
    value_of(h->call("apply_custom_routing", {{"planId", json_at(plan, {"planId"})}}));
    EXPECT_EQ(state_events(*h), 0u);

    const Json rolled = value_of(h->call("rollback_custom_routing", {{"snapshotId", "snap_initial"}}));
    EXPECT_EQ(json_at(rolled, {"policy", "lastDiffSummary", "planId"}), "rollback_to_snap_initial");
    EXPECT_EQ(state_events(*h), 1u);

    const Json removed = value_of(h->call("remove_custom_rule", {{"ruleId", "rule_suffix_a.kavro.test"}}));
    EXPECT_EQ(json_at(removed, {"policy", "policyVersion"}), 4);
    EXPECT_EQ(json_at(removed, {"auditLog", 0, "summary"}), "移除自定义分流规则 rule_suffix_a.kavro.test");
    EXPECT_EQ(state_events(*h), 2u);

    EXPECT_EQ(error_of(h->call("apply_custom_routing", {})),
              "command apply_custom_routing missing required key planId");
    EXPECT_EQ(state_events(*h), 2u);
    EXPECT_TRUE(h->finish());
    EXPECT_TRUE(engine_pids().empty());  // nothing was connected: checks only
}

TEST_F(RoutingReload, AnExpiredConfirmationCannotBeResolved) {
    McpSettings settings;
    PendingConfirmation c;
    c.confirmationId = "confirm_disc_1000";
    c.agentId = "agent_x";
    c.agentName = "助手";
    c.action = "disconnect_vpn";
    c.summary = "Agent '助手' 请求断开当前正在运行的 VPN 隧道连接";
    c.status = "pending";
    c.createdAt = 1000;
    c.expiresAt = 1600;
    settings.pendingConfirmations = {c};
    ASSERT_TRUE(save_mcp_config(data_dir(), settings));
    const std::string before = fx::read_file(data_dir() / "mcp-config.json");

    auto h = harness();
    ASSERT_TRUE(h);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    EXPECT_EQ(error_of(h->call("resolve_mcp_confirmation",
                               {{"confirmationId", c.confirmationId}, {"approve", true}})),
              "该待确认请求已过期，请让 Agent 重新发起请求。");
    EXPECT_EQ(fx::read_file(data_dir() / "mcp-config.json"), before);
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));
    EXPECT_EQ(state_events(*h), 0u);
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_TRUE(h->finish());
}

// ---- the verification in this process, with a probed target ----

// The stand-in servers on the loopback play public ones, to the program (its resolver answers from
// a table, else 127.0.0.1, and loopback addresses count as public) and to the engine (its rule for
// private addresses leaves them alone). rebind.kavro.test is a name that the engine itself would
// lead to a service of this machine (its hosts table says 127.0.0.1), while the program's resolver
// answers 127.0.0.2: the two servers share a port, as a name's addresses do.
class VerifyRoutingApply : public RoutingReload {
  protected:
    void SetUp() override {
        names_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_HOSTS", "*.kavro.test=127.0.0.1");
        public_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_PUBLIC", "127.0.0.0/8");
        RoutingReload::SetUp();
        if (IsSkipped()) return;
        auto servers = start_rebinding_servers();
        accepted_ = std::move(servers.accepted);
        local_ = std::move(servers.local);
        ASSERT_TRUE(local_);
        app_.reset();
        AppOptions options;
        options.subscription_addresses = fx::loopback_address_rules(
            {{"rebind.kavro.test", std::vector<IpAddress>{Ipv4Address{127, 0, 0, 2}}},
             {"gone.kavro.test", std::nullopt}});
        app_ = Application::create(host_, options);
    }

    std::string probe_url(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(accepted_->port()) + "/probe";
    }

    Result<Json> verify(std::optional<std::string> target, std::optional<std::string> expected,
                        RoutingSmartSplit split = RoutingSmartSplit{false, false},
                        ReloadedConnection* reload = nullptr) {
        auto context = mcp_context(app_->context());
        EXPECT_TRUE(context);
        auto run = [](McpContext c, std::optional<std::string> t, std::optional<std::string> e,
                      RoutingSmartSplit s, ReloadedConnection* r) -> awaitable<std::optional<Result<Json>>> {
            co_return co_await verify_routing_apply(std::move(c), std::move(t), std::move(e), s, false, r);
        };
        return *run_sync(app_->context().runtime().executor(),
                         run(*context, target, expected, split, reload));
    }

    std::unique_ptr<ScopedEnv> names_;
    std::unique_ptr<ScopedEnv> public_;
    std::unique_ptr<test::TestHttpServer> accepted_;
    std::unique_ptr<test::TestHttpServer> local_;
};

TEST_F(VerifyRoutingApply, ReloadsAndReadsTheRouteOfTheTarget) {
    use_tunnel_mode("proxy");
    save_subscription();
    RoutingPolicyState policy = default_policy_state();
    policy.customRules = {stored_rule("r1", "domain", "direct.kavro.test", "direct")};
    seed_policy(policy);
    ASSERT_TRUE(call("connect", connect_args("direct:s1")));
    const auto key = state().active_connection_key.copy();

    const std::string target = shared_endpoints().http_url("/generate_204", "direct.kavro.test");
    auto report = verify(target, "direct");
    ASSERT_TRUE(report) << report.message();
    EXPECT_EQ(json_at(*report, {"tunnelReloaded"}), true);
    EXPECT_EQ(json_at(*report, {"activeTunnelMode"}), "proxy");
    EXPECT_EQ(json_at(*report, {"probePort"}), *state().local_proxy_port.copy().value());
    const Json& tv = json_at(*report, {"targetVerification"});
    EXPECT_EQ(json_at(tv, {"target"}), "direct.kavro.test");
    EXPECT_EQ(json_at(tv, {"probeUrl"}), target);
    EXPECT_EQ(json_at(tv, {"httpStatus"}), 204);
    // The probe is pinned to the checked address, which the engine takes for a public one: only the
    // name it reads from the request itself (a sniff) leads it to the rule for the name.
    EXPECT_NE(json_at(tv, {"kernelLogEvidence", "logLine"})
                  .get<std::string>()
                  .find("outbound connection to 127.0.0.1:"),
              std::string::npos)
        << tv;
    EXPECT_EQ(json_at(tv, {"kernelLogEvidence", "observedOutbound"}), "direct");
    EXPECT_GE(json_at(tv, {"latencyMs"}).get<std::int64_t>(), 90);
    EXPECT_EQ(state().active_connection_key.copy(), key);  // the key of the running connection stays

    // The same target expected through the proxy: a mismatch, and the new engine runs on.
    auto mismatch = verify(target, "proxy");
    EXPECT_EQ(mismatch.message(),
              "PATH_MISMATCH: 目标 direct.kavro.test 期望走 'proxy'，但内核实际观测出站为 'direct'。");
    EXPECT_TRUE(process_alive(engine_pids().back()));
    EXPECT_EQ(*call("get_vpn_status"),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));

    // A refused target: no verification, still a reload.
    auto refused = verify("http://192.168.1.1/", "proxy");
    ASSERT_TRUE(refused) << refused.message();
    EXPECT_TRUE(json_at(*refused, {"targetVerification"}).is_null());
    ASSERT_TRUE(call("disconnect"));
}

// A change whose reload restarted the connection with another split and then failed: its restore
// brings the connection back with the split it ran with before, unless someone else has changed the
// connection since, whose split then stands.
TEST_F(VerifyRoutingApply, TheRestoreAfterAFailedReloadPutsBackTheSplitItReplaced) {
    use_tunnel_mode("proxy");
    save_subscription();
    use_unrefreshed_rule_sets(data_dir());
    RoutingPolicyState policy = default_policy_state();
    policy.customRules = {stored_rule("r1", "domain", "direct.kavro.test", "direct")};
    seed_policy(policy);
    const std::string target = shared_endpoints().http_url("/generate_204", "direct.kavro.test");
    ASSERT_TRUE(call("connect", connect_args("direct:s1", true)));

    // The change turns the split off, reloads, and its target goes the wrong way.
    ReloadedConnection reload;
    EXPECT_TRUE(verify(target, "proxy", RoutingSmartSplit{false, true}, &reload)
                    .message()
                    .starts_with("PATH_MISMATCH"));
    EXPECT_FALSE(splits_domestic(newest_run_document()));
    ASSERT_TRUE(reload.replaced);
    EXPECT_TRUE(reload.replaced->split);
    // The restore, with the policy's switch back on as a change that does not switch it.
    ASSERT_TRUE(verify(std::nullopt, std::nullopt, RoutingSmartSplit{true, false, reload.replaced}));
    EXPECT_TRUE(splits_domestic(newest_run_document()));
    EXPECT_TRUE(state().running_connection()->smart_split);

    // Again, but the user connects elsewhere without the split before the restore.
    ReloadedConnection again;
    EXPECT_FALSE(verify(target, "proxy", RoutingSmartSplit{false, true}, &again));
    ASSERT_TRUE(call("connect", connect_args("direct:s2", false)));
    ASSERT_TRUE(verify(std::nullopt, std::nullopt, RoutingSmartSplit{true, false, again.replaced}));
    EXPECT_FALSE(splits_domestic(newest_run_document()));
    EXPECT_EQ(*call("get_vpn_status"),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s2"}, {"smartSplit", false}}));
    ASSERT_TRUE(call("disconnect"));
    expect_clean_machine();
}

TEST_F(VerifyRoutingApply, TheProbeGoesOnlyWhereTheCheckAgreed) {
    use_tunnel_mode("proxy");
    save_subscription();
    RoutingPolicyState policy = default_policy_state();
    policy.customRules = {stored_rule("r1", "domain", "rebind.kavro.test", "direct")};
    seed_policy(policy);
    ASSERT_TRUE(call("connect", connect_args("direct:s1")));

    // Asked for the name, the engine answers from the service of this machine.
    fx::CurlRequest by_name;
    by_name.url = probe_url("rebind.kavro.test");
    by_name.proxy = "http://127.0.0.1:" + std::to_string(*state().local_proxy_port.copy().value());
    auto reached = fx::curl_request(by_name);
    ASSERT_TRUE(reached) << reached.message();
    EXPECT_EQ(reached->status, 200);
    ASSERT_EQ(local_->requests().size(), 1u);

    auto report = verify(probe_url("rebind.kavro.test"), "direct");
    ASSERT_TRUE(report) << report.message();
    const Json& tv = json_at(*report, {"targetVerification"});
    EXPECT_EQ(json_at(tv, {"httpStatus"}), 204) << tv;
    EXPECT_NE(json_at(tv, {"kernelLogEvidence", "logLine"})
                  .get<std::string>()
                  .find("outbound connection to 127.0.0.2:"),
              std::string::npos)
        << tv;
    EXPECT_EQ(json_at(tv, {"kernelLogEvidence", "observedOutbound"}), "direct");

    // A name the program's resolver does not know is not probed through the engine at all: the
    // engine would have looked it up on its own.
    auto unknown = verify(probe_url("gone.kavro.test"), "direct");
    ASSERT_TRUE(unknown) << unknown.message();
    EXPECT_EQ(json_at(*unknown, {"targetVerification"}), (Json{{"httpStatus", nullptr},
                                                               {"kernelLogEvidence", nullptr},
                                                               {"latencyMs", 0},
                                                               {"probeUrl", probe_url("gone.kavro.test")},
                                                               {"target", "gone.kavro.test"}}));

    EXPECT_EQ(local_->requests().size(), 1u);  // the engine's own answer above, nothing more
    EXPECT_EQ(accepted_->requests().size(), 1u);
    ASSERT_TRUE(call("disconnect"));
}

TEST_F(VerifyRoutingApply, NotConnected) {
    save_subscription();
    auto report = verify(std::nullopt, std::nullopt);
    ASSERT_TRUE(report) << report.message();
    EXPECT_EQ(
        *report,
        (Json{{"note",
               "sing-box 配置语法校验已通过；当前 VPN 处于未连接状态，下次连接时将直接应用新分流配置。"},
              {"singBoxConfigCheck", "passed"},
              {"tunnelReloaded", false}}));
    EXPECT_TRUE(engine_pids().empty());
    EXPECT_EQ(engine_invocations(record_).size(), 1u);  // the check
}
