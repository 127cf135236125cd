#include "agents/audit_log.h"

#include <string>

#include "agents/mcp_store.h"
#include "agents/redaction.h"
#include "core/file_helpers.h"
#include "util/utf8.h"

namespace kavro {

void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version) {
    auto settings = store.settings.lock();
    if (settings.poisoned()) return;
    auto& log = settings->auditLog;

    AuditLogEntry entry;
    entry.id = "audit_" + std::to_string(unix_now_seconds()) + "_" + std::to_string(log.size() + 1);
    entry.timestamp = unix_now_seconds();
    // Texts that are not UTF-8 could never be saved again, and every later save of the settings
    // would fail with them; they are stored as UTF-8 with replacement characters instead.
    entry.actor = utf8_lossy(actor);
    entry.tool = utf8_lossy(tool);
    entry.status = utf8_lossy(status);
    entry.summary = redact_secrets(summary);
    entry.policyVersion = policy_version;

    log.push_front(std::move(entry));
    while (log.size() > kAuditLogLimit) log.pop_back();
    (void)save_mcp_config(store.data_dir, *settings);
}

}  // namespace kavro
