// A directory that only the running identity may enter.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace kavro {

// Creates `dir` with its missing parents, takes it over for the running identity with access for
// that identity alone (mode 0700, also when it already existed), and proves that a file can be
// created in it with the probe file `probe_name` (created and deleted again).
Result<void> secure_private_directory(const std::filesystem::path& dir, const std::string& probe_name);

}  // namespace kavro
