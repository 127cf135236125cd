// The audit log of the local MCP service: what agents and the user did, newest first, kept in
// "mcp-config.json" and shown on the agent page. It keeps 100 entries of actions; the entries of
// refused requests have 20 places of their own. No agent can push the others' entries or the
// user's own actions out: an agent's outcomes that are alike in everything but their time fold
// into one entry for a minute, and when the log is full the entry that leaves is the oldest of
// whoever holds the most places. What changes the user's connection or routing is never folded.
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
// How long one entry counts the repetitions of its outcome, and how many of their latest distinct
// summaries it names.
inline constexpr std::uint64_t kAuditFoldSeconds = 60;
inline constexpr std::size_t kFoldedSummaries = 3;

// Puts a new entry first, every text of it redacted and the summary cut, and has the settings saved
// soon. Its id, "audit_<unix seconds>_<number>", is its own: the number is above that of every id
// the log holds or has held in this run, so that no two entries ever share one, also across
// restarts and beside logs stored with repeated ids.
// The user's actions, and agents' calls that changed the connection or the routing (any outcome
// but "error" of connect_vpn, disconnect_vpn, apply_routing_rules and rollback_routing_rules),
// always make an entry of their own, never changed afterwards. Any other outcome of an agent that
// repeats one of the last minute in everything but its time (actor, tool, status, summary and
// policy version) makes no new entry: the entry of that minute counts it ("（此后 60 秒内同类结果共
// N 次）"), and that change goes with the next save. Only the entry that outcome made is counted
// into, found by its id and every other field as it stands: no entry is ever rewritten into
// another outcome. Beyond 100 actions the oldest entry of the actor holding the most places leaves
// (of equals, the one holding the oldest entry).
// Takes the settings lock itself (the caller must not hold it); a poisoned lock records nothing and
// a failed save is dropped: the caller is never told. Emits no event.
void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version);

// A request refused by the Host/Origin guard ("http_guard") or the token check ("auth"): the first
// refusal of a cause (the tool and the message's code) within a minute becomes an entry with status
// "rejected"; the later ones of that minute count up in that very entry (as above) and make it name
// their latest distinct messages, and are saved with the next save. True when a new entry was made
// (the window is worth telling).
bool append_refused_request(McpStore& store, std::string_view actor, std::string_view tool,
                            std::string_view message);

// Whether an entry records refused requests (and so counts against the refusals' own places).
bool is_refusal_entry(const AuditLogEntry& entry);

}  // namespace kavro
