// The measurement commands through the command harness, a program of its own: the batch's events
// leave before its answer, the connection test with and without a connection, and the download
// measurement's answers for a complete, a short and an oversized body.

#include <map>
#include <sstream>

#include "connection_fixture.h"
#include "core/paths.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};

class HarnessMeasurements : public ConnectionFixture {
  protected:
    std::unique_ptr<HarnessSession> harness(const fx::Environment& env = {}) {
        auto s = HarnessSession::start(scratch_ / ("harness-" + std::to_string(++sessions_)), env);
        if (s) {
            const Json saved = s->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                             {"nodes", subscription_servers()}});
            EXPECT_EQ(saved.value("ok", false), true) << saved;
        }
        return s;
    }

    // The output's lines in order, parsed.
    static std::vector<Json> lines_of(const std::string& output) {
        std::vector<Json> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (auto j = parse_json(line)) out.push_back(*j);
        return out;
    }

    int sessions_ = 0;
};

}  // namespace

TEST_F(HarnessMeasurements, EveryServerOfABatchGetsOneEventBeforeTheAnswer) {
    auto h = harness();
    ASSERT_TRUE(h);
    const Json nodes = Json::array({Json{{"id", "dead"},
                                         {"name", "dead"},
                                         {"outbounds", Json::array({fx::vless("proxy", "dead.kavro.test")})}}});
    h->send("batch", "ping_nodes",
            {{"nodeIds", {"direct:s1", "direct:missing", "dead", "direct:s2"}},
             {"token", "token-1"},
             {"nodes", nodes},
             {"runId", "run-7"}});
    const Json answer = h->answer("batch");
    ASSERT_EQ(answer.value("ok", false), true) << answer;
    const Json results = json_at(answer, {"value", "results"});
    EXPECT_TRUE(json_at(results, {"direct:s1"}).is_number_unsigned()) << results;
    EXPECT_TRUE(json_at(results, {"direct:s2"}).is_number_unsigned()) << results;
    EXPECT_TRUE(json_at(results, {"direct:missing"}).is_null());
    EXPECT_TRUE(json_at(results, {"dead"}).is_null());

    std::map<std::string, Json> events;
    bool answered = false;
    for (const Json& line : lines_of(h->output())) {
        if (line.value("id", "") == "batch") answered = true;
        if (line.value("event", "") != "node-ping-progress") continue;
        EXPECT_FALSE(answered) << "an event after the answer: " << line;
        const Json& p = json_at(line, {"payload"});
        EXPECT_EQ(json_at(p, {"runId"}), "run-7");
        EXPECT_TRUE(
            events.emplace(json_at(p, {"nodeId"}).get<std::string>(), json_at(p, {"latencyMs"})).second)
            << "twice: " << p;
    }
    ASSERT_EQ(events.size(), 4u);
    for (const auto& [id, latency] : events) EXPECT_EQ(latency, json_at(results, {id})) << id;

    for (int pid : engine_pids()) EXPECT_TRUE(wait_until_ended(pid, 30s));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_dir_or(data_dir()), ec))
        EXPECT_FALSE(entry.path().filename().string().starts_with("probe-batch-")) << entry.path();
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessMeasurements, AServerTheEngineCannotUseFailsAloneAndOneWithSeveralOutboundsIsMeasured) {
    auto h = harness();
    ASSERT_TRUE(h);
    // Stored, both outbounds of "multi" carry the tag "proxy".
    Json stored = subscription_servers();
    stored.push_back(Json{{"id", "multi"},
                          {"name", "线路 multi"},
                          {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test"),
                                                     fx::vless("backup", "slow-50.kavro.test")})}});
    ASSERT_EQ(h->call("save_subscription", {{"url", "https://sub.kavro.test/link"}, {"nodes", stored}})
                  .value("ok", false),
              true);
    // An account server whose chain exit dials through an entry that is no proxy at all: the
    // engine refuses a document with it.
    Json exit = fx::vless("chain-exit", "fast.kavro.test");
    exit["detour"] = "chain-entry";
    const Json nodes = Json::array(
        {Json{{"id", "broken"},
              {"name", "broken"},
              {"proxyTag", "chain-exit"},
              {"outbounds", Json::array({Json{{"tag", "chain-entry"}, {"type", "direct"}}, exit})}}});
    h->send("batch", "ping_nodes",
            {{"nodeIds", {"direct:s1", "direct:multi", "broken", "direct:s2"}},
             {"token", "token-1"},
             {"nodes", nodes},
             {"runId", "run-8"}});
    const Json answer = h->answer("batch");
    ASSERT_EQ(answer.value("ok", false), true) << answer;
    const Json results = json_at(answer, {"value", "results"});
    EXPECT_TRUE(json_at(results, {"direct:s1"}).is_number_unsigned()) << results;
    EXPECT_TRUE(json_at(results, {"direct:multi"}).is_number_unsigned()) << results;
    EXPECT_TRUE(json_at(results, {"direct:s2"}).is_number_unsigned()) << results;
    EXPECT_TRUE(json_at(results, {"broken"}).is_null()) << results;

    // One engine ran, on a document without the refused server.
    std::vector<Json> runs;
    for (const auto& invocation : engine_invocations(record_))
        if (json_at(invocation, {"args", 0}) == "run")
            runs.push_back(Json::parse(json_at(invocation, {"config"}).get<std::string>()));
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> tags;
    for (const auto& outbound : json_at(runs[0], {"outbounds"})) tags.push_back(json_at(outbound, {"tag"}));
    EXPECT_EQ(tags, (std::vector<std::string>{"n0_proxy", "n1_proxy", "n1_proxy-2", "n3_proxy", "direct"}));
    for (const auto& pid : engine_pids()) EXPECT_TRUE(wait_until_ended(pid, 30s));
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessMeasurements, TheConnectionTestWithAndWithoutARunningConnection) {
    auto h = harness();
    ASSERT_TRUE(h);
    const Json own = h->call("test_connection", connect_args("direct:s2"));
    ASSERT_EQ(own.value("ok", false), true) << own;
    const auto own_latency = json_at(own, {"value", "latencyMs"}).get<std::uint64_t>();
    EXPECT_EQ(json_at(own, {"value", "message"}),
              "线路 s2 可访问公网，延迟 " + std::to_string(own_latency) + " ms。");
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "probe.json"));
    ASSERT_EQ(engine_pids().size(), 1u);
    EXPECT_TRUE(wait_until_ended(engine_pids()[0], 30s));

    ASSERT_EQ(h->call("set_tunnel_mode", {{"mode", "proxy"}}).value("ok", false), true);
    ASSERT_EQ(json_at(h->call("connect", connect_args("direct:s1")), {"value"}), kConnectedProxy);
    const Json running = h->call("test_connection", connect_args("direct:s2"));
    ASSERT_EQ(running.value("ok", false), true) << running;
    const auto latency = json_at(running, {"value", "latencyMs"}).get<std::uint64_t>();
    EXPECT_EQ(json_at(running, {"value", "message"}),
              "VPN 公网连通正常，延迟 " + std::to_string(latency) + " ms。");
    // No engine beside the connection's.
    EXPECT_EQ(engine_pids().size(), 2u);
    EXPECT_EQ(json_at(h->call("disconnect"), {"value"}), Json({{"ok", true}}));
    EXPECT_TRUE(h->finish());
}

TEST_F(HarnessMeasurements, TheDownloadAnswersForACompleteAShortAndAnOversizedBody) {
    auto h = harness();
    ASSERT_TRUE(h);
    auto& endpoints = shared_endpoints();
    const Json whole = h->call("measure_download");
    ASSERT_EQ(whole.value("ok", false), true) << whole;
    EXPECT_EQ(json_at(whole, {"value", "bytes"}), 1000000);
    EXPECT_EQ(json_at(whole, {"value", "connected"}), false);
    EXPECT_TRUE(json_at(whole, {"value", "elapsedMs"}).is_number_unsigned());
    EXPECT_TRUE(json_at(whole, {"value", "mbps"}).is_number());

    ASSERT_TRUE(endpoints.add_fault({{"path", "/__down"}, {"bodyBytes", 999999}, {"times", 1}}));
    EXPECT_EQ(h->call("measure_download"),
              Json({{"id", "measure_download-3"}, {"ok", false}, {"error", "测速数据不完整。"}}));
    ASSERT_TRUE(endpoints.add_fault({{"path", "/__down"}, {"bodyBytes", 2000000}, {"times", 1}}));
    EXPECT_EQ(h->call("measure_download"),
              Json({{"id", "measure_download-4"}, {"ok", false}, {"error", "测速服务返回的数据超过限制。"}}));
    EXPECT_TRUE(h->finish());
}
