// What the program does when its event loop has ended, before the process goes: the clean-up of
// the connection. The window host and the command harness both call it once, on the main thread.
#pragma once

namespace kavro {

class AppContext;

// Never fails: whatever goes wrong in the clean-up is ignored, the program still ends.
void run_exit_handler(AppContext& app);

}  // namespace kavro
