// `disconnect_vpn`: an agent allowed to disconnect stops the tunnel at once; any other agent leaves
// a confirmation for the user, bound to the connection it asked about. The user's approval carries
// it out once (see the window's confirmation command); naming it again answers that it was used.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

inline constexpr std::string_view kDisconnectAction = "disconnect_vpn";
inline constexpr std::uint64_t kConfirmationLifetimeSeconds = 600;

// The first confirmation of `list` with this id, of this agent, for "disconnect_vpn", approved,
// with `expiresAt` after `now` and asked about `connection`.
PendingConfirmation* find_approved_disconnect_confirmation(std::vector<PendingConfirmation>& list,
                                                           std::string_view confirmation_id,
                                                           const McpAgent& agent, std::uint64_t now,
                                                           std::uint64_t connection);

// After the executor's scope test. Answers {connected false, policyVersion, status "disconnected"},
// {confirmationId, message, status "requires_user_confirmation"} or, for a confirmation of this
// agent that was already used, {confirmationId, connected, message, status
// "confirmation_already_used"}; fails when the disconnect itself fails, or with
// TOO_MANY_PENDING_CONFIRMATIONS when the agent has too many requests waiting for the user.
awaitable<Result<ToolAnswer>> disconnect_vpn_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
