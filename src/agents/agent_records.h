// The agents of the local MCP service: one credential per agent (`McpAgent`, holding the digest of
// its token, never the token) and its five pre-authorisations (`AgentPermissions`).
//
// Each record is written into "mcp-config.json" with its members in declaration order, turned into
// a JSON value with its members in ascending order (state view, command answers), and read back by
// the strict rules of mcp/record_fields.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

struct AgentPermissions {
    bool allowConnect = false;
    bool allowSwitchNode = false;
    bool allowAddProxyRules = false;
    bool allowAddDirectRules = false;
    bool allowDisconnect = false;

    bool operator==(const AgentPermissions&) const = default;
};

struct McpAgent {
    std::string id;  // "agent_" and the first 10 characters of tokenHash
    std::string name;
    std::string clientType;
    std::string tokenHash;     // SHA-256 of the token, 64 lower-case hexadecimal characters
    std::string tokenPreview;  // the token's start and "..."
    std::vector<std::string> scopes;
    AgentPermissions permissions;
    std::uint64_t createdAt = 0;
    std::optional<std::uint64_t> lastUsedAt;
    std::optional<std::uint64_t> revokedAt;

    bool operator==(const McpAgent&) const = default;
};

// Into the settings file: members in declaration order, absent times as null.
OrderedJson record_json(const AgentPermissions& permissions);
OrderedJson record_json(const McpAgent& agent);

// As a JSON value: members in ascending order.
Json to_json(const AgentPermissions& permissions);
Json to_json(const McpAgent& agent);

// From the settings file. The error text is never shown.
Result<AgentPermissions> read_agent_permissions(const OrderedJson& value);
Result<McpAgent> read_mcp_agent(const OrderedJson& value);

// The argument "permissions" of `command` (an object with the five booleans, or an array of exactly
// five), failing with the command bridge's argument texts.
Result<AgentPermissions> read_agent_permissions_argument(std::string_view command, const Json& arguments);

}  // namespace kavro
