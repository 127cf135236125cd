// The connection's lifecycle: `connect` turns a server id (optionally with a chained exit) into a
// running, verified engine, `disconnect` cancels whatever connect is under way and tears the
// connection down, and `get_vpn_status` reports whether the engine still runs and cleans up after
// one that ended on its own.
//
// `disconnect_and_cleanup` is the program's one tear-down routine: disconnect, a connect that
// replaces another connection, subscription removal and the exit handler all go through it.
//
// Concurrency: connect and disconnect hold `connect_lock` to their answer. Every connect takes a
// connect number before it waits for the lock, so a newer connect supersedes an older one even
// while the older one holds the lock; a newer connect and a disconnect both wake `cancel_signal`,
// which cuts the older one's current wait short (an engine check it runs is stopped). A superseded
// connect answers its cancelled form, a success. Each ends its change of the connection before it
// lets go of the lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;
class DesktopState;

// The arguments of `connect`, as the page sends them.
struct ConnectRequest {
    std::string node_id;
    bool smart_split = false;
    std::optional<std::string> token;  // the session token, for account servers
    std::vector<Json> nodes;           // the page's server list, possibly empty
    std::optional<std::string> chain_node_id;
    // Made only while the connection is down as the caller last saw it (the page bringing back a
    // connection it took down or that ended on its own): a connection someone else made meanwhile, a
    // change under way, or an agent's disconnect since is left as it is, and the connect answers
    // cancelled without changing anything.
    bool only_while_down = false;
};

// `ConnectResult`: {"message": "VPN 已连接。", "mode", "ok": true} or the cancelled form
// {"cancelled": true, "message": "已取消连接。", "ok": false}. Every other failure is an error text.
boost::asio::awaitable<Result<Json>> connect(AppContext& app, ConnectRequest request);

// The arguments of `disconnect`.
struct DisconnectRequest {
    // Taken down only while it is the connection the caller last saw running, made with this split
    // when one is given (the page taking down its connection to rebuild it), with no change under
    // way: a change someone else began since stands, and the disconnect answers cancelled without
    // touching anything.
    struct Running {
        std::string node_id;
        std::optional<std::string> chain_node_id;
        std::optional<bool> smart_split;
    };
    std::optional<Running> only_while_running;
};

// {"ok": true}, the cancelled form {"cancelled": true, "ok": false} of a disconnect that found its
// connection changed, or the clean-up's failure text.
boost::asio::awaitable<Result<Json>> disconnect(AppContext& app, DisconnectRequest request = {});

// `VpnStatus`: {"connected", "mode"}, the mode null without a running engine. While connected,
// "nodeId" names the server of the connection, "chainNodeId" its chained exit, if any, and
// "smartSplit" the split it was made with, whoever made it. While a connect (a routing reload's
// included) or a disconnect is under way, "changing" says which ("connect" or "disconnect"); once
// the newest of them has failed, "lastFailure" holds its failure text until the next one begins,
// and once it was a disconnect that an agent asked for, "disconnectedBy" is "agent" until then. A
// page that starts in the middle of a change follows it with these; a page that was connected
// tells a connection taken down on request from an engine that ended on its own, which it brings
// back. Runs on the main thread without waiting for `connect_lock`; an engine that has ended is
// removed and, unless a connection change is under way, its connection torn down as
// `disconnect_and_cleanup` does it.
Result<Json> get_vpn_status(AppContext& app);

// Restores the system proxy, stops and forgets the engine, clears the connection's fields and
// deletes "connection.json" in `dir` and in the runtime directory (`tear_down_connection`, which
// an engine found ended also goes through). Leaves `active_connection` and `last_nodes` alone.
// Fails only with "连接状态不可用。".
Result<void> disconnect_and_cleanup(const AppContext* app, const std::filesystem::path& dir,
                                    DesktopState& state);
// The same in the application data directory (its failure text when it cannot be resolved).
Result<void> disconnect_and_cleanup_app(const AppContext& app, DesktopState& state);

}  // namespace kavro
