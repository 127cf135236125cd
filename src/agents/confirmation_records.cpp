/*
 * Carries pending confirmations and audit entries between their structs and JSON, and keeps the
 * list of waiting requests bounded. On the way out, record_json sets the member order for the file
 * while to_json builds the sorted form; on the way in, the readers fetch fields by position and
 * finish yields the record or the failure. The list functions get the time as a parameter and take
 * no lock, so the caller has to guard the list.
 */
#include "agents/confirmation_records.h"

#include <algorithm>

#include "agents/record_fields.h"
#include "util/fill_text.h"

namespace kavro {

namespace {
namespace messages {
constexpr std::string_view kTooManyWaiting =
    "TOO_MANY_PENDING_CONFIRMATIONS: 当前 Agent 已有 {} "
    "个请求等待用户确认，请等待用户在客户端处理或请求过期后再试。";
}  // namespace messages
}  // namespace

using mcp_records::finish;
using mcp_records::optional_ordered;
using mcp_records::optional_sorted;
using mcp_records::RecordFields;

// Members reach the file in the order of these assignments. `connection` has no line here, so a
// save drops it.
OrderedJson record_json(const PendingConfirmation& c) {
    OrderedJson o = OrderedJson::object();
    o["confirmationId"] = c.confirmationId;
    o["agentId"] = c.agentId;
    o["agentName"] = c.agentName;
    o["action"] = c.action;
    o["summary"] = c.summary;
    o["planId"] = optional_ordered(c.planId);
    o["nodeId"] = optional_ordered(c.nodeId);
    o["status"] = c.status;
    o["createdAt"] = c.createdAt;
    o["expiresAt"] = c.expiresAt;
    o["resolvedAt"] = optional_ordered(c.resolvedAt);
    return o;
}

OrderedJson record_json(const AuditLogEntry& e) {
    OrderedJson o = OrderedJson::object();
    o["id"] = e.id;
    o["timestamp"] = e.timestamp;
    o["actor"] = e.actor;
    o["tool"] = e.tool;
    o["status"] = e.status;
    o["summary"] = e.summary;
    o["policyVersion"] = optional_ordered(e.policyVersion);
    return o;
}

Json to_json(const PendingConfirmation& c) {
    return Json{{"confirmationId", c.confirmationId},
                {"agentId", c.agentId},
                {"agentName", c.agentName},
                {"action", c.action},
                {"summary", c.summary},
                {"planId", optional_sorted(c.planId)},
                {"nodeId", optional_sorted(c.nodeId)},
                {"status", c.status},
                {"createdAt", c.createdAt},
                {"expiresAt", c.expiresAt},
                {"resolvedAt", optional_sorted(c.resolvedAt)}};
}

Json to_json(const AuditLogEntry& e) {
    return Json{{"id", e.id},
                {"timestamp", e.timestamp},
                {"actor", e.actor},
                {"tool", e.tool},
                {"status", e.status},
                {"summary", e.summary},
                {"policyVersion", optional_sorted(e.policyVersion)}};
}

// The numbers are positions in the name list given to RecordFields, so a name put in the middle
// shifts every later one: `status` is 7 because it is the eighth name. Any status text is taken as
// it is; one other than "pending" simply does not count as waiting. `connection` stays empty.
Result<PendingConfirmation> read_pending_confirmation(const OrderedJson& value) {
    RecordFields f(value, {"confirmationId", "agentId", "agentName", "action", "summary", "planId", "nodeId",
                           "status", "createdAt", "expiresAt", "resolvedAt"});
    PendingConfirmation c;
    c.confirmationId = f.text(0);
    c.agentId = f.text(1);
    c.agentName = f.text(2);
    c.action = f.text(3);
    c.summary = f.text(4);
    c.planId = f.optional_text(5);
    c.nodeId = f.optional_text(6);
    c.status = f.text(7);
    c.createdAt = f.u64(8);
    c.expiresAt = f.u64(9);
    c.resolvedAt = f.optional_u64(10);
    return finish(f, std::move(c));
}

Result<AuditLogEntry> read_audit_log_entry(const OrderedJson& value) {
    RecordFields f(value, {"id", "timestamp", "actor", "tool", "status", "summary", "policyVersion"});
    AuditLogEntry e;
    e.id = f.text(0);
    e.timestamp = f.u64(1);
    e.actor = f.text(2);
    e.tool = f.text(3);
    e.status = f.text(4);
    e.summary = f.text(5);
    e.policyVersion = f.optional_u64(6);
    return finish(f, std::move(e));
}

// Status plays no part: a record with expiresAt 600 is still there at 599 and goes at 600,
// answered or not.
void prune_confirmations(std::vector<PendingConfirmation>& list, std::uint64_t now) {
    std::erase_if(list, [now](const PendingConfirmation& c) { return c.expiresAt <= now; });
}

std::size_t waiting_confirmations_of(const std::vector<PendingConfirmation>& list, std::string_view agent_id,
                                     std::uint64_t now) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](const PendingConfirmation& c) {
            // Answered records take none of the agent's places. The time is tested here too, so
            // the count is right even for a list that was not pruned.
            return c.agentId == agent_id && c.status == kConfirmationPending && c.expiresAt > now;
        }));
}

Result<void> file_pending_confirmation(std::vector<PendingConfirmation>& list, PendingConfirmation request,
                                       std::uint64_t now) {
    prune_confirmations(list, now);
    // With 10 waiting the request is refused; with 9 waiting and three approved it goes in as the
    // tenth. Other agents' records do not matter.
    if (waiting_confirmations_of(list, request.agentId, now) >= kPendingConfirmationsPerAgent)
        return fail(fill_text(messages::kTooManyWaiting, {std::to_string(kPendingConfirmationsPerAgent)}));
    list.insert(list.begin(), std::move(request));
    return ok();
}

}  // namespace kavro
