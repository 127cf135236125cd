#include "agents/audit_log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <string>

#include "agents/mcp_store.h"
#include "agents/redaction.h"
#include "core/file_helpers.h"
#include "util/fill_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kRefusalCount = "（此后 {} 秒内同类请求共被拒绝 {} 次）";
constexpr std::string_view kOutcomeCount = "（此后 {} 秒内同类结果共 {} 次）";
constexpr std::string_view kSummarySeparator = "；";
}  // namespace messages

constexpr std::string_view kRefusedStatus = "rejected";
constexpr std::string_view kErrorStatus = "error";
constexpr std::string_view kUserActor = "user";

// Tools whose success changes the user's connection or routing: each such outcome is a record of
// its own, whatever it resembles.
constexpr std::array<std::string_view, 4> kChangingTools = {"connect_vpn", "disconnect_vpn",
                                                            "apply_routing_rules", "rollback_routing_rules"};

bool changes_something(std::string_view tool, std::string_view status) {
    return status != kErrorStatus &&
           std::find(kChangingTools.begin(), kChangingTools.end(), tool) != kChangingTools.end();
}

// One kind of outcome whose repetitions fold into one entry; its texts as the entry stores them.
struct OutcomeKind {
    std::string actor;
    std::string tool;
    std::string status;
    // Refusals of requests: the code of the cause (the text before its first ":"), whose latest
    // details the entry names. Agents' outcomes: the whole summary, so that only outcomes alike in
    // everything but their time fold.
    std::string detail;
    std::optional<std::uint64_t> policy_version;
};

std::string outcome_key(std::string_view family, const OutcomeKind& kind) {
    std::string key(family);
    for (const std::string* part : {&kind.actor, &kind.tool, &kind.status, &kind.detail}) {
        // Lengths first: no text can pass for two others joined.
        key += '\n';
        key += std::to_string(part->size());
        key += ':';
        key += *part;
    }
    key += '\n';
    if (kind.policy_version) key += std::to_string(*kind.policy_version);
    return key;
}

// The refusal's code, which names its cause without the details an attacker controls.
std::string_view refusal_code(std::string_view message) {
    const std::size_t colon = message.find(':');
    return colon == std::string_view::npos ? message : message.substr(0, colon);
}

bool within_fold(const AuditFold& fold, std::uint64_t now) {
    return fold.started_at <= now && now < fold.started_at + kAuditFoldSeconds;
}

std::size_t character_count(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The latest distinct summaries, newest first, followed by the count.
std::string folded_summary(const AuditFold& fold, std::string_view count_pattern) {
    const std::string tail =
        fill_text(count_pattern, {std::to_string(kAuditFoldSeconds), std::to_string(fold.count)});
    std::string joined;
    for (const auto& summary : fold.recent) {
        if (!joined.empty()) joined += messages::kSummarySeparator;
        joined += summary;
    }
    return cut_to_characters(joined, kAuditSummaryCharacters - character_count(tail)) + tail;
}

// Counts the outcome into the entry of its kind made within the last minute; false when there is
// none (left the log, or the minute is over): a new entry is to be made.
bool fold_outcome(McpStore& store, std::deque<AuditLogEntry>& log, const std::string& key, std::uint64_t now,
                  std::string_view summary, std::string_view count_pattern) {
    const auto found = store.audit_folds.find(key);
    if (found == store.audit_folds.end() || !within_fold(found->second, now)) return false;
    AuditFold& fold = found->second;
    // The very entry this kind of outcome started, exactly as it was left: ids are unique, and
    // every other field is compared as well, so that no other outcome's entry is ever rewritten.
    const auto entry = std::find(log.begin(), log.end(), fold.entry);
    if (entry == log.end()) return false;
    ++fold.count;
    std::string redacted = redact_secrets(summary);
    std::erase(fold.recent, redacted);
    fold.recent.push_front(std::move(redacted));
    if (fold.recent.size() > kFoldedSummaries) fold.recent.pop_back();
    entry->summary = folded_summary(fold, count_pattern);
    fold.entry.summary = entry->summary;
    store.note_unsaved_change();
    return true;
}

void start_fold(McpStore& store, const std::string& key, const AuditLogEntry& entry, std::uint64_t now) {
    store.audit_folds.insert_or_assign(key, AuditFold{entry, now, 1, {entry.summary}});
}

// Beyond 20 refusals the oldest refusal leaves. Beyond 100 actions the oldest action of whoever
// (the user or an agent) holds the most places leaves, of equals the one holding the oldest entry:
// an agent's flood of distinct outcomes costs its own entries, not the others'.
void bound_log(std::deque<AuditLogEntry>& log) {
    std::size_t refusals = 0;
    std::size_t actions = 0;
    std::map<std::string, std::size_t, std::less<>> held;
    for (const auto& entry : log) {
        if (is_refusal_entry(entry)) {
            ++refusals;
        } else {
            ++actions;
            ++held[entry.actor];
        }
    }
    while (refusals > kRefusalEntryLimit) {
        const auto oldest = std::find_if(log.rbegin(), log.rend(),
                                         [](const AuditLogEntry& e) { return is_refusal_entry(e); });
        log.erase(std::next(oldest).base());
        --refusals;
    }
    while (actions > kAuditLogLimit) {
        std::size_t most = 0;
        for (const auto& [actor, places] : held) most = std::max(most, places);
        const auto oldest = std::find_if(log.rbegin(), log.rend(), [&](const AuditLogEntry& e) {
            return !is_refusal_entry(e) && held.find(e.actor)->second == most;
        });
        --held.find(oldest->actor)->second;
        log.erase(std::next(oldest).base());
        --actions;
    }
}

constexpr std::string_view kIdPrefix = "audit_";

// The number at the end of an id of the log's own form ("audit_<seconds>_<number>"); none for any
// other text.
std::optional<std::uint64_t> id_number(std::string_view id) {
    if (!id.starts_with(kIdPrefix)) return std::nullopt;
    const std::size_t last = id.rfind('_');
    if (last < kIdPrefix.size()) return std::nullopt;
    const std::string_view digits = id.substr(last + 1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// "audit_<seconds>_<number>", the number above that of every id in the log and of every id made
// since the store was made. The newest entry never leaves the log first, so the highest number in
// a stored log is the last one given before a restart: ids never repeat, neither in one run nor
// across runs (and an entry that never reached the file before a restart bears an earlier
// second). Stored logs whose ids repeat, as older versions wrote them, are simply counted past.
std::string new_entry_id(McpStore& store, const std::deque<AuditLogEntry>& log, std::uint64_t now) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = store.next_audit_number;
    for (const auto& entry : log)
        if (const auto n = id_number(entry.id); n && *n >= number) number = *n == kMost ? kMost : *n + 1;
    const std::string second = std::to_string(now);
    for (;;) {
        std::string id = std::string(kIdPrefix) + second + "_" + std::to_string(number);
        if (std::none_of(log.begin(), log.end(), [&](const AuditLogEntry& e) { return e.id == id; })) {
            store.next_audit_number = number + 1;
            return id;
        }
        ++number;  // taken only once the numbers have run out and begun again
    }
}

AuditLogEntry make_entry(McpStore& store, const std::deque<AuditLogEntry>& log, std::uint64_t now,
                         std::string_view actor, std::string_view tool, std::string_view status,
                         std::string_view summary, std::optional<std::uint64_t> policy_version) {
    AuditLogEntry entry;
    entry.id = new_entry_id(store, log, now);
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

void forget_past_folds(McpStore& store, std::uint64_t now) {
    std::erase_if(store.audit_folds, [now](const auto& fold) { return !within_fold(fold.second, now); });
}

}  // namespace

bool is_refusal_entry(const AuditLogEntry& entry) {
    return entry.status == kRefusedStatus && (entry.tool == "http_guard" || entry.tool == "auth");
}

void append_audit_entry(McpStore& store, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version) {
    const std::uint64_t now = unix_now_seconds();
    {
        auto settings = store.settings.lock();
        if (settings.poisoned()) return;
        auto& log = settings->auditLog;
        forget_past_folds(store, now);
        if (actor == kUserActor || changes_something(tool, status)) {
            log.push_front(make_entry(store, log, now, actor, tool, status, summary, policy_version));
        } else {
            const OutcomeKind kind{redact_secrets(actor), redact_secrets(tool), redact_secrets(status),
                                   redact_secrets(summary), policy_version};
            const std::string key = outcome_key("outcome", kind);
            if (fold_outcome(store, log, key, now, summary, messages::kOutcomeCount)) return;
            log.push_front(make_entry(store, log, now, actor, tool, status, summary, policy_version));
            start_fold(store, key, log.front(), now);
        }
        bound_log(log);
    }
    store.save_settings_soon();
}

bool append_refused_request(McpStore& store, std::string_view actor, std::string_view tool,
                            std::string_view message) {
    const std::uint64_t now = unix_now_seconds();
    {
        auto settings = store.settings.lock();
        if (settings.poisoned()) return false;
        auto& log = settings->auditLog;
        forget_past_folds(store, now);
        const OutcomeKind kind{redact_secrets(actor), redact_secrets(tool), std::string(kRefusedStatus),
                               std::string(refusal_code(message)), std::nullopt};
        const std::string key = outcome_key("refusal", kind);
        if (fold_outcome(store, log, key, now, message, messages::kRefusalCount)) return false;
        log.push_front(make_entry(store, log, now, actor, tool, kRefusedStatus, message, std::nullopt));
        start_fold(store, key, log.front(), now);
        bound_log(log);
    }
    store.save_settings_soon();
    return true;
}

}  // namespace kavro
