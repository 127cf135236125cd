// `rollback_routing_rules`: the custom routing policy put back to a snapshot (the one named, or the
// newest) as a new version, after a snapshot of the policy before the rollback, and verified
// against the engine. Needs only the scope "modify".
#pragma once

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

// After the executor's scope test; holds the routing apply lock for the whole call. A failed
// verification leaves the rollback saved and in force.
awaitable<Result<ToolAnswer>> rollback_routing_rules_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
