// The local MCP endpoint for real: the window's commands switch it on and issue agents, and real
// HTTP requests over loopback connections go through the listener, the reader, the guard, token
// authentication and the JSON-RPC layer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "agents/mcp_store.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "integration/mcp/raw_http.h"
#include "mcp/http_connection.h"
#include "mcp/listener.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::string_literals;

namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";

class McpEndpointTest : public AppFixture {
  protected:
    void SetUp() override {
        // Port 0 in the stored settings: the listener binds a port the system chooses.
        write_file(data_dir() / "mcp-config.json",
                   R"({"enabled":false,"port":0,"agents":[],"pendingConfirmations":[],"auditLog":[]})");
        AppFixture::SetUp();
    }

    std::uint16_t enable() {
        auto state = call("set_mcp_enabled", {{"enabled", true}});
        EXPECT_TRUE(state) << state.message();
        if (!state) return 0;
        EXPECT_EQ(json_at(*state, {"listening"}), true);
        return json_at(*state, {"port"}).get<std::uint16_t>();
    }

    // Creates an agent and keeps its token.
    Json create_agent(const std::string& name, const Json& scopes = Json::array()) {
        auto created = call("create_mcp_agent", {{"name", name},
                                                 {"clientType", "custom"},
                                                 {"scopes", scopes},
                                                 {"permissions",
                                                  {{"allowConnect", false},
                                                   {"allowSwitchNode", false},
                                                   {"allowAddProxyRules", true},
                                                   {"allowAddDirectRules", false},
                                                   {"allowDisconnect", false}}}});
        EXPECT_TRUE(created) << created.message();
        return created ? *created : Json();
    }

    std::string auth_header(const std::string& token) const {
        return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token + "\r\n";
    }

    RawReply post(const std::string& body, const std::string& path = "/mcp") {
        auto reply = send_raw(port_, http_request("POST", path, auth_header(token_), body));
        EXPECT_TRUE(reply);
        return reply ? *reply : RawReply{};
    }

    std::deque<AuditLogEntry> audit_log() {
        auto context = mcp_context(ctx());
        return mcp_store(*context)->settings.copy()->auditLog;
    }

    std::size_t state_events() {
        std::lock_guard l(host_.mutex);
        std::size_t n = 0;
        for (const auto& [name, payload] : host_.events)
            if (name == "mcp-state-changed" && payload.is_null()) ++n;
        return n;
    }

    void start_with_agent() {
        port_ = enable();
        ASSERT_NE(port_, 0);
        const Json created = create_agent("测试 Agent");
        token_ = json_at(created, {"plainToken"});
        agent_id_ = json_at(created, {"agent", "id"});
    }

    std::uint16_t port_ = 0;
    std::string token_;
    std::string agent_id_;
};

}  // namespace

TEST_F(McpEndpointTest, CommandsSwitchTheServiceAndIssueAgents) {
    auto first = call("get_mcp_state");
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(json_at(*first, {"enabled"}), false);
    EXPECT_EQ(json_at(*first, {"listening"}), false);
    EXPECT_EQ(json_at(*first, {"port"}), 0);
    EXPECT_EQ(json_at(*first, {"clientConfigs", "codex", "configToml"}),
              "[mcp_servers.kavro]\nurl = \"http://127.0.0.1:0/mcp\"\nhttp_headers = { \"Authorization\" = "
              "\"Bearer "
              "<在下方创建 Agent 获取专属凭证>\" }\n");
    EXPECT_EQ(state_events(), 0u);

    port_ = enable();
    ASSERT_NE(port_, 0);
    EXPECT_EQ(state_events(), 1u);
    ASSERT_FALSE(audit_log().empty());
    EXPECT_EQ(audit_log()[0].summary,
              "用户在设置中开启本地 MCP 服务（127.0.0.1:" + std::to_string(port_) + "）");
    EXPECT_EQ(audit_log()[0].actor, "user");
    EXPECT_EQ(audit_log()[0].tool, "set_mcp_enabled");

    const Json created = create_agent("  Claude 助手  ", Json::array({"modify"}));
    const std::string token = json_at(created, {"plainToken"});
    const Json& agent = json_at(created, {"agent"});
    EXPECT_EQ(token.size(), 74u);
    EXPECT_EQ(json_at(agent, {"name"}), "Claude 助手");
    EXPECT_EQ(json_at(agent, {"scopes"}), Json::array({"modify"}));
    EXPECT_EQ(json_at(agent, {"id"}),
              "agent_" + json_at(agent, {"tokenHash"}).get<std::string>().substr(0, 10));
    EXPECT_EQ(json_at(agent, {"tokenPreview"}), token.substr(0, 14) + "...");
    EXPECT_EQ(json_at(agent, {"lastUsedAt"}), nullptr);
    // Snippets of the creation carry the token and the configured port (0 here), not the bound one.
    EXPECT_EQ(json_at(created, {"clientConfigs", "endpoint"}), "http://127.0.0.1:0/mcp");
    EXPECT_NE(json_at(created, {"clientConfigs", "claudeCode", "cliCommand"}).get<std::string>().find(token),
              std::string::npos);
    EXPECT_EQ(audit_log()[0].summary, "创建 Agent 授权凭证 'Claude 助手' (custom)");
    EXPECT_EQ(state_events(), 2u);
    // The file holds the digest, never the token.
    const std::string file = read_file(data_dir() / "mcp-config.json");
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_NE(file.find(json_at(agent, {"tokenHash"}).get<std::string>()), std::string::npos);

    auto state = call("get_mcp_state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json_at(*state, {"port"}), port_);
    EXPECT_EQ(json_at(*state, {"endpoint"}), "http://127.0.0.1:" + std::to_string(port_) + "/mcp");
    EXPECT_EQ(json_at(*state, {"clientConfigs", "endpoint"}), json_at(*state, {"endpoint"}));
    EXPECT_NE(dump_compact(json_at(*state, {"clientConfigs"}))
                  .find(json_at(agent, {"tokenPreview"}).get<std::string>()),
              std::string::npos);
    EXPECT_EQ(dump_compact(*state).find(token), std::string::npos);

    // The token works on the endpoint and its use is recorded.
    port_ = json_at(*state, {"port"});
    token_ = token;
    auto hello = post(kInitialize);
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.header("mcp-session-id"), "kavro-session-" + json_at(agent, {"id"}).get<std::string>());
    EXPECT_EQ(json_at(hello.json(), {"result", "serverInfo", "name"}), "kavro-local-mcp");
    auto after_use = call("get_mcp_state");
    EXPECT_FALSE(json_at(*after_use, {"agents", 0, "lastUsedAt"}).is_null());

    // Scopes and permissions change; an unknown id is refused without a trace.
    const std::size_t entries = audit_log().size();
    auto missing = call("update_mcp_agent", {{"agentId", " " + json_at(agent, {"id"}).get<std::string>()},
                                             {"scopes", Json::array()},
                                             {"permissions", Json::array({true, true, true, true, true})}});
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.message(), "未找到指定的 Agent。");
    EXPECT_EQ(audit_log().size(), entries);
    auto updated = call("update_mcp_agent", {{"agentId", json_at(agent, {"id"})},
                                             {"scopes", Json::array()},
                                             {"permissions", Json::array({true, true, true, true, true})}});
    ASSERT_TRUE(updated) << updated.message();
    EXPECT_EQ(json_at(*updated, {"agents", 0, "scopes"}), Json::array());
    EXPECT_EQ(json_at(*updated, {"agents", 0, "permissions", "allowDisconnect"}), true);

    // Revoked: refused by name, and the snippets fall back to the hint.
    auto revoked = call("revoke_mcp_agent", {{"agentId", json_at(agent, {"id"})}});
    ASSERT_TRUE(revoked) << revoked.message();
    EXPECT_FALSE(json_at(*revoked, {"agents", 0, "revokedAt"}).is_null());
    EXPECT_NE(dump_compact(json_at(*revoked, {"clientConfigs"})).find("<在下方创建 Agent 获取专属凭证>"),
              std::string::npos);
    auto refused = post(kInitialize);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(json_at(refused.json(), {"error", "message"}),
              "REVOKED_TOKEN: Agent 'Claude 助手' 的访问凭证已被用户撤销。");
    EXPECT_EQ(audit_log()[0].actor, "unauthorized");

    // Off: the switch is saved, the listener goes, the connection is refused once the loop ended.
    auto off = call("set_mcp_enabled", {{"enabled", false}, {"port", 40000}});
    ASSERT_TRUE(off) << off.message();
    EXPECT_EQ(json_at(*off, {"enabled"}), false);
    EXPECT_EQ(json_at(*off, {"listening"}), false);
    EXPECT_EQ(json_at(*off, {"port"}), 0);
    EXPECT_EQ(audit_log()[0].summary, "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）");
    bool refused_connection = false;
    for (int i = 0; i < 600 && !refused_connection; ++i) {
        const int fd = connect_from(port_);
        if (fd < 0)
            refused_connection = true;
        else
            ::close(fd);
        if (!refused_connection) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(refused_connection);
}

TEST_F(McpEndpointTest, CommandArgumentsAndNameRules) {
    for (const Json& args : {Json{{"enabled", true}, {"port", 70000}}, Json{{"enabled", true}, {"port", -1}},
                             Json{{"enabled", true}, {"port", 1.5}}, Json{{"enabled", "yes"}}}) {
        EXPECT_FALSE(call("set_mcp_enabled", args)) << args;
    }
    EXPECT_EQ(call("get_mcp_state")->at("enabled"), false);

    const Json permissions = Json::array({false, false, false, false, false});
    for (const std::string& name : {std::string(""), std::string(" \t "), std::string(65, 'x')}) {
        auto r = call(
            "create_mcp_agent",
            {{"name", name}, {"clientType", "x"}, {"scopes", Json::array()}, {"permissions", permissions}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.message(), "Agent 名称不能为空且不能超过 64 个字符。");
    }
    std::string sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four += "名";
    auto ok = call("create_mcp_agent", {{"name", sixty_four},
                                        {"clientType", " codex "},
                                        {"scopes", Json::array()},
                                        {"permissions", permissions}});
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ(json_at(*ok, {"agent", "scopes"}), Json::array({"read", "diagnose", "modify"}));
    EXPECT_EQ(json_at(*ok, {"agent", "clientType"}), "codex");
    EXPECT_EQ(audit_log()[0].summary, "创建 Agent 授权凭证 '" + sixty_four + "' ( codex )");
    auto too_long = call("create_mcp_agent", {{"name", sixty_four + "名"},
                                              {"clientType", ""},
                                              {"scopes", Json::array()},
                                              {"permissions", permissions}});
    EXPECT_FALSE(too_long);

    // Revoking an unknown id is no error: saved and audited with the id.
    auto none = call("revoke_mcp_agent", {{"agentId", "agent_nobody"}});
    ASSERT_TRUE(none) << none.message();
    EXPECT_EQ(audit_log()[0].summary, "已撤销 Agent 'agent_nobody' 的授权凭证（不影响当前 VPN 连接）");

    // Ports below 1024 are ignored; 1024 and above are stored (not bound here: only saved off).
    EXPECT_TRUE(call("set_mcp_enabled", {{"enabled", false}, {"port", 1024}}));
    EXPECT_EQ(call("get_mcp_state")->at("port"), 0);
}

TEST_F(McpEndpointTest, HttpRoutesAndRefusals) {
    start_with_agent();
    const std::string host = "Host: localhost:" + std::to_string(port_) + "\r\n";
    const std::string auth = auth_header(token_);
    const std::string session = "kavro-session-" + agent_id_;

    // Oversized: 413 before any other check.
    auto big = send_raw(port_, "POST /mcp HTTP/1.1\r\nContent-Length: 524289\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"({"error":"Request payload exceeds 512KB limit"})");
    EXPECT_EQ(big->header("content-length"), std::to_string(big->body.size()));

    // The largest body is read and served (a parse error here, as it is no JSON).
    auto largest = send_raw(port_, http_request("POST", "/mcp", auth, std::string(524288, ' ')));
    EXPECT_EQ(largest->status, 400);

    const std::size_t entries_before = audit_log().size();
    const std::size_t events_before = state_events();

    // Preflight: no token needed, fixed bytes.
    auto preflight = send_raw(port_, "OPTIONS /mcp HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(preflight->raw, preflight_response_text());
    EXPECT_EQ(preflight->raw.size(), 179u);

    // Guard refusals are audited and announced.
    auto foreign = send_raw(port_, "OPTIONS /mcp HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(
        foreign->body,
        R"({"error":{"code":-32003,"message":"FORBIDDEN_HOST: 拒绝非本机 Host 请求头（evil.example），防范 DNS Rebinding 攻击。"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(audit_log()[0].actor, "unknown");
    EXPECT_EQ(audit_log()[0].tool, "http_guard");
    EXPECT_EQ(audit_log()[0].status, "rejected");
    auto origin = send_raw(
        port_, http_request("POST", "/mcp", auth + "Origin: http://localhost:5173\r\n", kInitialize));
    EXPECT_EQ(origin->status, 403);
    EXPECT_EQ(json_at(origin->json(), {"error", "code"}), -32003);

    // Token refusals too.
    auto no_token = send_raw(port_, http_request("POST", "/mcp", host, kInitialize));
    EXPECT_EQ(no_token->status, 401);
    EXPECT_EQ(json_at(no_token->json(), {"error", "code"}), -32001);
    EXPECT_EQ(json_at(no_token->json(), {"id"}), nullptr);
    EXPECT_TRUE(
        json_at(no_token->json(), {"error", "message"}).get<std::string>().starts_with("MISSING_TOKEN: "));
    EXPECT_FALSE(no_token->header("mcp-session-id"));
    EXPECT_EQ(audit_log()[0].actor, "unauthorized");
    EXPECT_EQ(audit_log()[0].tool, "auth");
    EXPECT_EQ(audit_log().size(), entries_before + 3);
    EXPECT_EQ(state_events(), events_before + 3);

    // Routes of an authenticated request.
    auto del = send_raw(port_, http_request("DELETE", "/anything", auth));
    EXPECT_EQ(del->status, 200);
    EXPECT_EQ(del->body, R"({"ok":true})");
    EXPECT_FALSE(del->header("mcp-session-id"));

    // No event stream: clients are told so, instead of being sent an event and cut off.
    for (const char* path : {"/sse?x=1", "/mcp", "/mcp/events"}) {
        auto stream = send_raw(port_, http_request("GET", path, auth));
        EXPECT_EQ(stream->status, 405) << path;
        EXPECT_EQ(stream->header("allow"), "POST, DELETE, OPTIONS") << path;
        EXPECT_EQ(json_at(stream->json(), {"error", "code"}), -32000) << path;
        EXPECT_FALSE(stream->header("mcp-session-id"));
    }

    const std::string not_found = R"({"error":"Use POST /mcp for MCP JSON-RPC 2.0 requests."})";
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/health"},
                                                                                       {"POST", "/message"},
                                                                                       {"POST", "/MCP"},
                                                                                       {"POST", "/?x=1"},
                                                                                       {"PUT", "/mcp"}}) {
        auto r = send_raw(port_, http_request(method, path, auth, R"({"id":1,"method":"ping"})"));
        EXPECT_EQ(r->status, 404) << method << " " << path;
        EXPECT_EQ(r->body, not_found) << method << " " << path;
    }
    for (const char* path : {"/", "/mcp?x=1", "/mcpfoo", "/messages?sessionId=1"}) {
        auto r = send_raw(port_, http_request("post", path, auth, R"({"id":9,"method":"ping"})"));
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, R"({"id":9,"jsonrpc":"2.0","result":{}})") << path;
        EXPECT_EQ(r->header("mcp-session-id"), session) << path;
        EXPECT_EQ(r->header("cache-control"), "no-store");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
        EXPECT_FALSE(r->header("access-control-allow-origin"));
    }

    // Bodies: empty, not JSON, notifications, batches.
    auto empty = send_raw(port_, http_request("POST", "/mcp", auth));
    EXPECT_EQ(empty->status, 400);
    EXPECT_TRUE(json_at(empty->json(), {"error", "message"}).get<std::string>().starts_with("Parse error: "));
    EXPECT_EQ(json_at(empty->json(), {"error", "code"}), -32700);
    EXPECT_FALSE(empty->header("mcp-session-id"));

    // Nested a hundred thousand deep (the whole body, or only the id): refused before anything is
    // built, and the service answers on.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& body : {deep, R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})"}) {
        auto refused = post(body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(json_at(refused.json(), {"error", "code"}), -32700);
        EXPECT_EQ(json_at(refused.json(), {"error", "message"}),
                  "Parse error: JSON nested deeper than 128 levels");
    }

    const std::string accepted = accepted_response_text(session);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").raw, accepted);
    EXPECT_EQ(post("[]").raw, accepted);
    EXPECT_EQ(post(R"([{"method":"initialized"},{"method":"notifications/cancelled"}])").raw, accepted);
    EXPECT_EQ(post("42").raw, accepted);
    auto batch = post(
        R"([{"id":"a","method":"ping"},{"method":"notifications/initialized"},{"id":"b","method":"tools/list"}])");
    EXPECT_EQ(batch.status, 200);
    ASSERT_TRUE(batch.json().is_array());
    ASSERT_EQ(batch.json().size(), 2u);
    EXPECT_EQ(json_at(batch.json(), {0, "id"}), "a");
    EXPECT_EQ(json_at(batch.json(), {1, "id"}), "b");
    EXPECT_EQ(json_at(batch.json(), {1, "result", "tools"}).size(), 9u);

    // A Chinese answer: Content-Length counts bytes.
    auto failed_tool = post(R"({"id":3,"method":"tools/call","params":{"name":"不存在"}})");
    EXPECT_EQ(failed_tool.status, 200);
    EXPECT_EQ(failed_tool.header("content-length"), std::to_string(failed_tool.body.size()));
    EXPECT_NE(failed_tool.body.find("不存在"), std::string::npos);
    EXPECT_EQ(json_at(failed_tool.json(), {"result", "isError"}), true);
    EXPECT_EQ(audit_log()[0].status, "error");
    EXPECT_EQ(audit_log()[0].tool, "不存在");

    // Two Host headers: the last one counts.
    auto twice = send_raw(
        port_, "POST /mcp HTTP/1.1\r\nHost: evil.example\r\n" + auth + "Content-Length: 2\r\n\r\n42");
    EXPECT_EQ(twice->status, 202);
    auto twice_bad = send_raw(
        port_, "POST /mcp HTTP/1.1\r\n" + auth + "Host: evil.example\r\nContent-Length: 2\r\n\r\n42");
    EXPECT_EQ(twice_bad->status, 403);
}

TEST_F(McpEndpointTest, MalformedRequestsHearWhatWasWrongAndOnlyNothingIsMetWithSilence) {
    start_with_agent();
    const std::size_t entries = audit_log().size();
    std::string crowded = "POST /mcp HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) crowded += "X-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        std::string bytes;
        std::string cause;  // none: closed without a byte
    };
    const Case cases[] = {
        {"\r\n\r\n", "the request line names no method and path."},
        {"GET\r\n\r\n", "the request line names no method and path."},
        {"GET /" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n",
         "a line of the request head is longer than 8192 bytes."},
        {"POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "the request ended before it was whole."},
        {"POST /mcp HTTP/1.1\r\nHost: \xff\r\n\r\n", "a line of the request head is not UTF-8."},
        {crowded + "\r\n", "the request head has more than 64 header lines."},
        {"POST /mcp HTTP/1.1\r\nHo", "the request ended before it was whole."},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = send_raw(port_, c.bytes, "127.0.0.1", true);
        ASSERT_TRUE(r);
        if (c.cause.empty()) {
            EXPECT_EQ(r->raw, "");
            continue;
        }
        EXPECT_EQ(r->status, 400) << c.bytes.substr(0, 40);
        EXPECT_EQ(r->json(), (Json{{"error", {{"code", -32600}, {"message", "Invalid Request: " + c.cause}}},
                                   {"id", nullptr},
                                   {"jsonrpc", "2.0"}}))
            << c.bytes.substr(0, 40);
    }
    EXPECT_EQ(audit_log().size(), entries);
}

TEST_F(McpEndpointTest, BodiesThatAreNotUtf8OrHoldMoreThanOneValueAreParseErrors) {
    start_with_agent();
    const std::string ping = R"({"id":1,"method":"ping"})";
    struct Case {
        std::string body;
        std::string message;  // the whole message, where it is ours
    };
    const Case cases[] = {
        {"\xff", ""},
        {R"({"id":1,"method":"ping","x":")" + "\xc3"s + R"("})", ""},
        {ping + "\0garbage"s, "Parse error: parse error at byte 25: a NUL byte is not JSON text"},
        {"[" + ping + "]\0"s, "Parse error: parse error at byte 27: a NUL byte is not JSON text"},
        {ping + " " + ping, ""},
        {ping + "]", ""},
    };
    for (const auto& c : cases) {
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_FALSE(reply.header("mcp-session-id"));
        const Json error = Json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << reply.raw;
        EXPECT_EQ(json_at(error, {"error", "code"}), -32700);
        EXPECT_TRUE(json_at(error, {"id"}).is_null());
        const std::string message = json_at(error, {"error", "message"});
        EXPECT_TRUE(message.starts_with("Parse error: ") && message.size() > 13) << message;
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(McpEndpointTest, ARequestNotWholeWithinTheLimitGetsRequestTimeout) {
    start_with_agent();
    // The head never ends: once the limit has passed, the peer hears why the connection ends.
    auto r = send_raw(port_, "POST /mcp HTTP/1.1\r\nHost: localhost\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->raw.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << r->raw;
    EXPECT_EQ(json_at(r->json(), {"error", "code"}), -32000);
    EXPECT_TRUE(json_at(r->json(), {"id"}).is_null());
    EXPECT_TRUE(json_at(r->json(), {"error", "message"}).get<std::string>().starts_with("Request timeout: "))
        << r->raw;
    // A connection that sends nothing is closed without a byte.
    auto idle = send_raw(port_, "");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->raw, "");
}

TEST_F(McpEndpointTest, ListenerPeersRestartsAndBindFailures) {
    start_with_agent();
    // Any 127.0.0.0/8 peer is admitted.
    auto other_loopback =
        send_raw(port_, http_request("POST", "/mcp", auth_header(token_), kInitialize), "127.0.0.2");
    ASSERT_TRUE(other_loopback);
    EXPECT_EQ(other_loopback->status, 200);

    // Only IPv4 loopback is bound.
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port_);
        six.sin6_addr = in6addr_loopback;
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&six), sizeof six), 0);
        ::close(fd);
    }

    // Many connections at once are all served.
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            auto r = send_raw(
                port_, http_request("POST", "/mcp", auth_header(token_), R"({"id":1,"method":"ping"})"));
            if (r && r->status == 200) ++served;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(served.load(), 16);

    // Switching on again restarts the listener, also on the very port it holds.
    auto context = mcp_context(ctx());
    const auto entries = audit_log().size();
    for (int round = 0; round < 3; ++round) {
        auto again = call("set_mcp_enabled", {{"enabled", true}, {"port", port_}});
        ASSERT_TRUE(again) << again.message();
        EXPECT_EQ(json_at(*again, {"port"}), port_);
    }
    EXPECT_EQ(audit_log().size(), entries + 3);
    auto after_restart = send_raw(port_, http_request("POST", "/mcp", auth_header(token_), kInitialize));
    ASSERT_TRUE(after_restart);
    EXPECT_EQ(after_restart->status, 200);

    // A port held by someone else: the bind's error, and nothing listens afterwards.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::uint16_t held = holder.local_endpoint().port();
    const std::string failed =
        run_sync(ctx().runtime().executor(), [](McpContext c, std::uint16_t p) -> awaitable<std::string> {
            auto started = co_await start_mcp_listener(std::move(c), p);
            co_return started ? std::string("bound") : started.message();
        }(*context, held));
    EXPECT_EQ(failed,
              "无法在 127.0.0.1:" + std::to_string(held) + " 启动本地 MCP 服务：Address already in use");
    auto state = call("get_mcp_state");
    EXPECT_EQ(json_at(*state, {"listening"}), false);
    EXPECT_EQ(json_at(*state, {"enabled"}), true);

    // Stopping twice is harmless.
    stop_mcp_server(*mcp_store(*context));
    stop_mcp_server(*mcp_store(*context));
    EXPECT_FALSE(mcp_store(*context)->server_status.copy()->listening);
}

TEST_F(McpEndpointTest, EnabledSettingsStartTheServiceAtStartUp) {
    write_file(data_dir() / "mcp-config.json",
               R"({"enabled":true,"port":0,"agents":[],"pendingConfirmations":[],"auditLog":[]})");
    app_ = Application::create(host_, options_);
    app_->start_mcp_when_enabled();
    auto context = mcp_context(ctx());
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        listening = mcp_store(*context)->server_status.copy()->listening;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(listening);
    // Start-up writes no audit entry.
    EXPECT_TRUE(audit_log().empty());
    stop_mcp_service_at_exit(ctx());
    EXPECT_FALSE(mcp_store(*context)->server_status.copy()->listening);
}

// A request an agent sent before the program began to end is answered, even when the listener had
// not accepted its connection yet; a connection that has sent nothing goes and does not hold the
// exit.
TEST_F(McpEndpointTest, AtTheExitEveryRequestSentBeforeItIsAnsweredAndSilentConnectionsGo) {
    start_with_agent();
    auto context = mcp_context(ctx());
    ASSERT_TRUE(context);
    // One opening, taken by a connection that sends nothing: the requests that follow wait in the
    // listen backlog, unaccepted.
    McpServiceLimits limits;
    limits.open_connections = 1;
    limits.silent_grace = std::chrono::minutes(10);
    limits.request_time = std::chrono::minutes(10);
    auto listening =
        run_sync(ctx().runtime().executor(),
                 [](McpContext c, McpServiceLimits l) -> awaitable<std::optional<std::uint16_t>> {
                     auto started = co_await start_mcp_listener(std::move(c), 0, l);
                     co_return started ? std::optional<std::uint16_t>(*started) : std::nullopt;
                 }(*context, limits));
    ASSERT_TRUE(listening);
    port_ = *listening;
    const int silent = connect_from(port_);
    ASSERT_GE(silent, 0);
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_from(port_);
        ASSERT_GE(fd, 0);
        send_all(fd, http_request("POST", "/mcp", auth_header(token_), kInitialize));
        waiting.push_back(fd);
    }

    stop_mcp_service_at_exit(ctx());
    EXPECT_TRUE(
        wait_for_mcp_calls_at_exit(ctx(), std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    for (const int fd : waiting) {
        const RawReply reply = read_reply(fd);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_NE(reply.body.find("APP_EXITING"), std::string::npos) << reply.raw;
    }
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent connection is closed, not left open";
    ::close(silent);
}

namespace {

// An agent of its own with the given permissions and its token.
struct IssuedAgent {
    std::string id;
    std::string token;
};

Json tool_call(const std::string& name, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 7},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}};
}

}  // namespace

// Counts the times a file of a directory is replaced (written to a temporary and renamed over it)
// from its construction on.
class FileReplacements {
  public:
    FileReplacements(const std::filesystem::path& dir, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    FileReplacements(const FileReplacements&) = delete;
    ~FileReplacements() { ::close(fd_); }

    int count() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A write in place would show as a close after writing of the file itself.
                if (event->len > 0 && name_ == event->name) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

  private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

class McpHardeningTest : public McpEndpointTest {
  protected:
    IssuedAgent issue(const std::string& name, const Json& permissions) {
        auto created = call("create_mcp_agent", {{"name", name},
                                                 {"clientType", "custom"},
                                                 {"scopes", Json::array()},
                                                 {"permissions", permissions}});
        EXPECT_TRUE(created) << created.message();
        if (!created) return {};
        return {json_at(*created, {"agent", "id"}), json_at(*created, {"plainToken"})};
    }

    // The tool's structured answer (its error object when it failed).
    Json use(const IssuedAgent& agent, const std::string& name, const Json& arguments = Json::object()) {
        auto reply = send_raw(
            port_, http_request("POST", "/mcp", auth_header(agent.token), tool_call(name, arguments).dump()));
        EXPECT_TRUE(reply);
        if (!reply) return Json();
        EXPECT_EQ(reply->status, 200) << reply->raw;
        return json_at(reply->json(), {"result", "structuredContent"});
    }

    std::shared_ptr<McpStore> store() { return mcp_store(*mcp_context(ctx())); }

    std::vector<PendingConfirmation> confirmations() {
        return store()->settings.copy()->pendingConfirmations;
    }

    std::string saved_settings() {
        store()->flush_settings();
        return read_file(data_dir() / "mcp-config.json");
    }
};

TEST_F(McpHardeningTest, RefusalsAreCountedPerCauseAndNeverPushActionsOut) {
    start_with_agent();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(tool_call("get_capabilities", {}).dump()).status, 200);
    store()->wait_for_writes();
    const auto before = audit_log();
    const std::size_t events = state_events();
    FileReplacements replacements(data_dir(), "mcp-config.json");

    // Refused for their Host and for their missing token, alternately, from several clients at once.
    constexpr int kRefusals = 10000;
    constexpr int kClients = 8;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::atomic<int> next{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = next++; i < kRefusals; i = next++) {
                auto reply = send_raw(
                    port_, http_request("POST", "/mcp", i % 2 ? host : std::string("Host: evil.example\r\n"),
                                        kInitialize));
                if (!reply || reply->status != (i % 2 ? 401 : 403)) ++wrong;
            }
        });
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(wrong.load(), 0);
    store()->wait_for_writes();

    const auto after = audit_log();
    // One entry per cause, each counting its refusals; every action is still there.
    ASSERT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(std::vector(after.begin() + 2, after.end()), std::vector(before.begin(), before.end()));
    for (const auto& entry : {after[0], after[1]}) {
        EXPECT_EQ(entry.status, "rejected");
        EXPECT_NE(entry.summary.find("共被拒绝 5000 次"), std::string::npos) << entry.summary;
    }
    EXPECT_EQ(state_events(), events + 2);
    // The flood cost a write for each new entry at most; the counts reach the file with the next save.
    EXPECT_LE(replacements.count(), 3);
    EXPECT_NE(saved_settings().find("共被拒绝 5000 次"), std::string::npos);
}

TEST_F(McpHardeningTest, StartRaisesTheDescriptorLimit) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Switched off, the service still raises the limit at start: the whole program draws on it.
    app_->start_mcp_when_enabled();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
}

TEST_F(McpHardeningTest, RequestsKeepTheirLastUseInMemory) {
    start_with_agent();
    EXPECT_EQ(post(kInitialize).status, 200);
    const std::string saved = saved_settings();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 200);
    // No further write within the minute (the clock may have moved on meanwhile, so a flush would
    // write the later use), while the window sees the use.
    store()->wait_for_writes();
    EXPECT_EQ(read_file(data_dir() / "mcp-config.json"), saved);
    EXPECT_FALSE(json_at(call("get_mcp_state")->at("agents"), {0, "lastUsedAt"}).is_null());
}

TEST_F(McpHardeningTest, TokensAndUrlUserInformationNeverReachTheLog) {
    start_with_agent();
    const std::string secret = "kavro_mcp_" + std::string(64, 'e');
    auto host = send_raw(port_, "POST /mcp HTTP/1.1\r\nHost: " + secret + "\r\n\r\n");
    EXPECT_EQ(host->status, 403);
    auto origin =
        send_raw(port_, http_request("POST", "/mcp",
                                     auth_header(token_) + "Origin: http://alice:hunter2@evil.example\r\n",
                                     kInitialize));
    EXPECT_EQ(origin->status, 403);
    EXPECT_EQ(post(tool_call(secret, {}).dump()).status, 200);
    const std::string log = dump_compact(call("get_mcp_state")->at("auditLog"));
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_NE(log.find("kavro_mcp_[REDACTED]"), std::string::npos);
    EXPECT_NE(log.find("http://[REDACTED]@evil.example"), std::string::npos);
    EXPECT_EQ(saved_settings().find(secret), std::string::npos);
}

TEST_F(McpHardeningTest, AConfirmationActsOnceAndOnlyOnItsConnection) {
    port_ = enable();
    const IssuedAgent agent = issue("助手", Json::array({false, false, false, false, false}));
    const IssuedAgent other = issue("另一个", Json::array({false, false, false, false, false}));

    const Json first = use(agent, "disconnect_vpn");
    const Json second = use(other, "disconnect_vpn");
    ASSERT_EQ(json_at(first, {"status"}), "requires_user_confirmation");
    const std::string id = json_at(first, {"confirmationId"});
    EXPECT_TRUE(id.starts_with("confirm_disc_")) << id;
    EXPECT_NE(json_at(second, {"confirmationId"}), json_at(first, {"confirmationId"}));

    // Approved: carried out at once and used up; the agent naming it again changes nothing.
    ASSERT_TRUE(call("resolve_mcp_confirmation", {{"confirmationId", id}, {"approve", true}}));
    EXPECT_EQ(confirmations()[1].status, "consumed");
    const std::size_t records = confirmations().size();
    const Json again = use(agent, "disconnect_vpn", {{"confirmationId", id}});
    EXPECT_EQ(json_at(again, {"status"}), "confirmation_already_used");
    EXPECT_EQ(json_at(again, {"connected"}), false);
    EXPECT_EQ(confirmations().size(), records);
    // Another agent cannot use it either: it is asked for a confirmation of its own.
    EXPECT_EQ(json_at(use(other, "disconnect_vpn", {{"confirmationId", id}}), {"status"}),
              "requires_user_confirmation");

    // A request asked about a connection that has since changed is no longer carried out.
    const std::string stale = json_at(use(agent, "disconnect_vpn"), {"confirmationId"});
    ASSERT_TRUE(call("disconnect"));
    auto refused = call("resolve_mcp_confirmation", {{"confirmationId", stale}, {"approve", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "该断开请求针对的 VPN 连接已结束或已重新建立，为避免断开新的连接，此请求已作废，请让 Agent "
              "重新发起请求。");
    EXPECT_EQ(confirmations()[0].status, "expired");
}

TEST_F(McpHardeningTest, IdempotencyRecordsBelongToTheirAgent) {
    port_ = enable();
    const Json all = Json::array({true, true, true, true, true});
    const IssuedAgent owner = issue("甲", all);
    const IssuedAgent other = issue("乙", all);
    const Json stored = {{"diff", {{"appliedAt", unix_now_seconds()}}},
                         {"idempotentReplay", false},
                         {"planId", "plan_x"},
                         {"status", "applied"}};
    {
        auto policy = store()->routing_policy.lock();
        policy->appliedIdempotency[owner.id + "|plan:plan_x"] = stored;
        policy->appliedIdempotency[owner.id + "|plan_x|key:k1"] = stored;
    }
    Json replay = stored;
    replay["idempotentReplay"] = true;
    EXPECT_EQ(use(owner, "apply_routing_rules", {{"planId", "plan_x"}}), replay);
    EXPECT_EQ(use(owner, "apply_routing_rules", {{"planId", "plan_x"}, {"idempotencyKey", "k1"}}), replay);
    for (const Json& args : {Json{{"planId", "plan_x"}}, Json{{"planId", "plan_x"}, {"idempotencyKey", "k1"}},
                             Json{{"planId", "plan_y"}, {"idempotencyKey", "k1"}}}) {
        const Json answer = use(other, "apply_routing_rules", args);
        EXPECT_EQ(json_at(answer, {"ok"}), false) << args;
        EXPECT_TRUE(json_at(answer, {"error"}).get<std::string>().starts_with("PLAN_NOT_FOUND: ")) << answer;
    }
}

TEST_F(McpHardeningTest, DiagnosisRefusesLocalNames) {
    start_with_agent();
    for (const char* target : {"http://vm:43151/", "https://intranet/", "http://localhost:1/"}) {
        auto reply = post(tool_call("diagnose_connection", {{"target", target}}).dump());
        const Json result = json_at(reply.json(), {"result"});
        EXPECT_EQ(json_at(result, {"isError"}), true) << target;
        EXPECT_TRUE(json_at(result, {"structuredContent", "error"})
                        .get<std::string>()
                        .starts_with("FORBIDDEN_TARGET: "))
            << result;
    }
}

TEST_F(McpHardeningTest, AgentCommandsReadPermissionsWithTheirOwnTexts) {
    const Json base = {{"name", "x"}, {"clientType", "custom"}, {"scopes", Json::array()}};
    struct Case {
        Json permissions;
        std::string reason;
    };
    const Case cases[] = {
        {Json::array({true, true, true, true, true, true}),
         "invalid length 6, expected fewer elements in array"},
        {Json::array({true, true}), "invalid length 2, expected struct AgentPermissions with 5 elements"},
        {Json::array({true, 1}), "invalid type: integer `1`, expected a boolean"},
        {Json{{"allowConnect", true}}, "missing field `allowSwitchNode`"},
    };
    for (const auto& c : cases) {
        Json args = base;
        args["permissions"] = c.permissions;
        auto created = call("create_mcp_agent", args);
        ASSERT_FALSE(created) << c.permissions;
        EXPECT_EQ(created.message(),
                  "invalid args `permissions` for command `create_mcp_agent`: " + c.reason);
    }
    auto missing = call("update_mcp_agent", {{"agentId", "agent_x"}, {"scopes", Json::array()}});
    EXPECT_EQ(missing.message(), "command update_mcp_agent missing required key permissions");
}

TEST_F(McpHardeningTest, IdleConnectionsGiveWayToAnAgentAndAreClosedWithoutAWord) {
    start_with_agent();
    // More than the listener keeps open at once: the rest wait in its backlog.
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connect_from(port_));
    auto reply = send_raw(port_, http_request("POST", "/mcp", auth_header(token_), kInitialize));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Every idle one is closed by the listener, none of them with a byte.
    std::vector<bool> closed(idle.size(), false);
    std::size_t count = 0;
    // They close over some seconds (each at its own time limit), many rounds of polls apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (count < idle.size() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        for (std::size_t i = 0; i < idle.size(); ++i)
            polled.push_back(pollfd{closed[i] ? -1 : idle[i], POLLIN, 0});
        ::poll(polled.data(), polled.size(), 100);
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (closed[i] || !(polled[i].revents & (POLLIN | POLLHUP))) continue;
            char byte = 0;
            EXPECT_EQ(::recv(idle[i], &byte, 1, MSG_DONTWAIT), 0) << i;
            closed[i] = true;
            ++count;
        }
    }
    EXPECT_EQ(count, idle.size());
    for (const int fd : idle) ::close(fd);
    reply = send_raw(port_, http_request("POST", "/mcp", auth_header(token_), kInitialize));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}
