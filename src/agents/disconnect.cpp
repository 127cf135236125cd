/*
 * Ends the VPN connection for an agent: connect attempts are superseded before the lock is
 * awaited, and a failed clean-up is told to the change scope before it is returned.
 */
#include "agents/disconnect.h"

#include "agents/mcp_store.h"
#include "connection/connection.h"
#include "core/desktop_state.h"

namespace kavro {

std::uint64_t current_connection(const DesktopState& state) {
    return state.connect_attempt.load();
}

awaitable<Result<Json>> mcp_disconnect_vpn(McpContext context) {
    DesktopState& state = *context.state;
    ConnectionChangeScope change(state, state.supersede_connect_attempts(/*by_agent=*/true));
    auto connecting = co_await state.connect_lock.lock();
    auto cleaned = disconnect_and_cleanup(context.app, context.data_dir, state);
    if (!cleaned) change.failed(cleaned.message());
    change.end();
    if (!cleaned) co_return std::move(cleaned).error();
    // Stays 1 when the policy lock is poisoned; the disconnect still counts as done.
    std::uint64_t version = 1;
    {
        auto policy = mcp_store(context)->routing_policy.lock();
        if (!policy.poisoned()) version = policy->policyVersion;
    }
    co_return Json{{"connected", false}, {"policyVersion", version}, {"status", "disconnected"}};
}

}  // namespace kavro
