// The local MCP service's memory: its settings ("mcp-config.json": the switch, the port, the
// agents, the pending confirmations and the audit log), held once per process in the `McpStore`
// together with the routing policy ("custom-routing.json") and the lock that serialises every
// routing change of the window and of the agents.
//
// The in-memory settings and policy are the truth once loaded: the files are read only when the
// store is made, and every change is saved by its maker under the field's lock. A file the system
// could not read then (too many open files, an I/O error) is the exception: its field holds the
// defaults, nothing is saved over the file, and each later use of the store tries the read again
// until it succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
#include "core/file_helpers.h"
#include "core/guarded.h"
#include "routing/policy_records.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;
class DesktopState;
struct McpShutdownFlag;  // mcp/listener.h

inline constexpr std::string_view kMcpConfigFile = "mcp-config.json";
inline constexpr std::uint16_t kDefaultMcpPort = 38410;

// What an agent's request or tool call hears when the program's exit stopped it or came first.
inline constexpr std::string_view kMcpExiting = "APP_EXITING: KAVRO 正在退出，此操作未执行。";

// What a routing command answers when the in-memory policy cannot be trusted.
inline constexpr std::string_view kPolicyStoreUnavailable = "策略存储不可用。";

struct McpSettings {
    bool enabled = false;
    std::uint16_t port = kDefaultMcpPort;
    std::vector<McpAgent> agents;                           // newest first
    std::vector<PendingConfirmation> pendingConfirmations;  // newest first
    std::deque<AuditLogEntry> auditLog;                     // newest first, at most 100

    bool operator==(const McpSettings&) const = default;
};

// The accepted diagnose calls of each agent (by id), oldest first, on the monotonic clock. Lives as
// long as the process; never saved.
struct DiagnoseRateLimiter {
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>> calls;
};

// The listener's state as the state view shows it.
struct McpServerStatus {
    bool listening = false;
    std::uint16_t port = 0;  // the bound port, meaningful while listening
};

// Repeated outcomes of one kind (refused requests of one cause; one agent's results of one tool,
// status and error code) counted into one audit entry for a minute, so that a flood of them costs
// neither the log's places nor a file write each.
struct AuditFold {
    // The entry as the log holds it (the count in its summary included): only that very entry is
    // counted into, never another that happens to look like it.
    AuditLogEntry entry;
    std::uint64_t started_at = 0;
    std::uint64_t count = 0;
    // The latest distinct summaries (redacted), newest first, a few at most.
    std::deque<std::string> recent;
};

// A file of the store that the system could not read, and why (its text).
struct UnreadFiles {
    std::optional<std::string> settings;
    std::optional<std::string> policy;
};

class McpStore {
  public:
    McpStore(std::filesystem::path dir, McpSettings loaded_settings, RoutingPolicyState policy,
             const Executor& ex, UnreadFiles unread = {});
    McpStore(const McpStore&) = delete;
    McpStore& operator=(const McpStore&) = delete;
    // Writes what is still unsaved.
    ~McpStore();

    // Saving "mcp-config.json". Requests of agents never wait for the disk: they change the
    // settings in memory and call `save_settings_soon`, and one writer thread saves the state it
    // finds when it gets to it, so that any number of changes made during one write cost one more
    // write. Commands of the window, which answer a failed save, use `save_settings_now` while they
    // hold the settings lock. Whichever of the two writes the newer state wins; an older one is
    // never written over it.
    void save_settings_soon();
    Result<void> save_settings_now(const McpSettings& locked_settings);
    // A change that needs no write of its own (a later last use, one more refusal counted): it
    // goes with the next save, or with the flush at exit. Called with the settings lock held.
    void note_unsaved_change() { unsaved_change_ = true; }
    // Waits until every change made so far is on disk, for a few seconds at most, or until `until`.
    void flush_settings(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
    // Waits (a few seconds at most, or until `until`) for the writes already asked for, leaving
    // changes that need no write of their own in memory.
    void wait_for_writes(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

    // Saves the routing policy ("custom-routing.json") that the caller holds under its lock; the
    // write's own error text, or the read's while the file has not been read.
    Result<void> save_policy(const RoutingPolicyState& locked_policy);

    // Reads again a file that could not be read when the store was made: once it reads, its content
    // replaces the defaults held meanwhile (content that does not parse is kept aside, as at the
    // first load). Cheap when every file has been read. `mcp_store` calls it on every use.
    void read_unread_files();

    const std::filesystem::path data_dir;
    Guarded<McpSettings> settings;
    Guarded<RoutingPolicyState> routing_policy;
    // Held by every routing change, its verification included; may be held across waits.
    AsyncMutex apply_lock;
    Guarded<McpServerStatus> server_status;
    Guarded<DiagnoseRateLimiter> diagnose_rate_limiter;
    // The sending side of the running listener's shutdown flag; empty when none runs.
    Guarded<std::shared_ptr<McpShutdownFlag>> shutdown_sender;
    // Listeners told to stop whose socket is not closed yet, and the signal of each one's end: a
    // new start waits for them so that it can bind the port they still hold.
    std::atomic<int> listeners_stopping{0};
    WakeSignal listener_ended;
    // The agents' requests under way, which the program's exit lets answer before it ends, and
    // their measurements, which it stops.
    ExitGate calls_at_exit;

    // Touched only while the settings lock is held. Per agent id: the last use that was asked to be
    // saved (uses in between stay in memory). Per kind of repeated outcome: the minute being
    // counted.
    std::map<std::string, std::uint64_t, std::less<>> last_use_saved_at;
    std::map<std::string, AuditFold, std::less<>> audit_folds;
    // The number of the next audit entry's id: above that of every id the log has held since the
    // store was made (see audit_log.h). Touched only while the settings lock is held.
    std::uint64_t next_audit_number = 1;
    // Why "mcp-config.json" has not been read yet; none once it has. Touched only while the settings
    // lock is held.
    std::optional<std::string> settings_unread;
    // The same for "custom-routing.json", touched only while the policy lock is held.
    std::optional<std::string> policy_unread;

  private:
    void write_latest_settings();
    void writer_loop();

    std::mutex save_mutex_;
    std::condition_variable save_changed_;
    bool save_wanted_ = false;
    bool save_running_ = false;
    bool stopping_ = false;
    std::atomic<bool> unsaved_change_{false};
    // Whether a file is still to be read: `read_unread_files` returns at once while it is false.
    std::atomic<bool> files_unread_{false};
    std::thread writer_;
    // Each state handed to a write takes the next number under the settings lock; the file keeps
    // the highest number written.
    std::atomic<std::uint64_t> settings_generation_{0};
    std::mutex file_mutex_;
    std::uint64_t written_generation_ = 0;
};

// What every MCP and routing operation is given.
struct McpContext {
    AppContext* app = nullptr;  // absent outside the program (tests)
    std::filesystem::path data_dir;
    std::shared_ptr<DesktopState> state;
    Executor executor;  // where the store's asynchronous lock lives
    // The wall clock, in Unix seconds, by which an apply judges whether its plan has expired; a test
    // holds it still to reach the very second of the expiry.
    std::function<std::uint64_t()> unix_now = unix_now_seconds;
};

// The context of a command: the application data directory's error text when it cannot be had.
Result<McpContext> mcp_context(AppContext& app);

// The process's one store, made by `load_mcp_state` on the first call (concurrent first callers
// wait for that one load) and kept in `DesktopState::mcp_runtime`. Never fails.
std::shared_ptr<McpStore> mcp_store(const McpContext& context);

// Reads both files; every problem gives defaults, silently. A settings file whose content does
// not read is first moved aside as "mcp-config.json.unreadable-<unix seconds>", so that the next
// save does not destroy it; one the system could not read stays where it is, unsaved over, until
// `read_unread_files` reads it. The policy is loaded by `load_routing_policy` (baseline snapshot
// included).
std::shared_ptr<McpStore> load_mcp_state(const std::filesystem::path& data_dir, const Executor& ex);

// "mcp-config.json" in `data_dir`, through "mcp-config.tmp"; the write's own error text.
Result<void> save_mcp_config(const std::filesystem::path& data_dir, const McpSettings& settings);

// The file's text form and its strict reader.
OrderedJson record_json(const McpSettings& settings);
Result<McpSettings> parse_mcp_settings(std::string_view text);

}  // namespace kavro
