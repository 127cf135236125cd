// The one shared state of the running program: what is connected and how, the running engine,
// the locks that serialise connection changes, the tray entries, the window's mini mode and the
// local MCP service's store. Everything that must survive a restart lives in files instead.
//
// Each field has its own guard and is used directly by its name. Blocking guards are held only for
// a short copy in or out, one at a time, never across a wait; `connect_lock` is taken before any
// of them, never while one is held. The nestings: `mini_mode`, then `saved_window_position`; the
// connect numbers' own bookkeeping, then `active_connection_key` or `active_connection`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "platform/process.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class McpStore;  // the local MCP service's process-wide store

// A tray menu entry as the window host made it; the host decides what it is.
class TrayEntry {
  public:
    virtual ~TrayEntry() = default;
    // Called on the main thread.
    virtual Result<void> set_label(std::string_view label) = 0;
    // The text direction of the whole menu the entry belongs to (right-to-left for Arabic script).
    virtual Result<void> set_menu_right_to_left(bool) { return ok(); }
};

// Outer position of the full-size main window, in the desktop's coordinates.
struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPosition&) const = default;
};

// A value set once and then shared; concurrent first callers wait for the one initialiser.
template <class T>
class WriteOnce {
  public:
    template <class F>
    const T& get_or_init(F&& init) {
        std::call_once(once_, [&] {
            value_ = std::forward<F>(init)();
            set_.store(true, std::memory_order_release);
        });
        return value_;
    }
    // The value once it has been set.
    const T* get() const { return set_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  private:
    std::once_flag once_;
    std::atomic<bool> set_{false};
    T value_{};
};

// A connection as it was made, which everything that reports, restarts or brings it back reads:
// the server as the page and the agents name it, its chained exit, the server's own record, what the
// engine document is built from (that record, or the chained pair) and the smart split.
struct ActiveConnection {
    std::string node_id;  // "default" for a server that has no id
    std::optional<std::string> chain_node_id;
    Json server;
    Json node_config;
    bool smart_split = false;
    // The connect number of the change that made it.
    std::uint64_t made_by = 0;

    std::string key() const;
};

// The connection key: server id, "|", chain server id (nothing when there is none).
std::string connection_key(const std::string& node_id, const std::optional<std::string>& chain_node_id);

// What a connect number is drawn for. A routing reload restarts the engine to put a saved routing
// change into effect: cut short, the change would be undone.
enum class ConnectAttemptKind { connect, routing_reload };

// The newest change of the connection as a page that starts in the middle of it needs to know it:
// whether it is still under way and what it does (a routing reload counts as a connect), or else
// the failure it ended with, if any. Kept until the next change begins.
struct ConnectionChange {
    enum class Kind { connect, disconnect };
    std::optional<Kind> under_way;
    std::optional<std::string> failure;
    // The change is a disconnect that an agent asked for (on its own right, or with the user's
    // approval in the window) and did not fail: the page tells it from an engine that ended on its
    // own, which it brings back.
    bool agent_disconnect = false;
};

class DesktopState {
  public:
    // A new state with every field at its initial value. The asynchronous fields live on `ex`.
    static std::shared_ptr<DesktopState> create(Executor ex);
    explicit DesktopState(const Executor& ex);
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    // The running connection's `ActiveConnection::key`; none once it is torn down.
    Guarded<std::optional<std::string>> active_connection_key;
    // "tun" or "proxy" while a connection is recorded.
    Guarded<std::optional<std::string>> active_mode;
    // The server list the page last passed to connect; also the cache of the account's servers.
    Guarded<std::vector<Json>> last_nodes;
    // Wakes every wait of a connect attempt so that it notices it was superseded.
    WakeSignal cancel_signal;
    // Wakes the routing changes under way when the exit cuts them short.
    WakeSignal routing_cut_signal;
    // Wakes what the quit ends at its first step: a routing change's lookups and probes.
    WakeSignal quit_signal;
    // Wakes the routing changes that wait for the newest change of the connection to end.
    WakeSignal change_ended_signal;
    WriteOnce<std::shared_ptr<McpStore>> mcp_runtime;
    Guarded<std::optional<WindowPosition>> saved_window_position;
    Guarded<std::shared_ptr<TrayEntry>> tray_show_item;
    Guarded<std::shared_ptr<TrayEntry>> tray_quit_item;
    Guarded<std::optional<ChildProcess>> engine_child;
    // The last connection made, whoever made it (its server or chained pair, its split); never
    // cleared. While `active_connection_key` names its key, it is the running connection.
    Guarded<std::optional<ActiveConnection>> active_connection;
    AsyncMutex connect_lock;
    std::atomic<std::uint64_t> connect_attempt{0};
    Guarded<std::optional<std::uint16_t>> system_proxy_port;
    Guarded<std::optional<std::uint16_t>> local_proxy_port;
    Guarded<bool> mini_mode{false};
    // The refresh of smart split's rule sets that a connect starts beside itself, and when the
    // last refresh failed: a failed one is not tried again at every connect.
    BackgroundTask rule_set_refresh;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> rule_set_refresh_failed_at;

    // Takes the next connect number: the attempt under way is superseded and its waits woken, so that
    // it lets go at once (an engine check it runs is stopped), and the new number's change of the
    // connection is under way, making the connection `key` when it is known. Once the exit has closed
    // connecting, a connect takes a number that is superseded from the start, and nothing else
    // changes.
    std::uint64_t take_connect_number(ConnectAttemptKind kind = ConnectAttemptKind::connect,
                                      std::optional<std::string> key = std::nullopt);
    // The same for a connect to `key`, unless `refused` says no to the connection as it stands at
    // this instant: the one that the change under way makes (none while a disconnect is under way),
    // else the one recorded in `active_connection_key`. Nothing is taken or superseded when refused.
    std::optional<std::uint64_t> take_connect_number_unless(
        std::optional<std::string> key,
        const std::function<bool(const std::optional<std::string>& current)>& refused);
    // For a connect that names no server, which means the connection as it stands at this instant:
    // while a connect or a routing reload is under way, that change is the connection, and nothing is
    // taken or superseded (none answered): the caller follows the change instead of replacing it.
    // Otherwise the number is taken as `take_connect_number` does, for the running connection's key,
    // or for `last_key()` when none runs (a disconnect under way included).
    std::optional<std::uint64_t> take_connect_number_unless_connecting(
        const std::function<std::optional<std::string>()>& last_key);
    // For a connect that brings back a connection that is down, and only while it is down as its
    // caller last saw it: no change under way, none failed, and the last one not an agent's
    // disconnect. Otherwise nothing is taken or superseded (none answered): someone else changed the
    // connection since, and that change stands.
    std::optional<std::uint64_t> take_connect_number_while_down(std::optional<std::string> key);
    // Whether a connect or a routing reload is under way.
    bool connecting() const;
    // The running connection as it was made: none while nothing is recorded as running, or while
    // the record and the running key disagree (a connect between its two steps of recording).
    std::optional<ActiveConnection> running_connection();
    // Whether the recorded engine runs; one that has ended, or a field that cannot be read, does not.
    bool engine_running();
    // A routing reload's number for the running connection `key`, taken only while no other change
    // of the connection is under way: a reload never supersedes the connect or disconnect before it.
    // None when one is; the reload lets go of `connect_lock`, waits for `change_ended_signal` and
    // tries again.
    std::optional<std::uint64_t> take_routing_reload_number(std::optional<std::string> key);
    // A connect number to bring back the connection `key` that the routing reload `failed` took
    // down, only while nothing changed the connection since: no change under way and no number taken
    // after `failed` (a disconnect or a newer connect stands), and the program not quitting. The exit
    // supersedes it as it does any connect.
    std::optional<std::uint64_t> take_number_to_bring_back(std::uint64_t failed,
                                                           std::optional<std::string> key);
    bool is_superseded(std::uint64_t number) const { return connect_attempt.load() != number; }
    // Supersedes every running attempt and wakes their waits (disconnect); a disconnect is then the
    // change under way, under the number answered, an agent's when `by_agent`.
    std::uint64_t supersede_connect_attempts(bool by_agent = false);
    // The same for a disconnect that takes down only the connection its caller last saw running
    // (`key`, made with `smart_split`): no change under way, and that connection still the running
    // one. Otherwise nothing is superseded (none answered): someone else changed the connection
    // since, and that change stands.
    std::optional<std::uint64_t> supersede_connect_attempts_while_running(const std::string& key,
                                                                          std::optional<bool> smart_split);
    // The change that took `number` has ended, with `failure` when it failed. A change that a newer
    // one replaced meanwhile changes nothing.
    // Wakes `change_ended_signal` when that change was the newest. A disconnect that `found_nothing`
    // to take down leaves an agent's disconnect before it as what took the connection down: the
    // page's rebuild that meets an agent's disconnect tells it so.
    void end_connection_change(std::uint64_t number, std::optional<std::string> failure = std::nullopt,
                               bool found_nothing = false);
    ConnectionChange connection_change() const;
    // The exit's first step: no connect starts or switches anything from now on. The attempt under
    // way is superseded and woken, unless it is a routing reload, which the exit lets finish; a
    // newer connect would have superseded the reload already, so none waits behind one.
    void close_connecting_for_exit();
    // The exit's step once its wait for the calls under way has run out: a routing change still
    // verifying stops where it is (its engine check ends, its reload is superseded and woken) and
    // answers that the quit cut it short, and no reload starts from now on. Connects, which the exit
    // closed before, stay closed.
    void cut_routing_changes_for_exit();
    bool routing_changes_cut() const;
    // From the exit's first step (either of the two above) on.
    bool quitting() const;

  private:
    // Under `attempt_mutex_`.
    std::uint64_t take_number_locked(ConnectAttemptKind kind, std::optional<std::string> key);
    std::uint64_t supersede_locked(bool by_agent);

    // Guards the changes of `connect_attempt` with what they depend on; readers only load it.
    mutable std::mutex attempt_mutex_;
    ConnectAttemptKind live_kind_ = ConnectAttemptKind::connect;  // that of the newest number
    // The newest connection change: its number, and what `connection_change` answers of it.
    std::uint64_t change_number_ = 0;
    ConnectionChange change_;
    // The connection that the newest change makes while it is under way, when known.
    std::optional<std::string> change_key_;
    // The change before the newest disconnect was an agent's disconnect.
    bool agent_disconnect_before_ = false;
    bool connecting_closed_ = false;
    std::atomic<bool> routing_cut_{false};
    std::atomic<bool> quitting_{false};
};

// Ends the connection change that took `number` when it goes out of scope or `end` is called,
// whichever comes first, with the failure given to `failed`, if any.
class ConnectionChangeScope {
  public:
    ConnectionChangeScope(DesktopState& state, std::uint64_t number) : state_(state), number_(number) {}
    ~ConnectionChangeScope() { end(); }
    ConnectionChangeScope(const ConnectionChangeScope&) = delete;
    ConnectionChangeScope& operator=(const ConnectionChangeScope&) = delete;
    void failed(std::string text) { failure_ = std::move(text); }
    // A disconnect that had nothing to take down.
    void found_nothing() { found_nothing_ = true; }
    void end() {
        if (ended_) return;
        ended_ = true;
        state_.end_connection_change(number_, std::move(failure_), found_nothing_);
    }

  private:
    DesktopState& state_;
    std::uint64_t number_;
    std::optional<std::string> failure_;
    bool found_nothing_ = false;
    bool ended_ = false;
};

// The text of an optional-text field, or none when its lock is poisoned.
std::optional<std::string> clone_guarded_text(Guarded<std::optional<std::string>>& field);

// What a call answers that the program's exit kept from running, or stopped before it did what it
// was asked.
inline constexpr std::string_view kNotRunAtExit = "KAVRO 正在退出，此操作未执行。";

// What every operation answers when a connection field of the state cannot be trusted.
inline constexpr std::string_view kConnectionStateUnavailable = "连接状态不可用。";
inline Error connection_state_unavailable() {
    return Error(std::string(kConnectionStateUnavailable));
}

}  // namespace kavro
