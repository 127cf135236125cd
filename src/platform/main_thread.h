// Work of other threads handed to the thread that runs the program's main loop (the window's
// thread), where everything that touches the window or the web view must happen.
#pragma once

#include <functional>

namespace kavro {

// Runs `job` on the thread that runs the default main context's loop, from within that loop; at
// once when called from within it. Never on the calling thread otherwise, also while no loop runs
// (GLib's g_main_context_invoke would then run it right there, on whatever thread called it): a
// job posted once the main loop has ended waits for the loop to run again, and with the program's
// exit path it never runs. Any thread.
void post_to_main_loop(std::function<void()> job);

}  // namespace kavro
