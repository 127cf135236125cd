// Pending confirmations (an agent's request beyond its pre-authorisation, waiting for the user)
// and audit log entries, as kept in "mcp-config.json".
//
// Each record is written with its members in declaration order, turned into a JSON value with its
// members in ascending order, and read back by the strict rules of mcp/record_fields.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kConfirmationPending = "pending";
inline constexpr std::string_view kConfirmationApproved = "approved";
inline constexpr std::string_view kConfirmationRejected = "rejected";
inline constexpr std::string_view kConfirmationConsumed = "consumed";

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
Result<AuditLogEntry> read_audit_log_entry(const OrderedJson& value);

}  // namespace kavro
