// The program's start-up, setup and exit around the window host's event loop.
#pragma once

namespace kavro {

// Builds the context, the application and the window, runs the event loop and ends the process
// with the requested exit code. Does not return.
[[noreturn]] void run();

}  // namespace kavro
