// `preview_routing_rules`: an agent proposes a change of the custom rules and gets a stored plan
// with its changes, conflicts and impact, and the user's confirmation it still needs.
#pragma once

#include <string>
#include <string_view>

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

inline constexpr std::string_view kApplyRoutingAction = "apply_routing_rules";

// "confirm_" and the plan id without its "plan_" prefix: the id of a plan's confirmation.
std::string plan_confirmation_id(std::string_view plan_id);

// After the executor's scope test. Never touches the engine or the network. A plan that needs
// the user's confirmation while the agent has too many requests waiting is refused
// (TOO_MANY_PENDING_CONFIRMATIONS) and not kept.
awaitable<Result<ToolAnswer>> preview_routing_rules_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
