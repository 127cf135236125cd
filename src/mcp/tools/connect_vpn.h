// `connect_vpn`: an agent starts the tunnel through one of the user's servers, or restarts it
// through another. Its own sequence of the engine operations under `connect_lock`: the running
// connection is always torn down and rebuilt, and the answer is the full status report.
#pragma once

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

// After the executor's scope test: the permission checks (`allowConnect`, then the switch test
// with `allowSwitchNode`), then the connect. Answers the `VpnStatusReport` (exit probe on) or the
// first failure; the previous connection is gone from the tear-down on. Without a `nodeId` the call
// follows a connect under way to its end and answers how it ended, rather than replacing it.
awaitable<Result<ToolAnswer>> connect_vpn_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
