// The few options the window program answers without opening its window.
#pragma once

#include <optional>
#include <string>

#include "core/app_context.h"

namespace kavro {

// The text printed for --help.
std::string command_line_help();

// The options the program starts with: a development build admits loopback subscription servers.
AppOptions program_options();

// The exit code of a command line the program does not take.
inline constexpr int kCommandLineMisuse = 2;

// Answers --version and --help (printing to standard output) and returns the exit code; no value
// when the program should start its window (no arguments at all). Any other argument is refused
// with one line naming it and the usage on standard error, and `kCommandLineMisuse`.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace kavro
