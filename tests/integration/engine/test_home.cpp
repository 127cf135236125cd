/*
 * Gives the test process a throwaway home: a static object creates a temporary directory during
 * start-up, points the data, configuration and runtime variables into it and removes it at exit,
 * while the accessors hand out its path and the same variables for child processes.
 */
#include "test_home.h"

#include <stdlib.h>

#include <system_error>

namespace kavro::testing {
namespace fs = std::filesystem;

namespace {

struct TestHome {
    fs::path root;
    std::vector<std::pair<std::string, std::string>> variables;

    TestHome() {
        std::string pattern = (fs::temp_directory_path() / "kavro-engine-home-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place. If it fails, root stays empty, and
        // the destructor then removes nothing.
        if (::mkdtemp(pattern.data())) root = pattern;
        variables = {{"XDG_DATA_HOME", (root / "data").string()},
                     {"XDG_CONFIG_HOME", (root / "config").string()},
                     {"KAVRO_RUNTIME_BASE", (root / "var-lib").string()},
                     {"GSETTINGS_BACKEND", "keyfile"}};
        for (const auto& [k, v] : variables) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("KAVRO_ENDPOINTS");
        ::unsetenv("KAVRO_RESOURCE_DIR");
    }
    ~TestHome() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

TestHome& home() {
    static TestHome h;
    return h;
}

// Before main: nothing may read the environment first.
[[maybe_unused]] const bool kHomeReady = !home().root.empty();

}  // namespace

const fs::path& test_home() {
    return home().root;
}

std::vector<std::pair<std::string, std::string>> test_home_environment() {
    return home().variables;
}

}  // namespace kavro::testing
