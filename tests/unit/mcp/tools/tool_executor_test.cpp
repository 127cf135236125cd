// The tool call executor in this process without an application: the service switch, tool names,
// every tool's scope refusal, the permission refusals, the argument readers, and the tools and
// branches that need neither an engine nor the network, with their audit entries.
#include <gtest/gtest.h>

#include "agents/disconnect.h"
#include "agents/mcp_store.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "mcp/tools/diagnose_connection.h"
#include "mcp/tools/tool_executor.h"
#include "mcp/tools/tool_support.h"
#include "routing/policy_store.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"
#include "util/async.h"

using kavro::testing::json_at;

using namespace kavro;
using kavro::testing::TempDir;
using kavro::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Builds the caller's identity in memory; no test registers it in the store. The name is derived
// from the id, so the audit tests can expect the actor "助手 agent_a". Permissions are positional:
// the tests below use the first flag for connecting, the second for switching servers, the third
// for proxy rules and the fifth for disconnecting without a question. Left out, they grant none of
// these, so a tool refuses or asks.
McpAgent make_agent(std::vector<std::string> scopes, AgentPermissions permissions = {},
                    std::string id = "agent_a") {
    McpAgent agent;
    agent.id = std::move(id);
    agent.name = "助手 " + agent.id;
    agent.clientType = "cursor";
    agent.scopes = std::move(scopes);
    agent.permissions = permissions;
    return agent;
}

// For tests where a missing scope must not hide the error under test.
const std::vector<std::string> kAllScopes{"read", "diagnose", "modify"};

// Each test gets its own data folder, runtime, desktop state and store, so policy versions, audit
// entries and rate limits start afresh. Tests drive the tools through call() or error(), then look
// at the store directly. They also write to the store to stand in for the user, for instance by
// marking a request as approved.
class ToolExecutor : public ::testing::Test {
  protected:
    // The order matters: the context holds the state, and the store is obtained through the
    // context. The store the tests hold is the one the tools use, which is why a change made here
    // shows in the next call.
    void SetUp() override {
        state_ = DesktopState::create(runtime_.executor());
        context_ = McpContext{nullptr, dir_, state_, runtime_.executor()};
        store_ = mcp_store(context_);
        // Set explicitly, because a disabled service refuses every name before anything else is
        // looked at. The lock lasts for this one statement; holding it across a call would block
        // the tool, which needs the same settings.
        store_->settings.lock()->enabled = true;
    }

    // Runs one tool call to its end and blocks the test thread meanwhile. The context is copied on
    // each call, so a test may change context_ between two calls and the next one sees it.
    // Arguments may be any JSON value, since the tools must also cope with a number, null or an
    // array.
    Result<Json> call(const McpAgent& agent, const std::string& tool, Json arguments = Json::object()) {
        // The parameters are taken by value, so the coroutine's frame owns them while it is
        // suspended. The optional is the form handed to run_sync; the coroutine puts a result in
        // it on every path that returns, and the star below takes it out again.
        auto run = [](McpContext c, McpAgent a, std::string n,
                      Json args) -> awaitable<std::optional<Result<Json>>> {
            co_return co_await mcp_call_tool(std::move(c), std::move(a), std::move(n), std::move(args));
        };
        return *run_sync(runtime_.executor(), run(context_, agent, tool, std::move(arguments)));
    }
    // For calls that must fail: returns the message for comparison and, if the tool answered after
    // all, reports the answer in the failure text. EXPECT is needed here, as the ASSERT macros
    // only work in functions that return void.
    std::string error(const McpAgent& agent, const std::string& tool, Json arguments = Json::object()) {
        auto r = call(agent, tool, std::move(arguments));
        EXPECT_FALSE(r) << tool << " answered " << (r ? r->dump() : "");
        return r.message();
    }
    // Returns a copy, newest entry first, so audit()[0] is what the last recorded call wrote. A
    // held copy doesn't change with later calls.
    std::deque<AuditLogEntry> audit() { return store_->settings.copy()->auditLog; }
    // Also newest first: each new request moves the older ones one place back, so an index is only
    // good until the next request is filed.
    std::vector<PendingConfirmation> confirmations() { return store_->settings.copy()->pendingConfirmations; }

    // Declaration order is construction order: dir_ is built from home_, so home_ must come first.
    // Destruction runs backwards, which releases the store, context and state before the runtime
    // whose executor they were given, and removes the folder last.
    TempDir home_{"tools"};
    fs::path dir_ = home_.path / "data";
    Runtime runtime_{2};
    std::shared_ptr<DesktopState> state_;
    McpContext context_;
    std::shared_ptr<McpStore> store_;
};

}  // namespace

// Tool names are matched exactly, so a capital letter makes a name unknown. The switch is tested
// before the name: once the service is off, a real tool and an invented one get the same answer,
// which doesn't reveal which names exist.
TEST_F(ToolExecutor, SwitchedOffServiceAndUnknownNames) {
    const McpAgent agent = make_agent(kAllScopes);
    EXPECT_EQ(error(agent, "Get_vpn_status"), "UNKNOWN_TOOL: 未知的 MCP 工具 'Get_vpn_status'。");
    EXPECT_EQ(error(agent, ""), "UNKNOWN_TOOL: 未知的 MCP 工具 ''。");
    store_->settings.lock()->enabled = false;
    for (const char* tool : {"get_vpn_status", "no_such_tool"})
        EXPECT_EQ(error(agent, tool), "MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。");
    EXPECT_TRUE(audit().empty());  // errors are recorded by the caller
}

TEST_F(ToolExecutor, ScopeRefusals) {
    const std::string no_read = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。";
    struct Case {
        std::vector<std::string> scopes;
        std::string tool;
        std::string refusal;
    };
    // Scopes are compared as exact text: "Read", "read " with a trailing blank and "MODIFY" all
    // count as missing. Nor does one scope imply another: an agent with "diagnose" and "modify"
    // still can't call a tool that wants "read".
    const std::vector<Case> cases{
        {{"diagnose", "modify"}, "get_capabilities", no_read},
        {{"Read"}, "get_vpn_status", no_read},
        {{"read "}, "list_servers", no_read},
        {{"read", "diagnose"},
         "connect_vpn",
         "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法连接或切换 VPN。"},
        {{"read"}, "disconnect_vpn", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。"},
        {{"modify"}, "diagnose_connection", "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'diagnose' 权限。"},
        {{"diagnose"}, "preview_routing_rules", "INSUFFICIENT_SCOPE: 当前 Agent 缺少预览权限。"},
        {{"read"},
         "apply_routing_rules",
         "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法应用分流规则。"},
        {{"MODIFY"},
         "rollback_routing_rules",
         "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法回滚分流配置。"},
    };
    for (const auto& c : cases) {
        // Every permission granted: nothing of the tool runs before the scope test.
        EXPECT_EQ(error(make_agent(c.scopes, {true, true, true, true, true}), c.tool), c.refusal) << c.tool;
    }
    // Either of two scopes suffices where the tool accepts two.
    EXPECT_EQ(error(make_agent({"read"}), "diagnose_connection"),
              "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。");
    // The complaint about missing rules proves that the call got past the scope test. "read" opens
    // the preview as well, as the preview test below shows, while "diagnose" alone was refused
    // above.
    EXPECT_EQ(error(make_agent({"modify"}), "preview_routing_rules"), "MISSING_RULES: 请提供 rules 数组。");
    // A refusal leaves no trace in the store: no audit entry, and no request that the user would
    // have to answer.
    EXPECT_TRUE(audit().empty());
    EXPECT_TRUE(confirmations().empty());
}

// Follows the order of the checks in connect_vpn: the permission to connect, then the permission
// to switch if another server is running, then the list of authorised nodes. Each expected message
// shows how far a call got.
TEST_F(ToolExecutor, ConnectPermissionsAndSwitchTest) {
    const std::string no_connect = "PERMISSION_DENIED: 用户未授权此 Agent 自动发起 VPN 连接。";
    const std::string no_switch = "PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。";
    const std::string no_nodes = "NO_AUTHORIZED_NODES: 当前账号没有已授权的可用节点。";
    EXPECT_EQ(error(make_agent({"modify"}), "connect_vpn", {{"nodeId", "a"}}), no_connect);

    // The part before the bar is the running server's id. With "a|b", asking for "a" is no switch,
    // while asking for "b" is one, even though "b" is the second part of the key.
    state_->active_connection_key.store(std::string("a|b"));
    const McpAgent connect_only = make_agent({"modify"}, {true, false, false, false, false});
    struct Case {
        Json arguments;
        std::string expected;
    };
    // An empty text is still an id, and it differs from "a", so it counts as a switch. A number,
    // an empty object and an array carry no usable id; they pass the switch test and fail only at
    // the empty node list.
    const std::vector<Case> cases{
        {{{"nodeId", "b"}}, no_switch}, {{{"nodeId", ""}}, no_switch},
        {{{"nodeId", "a"}}, no_nodes},  // the running server: no switch
        {{{"nodeId", 7}}, no_nodes},    // not a text: absent
        {Json::object(), no_nodes},     {Json::array({"b"}), no_nodes},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(connect_only, "connect_vpn", c.arguments), c.expected) << c.arguments;
    // With the second flag set as well, "b" is no longer stopped as a switch and gets as far as
    // the node list.
    EXPECT_EQ(
        error(make_agent({"modify"}, {true, true, false, false, false}), "connect_vpn", {{"nodeId", "b"}}),
        no_nodes);

    // Without a connection any id passes the switch test and must be on the list.
    state_->active_connection_key.store(std::nullopt);
    // One known node is enough to change the error: the list is no longer empty, so the tool now
    // looks the id up and names the one it didn't find.
    state_->last_nodes.store({Json{{"id", "x"}}});
    EXPECT_EQ(error(connect_only, "connect_vpn", {{"nodeId", "b"}}),
              "NODE_NOT_AUTHORIZED: 节点 'b' 不存在或不在当前用户授权范围内。");
    EXPECT_EQ(error(connect_only, "connect_vpn", {{"nodeId", ""}}),
              "NODE_NOT_AUTHORIZED: 节点 '' 不存在或不在当前用户授权范围内。");
    // smartSplit of another type changes nothing in the policy.
    const auto version = store_->routing_policy.copy()->policyVersion;
    EXPECT_FALSE(call(connect_only, "connect_vpn", {{"nodeId", "b"}, {"smartSplit", "false"}}));
    // The text "false" is not a boolean, so smart split stays on. The version is compared too,
    // because a policy change would raise it even if the value ended up the same.
    EXPECT_TRUE(store_->routing_policy.copy()->smartSplit);
    EXPECT_EQ(store_->routing_policy.copy()->policyVersion, version);
    EXPECT_TRUE(audit().empty());
}

// The readers never convert. A value of the wrong type gives the same empty result as an absent
// one, and so the tools treat a mistyped argument as one that wasn't given.
TEST_F(ToolExecutor, ArgumentReaders) {
    const Json args{{"s", "x"},  {"b", false},  {"n", 3},
                    {"neg", -3}, {"frac", 1.5}, {"big", 18446744073709551615ull}};
    EXPECT_EQ(text_argument(args, "s"), "x");
    EXPECT_EQ(text_argument(args, "n"), std::nullopt);
    EXPECT_EQ(text_argument(Json::array({"s"}), "s"), std::nullopt);
    // Compares with a present false: an empty optional is not equal to false, so this also proves
    // that false is told apart from absent.
    EXPECT_EQ(bool_argument(args, "b"), false);
    EXPECT_EQ(bool_argument(args, "s"), std::nullopt);
    EXPECT_EQ(unsigned_argument(args, "n"), 3u);
    // This is the largest 64-bit value, 2^64 - 1. It must come through whole, not by way of a
    // signed or floating-point number.
    EXPECT_EQ(unsigned_argument(args, "big"), 18446744073709551615ull);
    EXPECT_EQ(unsigned_argument(args, "neg"), std::nullopt);
    EXPECT_EQ(unsigned_argument(args, "frac"), std::nullopt);
    EXPECT_EQ(unsigned_argument(args, "s"), std::nullopt);
    // Parsed text takes another route than the literals above: the JSON parser stores a
    // non-negative integer as unsigned, while a C++ int literal makes a signed one. Both must read
    // as unsigned.
    EXPECT_EQ(unsigned_argument(*parse_json(R"({"v": 5})"), "v"), 5u);
    // A JSON null has no members to search; the lookup gives null instead of throwing.
    EXPECT_EQ(argument(Json(nullptr), "s"), nullptr);
}

TEST_F(ToolExecutor, ReadToolsAnswerAndAudit) {
    // The preferred mode comes from this file. While no mode is active, it is also the effective
    // one; once active_mode holds "tun" further down, that takes precedence.
    write_file(dir_ / "tunnel-mode.json", R"({"mode":"proxy"})");
    const McpAgent agent = make_agent({"read"}, {false, false, true, false, false});
    // This tool takes no arguments, so a bare number in their place must neither fail nor change
    // the answer. The next call, with an empty object, is compared with it as a whole.
    auto caps = call(agent, "get_capabilities", 42);
    ASSERT_TRUE(caps) << caps.message();
    EXPECT_EQ(*call(agent, "get_capabilities"), *caps);
    EXPECT_EQ(json_at(*caps, {"tunnelMode"}),
              (Json{{"activeMode", nullptr}, {"effectiveMode", "proxy"}, {"preferredMode", "proxy"}}));
    // The fifth rule type is listed although it is not supported, so a client has to read the
    // "supported" flag and not just the presence of the name.
    EXPECT_EQ(json_at(*caps, {"supportedRuleTypes", 4, "ruleType"}), "process_name");
    EXPECT_EQ(json_at(*caps, {"supportedRuleTypes", 4, "supported"}), false);
    EXPECT_EQ(json_at(*caps, {"agentAuthorization", "permissions", "allowAddProxyRules"}), true);
    EXPECT_EQ(json_at(*caps, {"agentAuthorization", "agentId"}), "agent_a");
    const Json& presets = json_at(*caps, {"verifiedServicePresets"});
    ASSERT_EQ(presets.size(), 12u);
    EXPECT_EQ(json_at(presets, {0, "id"}), "alibaba");
    EXPECT_TRUE(json_at(presets, {0}).contains("defaultOutbound") &&
                json_at(presets, {0}).contains("source"));
    state_->active_mode.store(std::string("tun"));
    EXPECT_EQ(json_at((*call(agent, "get_capabilities")), {"tunnelMode", "effectiveMode"}), "tun");

    // Three kinds of node: a complete one, an object with nothing usable but a password, and a
    // value that isn't an object. All three are counted, so one odd entry can't make the whole
    // list fail.
    state_->last_nodes.store({Json{{"id", "direct:s1"}, {"name", "S1"}, {"outbounds", {{{"type", "socks"}}}}},
                              Json{{"password", "secret"}}, Json(5)});
    auto servers = call(agent, "list_servers", nullptr);
    ASSERT_TRUE(servers) << servers.message();
    EXPECT_EQ(json_at(*servers, {"count"}), 3);
    // The protocol is taken from the type of the node's first outbound, and the missing region
    // becomes an empty text.
    EXPECT_EQ(json_at(*servers, {"servers", 0}), (Json{{"id", "direct:s1"},
                                                       {"name", "S1"},
                                                       {"protocol", "socks"},
                                                       {"region", ""},
                                                       {"source", "subscription"}}));
    EXPECT_EQ(json_at(*servers, {"servers", 1}), (Json{{"id", "node"},
                                                       {"name", "VPN 节点"},
                                                       {"protocol", "vless"},
                                                       {"region", ""},
                                                       {"source", "account"}}));
    EXPECT_EQ(json_at(*servers, {"note"}), "所有节点私钥、UUID 与订阅链接均已脱敏隐藏。");

    // Not connected: nothing probed, the policy's summary.
    auto status = call(agent, "get_vpn_status", {{"probeExitIp", "false"}});
    ASSERT_TRUE(status) << status.message();
    // Compared as a whole, so a field added to or dropped from the answer fails here. A fresh
    // policy already has version 1 and a first snapshot, "snap_initial"; the simulated failure
    // test counts on that snapshot too.
    EXPECT_EQ(*status, (Json{{"activeCustomRuleCount", 0},
                             {"connected", false},
                             {"currentNode", nullptr},
                             {"customRules", Json::array()},
                             {"exitInfo", nullptr},
                             {"lastDiffSummary", nullptr},
                             {"lastSnapshotId", "snap_initial"},
                             {"policyVersion", 1},
                             {"preferredTunnelMode", "proxy"},
                             {"smartSplit", true},
                             {"tunnelMode", nullptr}}));

    // The three capability calls of the minute are one entry that counts them.
    const auto log = audit();
    // Five calls succeeded: three for capabilities, one for servers, one for status. The merged
    // entry keeps its place as the oldest, at index 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].summary, "读取 VPN 状态（connected=false）");
    EXPECT_EQ(log[0].policyVersion, 1u);
    EXPECT_EQ(log[1].summary, "列出已授权可用节点（共 3 个）");
    EXPECT_EQ(log[1].tool, "list_servers");
    EXPECT_EQ(log[2].summary, "查询平台、内核与预授权能力边界（此后 60 秒内同类结果共 3 次）");
    for (const auto& e : log) {
        EXPECT_EQ(e.actor, "助手 agent_a");
        EXPECT_EQ(e.status, "ok");
    }
}

// Follows a disconnect request through its states: pending, approved, consumed. An approval works
// once, for the agent that asked, for the connection it was given for and before it expires. In
// every other case but a used one, the tool files a new request and leaves the connection alone.
TEST_F(ToolExecutor, DisconnectConfirmations) {
    const McpAgent asking = make_agent({"modify"});
    const Json disconnected{{"connected", false}, {"policyVersion", 1}, {"status", "disconnected"}};

    // An id that no record has is not taken over: the tool files a request and gives it an id of
    // its own.
    auto asked = call(asking, "disconnect_vpn", {{"confirmationId", "confirm_disc_1"}});
    ASSERT_TRUE(asked) << asked.message();
    EXPECT_EQ(json_at(*asked, {"status"}), "requires_user_confirmation");
    const std::string id = json_at(*asked, {"confirmationId"});
    EXPECT_TRUE(id.starts_with("confirm_disc_"));
    auto list = confirmations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].confirmationId, id);
    EXPECT_EQ(list[0].action, "disconnect_vpn");
    EXPECT_EQ(list[0].summary, "Agent '助手 agent_a' 请求断开当前正在运行的 VPN 隧道连接");
    EXPECT_EQ(list[0].status, "pending");
    // A request lives 600 seconds from its creation, and both times come from the same record, so
    // the comparison doesn't depend on how long the call took.
    EXPECT_EQ(list[0].expiresAt, list[0].createdAt + 600);
    EXPECT_EQ(audit()[0].status, "pending_confirmation");
    EXPECT_EQ(audit()[0].summary, "请求断开 VPN（超出预授权，等待用户在客户端确认）");

    // Still pending: another request. Approved for this agent: consumed, then disconnected.
    EXPECT_EQ(json_at((*call(asking, "disconnect_vpn", {{"confirmationId", id}})), {"status"}),
              "requires_user_confirmation");
    // The new request went to the front, so the first one is now at index 1. That is the one
    // approved below.
    ASSERT_EQ(confirmations().size(), 2u);
    // Every request has an id of its own.
    EXPECT_NE(confirmations()[0].confirmationId, id);
    // Finds a record by id, since indexes move with each request. An unknown id gives a default
    // record, whose values then fail the caller's expectations.
    const auto record = [&](const std::string& wanted) {
        for (const auto& c : confirmations())
            if (c.confirmationId == wanted) return c;
        return PendingConfirmation{};
    };
    {
        // As approved for the connection it asked about.
        auto settings = store_->settings.lock();
        // Plays the user's part by writing the approval straight into the store. The connection
        // has to be recorded with it, because the tool compares it with the one running when the
        // approval is used. The inner block ends the lock before the next call.
        settings->pendingConfirmations[1].status = "approved";
        settings->pendingConfirmations[1].connection = current_connection(*state_);
    }
    // Another agent, or the id of a plan's confirmation, does not use it.
    EXPECT_EQ(
        json_at((*call(make_agent({"modify"}, {}, "agent_b"), "disconnect_vpn", {{"confirmationId", id}})),
                {"status"}),
        "requires_user_confirmation");
    // The other agent's attempt filed a third request and left the approval untouched, so its
    // owner can still use it in the next step.
    ASSERT_EQ(confirmations().size(), 3u);
    EXPECT_EQ(*call(asking, "disconnect_vpn", {{"confirmationId", id}}), disconnected);
    EXPECT_EQ(record(id).status, "consumed");
    EXPECT_TRUE(record(id).resolvedAt.has_value());
    EXPECT_EQ(audit()[0].summary, "已断开 VPN 连接");
    // Used up: named again, it says so and neither disconnects nor files a new request.
    const std::size_t filed = confirmations().size();
    // The list holds three records at this point: the other agent's, the unused second request and
    // the consumed one. The count must stay at three, or an agent that repeats its call would keep
    // asking the user.
    const Json used = *call(asking, "disconnect_vpn", {{"confirmationId", id}});
    EXPECT_EQ(json_at(used, {"status"}), "confirmation_already_used");
    EXPECT_EQ(json_at(used, {"connected"}), false);
    EXPECT_EQ(confirmations().size(), filed);

    // An approval for a connection that has since been replaced is no approval.
    {
        // Index 1 is the second request of the same agent: the other agent's is in front of it and
        // the consumed one behind. Agent, status and expiry are all in order, so only the
        // connection can make the tool refuse.
        auto settings = store_->settings.lock();
        settings->pendingConfirmations[1].status = "approved";
        settings->pendingConfirmations[1].connection = current_connection(*state_);
    }
    // Changes what current_connection reports without a real connection, so the approval recorded
    // just above no longer matches.
    state_->supersede_connect_attempts();
    EXPECT_EQ(
        json_at((*call(asking, "disconnect_vpn", {{"confirmationId", confirmations()[1].confirmationId}})),
                {"status"}),
        "requires_user_confirmation");

    // An expired approval is no approval.
    {
        // Index 0 is the request filed by the step before. Its expiry is set to the current
        // second, which already counts as expired: an approval must end later than the moment it
        // is used.
        auto settings = store_->settings.lock();
        settings->pendingConfirmations[0].status = "approved";
        settings->pendingConfirmations[0].expiresAt = unix_now_seconds();
    }
    EXPECT_EQ(
        json_at((*call(asking, "disconnect_vpn", {{"confirmationId", confirmations()[0].confirmationId}})),
                {"status"}),
        "requires_user_confirmation");

    // Pre-authorised: at once, an approval passed along stays approved.
    const std::size_t before = confirmations().size();
    {
        // The refused call filed one more request, which moved the expired record to index 1. It
        // gets another 600 seconds here, so that it is a live approval the tool could use up but
        // must not.
        auto settings = store_->settings.lock();
        settings->pendingConfirmations[1].status = "approved";
        settings->pendingConfirmations[1].expiresAt = unix_now_seconds() + 600;
    }
    EXPECT_EQ(*call(make_agent({"modify"}, {false, false, false, false, true}), "disconnect_vpn",
                    {{"confirmationId", confirmations()[1].confirmationId}}),
              disconnected);
    // The fifth permission flag answers the question beforehand: nothing is filed and nothing
    // consumed.
    EXPECT_EQ(confirmations().size(), before);
    EXPECT_EQ(confirmations()[1].status, "approved");
}

// A preview only stores a plan; the policy in force keeps its version. Whether the user must be
// asked depends on the agent's permissions and on what the rules do: this agent may add proxy
// rules but not direct ones.
TEST_F(ToolExecutor, PreviewFilesPlansAndConfirmations) {
    const McpAgent agent = make_agent({"read"}, {false, false, true, false, false});
    EXPECT_EQ(error(agent, "preview_routing_rules", 42), "MISSING_RULES: 请提供 rules 数组。");
    // Rules that are present but not an array are a format error, unlike absent ones, which gave
    // MISSING_RULES above. Only the start of the message is compared, as the details after it are
    // not fixed here.
    for (const Json& bad : {Json(nullptr), Json{{"ruleType", "domain"}}})
        EXPECT_TRUE(error(agent, "preview_routing_rules", {{"rules", bad}})
                        .starts_with("INVALID_RULES_FORMAT: 规则参数格式无效："));
    // This rule names no outbound. It is refused rather than given a default, since a guess would
    // decide where the traffic goes.
    EXPECT_TRUE(
        error(agent, "preview_routing_rules", {{"rules", {{{"ruleType", "domain"}, {"value", "a.com"}}}}})
            .starts_with("INVALID_RULES_FORMAT: 规则参数格式无效："));
    // An empty array is well-formed but asks for nothing, so it has an error code of its own.
    EXPECT_TRUE(
        error(agent, "preview_routing_rules", {{"rules", Json::array()}}).starts_with("INVALID_RULES_EMPTY"));

    // A proxy rule is pre-authorised; the operation of another type reads as "add".
    auto plain =
        call(agent, "preview_routing_rules",
             {{"operation", 5},
              {"smartSplit", "true"},
              {"rules", {{{"type", "domain_suffix"}, {"value", "example.com"}, {"outbound", "proxy"}}}}});
    ASSERT_TRUE(plain) << plain.message();
    EXPECT_EQ(json_at(*plain, {"operation"}), "add");
    EXPECT_EQ(json_at(*plain, {"networkModified"}), false);
    // The third flag covers this rule, so the plan is approved from the start and there is no
    // confirmation to refer to.
    EXPECT_EQ(json_at(*plain, {"authorization", "confirmationId"}), nullptr);
    EXPECT_EQ(json_at(*plain, {"authorization", "userApproved"}), true);
    EXPECT_EQ(json_at(*plain, {"changes", "targetSmartSplit"}), true);
    // The rule came in with the key "type"; the direct rule below uses "ruleType". Both spellings
    // are accepted.
    EXPECT_EQ(json_at(*plain, {"impactScope", "affectedTargets"}),
              Json::array({"domain_suffix:example.com -> proxy"}));
    EXPECT_EQ(json_at(*plain, {"basePolicyVersion"}), 1);
    EXPECT_TRUE(confirmations().empty());
    const std::string plain_id = json_at(*plain, {"planId"});
    EXPECT_EQ(audit()[0].summary, "预览分流方案 " + plain_id + "（+1 / -0，冲突 0 项）");
    EXPECT_EQ(audit()[0].policyVersion, 1u);

    // A direct rule is beyond the agent's pre-authorisation: the user is asked.
    auto asking =
        call(agent, "preview_routing_rules",
             {{"rules", {{{"ruleType", "domain"}, {"value", "b.example.org"}, {"outbound", "direct"}}}}});
    ASSERT_TRUE(asking) << asking.message();
    const std::string plan_id = json_at(*asking, {"planId"});
    // The confirmation's id is derived from the plan's: the five characters of "plan_" are cut off
    // and "confirm_" is put in front, so plan_0123456789ab would give confirm_0123456789ab. Either
    // id leads to the other.
    EXPECT_EQ(json_at(*asking, {"authorization", "confirmationId"}), "confirm_" + plan_id.substr(5));
    EXPECT_EQ(json_at(*asking, {"authorization", "requiresUserConfirmation"}), true);
    const auto list = confirmations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].planId, plan_id);
    EXPECT_EQ(list[0].action, "apply_routing_rules");
    EXPECT_EQ(list[0].status, "pending");
    // The request ends together with its plan, so an approval can't outlast what it approves.
    EXPECT_EQ(list[0].expiresAt, json_at(*asking, {"expiresAt"}).get<std::uint64_t>());
    EXPECT_EQ(list[0].summary, "Agent '助手 agent_a' 请求应用分流计划 " + plan_id +
                                   "（新增 1 条，移除 0 条，含直连范围变更）");

    // Both plans are kept, the approved one and the one still waiting. They are in the file on
    // disk as well by the time the call returns.
    const auto stored = store_->routing_policy.copy()->pendingPlans;
    EXPECT_EQ(stored.count(plain_id), 1u);
    EXPECT_EQ(stored.count(plan_id), 1u);
    EXPECT_EQ(parse_routing_policy_state(kavro::testing::read_file(dir_ / "custom-routing.json"))
                  ->pendingPlans.size(),
              2u);

    // Applying it without the user's approval asks again, and records nothing.
    const std::size_t entries = audit().size();
    // The same agent id with another scope: a plan belongs to the id, not to the scopes its author
    // had when previewing it.
    const McpAgent modifier = make_agent({"modify"}, {}, "agent_a");
    auto needs = call(modifier, "apply_routing_rules", {{"planId", plan_id}});
    ASSERT_TRUE(needs) << needs.message();
    EXPECT_EQ(json_at(*needs, {"status"}), "requires_user_confirmation");
    EXPECT_EQ(json_at(*needs, {"confirmationId"}), "confirm_" + plan_id.substr(5));
    // The caller's own confirmation id comes back in the answer, though no record has it. Naming
    // an id is not an approval: the tool still asks.
    EXPECT_EQ(
        json_at((*call(modifier, "apply_routing_rules", {{"planId", plan_id}, {"confirmationId", "x"}})),
                {"confirmationId"}),
        "x");
    // Another agent's approved plan needs an approval of its own.
    EXPECT_EQ(
        json_at((*call(make_agent({"modify"}, {}, "agent_b"), "apply_routing_rules", {{"planId", plain_id}})),
                {"status"}),
        "requires_user_confirmation");
    EXPECT_EQ(audit().size(), entries);
}

// Goes through the checks in order: is there an id, is there such a plan or snapshot, has the plan
// expired, do the versions match. None of the refusals is audited.
TEST_F(ToolExecutor, ApplyAndRollbackRefusals) {
    const McpAgent agent = make_agent({"modify"});
    const std::string missing = "MISSING_PLAN_ID: 请提供 preview_routing_rules 生成的 planId。";
    // An array has no planId, and a number isn't text; both read as missing. Only a text reaches
    // the search for the plan.
    EXPECT_EQ(error(agent, "apply_routing_rules", Json::array()), missing);
    EXPECT_EQ(error(agent, "apply_routing_rules", {{"planId", 5}}), missing);
    EXPECT_EQ(error(agent, "apply_routing_rules", {{"planId", "plan_x"}}),
              "PLAN_NOT_FOUND: 未找到分流计划 'plan_x'，请先调用 preview_routing_rules。");
    // An empty text is an id like any other and is searched for. The ids are case-sensitive, so
    // "SNAP_INITIAL" doesn't find "snap_initial".
    EXPECT_EQ(error(agent, "rollback_routing_rules", {{"snapshotId", ""}}),
              "SNAPSHOT_NOT_FOUND: 未找到快照 ''。");
    EXPECT_EQ(error(agent, "rollback_routing_rules", {{"snapshotId", "SNAP_INITIAL"}}),
              "SNAPSHOT_NOT_FOUND: 未找到快照 'SNAP_INITIAL'。");
    // The first snapshot has to go before the empty case can occur. The number 3 is read as no id
    // at all, hence the complaint about the list and not about a snapshot named 3.
    store_->routing_policy.lock()->snapshots.clear();
    EXPECT_EQ(error(agent, "rollback_routing_rules", {{"snapshotId", 3}}),
              "SNAPSHOT_EMPTY: 当前没有可恢复的历史快照。");

    // Version checks, on a plan of this agent, at the very second it expires: still valid then. The
    // clock stands still there, however long the calls take.
    const std::uint64_t second = unix_now_seconds();
    // Replaces the clock for the calls that follow. The second is captured by value, and the
    // plan's expiry is set to the same number, so the boundary is hit exactly.
    context_.unix_now = [second] { return second; };
    // Put into the store directly, not through a preview, so that base version and expiry can be
    // chosen. It is marked as approved, or the tool would stop to ask the user.
    RoutingPlan plan;
    plan.planId = "plan_0123456789ab";
    plan.agentId = agent.id;
    plan.basePolicyVersion = 1;
    plan.userApproved = true;
    plan.expiresAt = second;
    store_->routing_policy.lock()->pendingPlans[plan.planId] = plan;
    // The plan's base, version 1, agrees with the policy. Only the caller's expectation of version
    // 2 is wrong, so only that check can fail.
    EXPECT_EQ(error(agent, "apply_routing_rules", {{"planId", plan.planId}, {"expectedPolicyVersion", 2}}),
              "POLICY_VERSION_CONFLICT (409): 期望策略版本为 v2，但当前实际版本为 "
              "v1。其他操作已修改分流配置，请重新预览。");
    // Now the other way round: the caller expects 3 and the policy is at 3, but the plan was built
    // on 1.
    store_->routing_policy.lock()->policyVersion = 3;
    EXPECT_EQ(
        error(agent, "apply_routing_rules", {{"planId", plan.planId}, {"expectedPolicyVersion", 3}}),
        "POLICY_VERSION_CONFLICT (409): 计划 'plan_0123456789ab' 基于旧版本 v1 构建，但当前策略已演进至 v3。"
        "为防止相互覆盖，请重新调用 preview_routing_rules。");
    // A negative number isn't an unsigned argument and counts as absent, so both calls skip the
    // first check and fail in the same way at the plan's base version.
    EXPECT_EQ(error(agent, "apply_routing_rules", {{"planId", plan.planId}, {"expectedPolicyVersion", -2}}),
              error(agent, "apply_routing_rules", {{"planId", plan.planId}}));
    // One second past its end, the plan is expired. Its base version is still out of date as well,
    // so this message shows that expiry is tested before the versions.
    store_->routing_policy.lock()->pendingPlans[plan.planId].expiresAt = second - 1;
    EXPECT_EQ(error(agent, "apply_routing_rules", {{"planId", plan.planId}}),
              "PLAN_EXPIRED: 分流计划 'plan_0123456789ab' 已过期，请重新预览生成新计划。");
    EXPECT_TRUE(audit().empty());
}

// Applies a plan whose verification is made to fail, and checks that the old policy is back. The
// apply takes a snapshot, changes the policy, fails and restores that snapshot, all in one call.
TEST_F(ToolExecutor, SimulatedFailureRestoresTheSnapshot) {
    const McpAgent agent = make_agent({"modify"});
    const CustomRouteRule rule{"r1", "domain", "a.example.com", "proxy", std::nullopt, std::nullopt, "t", 1};
    RoutingPlan plan;
    plan.planId = "plan_00000000fa11";
    plan.agentId = agent.id;
    plan.basePolicyVersion = 1;
    // The plan differs from the starting policy in two ways, a new rule and smart split off, so
    // the test can see that both are undone.
    plan.proposedRules = plan.addedRules = {rule};
    plan.targetSmartSplit = false;
    plan.userApproved = true;
    plan.simulateFailure = true;
    plan.expiresAt = unix_now_seconds() + 600;
    store_->routing_policy.lock()->pendingPlans[plan.planId] = plan;

    const std::string failed = error(agent, "apply_routing_rules", {{"planId", plan.planId}});
    const auto policy = *store_->routing_policy.copy();
    // The first snapshot and the automatic one taken before the change. The latest is at the back
    // here, unlike the audit log and the confirmations.
    ASSERT_EQ(policy.snapshots.size(), 2u);
    const std::string snapshot = policy.snapshots.back().snapshotId;
    // Named after version 1, the policy as it was before the plan.
    EXPECT_TRUE(snapshot.starts_with("snap_v1_"));
    EXPECT_EQ(policy.snapshots.back().reason, "应用计划 plan_00000000fa11 前的自动安全快照");
    const std::string reason =
        "SIMULATED_KERNEL_VERIFICATION_FAILURE: 模拟内核重载后目标路径校验失败，触发本地自动回滚保护。";
    // The restore's own verification finds no engine beside this test program.
    // The answer then says so, and does not claim that the tunnel is protected.
    EXPECT_EQ(failed,
              "AUTO_ROLLBACK_COMPLETED: 应用分流方案时验证未通过（原因：" + reason +
                  "）。本地已将分流策略恢复为上一份安全配置快照 '" + snapshot +
                  "'（当前策略版本 v3），但恢复后的验证也未通过（原因：找不到资源文件：sing-box/sing-box），"
                  "无法确认隧道当前是否处于保护状态，请在 KAVRO 客户端中检查连接状态。");
    // The apply made version 2 and the restore version 3. Versions never go back, so a plan built
    // on version 1 stays out of date although the content is the same again.
    EXPECT_EQ(policy.policyVersion, 3u);
    EXPECT_TRUE(policy.customRules.empty());
    EXPECT_TRUE(policy.smartSplit);
    // The failed plan stays in the store and isn't recorded as applied. A repeated call therefore
    // goes through the checks again and isn't answered as if the plan had taken effect.
    EXPECT_EQ(policy.pendingPlans.count(plan.planId), 1u);
    EXPECT_TRUE(policy.appliedIdempotency.empty());
    const auto log = audit();
    // One entry for the whole call: the failure and the restore are told together, with the
    // version after the restore.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, "auto_rollback");
    EXPECT_EQ(log[0].summary, "应用计划 plan_00000000fa11 验证失败（" + reason +
                                  "），本地已自动回滚至安全快照 " + snapshot + "（v3）");
    EXPECT_EQ(log[0].policyVersion, 3u);
    // A retry meets the version it moved on to.
    EXPECT_TRUE(error(agent, "apply_routing_rules", {{"planId", plan.planId}})
                    .starts_with("POLICY_VERSION_CONFLICT (409): 计划"));
}

// A call counts against the limit even if its target then turns out to be missing. Otherwise an
// agent could send bad calls without end.
TEST_F(ToolExecutor, DiagnoseRateLimitCountsAcceptedCalls) {
    const McpAgent agent = make_agent({"diagnose"});
    // Alternates between null arguments and a target that is a number. Both read as a missing
    // target, and together they use up the 15 calls.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(error(agent, "diagnose_connection", i % 2 ? Json(nullptr) : Json{{"target", 3}}),
                  "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。");
    const std::string limited =
        "RATE_LIMIT_EXCEEDED: 诊断请求过于频繁（单 Agent 每分钟最多 15 次），请稍后再试。";
    // The first call with a usable target is the sixteenth. It is refused before the target is
    // looked at, so the test needs no network.
    EXPECT_EQ(error(agent, "diagnose_connection", {{"target", "example.com"}}), limited);
    // Each agent has its own count. This call gets through to the target check, where an empty
    // text is an invalid target and not a missing one.
    EXPECT_EQ(error(make_agent({"diagnose"}, {}, "agent_b"), "diagnose_connection", {{"target", ""}}),
              "INVALID_TARGET: 诊断目标不能为空。");

    // The window slides on the monotonic clock.
    Guarded<DiagnoseRateLimiter> limiter;
    // The times are passed in, so the test covers a minute without waiting.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(check_diagnose_rate_limit(limiter, "a", start + std::chrono::seconds(i)));
    // At second 59 the calls from 0 to 14 are all inside the window. At second 60 the first one is
    // exactly 60 seconds old and drops out, which leaves room for one. That one makes it 15 again,
    // so the next is refused. The refusal at 59 wasn't counted, or there would have been no room
    // at 60.
    EXPECT_EQ(check_diagnose_rate_limit(limiter, "a", start + std::chrono::seconds(59)).message(), limited);
    EXPECT_TRUE(check_diagnose_rate_limit(limiter, "a", start + std::chrono::seconds(60)));
    EXPECT_FALSE(check_diagnose_rate_limit(limiter, "a", start + std::chrono::seconds(60)));
    EXPECT_TRUE(check_diagnose_rate_limit(limiter, "b", start));
}

// The plan is marked as approved, but for the agent that previewed it. Another agent that wants to
// apply it needs an approval that fits itself, this plan and the present time.
TEST_F(ToolExecutor, ApplyUsesOnlyTheCallersApprovalOfThatPlan) {
    const McpAgent agent = make_agent({"modify"});
    RoutingPlan plan;
    plan.planId = "plan_0000000000c1";
    plan.agentId = "agent_b";  // previewed by another agent
    plan.basePolicyVersion = 1;
    plan.userApproved = true;
    plan.expiresAt = unix_now_seconds() + 600;
    store_->routing_policy.lock()->pendingPlans[plan.planId] = plan;
    // All approvals made here share one confirmation id, and the calls below pass none, so the
    // tool has to choose by agent, plan and expiry.
    auto approval = [&](std::string agent_id, std::string plan_id, std::uint64_t expires) {
        PendingConfirmation c;
        c.confirmationId = "confirm_0000000000c1";
        c.agentId = std::move(agent_id);
        c.action = "apply_routing_rules";
        c.planId = std::move(plan_id);
        c.status = "approved";
        c.expiresAt = expires;
        return c;
    };
    const std::uint64_t now = unix_now_seconds();
    // Three near misses, each wrong in one point: the first expires this very second, the second
    // belongs to another agent, the third is for another plan. Together they mustn't add up to an
    // approval.
    store_->settings.lock()->pendingConfirmations = {approval("agent_a", plan.planId, now),
                                                     approval("agent_b", plan.planId, now + 600),
                                                     approval("agent_a", "plan_other", now + 600)};
    auto asked = call(agent, "apply_routing_rules", {{"planId", plan.planId}});
    ASSERT_TRUE(asked) << asked.message();
    EXPECT_EQ(json_at(*asked, {"status"}), "requires_user_confirmation");
    EXPECT_EQ(json_at(*asked, {"reason"}), nullptr);

    // The one that fits is appended at the back, at index 3, so the tool has to go past the three
    // others to find it.
    store_->settings.lock()->pendingConfirmations.push_back(approval("agent_a", plan.planId, now + 600));
    // Authorised: the approval is used up before the change is verified (here without an engine).
    EXPECT_TRUE(error(agent, "apply_routing_rules", {{"planId", plan.planId}})
                    .starts_with("AUTO_ROLLBACK_COMPLETED: "));
    const auto list = confirmations();
    // Used up although the change was rolled back: a further attempt would need a new approval.
    EXPECT_EQ(list[3].status, "consumed");
    EXPECT_TRUE(list[3].resolvedAt.has_value());
    // The others keep their status even though they have the same id, so the tool marks the record
    // it matched and not every record with that id.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i].status, "approved");
}
