#include "app/exit_handler.h"

#include "app/app_context.h"

namespace kavro {

void run_exit_handler(AppContext& app) {
    // Nothing is connected yet in this edition of the program: the clean-up of the connection
    // joins here with the engine.
    (void)app;
}

}  // namespace kavro
