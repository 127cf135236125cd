// The local MCP service's memory: its settings ("mcp-config.json": the switch, the port, the
// agents, the pending confirmations and the audit log), held once per process in the `McpStore`
// together with the routing policy ("custom-routing.json") and the lock that serialises every
// routing change of the window and of the agents.
//
// The in-memory settings and policy are the truth once loaded: the files are read only when the
// store is made, and every change is saved by its maker under the field's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "agents/confirmation_records.h"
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

class McpStore {
  public:
    McpStore(std::filesystem::path dir, McpSettings loaded_settings, RoutingPolicyState policy,
             const Executor& ex);
    McpStore(const McpStore&) = delete;
    McpStore& operator=(const McpStore&) = delete;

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
};

// What every MCP and routing operation is given.
struct McpContext {
    AppContext* app = nullptr;  // absent outside the program (tests)
    std::filesystem::path data_dir;
    std::shared_ptr<DesktopState> state;
    Executor executor;  // where the store's asynchronous lock lives
};

// The context of a command: the application data directory's error text when it cannot be had.
Result<McpContext> mcp_context(AppContext& app);

// The process's one store, made by `load_mcp_state` on the first call (concurrent first callers
// wait for that one load) and kept in `DesktopState::mcp_runtime`. Never fails.
std::shared_ptr<McpStore> mcp_store(const McpContext& context);

// Reads both files; every problem gives defaults, silently. A settings file that exists but does
// not read is first moved aside as "mcp-config.json.unreadable-<unix seconds>", so that the next
// save does not destroy it. The policy is loaded by `load_routing_policy` (baseline snapshot
// included).
std::shared_ptr<McpStore> load_mcp_state(const std::filesystem::path& data_dir, const Executor& ex);

// "mcp-config.json" in `data_dir`, through "mcp-config.tmp"; the write's own error text.
Result<void> save_mcp_config(const std::filesystem::path& data_dir, const McpSettings& settings);

// The file's text form and its strict reader.
OrderedJson record_json(const McpSettings& settings);
Result<McpSettings> parse_mcp_settings(std::string_view text);

}  // namespace kavro
