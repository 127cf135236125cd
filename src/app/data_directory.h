// The data directory as start-up takes it over: one process at a time, and nothing left of a
// process that ended mid-way (a crash, kill -9, a power cut) before the first command runs.
#pragma once

#include <string>

#include "platform/instance_lock.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// The lock file inside the application data directory.
inline constexpr std::string_view kInstanceLockFile = ".instance.lock";

// Takes the data directory for this process; fails with `data_directory_in_use_text` while
// another process of the program (the window or the command harness) holds it.
Result<InstanceLock> claim_data_directory(const AppContext& app);

// "Another KAVRO process is using <dir>; ..." — the refusal a second process prints.
std::string data_directory_in_use_text(const std::string& dir);

// Removes what a process that ended mid-way leaves behind in the data, runtime and configuration
// directories: half-written temporary files, the engine documents "connection.json" and the probe
// documents (they hold server credentials in plain text); and makes those directories and the
// files in them readable by the user alone. Call only while holding the data directory. Never fails.
void tidy_data_directories(const AppContext& app);

}  // namespace kavro
