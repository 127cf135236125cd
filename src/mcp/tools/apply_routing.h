// `apply_routing_rules`: a previewed plan put into force once, under the routing apply lock: a
// repeated request answered from the idempotency store, the plan's validity and base version
// checked, the caller's authorisation checked, a safety snapshot, the new version saved and
// verified against the engine, and a change that fails verification undone from the snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

// The first approved, unexpired confirmation of this agent for this plan.
PendingConfirmation* find_plan_confirmation(std::vector<PendingConfirmation>& list, const McpAgent& agent,
                                            std::string_view plan_id, std::uint64_t now);

// The given target; else the value of the first added "domain" or "domain_suffix" rule; else none.
std::optional<std::string> default_verify_target(const std::optional<std::string>& given,
                                                 const std::vector<CustomRouteRule>& added_rules);

// After the executor's scope test. A verified apply writes its own "ok" entry; a failed
// verification its "auto_rollback" entry before the AUTO_ROLLBACK_COMPLETED error.
awaitable<Result<ToolAnswer>> apply_routing_rules_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
