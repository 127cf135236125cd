// The method layer of the local MCP endpoint: one JSON-RPC 2.0 request in, at most one reply out.
// The handshake, ping, the notifications and the tool list are answered here; "tools/call" runs
// through the tool executor and always comes back as a tool result.
#pragma once

#include <optional>

#include "agents/agent_records.h"
#include "agents/mcp_store.h"
#include "util/async.h"
#include "util/json.h"

namespace kavro {

inline constexpr std::string_view kMcpServerName = "kavro-local-mcp";
inline constexpr std::string_view kMcpServerVersion = KAVRO_VERSION;

// No reply for notifications, for unknown methods without an id and for requests that are not
// objects. A failed tool call is audited (actor the agent's name, status "error") and announced
// before it is answered with "isError" true.
awaitable<std::optional<Json>> mcp_jsonrpc_dispatch(McpContext context, McpAgent agent, Json request);

// The error reply that `request` gets when it is not run, with the id that its answer would have
// carried; none for a request that would get no answer (a notification, a request that is not an
// object, an unknown method without an id).
std::optional<Json> mcp_jsonrpc_refusal(const Json& request, int code, std::string message);

// The "result" of a tools/call: {content [{text: pretty payload, type "text"}], isError,
// structuredContent: payload}.
Json mcp_tool_result(Json payload, bool is_error);

}  // namespace kavro
