// `VpnStatusReport`: whether the connection's engine still runs, the running and preferred tunnel
// modes, the current server, the routing policy in short and, when asked, the public exit address
// seen through the tunnel. The answer of `get_vpn_status` and of a successful `connect_vpn`.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "agents/agent_records.h"
#include "mcp/tools/tool_support.h"

namespace kavro {

inline constexpr std::chrono::milliseconds kExitProbeTimeout{3200};

// The eleven members {activeCustomRuleCount, connected, currentNode, customRules, exitInfo,
// lastDiffSummary, lastSnapshotId, policyVersion, preferredTunnelMode, smartSplit, tunnelMode}.
// Waits for no connection lock. An engine found ended is dropped; a report without a running
// engine puts the system proxy back from its backup unless a connect or disconnect holds
// `connect_lock` at that moment. Fails only with "连接状态不可用。"
// (the engine field) or "策略存储不可用。"; the probe's failures only leave `exitInfo` null.
awaitable<Result<Json>> report_vpn_status(McpContext context, bool probe_exit_ip);

// What a trace body says: the last "ip=", "loc=" and "colo=" lines, values trimmed.
struct TraceFields {
    std::optional<std::string> ip;
    std::optional<std::string> loc;
    std::optional<std::string> colo;
};
TraceFields parse_trace_body(std::string_view body);

// The tool, after the executor's scope test: the argument `probeExitIp` (only JSON false turns the probe
// off).
awaitable<Result<ToolAnswer>> get_vpn_status_tool(McpContext context, McpAgent agent, Json arguments);

}  // namespace kavro
