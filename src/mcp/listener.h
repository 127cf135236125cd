// The network front of the local MCP service: a listening socket on 127.0.0.1, an accept loop that
// admits loopback peers only, as the connections make room for them (connection_places.h; until
// then they wait in the listen backlog), and serves each in its own task, and the shutdown flag
// through which the store stops the running loop.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "agents/mcp_store.h"
#include "mcp/http_connection.h"
#include "util/async.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// A watched boolean shared by one sender (kept in the store) and one receiver (the accept loop).
struct McpShutdownFlag {
    explicit McpShutdownFlag(const Executor& ex) : changes(ex, 1) {}
    // Sets the value and wakes the receiver. Any thread.
    void set(bool value);

    std::atomic<bool> value{false};
    std::atomic<bool> receiver_alive{true};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> changes;
    // Set (before the value) when the program ends: the exit waits for the listener while it holds
    // this, until it has taken in the connections still waiting to be accepted.
    std::optional<ExitGate::Pass> program_ends;
};

// Stops a running listener (signals it; does not wait) and binds 127.0.0.1:`port` (0: a port the
// system chooses), records the bound port as listening and starts the accept loop, whose
// connections keep to `limits`. The bound port, or "无法在 127.0.0.1:{} 启动本地 MCP 服务：{}", or
// the text of an unreadable bound address.
awaitable<Result<std::uint16_t>> start_mcp_listener(McpContext context, std::uint16_t port,
                                                    McpServiceLimits limits = {});

// Takes the shutdown sender out and sets its flag, then records the service as not listening.
// Never fails; connections already accepted are served to their end. With `program_ends` (a pass
// of the exit's gate), the program ends: the listener takes in the connections still waiting to be
// accepted, those that have sent nothing go, and it lets go of the pass once that is done.
void stop_mcp_server(McpStore& store, std::optional<ExitGate::Pass> program_ends = std::nullopt);

// The start-up task: starts the listener and drops the outcome.
awaitable<void> mcp_server_task(McpContext context, std::uint16_t port);

// Start-up's step: when the stored settings say enabled, `mcp_server_task` runs detached. A
// context that cannot be made or a poisoned settings lock skips it silently.
void start_mcp_service_when_enabled(AppContext& app);

// The exit's first step: a running listener stops taking connections, a request that comes whole
// from now on is answered `kMcpExiting` without being run (also one that was sent before and read
// only now: none is left unanswered), a connection that has sent nothing goes, and the agents'
// reads and measurements under way are stopped (they answer the same). Waits for nothing.
void stop_mcp_service_at_exit(AppContext& app);

// Waits until every agent's request under way has been answered and its connection closed, or
// until `deadline`. True when none is left.
bool wait_for_mcp_calls_at_exit(AppContext& app, std::chrono::steady_clock::time_point deadline);

// The exit handler's last step: the settings changes not yet on disk (agents' last use, audit
// entries) are written before the program ends, waited for until `deadline` at the latest.
void flush_mcp_settings_at_exit(AppContext& app, std::chrono::steady_clock::time_point deadline);

}  // namespace kavro
