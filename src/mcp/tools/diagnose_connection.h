// `diagnose_connection`: how one destination is routed and whether it answers. The route the
// policy expects and the rule that decides it, the system resolver's answer, one request through
// the tunnel's local proxy and one without any proxy, and what the engine's log says. Reads state
// only; at most 15 calls per agent in any 60 seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

struct SubscriptionAddressRules;

inline constexpr std::size_t kDiagnoseCallsPerWindow = 15;
inline constexpr std::chrono::seconds kDiagnoseWindow{60};

using SteadyTime = std::chrono::steady_clock::time_point;

// Drops every instant at least 60 s before `now`.
void prune_rate_window(std::vector<SteadyTime>& calls, SteadyTime now);

// Records an accepted call of the agent, or refuses the sixteenth within the window (nothing
// recorded). "速率限制器不可用。" when the limiter's lock is poisoned.
Result<void> check_diagnose_rate_limit(Guarded<DiagnoseRateLimiter>& limiter, std::string_view agent_id,
                                       SteadyTime now = std::chrono::steady_clock::now());

struct HostAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::optional<std::string> error;  // the resolver's text; both lists empty then
};

// The resolver's answer for the host and port 443, each address once, in the answer's order; an IP
// literal is its own answer. The program's resolver is the system's (`subscription_address_rules`);
// tests put in their own.
awaitable<HostAddresses> resolve_host_addresses(std::string host, const SubscriptionAddressRules& rules);

// `ConnectionDiagnosis` {dns, directProbe, expectedRoute, host, kernelRouteEvidence, matchedRule,
// policyVersion, probeUrl, protocolPaths, target, tunnelProbe, vpnConnected}, or the target
// check's refusal, "策略存储不可用。" or the HTTP client's error text.
awaitable<Result<Json>> diagnose_target_route(std::string target, McpContext context);

// After the executor's scope test: the rate limit, then the argument `target`.
awaitable<Result<ToolAnswer>> diagnose_connection_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
