// The window's commands of the MCP page: read the service's state, switch it on and off, and
// create, change and revoke agent credentials. Each changing command saves "mcp-config.json" under
// the settings lock, appends one audit entry (actor "user"), announces the change and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_records.h"
#include "agents/mcp_store.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

// The state view.
Result<Json> get_mcp_state(const McpContext& context);

// On: a port of at least 1024 replaces the stored one, the switch is saved and the listener
// (re)started on the stored port. Off: saved, then the listener stopped. Answers the state view.
awaitable<Result<Json>> set_mcp_enabled(McpContext context, bool enabled, std::optional<std::uint16_t> port);

// {agent, clientConfigs, plainToken}: the only answer that ever holds the token.
Result<Json> create_mcp_agent(const McpContext& context, std::string_view name, std::string_view client_type,
                              std::vector<std::string> scopes, AgentPermissions permissions);
Result<Json> update_mcp_agent(const McpContext& context, std::string_view agent_id,
                              std::vector<std::string> scopes, AgentPermissions permissions);
Result<Json> revoke_mcp_agent(const McpContext& context, std::string_view agent_id);

}  // namespace kavro
