// The one way into the agents' tools: `mcp_call_tool` runs one "tools/call" of an agent that token
// authentication has already identified.
#pragma once

#include <string>
#include <string_view>

#include "agents/agent_records.h"
#include "agents/mcp_store.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

// True when one element of the agent's scopes is byte for byte the scope text.
bool agent_has_scope(const McpAgent& agent, std::string_view scope);

// Checks that the service is on, finds the tool, tests scopes and admissions, runs the tool and,
// after a success, writes its audit entry and announces a change where the tool changes state.
// Answers the tool's JSON object or the error text; the caller records errors in the audit log.
awaitable<Result<Json>> mcp_call_tool(McpContext context, McpAgent agent, std::string tool, Json arguments);

}  // namespace kavro
