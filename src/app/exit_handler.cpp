#include "app/exit_handler.h"

#include <algorithm>

#include "connection/connection.h"
#include "core/app_context.h"
#include "core/desktop_state.h"
#include "util/async.h"

namespace kavro {

namespace {

awaitable<std::optional<AsyncMutex::Guard>> lock_within(AsyncMutex& lock,
                                                        std::chrono::steady_clock::duration limit) {
    co_return co_await with_timeout(lock.lock(), limit);
}

}  // namespace

void stop_connection_work_for_exit(AppContext& app) {
    const auto state = app.state();
    state->close_connecting_for_exit();
    // A rule-set refresh running beside the last connect has nothing left to serve.
    state->rule_set_refresh.cancel();
}

void cut_routing_changes_for_exit(AppContext& app) {
    app.state()->cut_routing_changes_for_exit();
}

void run_exit_handler(AppContext& app, std::chrono::steady_clock::time_point deadline) {
    const auto state = app.state();
    // Every attempt still under way, a routing reload too, is cancelled now and the clean-up waits
    // for it to let go of the lock: an attempt that went on would start an engine or switch the
    // system proxy after the clean-up, with nobody left to undo it.
    const std::uint64_t change = state->supersede_connect_attempts();
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto held = state->connect_lock.try_lock();
    if (!held) held = run_sync(app.runtime().executor(), lock_within(state->connect_lock, left));
    // Errors are ignored: the program ends either way.
    (void)disconnect_and_cleanup_app(app, *state);
    state->end_connection_change(change);
}

}  // namespace kavro
