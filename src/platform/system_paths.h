// Where the current user's files belong and who the program runs as.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace kavro {

// The user's data and configuration base directories (XDG_DATA_HOME / XDG_CONFIG_HOME, else
// ~/.local/share and ~/.config). A relative value of the variable is ignored, as the XDG rules say.
Result<std::filesystem::path> user_data_home();
Result<std::filesystem::path> user_config_home();

// The running executable, resolved by the kernel (no symbolic links left).
Result<std::filesystem::path> current_executable_path();

// True when the program runs with the machine's administrative identity.
bool running_as_administrator();

// The value of an environment variable; no value when it is not set.
std::optional<std::string> environment_value(const char* name);

}  // namespace kavro
