// The program's start-up, setup and exit around the window host's event loop.
#pragma once

#include "core/app_context.h"

namespace kavro {

// Builds the context, the application and the window, runs the event loop and ends the process
// with the requested exit code. Does not return. The program passes no options; the
// whole-program tests' build of it passes their injections.
[[noreturn]] void run(const AppOptions& options = {});

}  // namespace kavro
