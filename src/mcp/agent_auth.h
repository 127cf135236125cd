// Ties a request of the local MCP endpoint to the agent whose token it carries.
#pragma once

#include <string>
#include <unordered_map>

#include "agents/agent_records.h"
#include "util/result.h"

namespace kavro {

class McpStore;

// The token from "authorization" (when present, even empty) else "x-kavro-mcp-token", without a
// leading "Bearer " or "bearer ", trimmed; its digest is looked up among the agents (first match in
// stored order). Refusals: "MISSING_TOKEN: ...", "EMPTY_TOKEN: ...", "MCP 配置状态不可用。",
// "MCP_DISABLED: ...", "INVALID_TOKEN: ...", "REVOKED_TOKEN: Agent '<name>' ...". On success the
// agent's lastUsedAt becomes now in memory, saved (soon, off the caller's path) at most once a
// minute per agent; the answer is a copy of the updated record.
Result<McpAgent> authenticate_mcp_request(McpStore& store,
                                          const std::unordered_map<std::string, std::string>& headers);

}  // namespace kavro
