/*
 * Answers a single JSON-RPC request by its method name. The request is first split into an
 * optional id and a method; the dispatcher then compares the method against the ones it knows,
 * each branch ending the coroutine, so only "tools/call" reaches the code at the end, which hands
 * the call to the tool executor. The refusal path uses the same split and the same rule for a
 * missing id, so a request refused unrun is answered, or left silent, just as if it had been
 * dispatched.
 */
#include "mcp/jsonrpc.h"

#include <string>

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "mcp/tool_catalog.h"
#include "mcp/tools/tool_executor.h"

namespace kavro {

namespace {

constexpr std::string_view kInstructions =
    "KAVRO Local MCP Server. Use get_capabilities and get_vpn_status first. Always preview routing changes "
    "with "
    "preview_routing_rules before calling apply_routing_rules.";
constexpr std::string_view kMissingToolName = "Missing tool name in tools/call params.";

Json success(const Json& id, Json result) {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string message) {
    return Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Echoes the asked protocol version only when it is one of the two known here; a client asking for
// "2099-01-01", or sending no version or params that are not an object, is told "2024-11-05".
Json initialize_result(const Json& params) {
    std::string version = "2024-11-05";
    if (params.is_object()) {
        if (auto asked = get_string(params, "protocolVersion");
            asked && (*asked == "2025-03-26" || *asked == "2024-11-05"))
            version = *asked;
    }
    return Json{{"capabilities", {{"tools", {{"listChanged", true}}}}},
                {"instructions", kInstructions},
                {"protocolVersion", version},
                {"serverInfo", {{"name", kMcpServerName}, {"version", kMcpServerVersion}}}};
}

struct RequestParts {
    std::optional<Json> id;
    std::string method;
};

RequestParts request_parts(const Json& request) {
    RequestParts parts;
    if (!request.is_object()) return parts;
    // Presence is what counts: an explicit `"id": null` fills the optional, so that request is
    // answered, with a null id.
    if (auto it = request.find("id"); it != request.end()) parts.id = *it;
    if (auto it = request.find("method"); it != request.end() && it->is_string())
        parts.method = it->get<std::string>();
    return parts;
}

// The methods answered even without an id (with id 1).
bool answered_without_id(std::string_view method) {
    // Must name the same methods whose branches in `mcp_jsonrpc_dispatch` use `reply_id`;
    // otherwise a refusal and a normal answer would disagree on whether a request without an id
    // gets a reply.
    return method == "initialize" || method == "ping" || method == "tools/list" || method == "tools/call";
}

// The catalogue is the same for every agent and for the program's whole run.
const Json& tool_list_result() {
    // Built on the first call and kept; each reply gets its own copy, because `success` takes its
    // result by value.
    static const Json result{{"tools", mcp_tool_catalog()}};
    return result;
}

}  // namespace

Json mcp_tool_result(Json payload, bool is_error) {
    // The text must be made before `payload` is moved into "structuredContent" below.
    std::string text = dump_pretty(payload);
    return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})},
                {"isError", is_error},
                {"structuredContent", std::move(payload)}};
}

std::optional<Json> mcp_jsonrpc_refusal(const Json& request, int code, std::string message) {
    // For example, "ping" without an id is refused with id 1, while an unknown method without one
    // gives no reply.
    const RequestParts parts = request_parts(request);
    if (parts.id) return error_reply(*parts.id, code, std::move(message));
    if (answered_without_id(parts.method)) return error_reply(Json(1), code, std::move(message));
    return std::nullopt;
}

awaitable<std::optional<Json>> mcp_jsonrpc_dispatch(McpContext context, McpAgent agent, Json request) {
    const RequestParts parts = request_parts(request);
    const std::optional<Json>& id = parts.id;
    const std::string& method = parts.method;
    Json params = Json::object();
    if (request.is_object()) {
        // Moving out of `request` is fine here, since the id and method were already copied into
        // `parts`.
        if (auto it = request.find("params"); it != request.end()) params = std::move(*it);
    }
    const Json reply_id = id ? *id : Json(1);

    if (method == "initialize") co_return success(reply_id, initialize_result(params));
    if (method == "initialized" || method == "notifications/initialized" ||
        method == "notifications/cancelled") {
        if (!id) co_return std::nullopt;
        co_return success(*id, Json::object());
    }
    if (method == "ping") co_return success(reply_id, Json::object());
    if (method == "tools/list") co_return success(reply_id, tool_list_result());
    if (method != "tools/call") {
        if (!id) co_return std::nullopt;
        co_return error_reply(*id, -32601, "Method not found: " + method);
    }

    // Absent params were replaced by an empty object, so they pass this check and fail the next
    // one with the same error.
    if (!params.is_object()) co_return error_reply(reply_id, -32602, std::string(kMissingToolName));
    const auto name = get_string(params, "name");
    if (!name) co_return error_reply(reply_id, -32602, std::string(kMissingToolName));
    Json arguments = Json::object();
    if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);

    // Copied because `agent` is moved into the call, and a failure still needs the name for its
    // audit entry.
    const std::string agent_name = agent.name;
    auto outcome = co_await mcp_call_tool(context, std::move(agent), *name, std::move(arguments));
    if (outcome) co_return success(reply_id, mcp_tool_result(std::move(*outcome), false));

    const std::string message = outcome.message();
    append_audit_entry(*mcp_store(context), agent_name, *name, "error", message, std::nullopt);
    emit_mcp_state_changed(context);
    Json failure = {{"error", message}, {"ok", false}, {"tool", *name}};
    co_return success(reply_id, mcp_tool_result(std::move(failure), true));
}

}  // namespace kavro
