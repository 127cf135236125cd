// The server commands through the command harness, a real child process on a user of its own.
#include <gtest/gtest.h>

#include <sstream>

#include "core/storage.h"
#include "platform/process.h"
#include "servers/chain_proxy.h"
#include "servers/server_node.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::chrono_literals;

namespace {

class ServersHarness : public ::testing::Test {
  protected:
    fs::path data_dir() const { return home_.path / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path config_dir() const { return home_.path / "config"; }

    // Runs the harness once over these requests and returns its answers by id.
    std::map<std::string, Json> run(const std::vector<Json>& requests) {
        const fs::path input = home_.path / "requests.jsonl";
        {
            std::ofstream out(input, std::ios::binary);
            for (const auto& r : requests) out << dump_compact(r) << '\n';
        }
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  input.string()};
        o.env = {{"HOME", home_.path.string()},
                 {"XDG_DATA_HOME", (home_.path / "data").string()},
                 {"XDG_CONFIG_HOME", config_dir().string()},
                 {"KAVRO_RUNTIME_BASE", (home_.path / "var-lib").string()}};
        o.separate_stderr = true;
        auto outcome = run_to_completion(o, 120s);
        std::map<std::string, Json> answers;
        if (!outcome) {
            ADD_FAILURE() << outcome.message();
            return answers;
        }
        EXPECT_TRUE(outcome->status && outcome->status->success()) << outcome->output.err;
        std::istringstream lines(outcome->output.out);
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            if (j && j->contains("id")) answers[json_at(*j, {"id"}).get<std::string>()] = *j;
        }
        return answers;
    }

    static Json request(const char* id, const char* cmd, const Json& args = Json::object()) {
        return Json{{"id", id}, {"cmd", cmd}, {"args", args}};
    }
    static Json ok(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
    static Json error(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
    static Json outcome(const Json& line) {
        Json o = line;
        o.erase("id");
        return o;
    }

    TempDir home_{"servers-invoke"};
};

Json server(const char* id, const char* host, const char* password) {
    return Json{{"id", id},
                {"name", std::string("线路 ") + id},
                {"region", "SG"},
                {"outbounds", Json::array({Json{{"type", "vless"},
                                                {"tag", "proxy"},
                                                {"server", host},
                                                {"server_port", 443},
                                                {"uuid", password},
                                                {"tls", Json{{"server_name", host}}}},
                                           Json{{"type", "direct"}, {"tag", "direct"}}})}};
}

const Json kNodes = Json::array(
    {server("s1", "one.example", "uuid-one-secret"), server("s2", "two.example", "uuid-two-secret")});

}  // namespace

TEST_F(ServersHarness, SubscriptionIsShownStoredProtectedAndStaysRemoved) {
    auto saved = run({request("save", "save_subscription",
                              {{"url", "https://sub.example/link"}, {"nodes", kNodes}, {"traffic", nullptr}}),
                      request("get", "get_subscription")});
    ASSERT_EQ(json_at(saved["save"], {"ok"}), true) << saved["save"];
    const Json view = json_at(saved["save"], {"value"});
    EXPECT_EQ(json_at(view, {"host"}), "sub.example");
    EXPECT_EQ(json_at(view, {"nodes"}),
              Json::array({Json{{"id", "direct:s1"}, {"name", "线路 s1"}, {"region", "SG"}},
                           Json{{"id", "direct:s2"}, {"name", "线路 s2"}, {"region", "SG"}}}));
    EXPECT_EQ(outcome(saved["get"]), ok(view));

    const std::string on_disk = read_file(data_dir() / "subscription.bin");
    ASSERT_FALSE(on_disk.empty());
    for (const char* secret : {"uuid-one-secret", "one.example", "sub.example"}) {
        EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;
    }

    // The harness's own reading of the file, from another process of the same user.
    {
        ScopedEnv data("XDG_DATA_HOME", (home_.path / "data").string());
        ScopedEnv config("XDG_CONFIG_HOME", config_dir().string());
        RecordingHost host;
        auto app = Application::create(host);
        auto node = resolve_node(app->context(), "direct:s2", std::nullopt, {});
        ASSERT_TRUE(node) << node.message();
        EXPECT_EQ(json_at(*node, {"outbounds", 0, "uuid"}), "uuid-two-secret");
        EXPECT_EQ(json_at(*node, {"outbounds"}).size(), 1u);  // the direct outbound was not stored
        auto chain = build_chain_proxy(app->context(), *node, "direct:s2", std::string("direct:s1"));
        ASSERT_TRUE(chain) << chain.message();
        EXPECT_EQ(json_at(*chain, {"outbounds", 0, "tag"}), "chain-entry");
        EXPECT_EQ(json_at(*chain, {"outbounds", 0, "server"}), "two.example");
        EXPECT_EQ(json_at(*chain, {"outbounds", 1, "tag"}), "chain-exit");
        EXPECT_EQ(json_at(*chain, {"outbounds", 1, "server"}), "one.example");
        EXPECT_EQ(json_at(*chain, {"outbounds", 1, "detour"}), "chain-entry");
    }

    // A copy an earlier edition left behind must not bring the subscription back.
    fs::create_directories(config_dir() / "Electron");
    fs::copy_file(data_dir() / "subscription.bin", config_dir() / "Electron" / "subscription.bin");
    auto removed = run({request("rm", "remove_subscription")});
    EXPECT_EQ(outcome(removed["rm"]), ok(Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(data_dir() / "subscription.bin"));

    auto after = run({request("get", "get_subscription"), request("rm", "remove_subscription")});
    EXPECT_EQ(json_at(after["get"], {"value", "configured"}), false);
    EXPECT_EQ(outcome(after["rm"]), ok(Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(data_dir() / "subscription.bin"));
}

TEST_F(ServersHarness, RefusedSubscriptionAndBadArguments) {
    Json private_nodes = kNodes;
    private_nodes[1]["outbounds"][0]["server"] = "10.1.2.3";
    auto r = run(
        {request("private", "save_subscription", {{"url", "https://sub.example/"}, {"nodes", private_nodes}}),
         request("none", "save_subscription", {{"url", "https://sub.example/"}, {"nodes", Json::array()}}),
         request("count", "save_subscription",
                 {{"url", "https://sub.example/"}, {"nodes", kNodes}, {"expireAt", 1.5}}),
         request("get", "get_subscription")});
    EXPECT_EQ(outcome(r["private"]), error("线路包含无效或非公网服务器地址。"));
    EXPECT_EQ(outcome(r["none"]), error("订阅线路数量无效。"));
    EXPECT_EQ(json_at(r["count"], {"ok"}), false);
    EXPECT_EQ(json_at(r["get"], {"value", "configured"}), false);
    EXPECT_FALSE(fs::exists(data_dir() / "subscription.bin"));
}

TEST_F(ServersHarness, TunnelModeKeepsTheStoredModeAgainstBadInput) {
    auto first = run({request("set", "set_tunnel_mode", {{"mode", "proxy"}})});
    EXPECT_EQ(outcome(first["set"]), ok(Json{{"activeMode", nullptr},
                                             {"ok", true},
                                             {"platform", "linux"},
                                             {"preferredMode", "proxy"},
                                             {"tunHelperInstalled", false}}));
    auto second = run({request("bogus", "set_tunnel_mode", {{"mode", "bogus"}}),
                       request("missing", "set_tunnel_mode"), request("get", "get_tunnel_mode")});
    EXPECT_EQ(outcome(second["bogus"]), error("不支持的连接模式。"));
    EXPECT_EQ(json_at(second["missing"], {"ok"}), false);
    EXPECT_EQ(outcome(second["get"]), ok(Json{{"activeMode", nullptr},
                                              {"platform", "linux"},
                                              {"preferredMode", "proxy"},
                                              {"tunHelperInstalled", false}}));
    EXPECT_EQ(read_file(data_dir() / "tunnel-mode.json"), R"({"mode":"proxy"})");
}
