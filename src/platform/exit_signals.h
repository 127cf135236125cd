// The signals that ask the program to end (SIGTERM at logout or shutdown, SIGHUP when the terminal
// goes, SIGINT from Ctrl+C), turned into an ordinary exit request.
#pragma once

#include <chrono>
#include <functional>

namespace kavro {

// From now on the first of these signals calls `on_first` with its number, once, on a thread of
// its own, so that the program leaves through its usual exit path. Later ones do not cut that path
// short (the end of a session often sends SIGTERM and SIGHUP a moment apart, and the clean-up is
// what puts the user's network back): instead the clean-up has `cleanup_limit` from the first
// signal, after which the process ends with 128 + that signal's number, whatever still runs. Call
// once, early in `main`.
void watch_exit_signals(std::function<void(int signal)> on_first, std::chrono::milliseconds cleanup_limit);

}  // namespace kavro
