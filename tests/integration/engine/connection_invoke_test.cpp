// The connection commands through the command harness, a program of its own fed one request at a
// time: connect and status and disconnect, two connects at once, a disconnect during readiness, the
// privilege fallback and an engine killed from outside; a server with several proxy outbounds, the
// desktop proxy put back as soon as the engine is killed, and a smart-split connect beside a
// rule-set refresh whose sources hold their answers.

#include <signal.h>

#include <thread>

#include "connection_fixture.h"
#include "core/paths.h"
#include "engine/system_proxy.h"
#include "platform/files.h"
#include "routing/rule_sets.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};
const Json kCancelled{{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}};
const Json kNotConnected{{"connected", false}, {"mode", nullptr}};

Json value_of(const Json& answer) {
    EXPECT_EQ(answer.value("ok", false), true) << answer;
    return answer.value("value", Json());
}

class HarnessConnection : public ConnectionFixture {
  protected:
    std::unique_ptr<HarnessSession> harness(const fakes::Environment& env = {}) {
        auto s = HarnessSession::start(scratch_ / ("harness-" + std::to_string(++sessions_)), env);
        if (s) {
            const Json saved = s->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                             {"nodes", subscription_servers()}});
            EXPECT_EQ(saved.value("ok", false), true) << saved;
        }
        return s;
    }

    void expect_user_proxy_back() {
        EXPECT_EQ(desktop_proxy_of_test_user(), kUserProxyValues);
        EXPECT_FALSE(fs::exists(backup_file()));
    }

    int sessions_ = 0;
};

}  // namespace

TEST_F(HarnessConnection, ConnectStatusDisconnectInProxyMode) {
    auto h = harness();
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));
    const DesktopProxyValues switched = desktop_proxy_of_test_user();
    EXPECT_EQ(switched.mode, "manual");
    EXPECT_EQ(switched.http_host, "127.0.0.1");

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    expect_user_proxy_back();
    for (int pid : engine_pids()) EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, OfTwoConnectsInQuickSuccessionTheFirstAnswersCancelled) {
    // The engine listens late, so the first connect is certainly still under way when the second
    // comes: its engine has been asked to check its document.
    auto h = harness({{"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "400"}});
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    h->send("first", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(wait_for_engine_invocations(1, 60s));
    h->send("second", "connect", connect_args("direct:s2"));
    EXPECT_EQ(value_of(h->answer("first")), kCancelled);
    EXPECT_EQ(value_of(h->answer("second")), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s2"}, {"smartSplit", false}}));

    int alive = 0;
    for (int pid : engine_pids()) alive += process_alive(pid) ? 1 : 0;
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, ANewerConnectStopsTheCheckOfTheConnectItReplacesAndGoesOnAtOnce) {
    // Every check waits until the test lets it go; the first never is, and would run to the
    // check's own time limit (20 s) were it not stopped.
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    auto h = harness({{"KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string()}});
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    h->send("first", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(wait_for_engine_invocations(1, 60s));
    const int replaced_check = json_at(engine_invocations(record_)[0], {"pid"}).get<int>();
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"changing", "connect"}, {"connected", false}, {"mode", nullptr}}));

    h->send("second", "connect", connect_args("direct:s2"));
    EXPECT_TRUE(wait_until_ended(replaced_check, 10s)) << "the replaced connect's check still runs";
    EXPECT_EQ(value_of(h->answer("first", 10s)), kCancelled);
    ASSERT_TRUE(wait_for_engine_invocations(2, 60s));
    const Json newer = engine_invocations(record_)[1];
    EXPECT_EQ(json_at(newer, {"args", 0}), "check");
    fx::write_file(held / std::to_string(json_at(newer, {"pid"}).get<int>()), "");
    EXPECT_EQ(value_of(h->answer("second")), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s2"}, {"smartSplit", false}}));
    EXPECT_EQ(engine_pids().size(), 1u);

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, TheStatusSaysWhileAConnectIsUnderWayAndThenHowItFailed) {
    const fs::path held = scratch_ / "held-checks";
    fs::create_directories(held);
    auto h = harness({{"KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string()},
                      {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "FATAL[0000] decode config: outbounds[0]: bad"}});
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    h->send("connect", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(wait_for_engine_invocations(1, 60s));
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"changing", "connect"}, {"connected", false}, {"mode", nullptr}}));

    fx::write_file(held / std::to_string(json_at(engine_invocations(record_)[0], {"pid"}).get<int>()), "");
    const Json failed = h->answer("connect");
    ASSERT_EQ(failed.value("ok", true), false) << failed;
    const Json failure = json_at(failed, {"error"});
    ASSERT_TRUE(failure.is_string()) << failed;
    EXPECT_NE(failure.get<std::string>().find("decode config"), std::string::npos) << failure;
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", false}, {"lastFailure", failure}, {"mode", nullptr}}));

    // The next change begins afresh.
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, DisconnectDuringReadinessCancelsTheConnect) {
    auto h = harness({{"KAVRO_FAKE_ENGINE_NEVER_LISTEN", "1"}});
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    h->send("connect", "connect", connect_args("direct:s1"));
    ASSERT_TRUE(wait_for_engine_runs(1, 60s));
    h->send("disconnect", "disconnect");
    EXPECT_EQ(value_of(h->answer("connect")), kCancelled);
    EXPECT_EQ(value_of(h->answer("disconnect")), Json({{"ok", true}}));
    EXPECT_TRUE(wait_until_ended(engine_pids()[0], 30s));
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    // The proxy was never switched.
    expect_user_proxy_back();
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "connection.json"));
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, TunWithoutPrivilegeEndsConnectedAsASystemProxy) {
    auto h = harness({{"KAVRO_FAKE_ENGINE_TUN", "deny"}});
    ASSERT_TRUE(h);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("get_vpn_status")),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));
    const Json mode = value_of(h->call("get_tunnel_mode"));
    EXPECT_EQ(json_at(mode, {"preferredMode"}), "tun");
    EXPECT_EQ(json_at(mode, {"activeMode"}), "proxy");
    EXPECT_FALSE(fs::exists(data_dir() / "tunnel-mode.json"));
    // The refused TUN start and the system-proxy start that followed it.
    ASSERT_EQ(engine_pids().size(), 2u);
    EXPECT_FALSE(process_alive(engine_pids()[0]));

    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, AnEngineKilledFromOutsideIsReportedAndItsProxyRestored) {
    auto h = harness();
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    const int engine = engine_pids().at(0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(wait_until_ended(engine, 30s));
    // Waited for as it ends, and its proxy put back after it, not when someone next asks for the
    // status: the clean-up runs on its own, so the status is asked for once it has run.
    EXPECT_TRUE(wait_until_reaped(h->pid(), engine, 10s)) << "the ended engine was left unreaped";
    EXPECT_TRUE(eventually([&] { return !fs::exists(backup_file()); }, 10s))
        << "the proxy was not put back after the engine ended";
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    expect_user_proxy_back();
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, EveryEngineThatARestartOrAStopEndsIsWaitedFor) {
    auto h = harness({{"KAVRO_FAKE_ENGINE_TUN", "deny"}});
    ASSERT_TRUE(h);
    // A refused TUN start followed by a system-proxy start, then a restart on another server,
    // then a stop: four engines, each waited for as it goes.
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s2"))), kConnectedProxy);
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    const auto pids = engine_pids();
    ASSERT_EQ(pids.size(), 4u);
    for (int pid : pids) EXPECT_TRUE(wait_until_reaped(h->pid(), pid, 10s)) << "engine " << pid;
    EXPECT_EQ(zombie_children(h->pid()), std::vector<int>{});
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, TheEndOfTheInputRunsTheExitHandler) {
    auto h = harness();
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    auto ended = h->finish();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success());
    EXPECT_TRUE(wait_until_ended(engine_pids().at(0), 30s));
    expect_user_proxy_back();
}

namespace {

// The run documents the stand-in received, oldest first.
std::vector<Json> run_documents(const fs::path& record) {
    std::vector<Json> out;
    for (const auto& run : engine_invocations(record))
        if (json_at(run, {"args", 0}) == "run")
            out.push_back(Json::parse(json_at(run, {"config"}).get<std::string>()));
    return out;
}

// The CIDR blocks a connection's document sends directly.
std::size_t direct_blocks(const Json& document) {
    for (const auto& rule : json_at(document, {"route", "rules"}))
        if (rule.contains("ip_cidr")) return json_at(rule, {"ip_cidr"}).size();
    return 0;
}

}  // namespace

TEST_F(HarnessConnection, AServerWithSeveralProxyOutboundsConnects) {
    auto h = harness();
    ASSERT_TRUE(h);
    // Stored, both outbounds carry the tag "proxy".
    Json multi{{"id", "multi"},
               {"name", "线路 multi"},
               {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test"),
                                          fx::vless("backup", "dead.kavro.test")})}};
    Json nodes = subscription_servers();
    nodes.push_back(multi);
    ASSERT_EQ(h->call("save_subscription", {{"url", "https://sub.kavro.test/link"}, {"nodes", nodes}})
                  .value("ok", false),
              true);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:multi"))), kConnectedProxy);
    const Json document = run_documents(record_).back();
    std::vector<std::string> tags;
    for (const auto& outbound : json_at(document, {"outbounds"})) tags.push_back(json_at(outbound, {"tag"}));
    EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "proxy-2", "direct"}));
    // The route leaves through the first, the one the server names by its proxy tag.
    EXPECT_EQ(json_at(document, {"outbounds", 0, "server"}), "fast.kavro.test");
    EXPECT_EQ(json_at(document, {"route", "final"}), "proxy");
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, AKilledEngineIsFollowedByTheUsersProxyWithoutAnyCommand) {
    auto h = harness();
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1"))), kConnectedProxy);
    ASSERT_EQ(desktop_proxy_of_test_user().mode, "manual");
    const int engine = engine_pids().at(0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    // Nothing is asked of the program meanwhile.
    EXPECT_TRUE(eventually([] { return desktop_proxy_of_test_user() == kUserProxyValues; }))
        << "the desktop proxy still points at the dead engine";
    expect_user_proxy_back();
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "connection.json"));
    EXPECT_EQ(value_of(h->call("get_vpn_status")), kNotConnected);
    // Nothing is left of the connection: the test starts an engine of its own.
    const Json tested = value_of(h->call("test_connection", connect_args("direct:s2")));
    EXPECT_TRUE(tested.value("message", "").starts_with("线路 s2 可访问公网")) << tested;
    EXPECT_EQ(engine_pids().size(), 2u);
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessConnection, ASmartSplitConnectGoesOnWhileTheRuleSetSourcesHoldTheirAnswers) {
    // A usable pair that was never refreshed: a refresh is due.
    use_unrefreshed_rule_sets(data_dir());
    // Every source holds its answer until the test asks for "/release-rule-sources".
    for (const char* path : {"/cdn/rule-set/geosite-cn.srs", "/raw/rule-set/geosite-cn.srs",
                             "/cdn/master/chnroutes.txt", "/raw/master/chnroutes.txt"}) {
        ASSERT_TRUE(shared_endpoints().add_fault({{"path", path}, {"afterPath", "/release-rule-sources"}}));
    }

    auto h = harness();
    ASSERT_TRUE(h);
    value_of(h->call("set_tunnel_mode", {{"mode", "proxy"}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1", true))), kConnectedProxy);
    // The connect did not wait for the refresh: the primary source still holds its answer (the
    // fallback is asked only once the primary has failed), since nothing released it.
    EXPECT_EQ(requests_to("/raw/rule-set/geosite-cn.srs"), 0u);
    EXPECT_TRUE(eventually([] { return requests_to("/cdn/rule-set/geosite-cn.srs") == 1; }));
    EXPECT_EQ(requests_to("/release-rule-sources"), 0u);
    const auto seeded = read_whole_file(data_dir() / "rules" / "chnroutes.txt");
    ASSERT_TRUE(seeded);
    const std::size_t seeded_blocks = rule_text_lines(*seeded).size();
    EXPECT_EQ(direct_blocks(run_documents(record_).back()), seeded_blocks);

    // Released, the sources answer and the refresh installs their files.
    fx::CurlRequest release;
    release.url = shared_endpoints().http_url("/release-rule-sources");
    ASSERT_TRUE(fx::curl_request(release));
    EXPECT_TRUE(eventually([&] {
        auto manifest = parse_json(read_whole_file(data_dir() / "rules-manifest.json").value_or(""));
        return manifest && manifest->is_object() && manifest->contains("sources");
    })) << "the refresh never installed the files";

    // The next connection is built from them.
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    EXPECT_EQ(value_of(h->call("connect", connect_args("direct:s1", true))), kConnectedProxy);
    EXPECT_EQ(direct_blocks(run_documents(record_).back()), 1200u);
    EXPECT_NE(seeded_blocks, 1200u);
    EXPECT_EQ(value_of(h->call("disconnect")), Json({{"ok", true}}));
    expect_user_proxy_back();
    EXPECT_TRUE(h->finish());
}
