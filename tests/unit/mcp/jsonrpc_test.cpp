// The JSON-RPC method layer: one request in, at most one reply out, for every method and shape of
// request; a failed tool call comes back as a tool result and leaves its audit entry.
#include <gtest/gtest.h>

#include "core/desktop_state.h"
#include "mcp/jsonrpc.h"
#include "mcp/tool_catalog.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"
#include "util/async.h"

using kavro::testing::json_at;

using namespace kavro;

namespace {

// The dispatcher is called directly, with no connection or transport in between. The context is
// filled in by hand over a temporary home, and the agent is handed over as a ready record rather
// than looked up by a token.
class McpJsonRpcTest : public ::testing::Test {
  protected:
    // mcp_store takes the context, so it is called last, once data_dir, executor and state are
    // set. The agent is not added to the store's agent list; it reaches the dispatcher as an
    // argument, and its name is what the audit test later finds as the actor.
    McpJsonRpcTest() : runtime_(2) {
        context_.data_dir = home_.path / "data";
        context_.executor = runtime_.executor();
        context_.state = DesktopState::create(runtime_.executor());
        agent_.id = "agent_0123456789";
        agent_.name = "Claude 助手";
        agent_.scopes = {"read"};
        mcp_store(context_)->settings.lock()->enabled = true;
    }

    // Blocks the test until the coroutine has run to its end on the runtime. An empty optional
    // means no reply at all, which is not the same as a reply whose id is null.
    std::optional<Json> dispatch(const Json& request) {
        return run_sync(runtime_.executor(), mcp_jsonrpc_dispatch(context_, agent_, request));
    }
    // The text is parsed before dispatch, so it must be well-formed JSON; the tables below vary
    // the shape of a request, not its syntax.
    std::optional<Json> dispatch(const char* text) { return dispatch(Json::parse(text)); }

    // Members are destroyed in reverse order, so context_, which holds the runtime's executor,
    // goes before runtime_, and the directory they use goes last. Keep this order when adding
    // members.
    kavro::testing::TempDir home_{"mcp-jsonrpc"};
    Runtime runtime_;
    McpContext context_;
    McpAgent agent_;
};

}  // namespace

// Pins how a missing id is treated, which depends on the method: ping and tools/call are answered
// with id 1, while notifications and unknown methods get no reply. An id that is present is echoed
// whatever its type, and null counts as present, so even a notification with a null id is
// answered. Requests that are not objects, batches included, get no reply.
TEST_F(McpJsonRpcTest, RepliesByMethodAndId) {
    const std::pair<const char*, const char*> cases[] = {
        // request, compact reply ("none" for no reply)
        {R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a","method":"ping","params":[1]})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"x":[1]},"method":"ping"})", R"({"id":{"x":[1]},"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"notifications/initialized"})", "none"},
        {R"({"method":"initialized"})", "none"},
        {R"({"method":"notifications/cancelled","params":{"requestId":3}})", "none"},
        {R"({"id":null,"method":"notifications/initialized"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":7,"method":"notifications/cancelled"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":null,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"method":"nope"})", "none"},
        {R"({"id":2,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"id":3})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
        {R"({"id":3,"method":5})",
         R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
        {"5", "none"},
        {R"("ping")", "none"},
        {R"([{"id":1,"method":"ping"}])", "none"},
        {R"({"id":4,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":4,"jsonrpc":"2.0"})"},
        {R"({"method":"tools/call","params":[]})",
         R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":1,"jsonrpc":"2.0"})"},
        {R"({"id":5,"method":"tools/call","params":{"name":7}})",
         R"({"error":{"code":-32602,"message":"Missing tool name in tools/call params."},"id":5,"jsonrpc":"2.0"})"},
    };
    // A missing reply is compared as the text "none", so both outcomes fit in one table. The
    // compact dump also pins the key order, for example "error" before "id" before "jsonrpc".
    for (const auto& [request, expected] : cases) {
        const auto reply = dispatch(request);
        EXPECT_EQ(reply ? dump_compact(*reply) : std::string("none"), expected) << request;
    }
    // None of these touched the audit log.
    EXPECT_TRUE(mcp_store(context_)->settings.copy()->auditLog.empty());
}

// In these cases only 2025-03-26 is echoed besides 2024-11-05. A later version, a number, params
// given as an array and missing params all end in 2024-11-05 rather than in an error.
TEST_F(McpJsonRpcTest, HandshakeVersions) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "2024-11-05"},
        {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250326}})", "2024-11-05"},
        {R"({"id":1,"method":"initialize","params":["2025-03-26"]})", "2024-11-05"},
        {R"({"id":1,"method":"initialize"})", "2024-11-05"},
    };
    for (const auto& [request, version] : cases) {
        const auto reply = dispatch(request);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(json_at(*reply, {"result", "protocolVersion"}), version) << request;
    }
    // Without an id, initialize is answered with id 1, as ping is. The whole text is compared
    // here, so a change to the instructions, the capabilities or the server version has to be made
    // in this string too.
    const auto reply = dispatch(R"({"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        dump_compact(*reply),
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},"instructions":"KAVRO )"
        R"(Local MCP Server. Use get_capabilities and get_vpn_status first. Always preview routing changes with )"
        R"(preview_routing_rules before calling apply_routing_rules.","protocolVersion":"2025-03-26",)"
        R"("serverInfo":{"name":"kavro-local-mcp","version":"1.0.6"}}})");
}

// The cursor in the request changes nothing: the whole catalogue comes back in one reply, with no
// paging.
TEST_F(McpJsonRpcTest, ToolListIsTheCatalogue) {
    const auto reply = dispatch(R"({"id":"t","method":"tools/list","params":{"cursor":"x"}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"id", "t"}, {"jsonrpc", "2.0"}, {"result", {{"tools", mcp_tool_catalog()}}}}));
}

// A tool that fails is no protocol error: the reply carries "result" with isError set, and no
// "error" member. The arguments are an array here, yet the unknown name is what gets reported.
TEST_F(McpJsonRpcTest, FailedToolCallBecomesAnAuditedToolResult) {
    const auto reply = dispatch(
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"no_such_tool","arguments":[1]}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_at(*reply, {"id"}), 1);
    EXPECT_FALSE(reply->contains("error"));
    const Json& result = json_at(*reply, {"result"});
    EXPECT_EQ(json_at(result, {"isError"}), true);
    const Json& payload = json_at(result, {"structuredContent"});
    // The next check reads the value as a string, so the test has to stop here if it is anything
    // else.
    ASSERT_TRUE(json_at(payload, {"error"}).is_string());
    EXPECT_TRUE(json_at(payload, {"error"}).get<std::string>().starts_with("UNKNOWN_TOOL: ")) << payload;
    EXPECT_EQ(json_at(payload, {"ok"}), false);
    EXPECT_EQ(json_at(payload, {"tool"}), "no_such_tool");
    ASSERT_EQ(json_at(result, {"content"}).size(), 1u);
    EXPECT_EQ(json_at(result, {"content", 0, "type"}), "text");
    // The text item and structuredContent carry the same payload, once as indented text and once
    // as JSON.
    EXPECT_EQ(json_at(result, {"content", 0, "text"}), dump_pretty(payload));
    // The first 12 characters are exactly {"content":[ so "content" must stay the first key of the
    // result.
    EXPECT_EQ(dump_compact(result).substr(0, 12), R"({"content":[)");

    // The log is read from a copy of the settings, taken after the dispatch has finished. The
    // entry names the agent by its name, not its id, and its summary is the same error text the
    // caller received.
    const auto log = mcp_store(context_)->settings.copy()->auditLog;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].actor, "Claude 助手");
    EXPECT_EQ(log[0].tool, "no_such_tool");
    EXPECT_EQ(log[0].status, "error");
    EXPECT_EQ(log[0].summary, json_at(payload, {"error"}));
}

TEST(McpToolResult, PrettyTextAndStructuredPayload) {
    const Json payload = {{"b", {{"z", 1}, {"a", Json::array()}}}, {"a", "中文"}};
    const Json result = mcp_tool_result(payload, false);
    EXPECT_EQ(json_at(result, {"content", 0, "text"}),
              "{\n  \"a\": \"中文\",\n  \"b\": {\n    \"a\": [],\n    \"z\": 1\n  }\n}");
    EXPECT_EQ(json_at(result, {"isError"}), false);
    EXPECT_EQ(json_at(result, {"structuredContent"}), payload);
}
