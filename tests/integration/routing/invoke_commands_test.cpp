// The rule-set and ad-block commands as the page calls them, through the command harness: a real
// child process fed JSON lines, on a machine of its own, against the fake download sources.
#include <gtest/gtest.h>

#include <sstream>

#include "adblock/adblock_rules.h"
#include "fake_sources_env.h"
#include "platform/process.h"
#include "routing/rule_sets.h"
#include "support/json_reads.h"
#include "unit/routing/routing_test_env.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace routing_test;
using namespace std::chrono_literals;

namespace {

// Calling instance() while namespace-scope objects are built registers the environment before
// main() runs the tests. GoogleTest only calls SetUp() on environments it knows by then;
// registered later, server_ would still be null when a test first used server().
const auto* const kSources = FakeSources::instance();

// Each run() starts a new process on the same TempMachine, so whatever a later run sees of an
// earlier one came through files, not memory. GoogleTest builds a new fixture object per test, so
// two tests share no machine, only the fake server that SetUp() resets.
class InvokeCommands : public ::testing::Test {
  protected:
    void SetUp() override { reset_sources(); }

    // One run of the harness over `requests`; the answers by id.
    std::map<std::string, Json> run(const std::vector<Json>& requests) {
        const fs::path input = machine_.data_dir().parent_path() / "requests.jsonl";
        std::string lines;
        for (const auto& r : requests) lines += dump_compact(r) + "\n";
        write_file(input, lines);
        SpawnOptions o;
        o.program = "/bin/sh";
        // After -c and its script, sh takes the next argument as $0 and the one after as $1, here
        // the harness and the request file. The quotes keep paths with spaces whole, and exec puts
        // the harness in the shell's place, so the exit status is its own.
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  input.string()};
        // std::getenv gives null for an unset name, so all four must be set in this process by
        // now. FakeSources::SetUp() sets KAVRO_ENDPOINTS, which points the child at the same fake
        // server whose log the tests read.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "KAVRO_RESOURCE_DIR", "KAVRO_ENDPOINTS"})
            o.env.emplace_back(name, std::getenv(name));
        o.env.emplace_back("KAVRO_RUNTIME_BASE", (machine_.data_dir().parent_path() / "var-lib").string());
        o.output = OutputMode::Capture;
        // Standard error is kept apart because every line of standard output is parsed as JSON
        // below; the error text serves as the failure message.
        o.separate_stderr = true;
        auto outcome = run_to_completion(o, 180s);
        std::map<std::string, Json> answers;
        if (!outcome) {
            ADD_FAILURE() << outcome.message();
            return answers;
        }
        EXPECT_TRUE(outcome->status && outcome->status->success()) << outcome->output.err;
        std::istringstream out(outcome->output.out);
        for (std::string line; std::getline(out, line);) {
            auto j = parse_json(line);
            EXPECT_TRUE(j) << line;
            // Answers are found by id, not by position. An id that was not answered has no entry,
            // and operator[] in the tests then yields a null Json, which fails the comparison
            // instead of throwing.
            if (j && j->contains("id")) answers[json_at(*j, {"id"}).get<std::string>()] = *j;
        }
        return answers;
    }

    static Json request(const std::string& id, const std::string& cmd, const Json& args = Json::object()) {
        return Json{{"id", id}, {"cmd", cmd}, {"args", args}};
    }
    // Builds the whole answer, so comparing with it also catches an extra or missing key, not just
    // a wrong value.
    static Json ok(const std::string& id, const Json& value) {
        return Json{{"id", id}, {"ok", true}, {"value", value}};
    }
    static Json error(const std::string& id, const std::string& text) {
        return Json{{"id", id}, {"ok", false}, {"error", text}};
    }

    TempMachine machine_;
};

}  // namespace

TEST_F(InvokeCommands, RuleSetStatusAndUpdate) {
    write_file(machine_.resources() / kRuleSetSeedFolder / kGeositeFile, std::string(2048, 'S'));
    write_file(machine_.resources() / kRuleSetSeedFolder / kChnroutesFile, chnroutes_with(1000, 5));

    // The seeds lie in the resources, yet status reports not ready and no manifest appears: asking
    // for the status installs nothing. The second request carries an argument the command does not
    // know, and the answer is the same.
    auto first = run({request("status", "get_rule_status"), request("other", "get_rule_status", {{"x", 1}})});
    EXPECT_EQ(first["status"], ok("status", {{"ready", false}, {"updatedAt", nullptr}}));
    EXPECT_EQ(first["other"], ok("other", {{"ready", false}, {"updatedAt", nullptr}}));
    EXPECT_FALSE(fs::exists(machine_.data_dir() / kRulesManifestFile));

    auto second = run({request("update", "update_rules")});
    const Json& update = second["update"];
    ASSERT_EQ(json_at(update, {"ok"}), true) << dump_compact(update);
    EXPECT_EQ(json_at(update, {"value", "reusedCache"}), false);
    ASSERT_TRUE(json_at(update, {"value", "updatedAt"}).is_string());
    EXPECT_EQ(json_at(update, {"value"}).size(), 2u);

    auto third = run({request("status", "get_rule_status"), request("again", "update_rules")});
    EXPECT_EQ(third["status"],
              ok("status", {{"ready", true}, {"updatedAt", json_at(update, {"value", "updatedAt"})}}));
    EXPECT_EQ(json_at(third["again"], {"value", "reusedCache"}), false);  // a forced update always downloads
    // One request from the "update" run and one from "again". The log belongs to the server, so it
    // adds up over child processes.
    EXPECT_EQ(requests_to("/cdn/rule-set/geosite-cn.srs"), 2u);

    // Only the site list fails, at both of its sources. The pair from the earlier runs is still
    // there, so the update answers ok with reusedCache true rather than with an error.
    add_fault(Json::array({{{"path", "/cdn/rule-set/geosite-cn.srs"}, {"status", 404}},
                           {{"path", "/raw/rule-set/geosite-cn.srs"}, {"status", 404}}}));
    auto offline = run({request("update", "update_rules")});
    EXPECT_EQ(json_at(offline["update"], {"value", "reusedCache"}), true);
}

TEST_F(InvokeCommands, AdblockSettingsAndRules) {
    // Counted from the built-in list itself, so the expected number follows when that list
    // changes. It is the ruleCount before any download.
    const std::size_t builtin = parse_hosts_domains(builtin_adblock_hosts()).size();
    auto first = run({
        request("get", "get_adblock_settings"),
        request("bad", "set_adblock_settings",
                {{"enabled", false}, {"allowlist", {"ok.com", "bad_name.com"}}}),
        request("missing", "set_adblock_settings", {{"enabled", true}}),
        request("mistyped", "set_adblock_settings", {{"enabled", "yes"}, {"allowlist", Json::array()}}),
        request("texts", "set_adblock_settings", {{"enabled", true}, {"allowlist", {"a.com", 7}}}),
    });
    EXPECT_EQ(first["get"],
              ok("get", {{"allowlist", Json::array()}, {"enabled", false}, {"ruleCount", builtin}}));
    EXPECT_EQ(first["bad"], error("bad", "允许名单包含无效域名。"));
    EXPECT_EQ(first["missing"],
              error("missing", "command set_adblock_settings missing required key allowlist"));
    EXPECT_EQ(json_at(first["mistyped"], {"ok"}), false);
    EXPECT_NE(json_at(first["mistyped"], {"error"}).get<std::string>().find("enabled"), std::string::npos);
    EXPECT_EQ(json_at(first["texts"], {"ok"}), false);
    // None of the four refused calls left a settings file, not even "bad", whose first domain is
    // fine: one invalid entry refuses the whole list.
    EXPECT_FALSE(fs::exists(machine_.data_dir() / "adblock-settings.json"));

    // The third run shows what was stored: " Example.COM " is trimmed and lowercased to
    // "example.com", and the blank entry is dropped without an error.
    auto second = run({
        request("set", "set_adblock_settings", {{"enabled", true}, {"allowlist", {" Example.COM ", "  "}}}),
        request("update", "update_adblock_rules"),
    });
    EXPECT_EQ(second["set"], ok("set", {{"ok", true}}));
    EXPECT_EQ(second["update"], ok("update", {{"ruleCount", 151}}));

    auto third = run({request("get", "get_adblock_settings")});
    EXPECT_EQ(third["get"],
              ok("get", {{"allowlist", {"example.com"}}, {"enabled", true}, {"ruleCount", 151}}));

    add_fault(Json::array(
        {{{"path", "/raw/data/hosts"}, {"status", 500}}, {{"path", "/cdn/data/hosts"}, {"close", true}}}));
    auto failed = run({request("update", "update_adblock_rules"), request("get", "get_adblock_settings")});
    EXPECT_EQ(failed["update"], error("update", "广告规则下载失败，继续使用现有规则。"));
    // The failed download keeps the 151 downloaded rules; the count does not fall back to the
    // built-in list.
    EXPECT_EQ(json_at(failed["get"], {"value", "ruleCount"}), 151);
}
