// The measurements in this process against the stand-in engine and the fake endpoints: the batch
// latency test with its events, files and engine, its concurrency limit, cancellation and early
// engine exit; the connection test through a running connection and through its own engine; the
// download measurement's answers.

#include <algorithm>
#include <map>
#include <thread>

#include "connection_fixture.h"
#include "core/paths.h"
#include "servers/batch_ping.h"
#include "support/json_reads.h"
#include "util/async.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};

Json account_server(const std::string& id, const Json& outbounds) {
    return Json{{"id", id}, {"name", "线路 " + id}, {"region", "SG"}, {"outbounds", outbounds}};
}

Json server_at(const std::string& id, const std::string& host) {
    return account_server(id, Json::array({fx::vless("proxy", host)}));
}

Json ping_args(const std::vector<std::string>& ids, const Json& nodes, const std::string& run_id = "run-1") {
    return Json{{"nodeIds", ids}, {"token", "token-1"}, {"nodes", nodes}, {"chainNodeId", nullptr}, {"runId", run_id}};
}

class Measurements : public ConnectionFixture {
  protected:
    // The answer and the events that had arrived when it came.
    struct Answered {
        Result<Json> answer = fail("no answer");
        std::vector<Json> events_before;
    };

    Answered ping(const Json& args) {
        auto done = std::make_shared<std::promise<Answered>>();
        auto future = done->get_future();
        const bool found = app_->dispatcher().invoke("ping_nodes", args, [this, done](Result<Json> r) {
            Answered a;
            a.answer = std::move(r);
            a.events_before = progress_events();
            done->set_value(std::move(a));
        });
        EXPECT_TRUE(found);
        return future.get();
    }

    std::vector<Json> progress_events() {
        std::lock_guard lock(host_.mutex);
        std::vector<Json> out;
        for (const auto& [name, payload] : host_.events)
            if (name == "node-ping-progress") out.push_back(payload);
        return out;
    }

    fs::path runtime_dir() const { return runtime_dir_or(data_dir()); }

    // The program started afresh with an empty resource directory: no engine to be found.
    std::unique_ptr<ScopedEnv> restart_without_engine(const fs::path& empty) {
        auto env = std::make_unique<ScopedEnv>("KAVRO_RESOURCE_DIR", empty.string());
        app_ = Application::create(host_);
        return env;
    }

    // Files of batches or of the connection test left in the runtime directory.
    std::vector<std::string> probe_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtime_dir(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("probe-batch-") || name == "probe.json") out.push_back(name);
        }
        return out;
    }

    void expect_no_engine_left() {
        for (int pid : engine_pids()) EXPECT_TRUE(wait_until_ended(pid, 30s)) << "engine " << pid << " still runs";
    }

    // The document of the last "run" of the stand-in.
    Json last_run_document() const {
        const auto runs = engine_invocations(record_);
        for (auto it = runs.rbegin(); it != runs.rend(); ++it)
            if (json_at(*it, {"args", 0}) == "run")
                return Json::parse(json_at(*it, {"config"}).get<std::string>());
        return nullptr;
    }
};

std::map<std::string, int> events_per_id(const std::vector<Json>& events) {
    std::map<std::string, int> count;
    for (const auto& e : events) ++count[json_at(e, {"nodeId"}).get<std::string>()];
    return count;
}

}  // namespace

// ---- batch latency test ----

TEST_F(Measurements, ABatchMeasuresAnsweringServersAndNullsTheOthersWithOneEventEach) {
    const Json nodes = Json::array({server_at("fast", "fast.kavro.test"),
                                    server_at("dead", "dead.kavro.test"),
                                    server_at("slow", "slow-300.kavro.test"),
                                    account_server("dns-only", Json::array({{{"type", "dns"}, {"tag", "proxy"}}}))});
    // Positions 0..5: a failing lookup at 1 and the document's own outbound types at 4 leave gaps.
    const std::vector<std::string> ids{"fast", "direct:missing", "dead", "slow", "dns-only", "fast"};
    // Only the plain-HTTP probe answers: the stand-in gives it a new connection per request, so
    // the slow server's delay shows in both of its requests. (Over HTTPS the second request
    // reuses the tunnel and measures the ready path only.)
    ASSERT_TRUE(shared_endpoints().add_fault({{"path", "/latency-https/generate_204"}, {"status", 503}}));
    auto answered = ping(ping_args(ids, nodes));
    ASSERT_TRUE(answered.answer) << answered.answer.message();
    const Json results = json_at(*answered.answer, {"results"});
    ASSERT_EQ(results.size(), 5u) << results;
    ASSERT_TRUE(json_at(results, {"fast"}).is_number_unsigned()) << results;
    EXPECT_GE(json_at(results, {"fast"}).get<std::uint64_t>(), 1u);
    ASSERT_TRUE(json_at(results, {"slow"}).is_number_unsigned()) << results;
    // Both requests of the slow server wait for its 300 ms connection.
    EXPECT_GE(json_at(results, {"slow"}).get<std::uint64_t>(), 300u);
    EXPECT_TRUE(json_at(results, {"dead"}).is_null());
    EXPECT_TRUE(json_at(results, {"direct:missing"}).is_null());
    EXPECT_TRUE(json_at(results, {"dns-only"}).is_null());

    // One event per position, all before the answer; they carry what the answer says.
    EXPECT_EQ(answered.events_before.size(), ids.size());
    EXPECT_EQ(progress_events().size(), ids.size());
    const auto counted = events_per_id(answered.events_before);
    EXPECT_EQ(counted, (std::map<std::string, int>{
                           {"fast", 2}, {"direct:missing", 1}, {"dead", 1}, {"slow", 1}, {"dns-only", 1}}));
    for (const auto& e : answered.events_before) {
        EXPECT_EQ(json_at(e, {"runId"}), "run-1");
        if (json_at(e, {"nodeId"}) != "fast") {
            EXPECT_EQ(json_at(e, {"latencyMs"}),
                      json_at(results, {json_at(e, {"nodeId"}).get<std::string>()}))
                << e;
        }
    }
    // The given-up servers' events come first, in their order.
    EXPECT_EQ(json_at(answered.events_before[0], {"nodeId"}), "direct:missing");
    EXPECT_EQ(json_at(answered.events_before[1], {"nodeId"}), "dns-only");

    // One engine, numbered prefixes with the gaps, the inbound of each server routed to it.
    ASSERT_EQ(engine_pids().size(), 1u);
    const Json run = engine_invocations(record_).back();
    const fs::path config = json_at(run, {"args", 2}).get<std::string>();
    EXPECT_TRUE(config.filename().string().starts_with("probe-batch-")) << config;
    EXPECT_EQ(config.extension(), ".json");
    EXPECT_EQ(config.parent_path(), runtime_dir());
    const Json doc = last_run_document();
    std::vector<std::string> inbounds, outbounds;
    for (const auto& i : json_at(doc, {"inbounds"})) inbounds.push_back(json_at(i, {"tag"}));
    for (const auto& o : json_at(doc, {"outbounds"})) outbounds.push_back(json_at(o, {"tag"}));
    EXPECT_EQ(inbounds, (std::vector<std::string>{"in_0", "in_2", "in_3", "in_5"}));
    EXPECT_EQ(outbounds, (std::vector<std::string>{"n0_proxy", "n2_proxy", "n3_proxy", "n5_proxy", "direct"}));
    EXPECT_EQ(json_at(doc, {"route", "rules", 1}),
              Json({{"action", "route"}, {"inbound", {"in_2"}}, {"outbound", "n2_proxy"}}));
    EXPECT_EQ(json_at(doc, {"route", "final"}), "direct");
    EXPECT_EQ(json_at(doc, {"dns", "final"}), "direct-dns");

    expect_no_engine_left();
    EXPECT_TRUE(probe_files().empty()) << probe_files().front();
}

TEST_F(Measurements, ABatchWithoutServersOrWithoutUsableOnesStartsNoEngineAndWritesNoFile) {
    auto empty = ping(ping_args({}, Json::array()));
    ASSERT_TRUE(empty.answer) << empty.answer.message();
    EXPECT_EQ(*empty.answer, Json({{"results", Json::object()}}));
    EXPECT_TRUE(progress_events().empty());

    const Json nodes = Json::array({account_server("direct-only", Json::array({{{"type", "direct"}, {"tag", "proxy"}}})),
                                    account_server("no-proxy-tag", Json::array({fx::vless("other", "fast.kavro.test")}))});
    auto none = ping(ping_args({"direct:gone", "direct-only", "no-proxy-tag"}, nodes));
    ASSERT_TRUE(none.answer) << none.answer.message();
    EXPECT_EQ(*none.answer,
              Json({{"results", {{"direct:gone", nullptr}, {"direct-only", nullptr}, {"no-proxy-tag", nullptr}}}}));
    EXPECT_EQ(none.events_before.size(), 3u);
    EXPECT_TRUE(engine_invocations(record_).empty());
    EXPECT_TRUE(probe_files().empty());
}

TEST_F(Measurements, AnEngineThatEndsAtOnceGivesEveryServerNullAndLeavesNoFile) {
    ScopedEnv exits("KAVRO_FAKE_ENGINE_RUN_EXIT", "1");
    const Json nodes = Json::array({server_at("a", "fast.kavro.test"), server_at("b", "fast.kavro.test")});
    auto answered = ping(ping_args({"a", "b"}, nodes));
    ASSERT_TRUE(answered.answer) << answered.answer.message();
    EXPECT_EQ(*answered.answer, Json({{"results", {{"a", nullptr}, {"b", nullptr}}}}));
    EXPECT_EQ(events_per_id(answered.events_before), (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    ASSERT_EQ(engine_pids().size(), 1u);
    expect_no_engine_left();
    EXPECT_TRUE(probe_files().empty());
}

TEST_F(Measurements, AFailureBeforeTheEngineStartsRemovesTheBatchDocument) {
    // No engine where the resources should have it.
    fx::ScratchDir empty("no-engine");
    auto resources = restart_without_engine(empty.path());
    const Json nodes = Json::array({server_at("a", "fast.kavro.test")});
    auto answered = ping(ping_args({"a"}, nodes));
    ASSERT_FALSE(answered.answer);
    EXPECT_TRUE(answered.answer.message().starts_with("找不到内置 sing-box 核心组件"))
        << answered.answer.message();
    EXPECT_TRUE(engine_invocations(record_).empty());
    EXPECT_TRUE(probe_files().empty());
}

TEST_F(Measurements, AtMostThirtyTwoServersAreProbedAtOnce) {
    // Every probe request hangs until its 3.2 s time-out, so a request of the 33rd server can only
    // be sent once a permit came free.
    auto& endpoints = shared_endpoints();
    for (const char* path : {"/latency-http/generate_204", "/latency-https/generate_204"})
        ASSERT_TRUE(endpoints.add_fault({{"path", path}, {"hang", true}}));
    Json nodes = Json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i) {
        ids.push_back("s" + std::to_string(i));
        nodes.push_back(server_at(ids.back(), "fast.kavro.test"));
    }
    auto answered = ping(ping_args(ids, nodes));
    ASSERT_TRUE(answered.answer) << answered.answer.message();
    for (const auto& id : ids) EXPECT_TRUE(json_at(*answered.answer, {"results", id}).is_null()) << id;
    EXPECT_EQ(answered.events_before.size(), 33u);

    // Each server's plain-HTTP request (its HTTPS one may meet a loaded machine's TLS set-up).
    std::vector<std::int64_t> times;
    auto log = endpoints.request_log("/latency-http/generate_204");
    ASSERT_TRUE(log) << log.message();
    for (const auto& r : *log) times.push_back(json_at(r, {"time"}).get<std::int64_t>());
    ASSERT_EQ(times.size(), 33u);
    std::sort(times.begin(), times.end());
    // The first 32 servers' requests, then the last server's once a probe has timed out.
    EXPECT_GE(times[32] - times[0], 3000);
    expect_no_engine_left();
    EXPECT_TRUE(probe_files().empty());
}

TEST_F(Measurements, ACancelledBatchEndsItsEngineAndRemovesItsFiles) {
    ASSERT_TRUE(shared_endpoints().add_fault({{"path", "/latency-http/generate_204"}, {"hang", true}}));
    ASSERT_TRUE(shared_endpoints().add_fault({{"path", "/latency-https/generate_204"}, {"hang", true}}));
    const Json nodes = Json::array({server_at("a", "fast.kavro.test"), server_at("b", "fast.kavro.test")});
    AppContext& app = app_->context();
    PingRequest request{
        {"a", "b"}, "token-1", {json_at(nodes, {0}), json_at(nodes, {1})}, std::nullopt, "run-cancel"};
    // Cancelled once its probes are under way.
    auto probing = [&]() {
        auto log = shared_endpoints().request_log("/latency-http/generate_204");
        return log && log->size() >= 2;
    };
    auto cancelled = run_sync(app.runtime().executor(), [&]() -> awaitable<bool> {
        auto watch = [&]() -> awaitable<void> {
            while (!probing()) co_await sleep_for(20ms);
        };
        using namespace boost::asio::experimental::awaitable_operators;
        auto r = co_await (ping_nodes(app, request) || watch());
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(cancelled);
    ASSERT_EQ(engine_pids().size(), 1u);
    EXPECT_FALSE(process_alive(engine_pids()[0]));
    EXPECT_TRUE(probe_files().empty());
    // The aborted probes report nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(progress_events().empty());
}

// ---- connection test ----

TEST_F(Measurements, TheConnectionTestStartsItsOwnEngineWithoutAConnection) {
    save_subscription();
    auto tested = call("test_connection", connect_args("direct:s1"));
    ASSERT_TRUE(tested) << tested.message();
    ASSERT_TRUE(json_at(*tested, {"latencyMs"}).is_number_unsigned());
    const auto latency = json_at(*tested, {"latencyMs"}).get<std::uint64_t>();
    EXPECT_EQ(*tested, Json({{"latencyMs", latency},
                             {"message", "线路 s1 可访问公网，延迟 " + std::to_string(latency) + " ms。"},
                             {"ok", true}}));
    ASSERT_EQ(engine_pids().size(), 1u);
    expect_no_engine_left();
    EXPECT_FALSE(fs::exists(runtime_dir() / "probe.json"));
    EXPECT_TRUE(fs::exists(runtime_dir() / "probe.log"));
    // The test's engine served its own probe inbound only.
    const Json doc = last_run_document();
    ASSERT_EQ(json_at(doc, {"inbounds"}).size(), 1u);
    EXPECT_EQ(json_at(doc, {"inbounds", 0, "tag"}), "probe-in");
    expect_clean_machine();
}

TEST_F(Measurements, TheConnectionTestProbesThroughTheRunningConnection) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    // Whatever server it names, the test goes through the running engine.
    auto tested = call("test_connection", connect_args("direct:nowhere"));
    ASSERT_TRUE(tested) << tested.message();
    const auto latency = json_at(*tested, {"latencyMs"}).get<std::uint64_t>();
    EXPECT_EQ(json_at(*tested, {"message"}), "VPN 公网连通正常，延迟 " + std::to_string(latency) + " ms。");
    EXPECT_EQ(engine_pids().size(), 1u);
    EXPECT_TRUE(process_alive(engine_pids()[0]));

    auto& endpoints = shared_endpoints();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(endpoints.add_fault({{"path", "/probe-" + std::to_string(i) + "/generate_204"}, {"status", 503}}));
    auto failed = call("test_connection", connect_args("direct:s1"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.message().starts_with("VPN 已启动，但所有公网探测地址都失败：")) << failed.message();
    EXPECT_NE(failed.message().find("返回 HTTP 503"), std::string::npos) << failed.message();
    ASSERT_TRUE(endpoints.clear_faults());

    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}

TEST_F(Measurements, TheConnectionTestsFailuresLeaveNeitherEngineNorDocument) {
    save_subscription();
    struct Case {
        const char* label;
        fx::Environment env;
        std::string expected_start;
    };
    const std::vector<Case> cases{
        {"exit code", {{"KAVRO_FAKE_ENGINE_RUN_EXIT", "1"}}, "线路测试核心启动失败（退出码 1）。"},
        {"log tail",
         {{"KAVRO_FAKE_ENGINE_RUN_LOG", "FATAL[0000] start service: boom"}},
         "线路测试核心启动失败：FATAL[0000] start service: boom"},
        {"check", {{"KAVRO_FAKE_ENGINE_CHECK_STDERR", "FATAL[0000] bad document"}}, "FATAL[0000] bad document"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
        auto tested = call("test_connection", connect_args("direct:s1"));
        ASSERT_FALSE(tested) << c.label;
        EXPECT_TRUE(tested.message().starts_with(c.expected_start)) << c.label << ": " << tested.message();
        EXPECT_FALSE(fs::exists(runtime_dir() / "probe.json")) << c.label;
    }

    // Every public target failing through the test's engine.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(shared_endpoints().add_fault({{"path", "/probe-" + std::to_string(i) + "/generate_204"}, {"status", 500}}));
    auto probed = call("test_connection", connect_args("direct:s1"));
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.message().starts_with("线路公网探测失败：")) << probed.message();
    EXPECT_FALSE(fs::exists(runtime_dir() / "probe.json"));

    // No engine where the resources should have it: the document written before goes too.
    ASSERT_TRUE(shared_endpoints().clear_faults());
    fx::ScratchDir empty("no-engine");
    {
        auto resources = restart_without_engine(empty.path());
        auto located = call("test_connection", connect_args("direct:s1"));
        ASSERT_FALSE(located);
        EXPECT_TRUE(located.message().starts_with("找不到内置 sing-box 核心组件")) << located.message();
        EXPECT_FALSE(fs::exists(runtime_dir() / "probe.json"));
    }
    app_ = Application::create(host_);
    expect_no_engine_left();
    expect_clean_machine();
}

// ---- download measurement ----

TEST_F(Measurements, TheDownloadTakesExactlyOneMillionBytes) {
    auto& endpoints = shared_endpoints();
    auto measured = call("measure_download");
    ASSERT_TRUE(measured) << measured.message();
    EXPECT_EQ(json_at(*measured, {"bytes"}), 1000000);
    EXPECT_EQ(json_at(*measured, {"connected"}), false);
    ASSERT_TRUE(json_at(*measured, {"elapsedMs"}).is_number_unsigned());
    EXPECT_GT(json_at(*measured, {"mbps"}).get<double>(), 0.0);

    struct Case {
        Json fault;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"path", "/__down"}, {"bodyBytes", 999999}}, "测速数据不完整。"},
        {{{"path", "/__down"}, {"bodyBytes", 1000001}}, "测速数据不完整。"},
        {{{"path", "/__down"}, {"bodyBytes", 2000000}}, "测速服务返回的数据超过限制。"},
        {{{"path", "/__down"}, {"bodyBytes", 2000000}, {"chunked", true}}, "测速服务返回的数据超过限制。"},
        {{{"path", "/__down"}, {"status", 404}}, "测速服务返回 HTTP 404。"},
        {{{"path", "/__down"}, {"close", true}}, "下载测速失败，请检查网络。"},
        {{{"path", "/__down"}, {"bodyBytes", 1000000}, {"contentLength", 1000005}}, "下载测速中断。"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(endpoints.clear_faults());
        ASSERT_TRUE(endpoints.add_fault(c.fault));
        auto failed = call("measure_download");
        ASSERT_FALSE(failed) << c.fault;
        EXPECT_EQ(failed.message(), c.message) << c.fault;
    }
}

TEST_F(Measurements, TheDownloadGoesThroughTheEngineOfAProxyModeConnection) {
    use_tunnel_mode("proxy");
    save_subscription();
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    // The simulated server's connections to the endpoints, as the engine logs them.
    const std::string dialled =
        "outbound/vless[proxy]: outbound connection to localhost:" + std::to_string(shared_endpoints().https_port());
    const auto dials = [&] {
        const std::string log = fx::read_file(runtime_dir() / "sing-box.log");
        std::size_t n = 0;
        for (auto at = log.find(dialled); at != std::string::npos; at = log.find(dialled, at + 1)) ++n;
        return n;
    };
    const std::size_t before = dials();
    auto measured = call("measure_download");
    ASSERT_TRUE(measured) << measured.message();
    EXPECT_EQ(json_at(*measured, {"bytes"}), 1000000);
    EXPECT_EQ(json_at(*measured, {"connected"}), true);
    EXPECT_EQ(dials(), before + 1);
    EXPECT_EQ(*call("disconnect"), Json({{"ok", true}}));
    expect_clean_machine();
}
