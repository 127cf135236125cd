// The audit log of the local MCP service: what agents and the user did, newest first, kept in
// "mcp-config.json" and shown on the agent page. It keeps the 100 newest entries of actions; the
// entries of refused requests have places of their own, so that no flood of refusals can push
// the actions out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

class McpStore;
struct AuditLogEntry;

inline constexpr std::size_t kAuditLogLimit = 100;
inline constexpr std::size_t kRefusalEntryLimit = 20;
inline constexpr std::uint64_t kRefusalWindowSeconds = 60;

// Puts a new entry first ("audit_<unix seconds>_<entries before it + 1>"), every text of it
// redacted and the summary cut, drops the oldest beyond the bounds and has the settings saved soon.
// Takes the settings lock itself (the caller must not hold it); a poisoned lock records nothing and
// a failed save is dropped: the caller is never told. Emits no event.
void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version);

// A request refused by the Host/Origin guard ("http_guard") or the token check ("auth"): the first
// refusal of a cause (the tool and the message's code) within a minute becomes an entry with status
// "rejected"; the later ones of that minute only count up in its summary and are saved with the
// next save. True when a new entry was made (the window is worth telling).
bool append_refused_request(McpStore& store, std::string_view actor, std::string_view tool,
                            std::string_view message);

// Whether an entry records refused requests (and so counts against the refusals' own places).
bool is_refusal_entry(const AuditLogEntry& entry);

}  // namespace kavro
