/*
 * Finds the user's data and configuration directories and the running binary, and tells whether
 * the process has root's effective id. Both directories take one route: an XDG variable, else a
 * fixed subdirectory of home, itself read from HOME or the account database. Nothing is cached or
 * created.
 */
#include "platform/system_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace kavro {
namespace fs = std::filesystem;

namespace {

Result<fs::path> home_dir() {
    if (auto home = environment_value("HOME"); home && !home->empty()) return fs::path(*home);
    // No HOME (a service manager, a stripped environment): the account database knows.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, hence the fallback size. The buffer holds
    // the strings pw points to.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing account also returns 0, but leaves found null.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return fs::path(found->pw_dir);
    return fail("the home directory of the current user is unknown");
}

Result<fs::path> xdg_base(const char* variable, const char* under_home) {
    // A relative value counts as unset: XDG_DATA_HOME=data yields .local/share under home.
    if (auto v = environment_value(variable); v && !v->empty() && fs::path(*v).is_absolute())
        return fs::path(*v);
    auto home = home_dir();
    if (!home) return std::move(home).error();
    return *home / under_home;
}

}  // namespace

std::optional<std::string> environment_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later setenv may invalidate getenv's pointer.
    return std::string(v);
}

Result<fs::path> user_data_home() {
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

Result<fs::path> user_config_home() {
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> current_executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

bool running_as_administrator() {
    return ::geteuid() == 0;
}

}  // namespace kavro
