// The two read-only tools that tell an agent what it may plan with: `get_capabilities` (platform,
// engine, tunnel modes, usable rule types, verified service presets, the agent's own
// authorisation) and `list_servers` (the servers the user may use, without secrets).
#pragma once

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

// Both run after the executor's scope test, ignore their arguments and never fail.
awaitable<Result<ToolAnswer>> get_capabilities_tool(McpContext context, McpAgent agent);
awaitable<Result<ToolAnswer>> list_servers_tool(McpContext context, McpAgent agent);

}  // namespace kavro
