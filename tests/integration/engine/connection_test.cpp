// The connection's lifecycle in this process: connect, the same-server answer, the state it
// records and what disconnect leaves of it, refused input, an engine that dies on its own, the
// subscription's removal and the exit handler cancelling a connect under way.

#include <signal.h>

#include <thread>

#include "app/application.h"
#include "app/exit_handler.h"
#include "connection_fixture.h"
#include "core/paths.h"
#include "engine/system_proxy.h"
#include "routing/rule_sets.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};
// A cancelled connect is a successful call whose value says ok: false. Tests therefore check that
// the answer holds a value first and compare it with this afterwards, unlike refused input, which
// is a failed call.
const Json kCancelled{{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}};

// Commands go through call(), or start() when the test must act while one is under way, and their
// effect is read straight from the application's state. A field's copy() has to be unwrapped
// before its value is seen; where the value is itself optional, a second layer tells whether it is
// set.
class Connection : public ConnectionFixture {};

}  // namespace

TEST_F(Connection, ProxyModeConnectsRecordsTheConnectionAndDisconnectPutsEverythingBack) {
    use_tunnel_mode("proxy");
    save_subscription();

    // The arguments are the server, the smart-split choice, the server list, the chain exit and
    // the account token, the last two left out here.
    auto connected = call("connect", connect_args("direct:s1", false, subscription_servers()));
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(*connected, kConnectedProxy);
    EXPECT_EQ(*call("get_vpn_status"),
              Json({{"connected", true}, {"mode", "proxy"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));

    ASSERT_EQ(engine_pids().size(), 1u);
    const int engine = engine_pids()[0];
    EXPECT_TRUE(process_alive(engine)) << engine_log_tail();
    const auto port = *state().local_proxy_port.copy();
    ASSERT_TRUE(port);
    // In proxy mode the desktop is pointed at the very port the engine listens on, so both fields
    // hold the same number.
    EXPECT_EQ(*state().system_proxy_port.copy(), port);
    // The hosts the user reaches without a proxy are carried into the switched setting; the
    // expected value is built from them and the engine's port.
    EXPECT_EQ(settings_->read(), system_proxy_values(*port, kUserProxyValues.ignore_hosts));
    // The key joins the server and the chain exit with a bar. With no exit the part after the bar
    // is empty, giving "direct:s1|".
    EXPECT_EQ(*state().active_connection_key.copy(), std::optional<std::string>("direct:s1|"));
    EXPECT_EQ(state().last_nodes.copy()->size(), 2u);
    EXPECT_EQ((*state().active_connection.copy())->smart_split, false);
    // Kept for the comparison after the disconnect, which must leave this document in place.
    const auto node_config = (*state().active_connection.copy())->node_config;
    EXPECT_EQ(json_at(node_config, {"outbounds", 0, "server"}), "fast.kavro.test");
    // Checked while the engine is running: the connection's document must not lie on disk even
    // then.
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "connection.json"));

    // The same connection again: answered at once, the engine and the fields untouched even with
    // another smart-split choice; a non-empty list still replaces the kept one.
    auto again =
        call("connect", connect_args("direct:s1", true, Json::array({json_at(subscription_servers(), {0})})));
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(*again, kConnectedProxy);
    // Still one start in the list, so no second engine was run for the repeated connect.
    EXPECT_EQ(engine_pids().size(), 1u);
    EXPECT_EQ((*state().active_connection.copy())->smart_split, false);
    // The first connect passed two servers and this one passed one, so the kept list shrinks from
    // 2 to 1.
    EXPECT_EQ(state().last_nodes.copy()->size(), 1u);

    auto done = call("disconnect");
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(*done, Json({{"ok", true}}));
    // No waiting here: disconnect may answer only once the engine has ended.
    EXPECT_FALSE(process_alive(engine));
    expect_clean_machine();
    EXPECT_EQ(*state().active_connection_key.copy(), std::nullopt);
    EXPECT_EQ(*state().local_proxy_port.copy(), std::nullopt);
    EXPECT_EQ(*state().system_proxy_port.copy(), std::nullopt);
    // What the connection was stays known.
    EXPECT_EQ((*state().active_connection.copy())->node_config, node_config);

    // Disconnect with nothing running is no failure.
    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
}

// The second connect names the same server but adds an exit. The key changes from "direct:s1|" to
// "direct:s1|direct:s2", so it is not answered as the same connection and the engine is replaced
// without a disconnect in between.
TEST_F(Connection, AnotherServerReplacesTheRunningEngineAndAChainLeavesThroughTheSecondServer) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    auto chained = call("connect", connect_args("direct:s1", false, Json::array(), "direct:s2"));
    ASSERT_TRUE(chained) << chained.message();
    EXPECT_EQ(*chained, kConnectedProxy);

    const auto pids = engine_pids();
    ASSERT_EQ(pids.size(), 2u);
    // The list is in order of starting: the first pid is the engine that was replaced, the second
    // the one now serving.
    EXPECT_FALSE(process_alive(pids[0]));
    EXPECT_TRUE(process_alive(pids[1])) << engine_log_tail();
    EXPECT_EQ(*state().active_connection_key.copy(), std::optional<std::string>("direct:s1|direct:s2"));
    EXPECT_EQ((*state().active_connection.copy())->node_config.value("proxyTag", ""), "chain-exit");
    // The user's values, not the first engine's port, wait in the backup.
    EXPECT_EQ(parse_backup(read_file(backup_file())), kUserProxyValues);

    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

TEST_F(Connection, RefusedInputAnswersItsTextAndStartsNothing) {
    use_tunnel_mode("proxy");
    save_subscription();
    // Its outbounds are borrowed from a subscription server, so the account line is complete and
    // only the token can be the reason for the refusal.
    const Json account{{"id", "acc-1"},
                       {"name", "账户线路"},
                       {"outbounds", json_at(subscription_servers(), {0, "outbounds"})}};
    struct Case {
        const char* what;
        Json args;
        std::string text;
    };
    // An exit id without the "direct:" prefix is refused as not being a subscription server, while
    // "direct:nope" has the prefix but no entry and gets the unknown-server text. A missing token
    // and an empty one are separate cases with the same answer.
    const Case cases[] = {
        {"unknown subscription server", connect_args("direct:nope"), "订阅线路不存在，请重新导入订阅链接。"},
        {"account server, empty list", connect_args("acc-1", false, Json::array(), nullptr, "token"),
         "账户当前没有可用线路，请联系管理员配置服务节点。"},
        {"account server, no token", connect_args("acc-1", false, Json::array({account})),
         "登录状态已失效，请重新登录。"},
        {"account server, empty token", connect_args("acc-1", false, Json::array({account}), nullptr, ""),
         "登录状态已失效，请重新登录。"},
        {"chain exit not a subscription server", connect_args("direct:s1", false, Json::array(), "acc-1"),
         "链式代理出口必须是另一条已导入的本机订阅线路。"},
        {"chain exit is the server itself", connect_args("direct:s1", false, Json::array(), "direct:s1"),
         "链式代理出口必须是另一条已导入的本机订阅线路。"},
        {"unknown chain exit", connect_args("direct:s1", false, Json::array(), "direct:nope"),
         "订阅线路不存在，请重新导入订阅链接。"},
    };
    for (const auto& c : cases) {
        auto answer = call("connect", c.args);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.message(), c.text) << c.what;
    }
    // Arguments the command cannot take are the shell's argument error.
    for (const Json& args : {Json{{"nodeId", "direct:s1"}, {"smartSplit", false}},
                             Json{{"nodeId", "direct:s1"}, {"nodes", Json::array()}},
                             Json{{"nodeId", 7}, {"smartSplit", false}, {"nodes", Json::array()}},
                             Json{{"nodeId", "direct:s1"}, {"smartSplit", false}, {"nodes", "all"}}}) {
        auto answer = call("connect", args);
        ASSERT_FALSE(answer) << args;
        EXPECT_NE(answer.message().find("connect"), std::string::npos) << answer.message();
    }
    // Checked once after both loops, so it covers the refused cases and the malformed arguments
    // together.
    EXPECT_TRUE(engine_pids().empty());
    expect_clean_machine();
}

// The engine is killed behind the application's back. The test follows the order in which that
// must be noticed: the process is reaped, the status says disconnected, the fields and the proxy
// are cleared, and a new connect starts a second engine.
TEST_F(Connection, AnEngineThatDiesOnItsOwnIsNoticedByTheStatusAndReplacedByTheNextConnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    const int first = engine_pids().at(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // An ended process stays a zombie until its parent waits for it, so ending and being reaped
    // are checked apart. The application lives in this process, which makes the engine a child of
    // the test's own pid.
    ASSERT_TRUE(wait_until_ended(first, 30s));
    // Waited for as it ends, before anything asks for the status.
    EXPECT_TRUE(wait_until_reaped(::getpid(), first, 10s)) << "the ended engine was left unreaped";
    EXPECT_EQ(zombie_children(::getpid()), std::vector<int>{});

    EXPECT_EQ(*call("get_vpn_status"), Json({{"connected", false}, {"mode", nullptr}}));
    // Torn down as a disconnect does it, by the status or by the watch on the engine when that one
    // was already at it: nothing of the connection is left for the next connect. The mode is the
    // last of its fields to go.
    EXPECT_TRUE(eventually([&] { return !state().active_mode.copy()->has_value(); }, 10s));
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_EQ(*state().local_proxy_port.copy(), std::nullopt);
    EXPECT_EQ(*state().active_connection_key.copy(), std::nullopt);
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "connection.json"));
    EXPECT_EQ(*call("get_vpn_status"), Json({{"connected", false}, {"mode", nullptr}}));

    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    // The dead engine keeps its place in the list, so the replacement is the second entry.
    ASSERT_EQ(engine_pids().size(), 2u);
    EXPECT_TRUE(process_alive(engine_pids()[1])) << engine_log_tail();
    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

TEST_F(Connection, RemovingTheSubscriptionEndsAConnectionThroughIt) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    // No disconnect is called first: the removal itself has to end the connection and put the
    // proxy back, as well as delete the stored file.
    auto removed = call("remove_subscription");
    ASSERT_TRUE(removed) << removed.message();
    EXPECT_EQ(*removed, Json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(data_dir() / "subscription.bin"));
    expect_clean_machine();
}

// No tunnel mode is chosen here, unlike in the proxy tests; the variable has to be set before the
// connect, because the fake engine gets its environment when it is started.
TEST_F(Connection, TunModeWithThePrivilegeRunsTheTunnelAndLeavesTheSystemProxyAlone) {
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    save_subscription();
    auto connected = call("connect", connect_args("direct:s1"));
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(json_at(*connected, {"mode"}), "tun");
    EXPECT_EQ(*call("get_vpn_status"),
              Json({{"connected", true}, {"mode", "tun"}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));
    // The engine still has a local port in this mode, but the desktop is not pointed at it, so one
    // field is empty while the other is set.
    EXPECT_EQ(*state().system_proxy_port.copy(), std::nullopt);
    EXPECT_TRUE(state().local_proxy_port.copy()->has_value());
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

// The exit must wait for the connect it cancels. If it returned early, the engine could still be
// starting up while the program was already leaving.
TEST_F(Connection, ExitCancelsAConnectUnderWayAndLeavesNothingBehind) {
    use_tunnel_mode("proxy");
    save_subscription();
    // The engine takes its time to listen: the connect is in its readiness wait at the exit.
    ScopedEnv slow("KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "1500");
    auto pending = start("connect", connect_args("direct:s1"));
    // Without this wait the exit could come before an engine exists, and the test would pass
    // without cancelling anything in the readiness wait. The 1500 ms delay keeps the connect there
    // once the engine has started.
    ASSERT_TRUE(wait_for_engine_runs(1, 60s));

    app_->on_exit();
    // The exit handler returned only after the connect had let go: its engine is gone.
    EXPECT_FALSE(process_alive(engine_pids()[0]));
    // The pending connect still gets a proper answer, the cancelled one, not an error.
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(*answer, kCancelled);
    expect_clean_machine();
}

// The exit handler runs with the connection up and no disconnect before it, so stopping the engine
// and restoring the proxy are both left to it.
TEST_F(Connection, ExitAfterAConnectionStopsTheEngineAndRestoresTheProxy) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    app_->on_exit();
    expect_clean_machine();
}

TEST_F(Connection, DisconnectDuringTheRuleSetUpdateAbandonsItAndCancelsTheConnect) {
    // No usable pair, and no installed copies to seed one from: the connect waits for the download.
    fx::ScratchDir resources("resources-without-rule-sets");
    fs::copy(build_resource_dir(), resources.path(), fs::copy_options::recursive);
    fs::remove_all(resources.path() / "route-rules" / "sing-box");
    // The application goes before its environment changes and is made again afterwards. The old
    // variable's guard is destroyed before the new one is made: assigned straight over it, the old
    // guard's destructor would run after the new value was set.
    app_.reset();
    resources_env_.reset();
    resources_env_ = std::make_unique<ScopedEnv>("KAVRO_RESOURCE_DIR", resources.path().string());
    app_ = Application::create(host_);
    std::error_code ec;
    // The error code keeps a failed removal from throwing; a file that is not there is no error in
    // any case.
    for (const char* name : {"geosite-cn.srs", "chnroutes.txt"}) fs::remove(data_dir() / "rules" / name, ec);
    fs::remove(data_dir() / "rules-manifest.json", ec);
    use_tunnel_mode("proxy");
    save_subscription();
    // The sources never answer.
    auto& endpoints = shared_endpoints();
    // Both sources of both files have to hang: a source left free could deliver its file and let
    // the download get on.
    for (const char* path : {"/cdn/rule-set/geosite-cn.srs", "/raw/rule-set/geosite-cn.srs",
                             "/cdn/master/chnroutes.txt", "/raw/master/chnroutes.txt"}) {
        ASSERT_TRUE(endpoints.add_fault({{"path", path}, {"hang", true}}));
    }
    // Smart split is on because it is what makes the connect need the rule sets.
    auto pending = start("connect", connect_args("direct:s1", true));
    // A log that cannot be read counts as not asked yet, so the wait goes on. Once a request is
    // logged, the connect is known to be inside the download when the disconnect arrives.
    const auto asked = [&] {
        auto log = endpoints.request_log("/cdn/rule-set/geosite-cn.srs");
        return log && !log->empty();
    };
    ASSERT_TRUE(eventually(asked)) << "the rule-set update never started";

    auto done = call("disconnect");
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(*done, Json({{"ok", true}}));
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(*answer, kCancelled);
    // The connect was still waiting for its rule sets when it was cancelled, so it must not have
    // reached the start of an engine.
    EXPECT_TRUE(engine_pids().empty());
    expect_clean_machine();
}

TEST_F(Connection, SmartSplitConnectsWithTheDomesticRuleSetsInItsDocument) {
    use_tunnel_mode("proxy");
    save_subscription();
    auto connected = call("connect", connect_args("direct:s1", true));
    ASSERT_TRUE(connected) << connected.message();
    EXPECT_EQ(*connected, kConnectedProxy);
    EXPECT_EQ((*state().active_connection.copy())->smart_split, true);

    const auto runs = engine_invocations(record_);
    ASSERT_FALSE(runs.empty());
    // The recorded run keeps the engine's document as a string, so it is parsed a second time to
    // look inside. This checks what the engine was really given, not what the state says about it.
    const Json document = Json::parse(json_at(runs.back(), {"config"}).get<std::string>());
    std::vector<std::string> rule_sets;
    for (const auto& set : json_at(document, {"route", "rule_set"}))
        rule_sets.push_back(set.value("tag", ""));
    // Only the presence of this tag is required; other rule sets and their order are left open.
    EXPECT_NE(std::find(rule_sets.begin(), rule_sets.end(), "geosite-cn"), rule_sets.end())
        << json_at(document, {"route"});
    EXPECT_EQ(json_at(document, {"outbounds", 0, "server"}), "fast.kavro.test");

    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

TEST_F(Connection, AnUntrustworthyEngineFieldStopsEveryConnectionOperation) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    const int engine = engine_pids().at(0);
    // A failure while the field was held.
    try {
        auto held = state().engine_child.lock();
        throw std::runtime_error("failed while holding the engine");
    } catch (const std::runtime_error&) {
    }
    // The connect asks for s2, so it cannot be answered as a repeat of the running connection to
    // s1.
    for (const char* command : {"connect", "disconnect", "get_vpn_status"}) {
        auto answer =
            call(command, std::string(command) == "connect" ? connect_args("direct:s2") : Json::object());
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.message(), "连接状态不可用。") << command;
    }
    // The proxy goes back with every clean-up that gets that far; the engine dies with the state.
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    // No command could get at the engine through the field, so it is still running here.
    // Destroying the application destroys the field with it, and that is what ends the process.
    EXPECT_TRUE(process_alive(engine)) << engine_log_tail();
    app_.reset();
    EXPECT_TRUE(wait_until_ended(engine, 30s));
}

TEST_F(Connection, AFailedRuleSetRefreshIsNotTriedAgainAtTheNextConnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    // Usable rule sets are in place but due for a refresh, so the connect can succeed at once
    // while the refresh goes on beside it.
    use_unrefreshed_rule_sets(data_dir());
    for (const char* path : {"/cdn/rule-set/geosite-cn.srs", "/raw/rule-set/geosite-cn.srs",
                             "/cdn/master/chnroutes.txt", "/raw/master/chnroutes.txt"}) {
        ASSERT_TRUE(shared_endpoints().add_fault({{"path", path}, {"status", 503}}));
    }
    ASSERT_EQ(*call("connect", connect_args("direct:s1", true)), kConnectedProxy);
    // The counts below are only final once the refresh has stopped. One request to each source
    // shows that the second was tried after the first failed and that neither was asked twice.
    ASSERT_TRUE(eventually([&] { return !state().rule_set_refresh.running(); }));
    EXPECT_EQ(requests_to("/cdn/rule-set/geosite-cn.srs"), 1u);
    EXPECT_EQ(requests_to("/raw/rule-set/geosite-cn.srs"), 1u);
    // A field that cannot be read is folded into "no time set", so this holds only when a failure
    // time was really recorded.
    EXPECT_TRUE(state().rule_set_refresh_failed_at.copy().value_or(std::nullopt).has_value());

    // Another connect, to another server, soon after: the sources are left alone.
    ASSERT_EQ(*call("connect", connect_args("direct:s2", true)), kConnectedProxy);
    EXPECT_FALSE(state().rule_set_refresh.running());
    EXPECT_EQ(requests_to("/cdn/rule-set/geosite-cn.srs"), 1u);
    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

TEST_F(Connection, AnEndedEngineFoundByTheStatusOrTheConnectionTestIsTornDownAsByADisconnect) {
    use_tunnel_mode("proxy");
    save_subscription();
    // Both commands start from the same staged state and must leave the same result, so the second
    // pass also depends on the first having cleaned up.
    for (const char* road : {"get_vpn_status", "test_connection"}) {
        SCOPED_TRACE(road);
        // A connection whose engine has ended, the desktop proxy still pointed at its port.
        SpawnOptions gone;
        // It exits at once, which gives a real child process that has already ended, without
        // running an engine.
        gone.program = "/bin/true";
        auto child = ChildProcess::spawn(gone);
        ASSERT_TRUE(child) << child.message();
        ASSERT_TRUE(wait_until_ended(child->pid(), 30s));
        const std::uint16_t port = fx::free_port();
        ASSERT_TRUE(enable_system_proxy(&app_->context(), data_dir(), port));
        // Makes sure the switch really changed the setting; otherwise finding the user's values
        // again further down would prove nothing.
        ASSERT_NE(settings_->read(), kUserProxyValues);
        // The fields a proxy-mode connect would have filled are set by hand. The child is moved
        // in, so the state owns it from here on.
        state().engine_child.store(std::move(*child));
        state().active_connection_key.store(std::string("direct:s1|"));
        state().system_proxy_port.store(port);
        state().local_proxy_port.store(port);
        state().active_mode.store(std::string("proxy"));

        // The server matters only to the connection test, which checks s2 while the ended
        // connection is to s1. The teardown must happen on the way and not spoil its answer.
        auto answer = call(road, connect_args("direct:s2"));
        ASSERT_TRUE(answer) << answer.message();
        if (std::string(road) == "get_vpn_status")
            EXPECT_EQ(*answer, Json({{"connected", false}, {"mode", nullptr}}));
        else
            EXPECT_TRUE(answer->value("message", "").starts_with("线路 s2 可访问公网")) << *answer;
        EXPECT_EQ(settings_->read(), kUserProxyValues);
        EXPECT_FALSE(fs::exists(backup_file()));
        EXPECT_EQ(*state().active_connection_key.copy(), std::nullopt);
        EXPECT_EQ(*state().system_proxy_port.copy(), std::nullopt);
        EXPECT_EQ(*state().active_mode.copy(), std::nullopt);
    }
    expect_clean_machine();
}
