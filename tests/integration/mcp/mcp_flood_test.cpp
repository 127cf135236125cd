// Agents that flood the local MCP endpoint, through the real listener: one agent's failing and
// repeated calls cannot push another agent's audit entries or the user's own actions out of the
// log, nor its requests another agent's pending confirmation out of the list; refusals name their
// latest causes; in a full log every outcome keeps an entry and an id of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/audit_log.h"
#include "agents/mcp_store.h"
#include "core/file_helpers.h"
#include "integration/mcp/raw_http.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

struct Agent {
    std::string id;
    std::string token;
};

class McpFloodTest : public AppFixture {
  protected:
    void SetUp() override {
        // Port 0 in the stored settings: the listener binds a port the system chooses.
        write_file(data_dir() / "mcp-config.json",
                   R"({"enabled":false,"port":0,"agents":[],"pendingConfirmations":[],"auditLog":)" +
                       stored_log().dump() + "}");
        AppFixture::SetUp();
        switch_on();
    }

    // The audit log in the settings file before the program starts.
    virtual Json stored_log() const { return Json::array(); }

    void switch_on() {
        auto state = call("set_mcp_enabled", {{"enabled", true}});
        ASSERT_TRUE(state) << state.message();
        port_ = json_at(*state, {"port"}).get<std::uint16_t>();
    }

    Agent issue(const std::string& name, const Json& scopes, const Json& permissions) {
        auto created = call(
            "create_mcp_agent",
            {{"name", name}, {"clientType", "custom"}, {"scopes", scopes}, {"permissions", permissions}});
        EXPECT_TRUE(created) << created.message();
        if (!created) return {};
        return {json_at(*created, {"agent", "id"}), json_at(*created, {"plainToken"})};
    }

    std::string head(const Agent& agent, const std::string& extra = {}) const {
        return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + agent.token +
               "\r\n" + extra;
    }

    // The tool's structured answer (its error object when it failed).
    Json use(const Agent& agent, const std::string& tool, const Json& arguments = Json::object()) {
        const Json request = {{"jsonrpc", "2.0"},
                              {"id", 7},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
        auto reply = send_raw(port_, http_request("POST", "/mcp", head(agent), request.dump()));
        EXPECT_TRUE(reply);
        if (!reply) return Json();
        EXPECT_EQ(reply->status, 200) << reply->raw;
        return json_at(reply->json(), {"result", "structuredContent"});
    }

    std::shared_ptr<McpStore> store() { return mcp_store(*mcp_context(ctx())); }
    std::deque<AuditLogEntry> audit_log() { return store()->settings.copy()->auditLog; }
    std::vector<PendingConfirmation> confirmations() {
        return store()->settings.copy()->pendingConfirmations;
    }

    std::uint16_t port_ = 0;
    // Applying a routing plan has the engine check the new configuration: the build's stand-in.
    ScopedEnv engine_{"KAVRO_RESOURCE_DIR", KAVRO_TEST_RESOURCE_DIR};
};

const Json kNothingAllowed = Json::array({false, false, false, false, false});

}  // namespace

TEST_F(McpFloodTest, AFloodingAgentLeavesTheOthersEntriesAndTheUsersActions) {
    const Agent reader = issue("甲", Json::array({"read"}), kNothingAllowed);
    // No scope that any tool knows: every call of its fails.
    const Agent flooder = issue("乙", Json::array({"nothing"}), kNothingAllowed);
    const Agent poller = issue("丙", Json::array({"read"}), kNothingAllowed);
    EXPECT_EQ(json_at(use(reader, "get_capabilities"), {"agentAuthorization", "agentName"}), "甲");
    EXPECT_EQ(json_at(use(reader, "get_vpn_status", {{"probeExitIp", false}}), {"connected"}), false);
    const std::deque<AuditLogEntry> before = audit_log();
    ASSERT_EQ(before.size(), 6u);  // switched on, three agents made, two calls

    // 101 failing calls, over every tool and names that are no tool, then 100 status calls.
    const std::vector<std::string> tools = {
        "get_capabilities",      "get_vpn_status",      "list_servers",
        "connect_vpn",           "disconnect_vpn",      "diagnose_connection",
        "preview_routing_rules", "apply_routing_rules", "rollback_routing_rules"};
    for (int i = 0; i < 101; ++i) {
        const std::string tool =
            i % 10 == 9 ? "no_such_tool_" + std::to_string(i) : tools[i % 10 % tools.size()];
        EXPECT_EQ(json_at(use(flooder, tool), {"ok"}), false) << tool;
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(json_at(use(poller, "get_vpn_status", {{"probeExitIp", false}}), {"connected"}), false);

    const std::deque<AuditLogEntry> after = audit_log();
    // Every entry from before is still there, unchanged.
    for (const auto& entry : before)
        EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry.summary;
    // The flood left one entry per outcome alike in all but its time (per tool refused for its
    // scope, per name that is no tool, one for the status), each counting its calls; two should a
    // minute have ended in between.
    std::map<std::string, std::vector<AuditLogEntry>> by_actor;
    for (const auto& entry : after) by_actor[entry.actor].push_back(entry);
    const auto counted = [](const std::vector<AuditLogEntry>& entries) {
        const std::string lead = "同类结果共 ";
        std::size_t n = 0;
        for (const auto& entry : entries) {
            const auto at = entry.summary.find(lead);
            n += at == std::string::npos ? 1 : std::stoul(entry.summary.substr(at + lead.size()));
        }
        return n;
    };
    EXPECT_EQ(counted(by_actor["乙"]), 101u);
    EXPECT_GE(by_actor["乙"].size(), tools.size() + 10);
    EXPECT_LE(by_actor["乙"].size(), 2 * tools.size() + 10);
    for (const auto& entry : by_actor["乙"]) EXPECT_EQ(entry.status, "error");
    EXPECT_EQ(counted(by_actor["丙"]), 100u);
    EXPECT_LE(by_actor["丙"].size(), 2u);
    EXPECT_TRUE(
        by_actor["丙"][0].summary.starts_with("读取 VPN 状态（connected=false）（此后 60 秒内同类结果共 "))
        << by_actor["丙"][0].summary;

    // The counts reach the file with the next save.
    store()->flush_settings();
    auto saved = parse_mcp_settings(read_file(data_dir() / "mcp-config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->auditLog, audit_log());
}

TEST_F(McpFloodTest, AnotherAgentsRequestsLeaveAPendingPlanApprovable) {
    const Agent planner = issue("甲", Json::array({"read", "modify"}), kNothingAllowed);
    const Agent asker = issue("乙", Json::array({"modify"}), kNothingAllowed);

    // A direct rule is beyond the planner's pre-authorisation: the user has to approve it.
    const Json preview = use(
        planner, "preview_routing_rules",
        {{"rules",
          Json::array({{{"ruleType", "domain_suffix"}, {"value", "example.com"}, {"outbound", "direct"}}})}});
    ASSERT_EQ(json_at(preview, {"authorization", "requiresUserConfirmation"}), true) << preview;
    const std::string plan_confirmation = json_at(preview, {"authorization", "confirmationId"});

    const std::string refusal =
        "TOO_MANY_PENDING_CONFIRMATIONS: 当前 Agent 已有 10 "
        "个请求等待用户确认，请等待用户在客户端处理或请求过期后再试。";
    int asked = 0;
    for (int i = 0; i < 100; ++i) {
        const Json answer = use(asker, "disconnect_vpn");
        if (answer.value("status", "") == "requires_user_confirmation") {
            ++asked;
            continue;
        }
        EXPECT_EQ(json_at(answer, {"error"}), refusal) << i;
    }
    EXPECT_EQ(asked, 10);
    const auto list = confirmations();
    EXPECT_EQ(list.size(), 11u);
    EXPECT_EQ(
        std::count_if(list.begin(), list.end(),
                      [&](const PendingConfirmation& c) { return c.confirmationId == plan_confirmation; }),
        1);

    // The user can still approve the planner's request, and the plan is approved with it.
    auto approved =
        call("resolve_mcp_confirmation", {{"confirmationId", plan_confirmation}, {"approve", true}});
    ASSERT_TRUE(approved) << approved.message();
    for (const auto& c : confirmations()) {
        if (c.confirmationId == plan_confirmation) {
            EXPECT_EQ(c.status, "approved");
        }
    }
    const auto policy = store()->routing_policy.copy();
    EXPECT_TRUE(policy->pendingPlans.at(json_at(preview, {"planId"}).get<std::string>()).userApproved);

    // Resolving one of the asker's requests makes room for one more of its own.
    const std::string own = confirmations()[0].confirmationId;
    ASSERT_TRUE(call("resolve_mcp_confirmation", {{"confirmationId", own}, {"approve", false}}));
    EXPECT_EQ(json_at(use(asker, "disconnect_vpn"), {"status"}), "requires_user_confirmation");
    EXPECT_EQ(json_at(use(asker, "disconnect_vpn"), {"error"}), refusal);
}

TEST_F(McpFloodTest, RefusalsNameTheirLatestCauses) {
    const Agent agent = issue("甲", Json::array({"read"}), kNothingAllowed);
    for (const std::string origin :
         {"https://first.example", "https://second.example", "https://latest.example"}) {
        auto reply = send_raw(port_, http_request("POST", "/mcp", head(agent, "Origin: " + origin + "\r\n"),
                                                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 403);
    }
    const auto log = audit_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].tool, "http_guard");
    EXPECT_EQ(log[0].summary,
              "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://latest.example）的跨站请求。；"
              "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://second.example）的跨站请求。；"
              "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://first.example）的跨站请求。"
              "（此后 60 秒内同类请求共被拒绝 3 次）");
}

// Changes of the routing keep a record each, with its own version, and another agent's distinct
// previews stay named however many refusals and failing calls come after them.
TEST_F(McpFloodTest, EveryChangeAndEveryDistinctPreviewKeepsItsOwnEntry) {
    const Json proxy_rules_allowed = Json::array({false, false, true, false, false});
    const Agent changer = issue("甲", Json::array({"read", "modify"}), proxy_rules_allowed);
    const Agent previewer = issue("乙", Json::array({"read"}), proxy_rules_allowed);
    const Agent flooder = issue("丙", Json::array({"read"}), kNothingAllowed);

    const auto preview = [&](const Agent& agent, const std::string& value) {
        const Json plan = use(
            agent, "preview_routing_rules",
            {{"rules", Json::array({{{"ruleType", "domain"}, {"value", value}, {"outbound", "proxy"}}})}});
        EXPECT_TRUE(plan.contains("planId")) << plan;
        return plan.value("planId", std::string());
    };
    std::vector<std::uint64_t> versions;
    for (const std::string value : {"one.example.com", "two.example.com"}) {
        const Json applied = use(changer, "apply_routing_rules", {{"planId", preview(changer, value)}});
        ASSERT_EQ(applied.value("status", ""), "applied") << applied;
        versions.push_back(json_at(applied, {"policyVersion"}));
    }
    for (int i = 0; i < 2; ++i) {
        const Json rolled = use(changer, "rollback_routing_rules");
        ASSERT_TRUE(rolled.contains("policyVersion")) << rolled;
        versions.push_back(json_at(rolled, {"policyVersion"}));
    }
    std::vector<std::string> plans;
    for (int i = 0; i < 11; ++i)
        plans.push_back(preview(previewer, "p" + std::to_string(i) + ".example.com"));

    // Requests with tokens of nobody, and an agent calling tools that do not exist.
    const Agent nobody{"", "kavro_mcp_" + std::string(64, '0')};
    for (int i = 0; i < 200; ++i) {
        auto reply = send_raw(
            port_, http_request("POST", "/mcp", head(nobody), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
    }
    for (int i = 0; i < 150; ++i) use(flooder, "no_such_tool_" + std::to_string(i));

    const auto log = audit_log();
    std::vector<std::uint64_t> recorded;
    std::vector<std::string> previews;
    for (auto entry = log.rbegin(); entry != log.rend(); ++entry) {
        if (entry->actor == "甲" && entry->tool != "preview_routing_rules") {
            EXPECT_EQ(entry->summary.find("同类结果"), std::string::npos) << entry->summary;
            ASSERT_TRUE(entry->policyVersion) << entry->summary;
            recorded.push_back(*entry->policyVersion);
        }
        if (entry->actor == "乙") previews.push_back(entry->summary);
    }
    EXPECT_EQ(recorded, versions);
    ASSERT_EQ(previews.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i)
        EXPECT_NE(previews[i].find(plans[i]), std::string::npos) << previews[i];
}

namespace {

// A log stored full, as earlier versions left it: 100 actions and 20 refusals, written within the
// current second, whose ids repeat ("audit_<second>_101" for every action once the log was full).
class McpFullLogTest : public McpFloodTest {
  protected:
    Json stored_log() const override {
        Json log = Json::array();
        for (int i = 0; i < 20; ++i)
            log.push_back(
                {{"id", "audit_" + std::to_string(stored_at_) + "_121"},
                 {"timestamp", stored_at_},
                 {"actor", "unknown"},
                 {"tool", "http_guard"},
                 {"status", "rejected"},
                 {"summary", "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（h" + std::to_string(i) + "）。"},
                 {"policyVersion", nullptr}});
        for (int i = 0; i < 100; ++i)
            log.push_back({{"id", "audit_" + std::to_string(stored_at_) + "_101"},
                           {"timestamp", stored_at_},
                           {"actor", "user"},
                           {"tool", "update_mcp_agent"},
                           {"status", "ok"},
                           {"summary", "stored " + std::to_string(i)},
                           {"policyVersion", nullptr}});
        return log;
    }

    // The ids the program gave: each its own, and none that a stored entry bears.
    void expect_own_ids(const std::deque<AuditLogEntry>& log) const {
        std::set<std::string> stored_ids;
        std::set<std::string> stored_summaries;
        for (const auto& entry : stored_log()) {
            stored_ids.insert(json_at(entry, {"id"}).get<std::string>());
            stored_summaries.insert(json_at(entry, {"summary"}).get<std::string>());
        }
        std::set<std::string> seen;
        for (const auto& entry : log) {
            if (stored_summaries.contains(entry.summary)) continue;
            EXPECT_FALSE(stored_ids.contains(entry.id)) << entry.id << " " << entry.summary;
            EXPECT_TRUE(seen.insert(entry.id).second) << entry.id << " " << entry.summary;
        }
    }

    const std::uint64_t stored_at_ = unix_now_seconds();
};

// The failure a call of `apply_routing_rules` for a plan that does not exist leaves.
std::string plan_not_found(const std::string& plan) {
    return "PLAN_NOT_FOUND: 未找到分流计划 '" + plan + "'，请先调用 preview_routing_rules。";
}

}  // namespace

// In a full log, one agent's failing applies of plans X, Y and X within a second leave X counted
// twice in X's entry and Y named in its own, round after round, and again after a restart.
TEST_F(McpFullLogTest, AlternatingFailuresKeepTheirOwnEntriesAndIds) {
    const Agent agent = issue("甲", Json::array({"read", "modify"}), kNothingAllowed);
    const auto rounds = [&](int first, int last) {
        for (int round = first; round <= last; ++round) {
            const std::string x = "plan_x_" + std::to_string(round);
            const std::string y = "plan_y_" + std::to_string(round);
            for (const std::string& plan : {x, y, x})
                EXPECT_EQ(json_at(use(agent, "apply_routing_rules", {{"planId", plan}}), {"error"}),
                          plan_not_found(plan));
        }
        const auto log = audit_log();
        EXPECT_EQ(log.size(), kAuditLogLimit + kRefusalEntryLimit);
        for (int round = first; round <= last; ++round) {
            const std::string x = plan_not_found("plan_x_" + std::to_string(round));
            const std::string y = plan_not_found("plan_y_" + std::to_string(round));
            const auto entries_of = [&](const std::string& summary) {
                return std::count_if(log.begin(), log.end(), [&](const AuditLogEntry& e) {
                    return e.actor == "甲" && e.summary.starts_with(summary);
                });
            };
            EXPECT_EQ(entries_of(y), 1) << "round " << round;
            EXPECT_EQ(entries_of(y + "（"), 0) << "round " << round;
            // X's entry counts both; two should a minute have ended in between.
            EXPECT_GE(entries_of(x), 1) << "round " << round;
            EXPECT_LE(entries_of(x), 2) << "round " << round;
        }
        expect_own_ids(log);
    };
    rounds(1, 4);

    // After a restart the ids go on where the file left them.
    store()->flush_settings();
    app_.reset();
    app_ = Application::create(host_, options_);
    switch_on();
    rounds(5, 6);
    store()->flush_settings();
    auto saved = parse_mcp_settings(read_file(data_dir() / "mcp-config.json"));
    ASSERT_TRUE(saved) << saved.message();
    EXPECT_EQ(saved->auditLog, audit_log());
}

// A refused request counts only into its own cause's entry: a request without Host, one from a
// foreign page and another without Host leave the foreign page's refusal on record.
TEST_F(McpFullLogTest, ARefusalNeverErasesAnotherRefusal) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (int round = 0; round < 4; ++round) {
        const std::string page = "https://page" + std::to_string(round) + ".example";
        for (const std::string& head : {std::string(), host + "Origin: " + page + "\r\n", std::string()}) {
            auto reply = send_raw(port_, http_request("POST", "/mcp", head, ping));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 403);
        }
        const auto log = audit_log();
        const auto named = std::count_if(log.begin(), log.end(), [&](const AuditLogEntry& e) {
            return e.summary.find("（" + page + "）") != std::string::npos;
        });
        EXPECT_EQ(named, 1) << page;
        for (const auto& entry : log) {
            if (entry.summary.starts_with("FORBIDDEN_ORIGIN: ")) {
                EXPECT_EQ(entry.summary.find("MISSING_HOST"), std::string::npos) << entry.summary;
            }
        }
        expect_own_ids(log);
    }
}
