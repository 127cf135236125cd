#include "mcp/tools/tool_executor.h"

#include "util/fill_text.h"

namespace kavro {

bool agent_has_scope(const McpAgent& agent, std::string_view scope) {
    for (const auto& held : agent.scopes)
        if (held == scope) return true;
    return false;
}

awaitable<Result<Json>> mcp_call_tool(McpContext, McpAgent, std::string tool, Json) {
    co_return fail(fill_text("UNKNOWN_TOOL: 未知的 MCP 工具 '{}'。", {tool}));
}

}  // namespace kavro
