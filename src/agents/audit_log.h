// The audit log of the local MCP service: what agents and the user did, newest first, at most 100
// entries, kept in "mcp-config.json" and shown on the agent page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

class McpStore;

inline constexpr std::size_t kAuditLogLimit = 100;

// Puts a new entry first ("audit_<unix seconds>_<entries before it + 1>"), the summary redacted
// and cut, drops the oldest beyond 100 and saves the settings. Takes the settings lock itself (the
// caller must not hold it); a poisoned lock records nothing and a failed save is dropped: the
// caller is never told. Emits no event.
void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version);

}  // namespace kavro
