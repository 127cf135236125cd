// The picture of the local MCP service that the agent page shows (`McpStateView`), built afresh on
// every call, and the event that tells the page to ask for it again.
//
// This edition builds the members that the routing and confirmation commands answer with; the
// client configuration snippets ("clientConfigs") come with the agent credentials.
#pragma once

#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

struct McpContext;

inline constexpr std::string_view kMcpStateChangedEvent = "mcp-state-changed";
inline constexpr std::string_view kMcpSettingsStateUnavailable = "MCP 配置状态不可用。";

// {agents, auditLog, enabled, endpoint, listening, pendingConfirmations, policy {customRules,
// lastDiffSummary, policyVersion, smartSplit, snapshots}, port, servicePresets}, keys ascending at
// every level. Takes the settings, listener-status and policy locks one after another, each only
// for a copy. Fails with "MCP 配置状态不可用。" or "策略存储不可用。" for a poisoned settings or
// policy lock.
Result<Json> mcp_state_view(const McpContext& context);

// Sends "mcp-state-changed" without payload to the page; nothing without an application. A
// failure to send is dropped.
void emit_mcp_state_changed(const McpContext& context);

}  // namespace kavro
