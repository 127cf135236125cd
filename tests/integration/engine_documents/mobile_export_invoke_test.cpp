// `build_mobile_config` through the command harness: a fresh process per run, so the domestic
// suffix list that a process keeps is read anew. The rule-set sources point at a closed port of
// 127.0.0.1, so a refresh that would download fails at once and nothing leaves the machine.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/process.h"
#include "support/fakes.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::chrono_literals;

namespace {

std::string chnroutes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "58." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    return text;
}

const Json kServer = Json::parse(R"({
  "id": "hk-1", "name": "香港 1", "region": "HK",
  "outbounds": [{"type": "shadowsocks", "tag": "proxy", "server": "hk1.example.com", "server_port": 8388,
                 "method": "2022-blake3-aes-128-gcm", "password": "c2FcdiG7EGQoY2AorK7gLb=="},
                {"type": "direct", "tag": "direct"}]})");

class MobileExportHarness : public ::testing::Test {
  protected:
    // Both lists get the same two sources on the closed port, so falling back from the primary
    // fails just as fast. The file only takes effect through KAVRO_ENDPOINTS, which `run` hands to
    // the child process.
    MobileExportHarness() {
        const std::uint16_t closed = fakes::free_port();
        const std::string base = "http://127.0.0.1:" + std::to_string(closed);
        const Json sources{{"primary", base + "/a"}, {"fallback", base + "/b"}};
        write_file(home_.path / "endpoints.json",
                   dump_compact(Json{{"geositeCnSources", sources}, {"chnroutesSources", sources}}));
    }

    // The harness works out this directory in its own process, so the name is repeated here and
    // must stay equal to the program's. With a wrong name the checks that a file is absent would
    // pass without proving anything.
    fs::path data_dir() const { return home_.path / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path resources() const { return home_.path / "resources"; }

    // Runs the harness once over these requests and returns its answers by id, without the id.
    std::map<std::string, Json> run(const std::vector<Json>& requests) {
        const fs::path input = home_.path / "requests.jsonl";
        {
            // The inner block closes the stream, which flushes it before the child opens the file.
            // The compact dump has no line breaks, so one request stays one line.
            std::ofstream out(input, std::ios::binary);
            for (const auto& r : requests) out << dump_compact(r) << '\n';
        }
        SpawnOptions o;
        // The shell is there only to redirect standard input. The paths arrive as $0 and $1 and
        // are never parsed as shell text, so blanks in them do no harm, and `exec` makes the exit
        // status the harness's own.
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  input.string()};
        o.env = {{"HOME", home_.path.string()},
                 {"XDG_DATA_HOME", (home_.path / "data").string()},
                 {"XDG_CONFIG_HOME", (home_.path / "config").string()},
                 {"KAVRO_RUNTIME_BASE", (home_.path / "var-lib").string()},
                 {"KAVRO_RESOURCE_DIR", resources().string()},
                 {"KAVRO_ENDPOINTS", (home_.path / "endpoints.json").string()}};
        // Standard output has to hold the answers alone to be read line by line; the error text is
        // kept apart for the failure message.
        o.separate_stderr = true;
        auto outcome = run_to_completion(o, 120s);
        std::map<std::string, Json> answers;
        // The empty map makes a caller's `answers["..."]` a null value, so its comparisons fail
        // after the real reason has been reported.
        if (!outcome) {
            ADD_FAILURE() << outcome.message();
            return answers;
        }
        EXPECT_TRUE(outcome->status && outcome->status->success()) << outcome->output.err;
        std::istringstream lines(outcome->output.out);
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            // Output that is not JSON or has no id is passed over. If two answers share an id the
            // later one wins, so the requests of one run need different ids.
            if (!j || !j->contains("id")) continue;
            const std::string id = json_at(*j, {"id"}).get<std::string>();
            // Without the id an answer can be compared as a whole with `error(...)`, which also
            // catches unexpected extra members.
            j->erase("id");
            answers[id] = *j;
        }
        return answers;
    }

    static Json request(const char* id, Json args) {
        return Json{{"id", id}, {"cmd", "build_mobile_config"}, {"args", std::move(args)}};
    }
    static Json export_args(bool smart_split) {
        return Json{{"nodeId", "hk-1"},
                    {"smartSplit", smart_split},
                    {"token", "t-1"},
                    {"nodes", Json::array({kServer})}};
    }
    static Json error(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

    // The exported text, parsed, after `check` of the stand-in engine has accepted it.
    Json checked_document(const Json& answer) {
        EXPECT_EQ(json_at(answer, {"ok"}), true) << answer;
        // A failed export has no text, and reading one from it would throw; the null document lets
        // the caller's checks fail instead.
        if (!json_at(answer, {"value"}).is_string()) return Json();
        const std::string text = json_at(answer, {"value"}).get<std::string>();
        // This shows the text is compact, but only while no exported value holds a blank. The
        // server's display name does hold one, so it must not reach the document.
        EXPECT_EQ(text.find_first_of("\n "), std::string::npos);
        write_file(home_.path / "export.json", text);
        auto outcome = fakes::engine_check(home_.path / "export.json");
        EXPECT_TRUE(outcome && outcome->status && outcome->status->success())
            << (outcome ? outcome->output.err : outcome.message());
        return parse_json(text).value_or(Json());
    }

    TempDir home_{"mobile-export"};
};

}  // namespace

TEST_F(MobileExportHarness, ExportsTheConnectionDocumentWithoutDesktopKeys) {
    auto answers = run({request("plain", export_args(false))});
    const Json doc = checked_document(answers["plain"]);
    // The whole list is compared, so a returning `interface_name` or `strict_route`, or a second
    // inbound, fails here. The resources folder is empty in this test: a plain export needs none
    // of the lists.
    EXPECT_EQ(json_at(doc, {"inbounds"}),
              Json::parse(R"([{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
        "auto_route":true,"mtu":1400,"stack":"gvisor","tag":"tun-in","type":"tun"}])"));
    EXPECT_EQ(json_at(doc, {"outbounds"}).size(), 2u);
    EXPECT_EQ(json_at(doc, {"outbounds", 0, "method"}), "2022-blake3-aes-128-gcm");
    EXPECT_EQ(json_at(doc, {"route", "rules"}).size(), 3u);  // no domestic rules without smart split
    // Nothing was refreshed, written or remembered.
    EXPECT_FALSE(fs::exists(data_dir() / "rules" / "geosite-cn.srs"));
    EXPECT_FALSE(fs::exists(data_dir() / "rules-manifest.json"));
}

TEST_F(MobileExportHarness, FailuresAnswerTheFirstFailingStep) {
    // Each request spoils one thing in otherwise valid arguments, so each answer can be tied to
    // one step.
    Json no_token = export_args(false);
    no_token.erase("token");
    Json bad_chain = export_args(false);
    // This id lacks the "direct:" prefix of a subscription server. "direct:jp-1" below has the
    // right form, but this user has imported no subscription, so it gets further and fails with a
    // different answer.
    bad_chain["chainNodeId"] = "hk-2";
    Json missing_exit = export_args(false);
    missing_exit["chainNodeId"] = "direct:jp-1";
    Json no_nodes = export_args(false);
    no_nodes.erase("nodes");
    Json bad_server = export_args(false);
    // An address from a private range, which a server may not have.
    bad_server["nodes"][0]["outbounds"][0]["server"] = "192.168.1.10";
    // All five go through one process, so a failed request must not keep the later ones from being
    // answered.
    auto answers =
        run({request("token", no_token), request("chain", bad_chain), request("exit", missing_exit),
             request("nodes", no_nodes), request("server", bad_server)});
    EXPECT_EQ(answers["token"], error("登录状态已失效，请重新登录。"));
    EXPECT_EQ(answers["chain"], error("链式代理出口必须是另一条已导入的本机订阅线路。"));
    EXPECT_EQ(answers["exit"], error("订阅线路不存在，请重新导入订阅链接。"));
    EXPECT_EQ(json_at(answers["nodes"], {"ok"}), false);
    // Only the name of the absent argument is looked for, not the full wording.
    EXPECT_NE(json_at(answers["nodes"], {"error"}).get<std::string>().find("nodes"), std::string::npos)
        << answers["nodes"];
    EXPECT_EQ(answers["server"], error("线路包含无效或非公网服务器地址。"));
}

// The refresh installs the shipped rule sets (fresh, so no download) and the export names them.
TEST_F(MobileExportHarness, SmartSplitRefreshesFromTheInstalledCopies) {
    write_file(resources() / "route-rules" / "domestic-domains.json", R"({"domainSuffix":["cn","163.com"]})");
    write_file(resources() / "route-rules" / "sing-box" / "chnroutes.txt", chnroutes(1000));
    write_file(resources() / "route-rules" / "sing-box" / "geosite-cn.srs", std::string(3000, '\x01'));
    auto answers = run({request("split", export_args(true))});
    const Json doc = checked_document(answers["split"]);
    // The document must name the copy in the data directory and not the shipped file under
    // resources, which shows that the refresh has installed it.
    const std::string geosite = (data_dir() / "rules" / "geosite-cn.srs").string();
    EXPECT_EQ(json_at(doc, {"route", "rule_set"}), Json::parse(R"([{"format":"binary","path":")" + geosite +
                                                               R"(","tag":"geosite-cn","type":"local"}])"));
    // Three basic rules, the suffixes, the networks and one for the rule set.
    ASSERT_EQ(json_at(doc, {"route", "rules"}).size(), 6u);
    EXPECT_EQ(json_at(doc, {"route", "rules", 3, "domain_suffix"}), Json::array({"cn", "163.com"}));
    EXPECT_EQ(json_at(doc, {"route", "rules", 4, "ip_cidr"}).size(), 1000u);
    EXPECT_EQ(json_at(doc, {"dns", "rules"}).size(), 2u);
}

// Without a network and without usable copies the refresh fails silently; the lists' own
// failures are the answer.
TEST_F(MobileExportHarness, SmartSplitWithoutRuleData) {
    // Nothing is installed yet. The suffix list is read before the networks, so it is the one
    // reported missing although both are.
    auto without_suffixes = run({request("split", export_args(true))});
    EXPECT_EQ(without_suffixes["split"], error("找不到资源文件：route-rules/domestic-domains.json"));

    write_file(resources() / "route-rules" / "domestic-domains.json", R"({"domainSuffix":["cn"]})");
    auto without_routes = run({request("split", export_args(true))});
    EXPECT_EQ(without_routes["split"], error("找不到资源文件：route-rules/sing-box/chnroutes.txt"));

    // A string stands where an array is expected. The networks are still missing, yet the suffix
    // error is the answer, which confirms the order of the two steps.
    write_file(resources() / "route-rules" / "domestic-domains.json", R"({"domainSuffix":"cn"})");
    auto bad_suffixes = run({request("split", export_args(true))});
    EXPECT_EQ(bad_suffixes["split"], error("内置国内域名规则格式无效。"));
}
