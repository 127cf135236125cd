// The signals that ask the program to end (SIGTERM at logout or shutdown, SIGHUP when the terminal
// goes, SIGINT from Ctrl+C), turned into an ordinary exit request.
#pragma once

#include <functional>

namespace kavro {

// From now on the first of these signals calls `on_first` with its number, once, on a thread of
// its own, so that the program leaves through its usual exit path. Any later one ends the process
// at once with 128 + the signal's number: a clean-up that hangs can still be cut short. Call once,
// early in `main`.
void watch_exit_signals(std::function<void(int signal)> on_first);

}  // namespace kavro
