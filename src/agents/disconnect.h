// The local MCP service's disconnect: what an agent allowed to disconnect, or the user approving an
// agent's disconnect request, sets off. The same steps as the window's disconnect.
#pragma once

#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>

namespace kavro {

class DesktopState;
struct McpContext;

// What an agent's disconnect request is bound to: it changes with every connect and disconnect
// (and engine restart), so a request asked about one connection never ends a later one.
std::uint64_t current_connection(const DesktopState& state);

// Supersedes every connect attempt (and wakes its waits), takes `connect_lock`, tears the
// connection down and answers {connected false, policyVersion (1 when the policy cannot be read),
// status "disconnected"}, or the clean-up's failure text. Also with nothing to stop.
awaitable<Result<Json>> mcp_disconnect_vpn(McpContext context);

}  // namespace kavro
