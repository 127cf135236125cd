// The last step of every routing change: prove that the engine accepts a document built from the
// saved policy and, when a connection runs, put the change into effect by restarting the engine on
// the same server in the same tunnel mode, optionally probing one target through the new engine
// and comparing the route the engine's log shows with the expected one.
//
// It undoes nothing on its own: whatever fails after the engine was stopped leaves the engine as it
// then is, and undoing the policy change is the caller's decision; the caller's restore tells it
// what the failed change took down, and it brings that back (`RoutingSmartSplit::PutBack`).
// Callers hold the MCP store's apply lock. Whether a connection runs, and on which server, is
// decided under `connect_lock` once no connect or disconnect is under way: a routing change waits
// for them and never supersedes one. A reload then draws a connect number of the routing reload's
// kind (which the exit lets finish, and which a later connect or disconnect supersedes) and holds
// the lock to the end; a disconnect or a newer connect ends its target verification at once, the
// reload done and the target's route not known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_state.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

struct McpContext;

inline constexpr std::string_view kVerifyCheckFile = "mcp-verify-check.json";

// What a verification answers when the program's exit cut it short (see
// `DesktopState::cut_routing_changes_for_exit`): the engine is being stopped, so the change was
// neither proved nor put into effect. Each caller tells its own caller what became of the change.
inline constexpr std::string_view kVerifyCutByExit = "KAVRO 正在退出，分流变更的校验已中断。";

// The smart split a routing change puts into effect. A change that turns the switch on or off (a
// plan that names a split, or a snapshot whose switch is not the one the policy had) runs the
// connection with `value`. Any other keeps the split that the running connection was made with: the
// user's own connect chooses its split apart from the policy's switch, which only agents' connects
// follow. `value`, the policy's switch after the change, is also what a document is checked with
// when no connection runs.
//
// The restore after a change that failed puts back the connection that ran before that change
// (`put_back`): while the connection still runs as the failed change's reload made it, it comes back
// with the split it had before that reload; while nothing runs and nothing changed the connection
// since that reload stopped it, it is started again as it ran (server, chained exit, tunnel mode,
// split), under a connect's number that the quit supersedes at once; otherwise someone else's change
// came since, which stands.
struct RoutingSmartSplit {
    struct PutBack {
        std::uint64_t reload = 0;  // the failed change's reload
        bool split = false;        // the split the connection had before it
        // The connection the reload took down, as it was made, and its tunnel mode.
        std::optional<ActiveConnection> connection;
        std::string mode;
    };
    RoutingSmartSplit(bool value, bool switched, std::optional<PutBack> put_back = std::nullopt)
        : value(value), switched(switched), put_back(std::move(put_back)) {}

    bool value = true;
    bool switched = false;
    std::optional<PutBack> put_back;
};

// What a verification did to the connection: the connect number of its reload once it reloaded
// (or brought back) a connection, and what the reload took down once it stopped the engine.
struct ReloadedConnection {
    std::optional<std::uint64_t> reload;
    std::optional<RoutingSmartSplit::PutBack> replaced;
};

// What the connection is once the restore after a failed change has run, for the answers: it runs
// and the restored rules were verified; nothing ran during the change and nothing runs; it is down,
// and `why`; or it runs and the restore's verification failed, so that the rules it runs on are not
// known.
struct RestoredConnection {
    enum class State { protected_, not_connected, down, unverified };
    State state = State::unverified;
    std::string why;
};
RestoredConnection restored_connection(DesktopState& state, const ReloadedConnection& failed_change,
                                       const ReloadedConnection& restore, const Result<Json>& verified);

// Whether a verification's failure is the exit's: cut short by the quit, or come once the exit had
// cut routing changes short. The change then answers as the exit's cut answers it.
bool cut_by_exit(const DesktopState& state, const Error& failure);

// `RoutingApplyReport`, keys ascending: not connected {note, singBoxConfigCheck "passed",
// tunnelReloaded false}; reloaded {activeTunnelMode, probePort (or null), singBoxConfigCheck
// "passed", targetVerification (or null: no target, or its verification cut short by a disconnect
// or a newer connect), tunnelReloaded true}. The target's lookup and probe together take at most
// 4 s; the quit cuts them, and the download of the account's server list, at once. A reload
// restarts the running connection as it was made (server, chained exit) with the split above; an
// engine it started and cannot record is stopped again. A restore whose connection the failed
// change took down starts it again as it ran (the reloaded report then), unless someone else's change
// came since. `reload`, when given, learns the reload's number and what it replaced.
awaitable<Result<Json>> verify_routing_apply(McpContext context, std::optional<std::string> target,
                                             std::optional<std::string> expected_outbound,
                                             RoutingSmartSplit smart_split, bool simulate_failure,
                                             ReloadedConnection* reload = nullptr);

}  // namespace kavro
