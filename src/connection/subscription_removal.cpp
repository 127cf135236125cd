/*
 * Takes the connection down, if need be, and then forgets the subscription, all under one hold of
 * the connection lock.
 */
#include "connection/subscription_removal.h"

#include "connection/connection.h"
#include "core/app_context.h"
#include "core/desktop_state.h"
#include "servers/subscription_store.h"

namespace kavro {

boost::asio::awaitable<Result<Json>> remove_subscription(AppContext& app) {
    const auto& state = app.state();
    auto held = co_await state->connect_lock.lock();

    auto key = state->active_connection_key.copy();
    if (!key) co_return connection_state_unavailable();
    // No active key means nothing to end. A failed tear-down returns here, leaving the stored
    // subscription in place.
    if (*key && connection_key_uses_subscription(key->value())) {
        // Ends the running connection before the server it goes through disappears.
        if (auto ended = disconnect_and_cleanup_app(app, *app.state()); !ended) {
            co_return std::move(ended).error();
        }
    }
    co_return forget_subscription_file(app);
}

}  // namespace kavro
