// Pending confirmations (an agent's request beyond its pre-authorisation, waiting for the user)
// and audit log entries, as kept in "mcp-config.json".
//
// Each record is written with its members in declaration order, turned into a JSON value with its
// members in ascending order, and read back by the strict rules of mcp/record_fields.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kConfirmationPending = "pending";
inline constexpr std::string_view kConfirmationApproved = "approved";
inline constexpr std::string_view kConfirmationRejected = "rejected";
inline constexpr std::string_view kConfirmationConsumed = "consumed";
// A disconnect request whose connection ended before the user decided.
inline constexpr std::string_view kConfirmationExpired = "expired";

// Kept newest first; a record is dropped once its time is over. No agent can push another's
// records out: each agent may have at most 10 requests waiting for the user at once (more than the
// user would weigh in the ten minutes a request lives), and a further one is refused.
inline constexpr std::size_t kPendingConfirmationsPerAgent = 10;

struct PendingConfirmation {
    std::string confirmationId;
    std::string agentId;
    std::string agentName;
    std::string action;  // the tool the confirmation lets the agent run
    std::string summary;
    std::optional<std::string> planId;
    std::optional<std::string> nodeId;
    std::string status;  // "pending", "approved", "rejected" or "consumed"
    std::uint64_t createdAt = 0;
    std::uint64_t expiresAt = 0;  // the first second at which it is no longer honoured
    std::optional<std::uint64_t> resolvedAt;
    // Disconnect requests only: the connection the agent asked about (the connect counter of the
    // running process when it asked). Never saved: no connection outlives the process, so a
    // request read back from the file names none and can no longer be carried out.
    std::optional<std::uint64_t> connection;

    bool operator==(const PendingConfirmation&) const = default;
};

struct AuditLogEntry {
    std::string id;
    std::uint64_t timestamp = 0;
    std::string actor;
    std::string tool;
    std::string status;
    std::string summary;
    std::optional<std::uint64_t> policyVersion;

    bool operator==(const AuditLogEntry&) const = default;
};

OrderedJson record_json(const PendingConfirmation& confirmation);
OrderedJson record_json(const AuditLogEntry& entry);

Json to_json(const PendingConfirmation& confirmation);
Json to_json(const AuditLogEntry& entry);

Result<PendingConfirmation> read_pending_confirmation(const OrderedJson& value);

// Drops the records whose `expiresAt` is not after `now`.
void prune_confirmations(std::vector<PendingConfirmation>& list, std::uint64_t now);

// The records of this agent that still wait for the user: "pending" and not expired at `now`.
std::size_t waiting_confirmations_of(const std::vector<PendingConfirmation>& list, std::string_view agent_id,
                                     std::uint64_t now);

// Drops the expired records and puts `request` first, unless its agent has 10 records waiting
// already: then "TOO_MANY_PENDING_CONFIRMATIONS: ..." and the list only loses its expired records.
Result<void> file_pending_confirmation(std::vector<PendingConfirmation>& list, PendingConfirmation request,
                                       std::uint64_t now);
Result<AuditLogEntry> read_audit_log_entry(const OrderedJson& value);

}  // namespace kavro
