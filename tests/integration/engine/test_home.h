// One private user for the whole test program, set up before anything reads the environment: data,
// configuration and runtime directories under a temporary folder, and GSettings kept in a key file
// there (GIO reads GSETTINGS_BACKEND and the configuration directory once per process).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testing {

const std::filesystem::path& test_home();
// The variables that point a child process at the same user.
std::vector<std::pair<std::string, std::string>> test_home_environment();

}  // namespace kavro::testing
