// From an engine document to a running, verified engine: a local port reserved, the document's
// inbounds adapted to the tunnel mode, the document written as "connection.json" and checked,
// the engine started with its output in "sing-box.log", readiness polled, an early exit explained
// from the log's tail, the public internet proved reachable through the engine, and in
// system-proxy mode the system proxy switched to it. An engine that finds its port taken by another
// program (it is free from its reservation until the engine binds it) is started once more on a
// port reserved anew, also when that program passed the checks in its place: a start succeeds only
// with the engine running and, unless it stays silent on it, saying in its log that it listens.
//
// Every wait can be cut short by a newer connect attempt or a disconnect (`connect_attempt` and
// `cancel_signal` of `DesktopState`): the start then stops the engine, removes its document and
// answers "CONNECT_CANCELLED". Every way out before the hand-over leaves no engine running and no
// "connection.json"; the hand-over leaves the engine running, owned by the caller, and the
// document deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;
class DesktopState;
struct ActiveConnection;

// Texts for programs inside an error text.
inline constexpr std::string_view kConnectCancelled = "CONNECT_CANCELLED";
inline constexpr std::string_view kPrivilegeRequired = "PRIVILEGE_REQUIRED: ";

inline constexpr std::string_view kConnectionDocument = "connection.json";
inline constexpr std::string_view kEngineLog = "sing-box.log";

// What a successful start hands over. Dropping it stops the engine: an engine that its caller
// cannot record never keeps running.
struct CoreStartResult {
    ChildProcess engine_child;
    std::optional<std::uint16_t> system_proxy_port;  // the reserved port in system-proxy mode
    std::optional<std::uint16_t> local_proxy_port;   // the reserved port, always
    std::string mode;                                // "proxy" or "tun"
};

// Starts the engine at `engine` (already located and verified) for `config`, which is only read.
// `app` is handed only to the system proxy's switch; `state` is used only for `connect_attempt`
// and `cancel_signal`, and `attempt` is this start's connect number.
awaitable<Result<CoreStartResult>> start_vpn_core(const AppContext* app, std::filesystem::path dir,
                                                  std::filesystem::path engine,
                                                  std::shared_ptr<DesktopState> state, std::uint64_t attempt,
                                                  Json config, bool proxy_mode);
// The same in the application's data directory (its failure text when it cannot be resolved).
awaitable<Result<CoreStartResult>> start_vpn_core_in_app_dir(const AppContext& app,
                                                             std::filesystem::path engine,
                                                             std::shared_ptr<DesktopState> state,
                                                             std::uint64_t attempt, Json config,
                                                             bool proxy_mode);

// Hands a started engine to `state` as the connection's engine (`engine_child`) and waits for its
// end from `ex`: an engine that ends on its own is reaped at once rather than at the next status
// read, leaves no ended process behind meanwhile, and its connection is torn down at once as a
// disconnect does it (`tear_down_connection` with `app` and `dir`, under `connect_lock`, unless a
// newer engine has been recorded meanwhile). False when the field cannot be trusted; the engine
// then stays with the caller.
bool record_engine(const AppContext* app, const std::filesystem::path& dir,
                   const std::shared_ptr<DesktopState>& state, ChildProcess& engine, const Executor& ex);

// Records a started engine as the running connection `made`: the engine (`record_engine`), then
// `active_connection`, the key, the ports and the mode, each field under its own lock, in the order
// that the status relies on. An engine that cannot be recorded is stopped at once, and the system
// proxy that points at it put back: nobody could ever stop it later. A field that cannot be
// trusted ends the recording with "连接状态不可用。"; what was stored before it stays.
Result<void> record_connection(const AppContext* app, const std::filesystem::path& dir,
                               const std::shared_ptr<DesktopState>& state, CoreStartResult started,
                               ActiveConnection made, const Executor& ex);

// The one tear-down of the connection, for a disconnect and for an engine found ended by any road
// (the status, the connection test, the watch on the engine): restores the system proxy before
// the engine it points at stops, stops and forgets the recorded engine, clears the connection's
// fields (key, ports, mode) and deletes "connection.json" in `dir` and in its runtime directory.
// Leaves `active_connection` and `last_nodes` alone. Fails only with
// "连接状态不可用。"; the later steps are then not done.
Result<void> tear_down_connection(const AppContext* app, const std::filesystem::path& dir,
                                  DesktopState& state);

// Kills the engine and waits for it, deletes the document (failures ignored); always the error
// "CONNECT_CANCELLED".
Error cancel_connect_cleanup(ChildProcess& child, const std::filesystem::path& config_path);

// The last 8 lines of the file joined by "\n" (a "\r" ending a line dropped); empty when the file
// cannot be read, is a link or is not UTF-8. Never fails.
std::string read_log_tail(const std::filesystem::path& path);

// The races of a connect attempt against `cancel_signal`, the cancel side asked first: no value
// means the attempt was cancelled and the other side dropped unfinished. `waiter` is made before
// the attempt number is compared, so that no wake is lost.
awaitable<bool> wait_or_cancel(WakeSignal::Waiter& waiter, std::chrono::steady_clock::duration pause);
awaitable<std::optional<Result<std::uint64_t>>> probe_or_cancel(WakeSignal::Waiter& waiter,
                                                                std::uint16_t port);
template <class T>
awaitable<std::optional<T>> update_rule_sets_or_cancel(WakeSignal::Waiter& waiter, awaitable<T> update) {
    return unless_signalled(std::move(update), waiter);
}

}  // namespace kavro
