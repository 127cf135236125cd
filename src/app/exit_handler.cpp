#include "app/exit_handler.h"

#include "app/app_context.h"

namespace kavro {

void run_exit_handler(AppContext& app) {
    // The connection's clean-up (engine, system proxy, "connection.json") belongs here; until the
    // engine exists there is nothing to clean up.
    (void)app;
}

}  // namespace kavro
