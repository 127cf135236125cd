// The picture of the local MCP service that the agent page shows (`McpStateView`), built afresh on
// every call, and the event that tells the page to ask for it again.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

struct McpContext;
class AppContext;

inline constexpr std::string_view kMcpStateChangedEvent = "mcp-state-changed";
inline constexpr std::string_view kMcpSettingsStateUnavailable = "MCP 配置状态不可用。";
// What the snippets show in the token's place while no agent is usable.
inline constexpr std::string_view kNoAgentTokenHint = "<在下方创建 Agent 获取专属凭证>";
inline constexpr std::string_view kMcpStdioScript = "scripts/kavro-mcp-stdio.mjs";

// {agents, auditLog, clientConfigs, enabled, endpoint, listening, pendingConfirmations, policy {customRules,
// lastDiffSummary, policyVersion, smartSplit, snapshots}, port, servicePresets}, keys ascending at
// every level. Takes the settings, listener-status and policy locks one after another, each only
// for a copy. Fails with "MCP 配置状态不可用。" or "策略存储不可用。" for a poisoned settings or
// policy lock, and with the system's text while either file could not be read.
Result<Json> mcp_state_view(const McpContext& context);

// The stdio bridge script: the resource "scripts/kavro-mcp-stdio.mjs" (resource directory, then
// beside the executable), else the copy in this program's source tree. Never fails.
std::string mcp_stdio_script_path(const AppContext* app);

// Sends "mcp-state-changed" without payload to the page; nothing without an application. A
// failure to send is dropped.
void emit_mcp_state_changed(const McpContext& context);

}  // namespace kavro
