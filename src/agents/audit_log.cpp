#include "agents/audit_log.h"

#include <string>

#include "agents/mcp_store.h"
#include "agents/redaction.h"
#include "core/file_helpers.h"
#include "util/fill_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

constexpr std::string_view kRefusedStatus = "rejected";
constexpr std::string_view kRefusalCount = "（此后 {} 秒内同类请求共被拒绝 {} 次）";

// Drops the oldest action beyond 100 and the oldest refusal beyond 20.
void bound_log(std::deque<AuditLogEntry>& log) {
    std::size_t actions = 0, refusals = 0;
    for (const auto& entry : log) ++(is_refusal_entry(entry) ? refusals : actions);
    for (auto it = log.end();
         it != log.begin() && (actions > kAuditLogLimit || refusals > kRefusalEntryLimit);) {
        --it;
        const bool refusal = is_refusal_entry(*it);
        if (refusal && refusals > kRefusalEntryLimit) {
            --refusals;
            it = log.erase(it);
        } else if (!refusal && actions > kAuditLogLimit) {
            --actions;
            it = log.erase(it);
        }
    }
}

AuditLogEntry make_entry(const std::deque<AuditLogEntry>& log, std::string_view actor, std::string_view tool,
                         std::string_view status, std::string_view summary,
                         std::optional<std::uint64_t> policy_version) {
    const std::uint64_t now = unix_now_seconds();
    AuditLogEntry entry;
    entry.id = "audit_" + std::to_string(now) + "_" + std::to_string(log.size() + 1);
    entry.timestamp = now;
    // Every text is redacted, not only the summary: an agent chooses its tool names and the user
    // the agents' names, and either may carry a token. Texts that are not UTF-8 could never be
    // saved again (every later save would fail with them): they become replacement characters.
    entry.actor = redact_secrets(actor);
    entry.tool = redact_secrets(tool);
    entry.status = redact_secrets(status);
    entry.summary = redact_secrets(summary);
    entry.policyVersion = policy_version;
    return entry;
}

std::size_t character_count(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The refusal's code, which names its cause without the details an attacker controls.
std::string_view refusal_code(std::string_view message) {
    const std::size_t colon = message.find(':');
    return colon == std::string_view::npos ? message : message.substr(0, colon);
}

}  // namespace

bool is_refusal_entry(const AuditLogEntry& entry) {
    return entry.status == kRefusedStatus && (entry.tool == "http_guard" || entry.tool == "auth");
}

void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version) {
    {
        auto settings = store.settings.lock();
        if (settings.poisoned()) return;
        auto& log = settings->auditLog;
        log.push_front(make_entry(log, actor, tool, status, summary, policy_version));
        bound_log(log);
    }
    store.save_settings_soon();
}

bool append_refused_request(McpStore& store, std::string_view actor, std::string_view tool,
                            std::string_view message) {
    const std::uint64_t now = unix_now_seconds();
    const std::string cause = std::string(tool) + "\n" + std::string(refusal_code(message));
    {
        auto settings = store.settings.lock();
        if (settings.poisoned()) return false;
        auto& log = settings->auditLog;
        auto window = store.refusal_windows.find(cause);
        if (window != store.refusal_windows.end() &&
            now < window->second.started_at + kRefusalWindowSeconds) {
            RefusalWindow& w = window->second;
            for (auto& entry : log) {
                if (entry.id != w.entry_id || !is_refusal_entry(entry) || entry.tool != tool) continue;
                ++w.count;
                const std::string tail = fill_text(
                    kRefusalCount, {std::to_string(kRefusalWindowSeconds), std::to_string(w.count)});
                const std::size_t room = kAuditSummaryCharacters - character_count(tail);
                entry.summary = cut_to_characters(redact_secrets(w.first_message), room) + tail;
                store.note_unsaved_change();
                return false;
            }
            // The entry is gone from the log: the count starts again with a new one.
        }
        AuditLogEntry entry = make_entry(log, actor, tool, kRefusedStatus, message, std::nullopt);
        store.refusal_windows.insert_or_assign(cause, RefusalWindow{entry.id, now, 1, std::string(message)});
        log.push_front(std::move(entry));
        bound_log(log);
    }
    store.save_settings_soon();
    return true;
}

}  // namespace kavro
