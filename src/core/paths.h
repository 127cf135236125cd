// Where every file of the program lives: the per-user application data directory, the runtime
// directory that only the machine's administrator can touch, and the installed resources.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kAppIdentifier = "com.dorvane.tiko.accelerator";

// <XDG_DATA_HOME or ~/.local/share>/<application identifier>, created with its missing parents
// on every call.
Result<std::filesystem::path> app_data_dir();

// The runtime directory when it could be secured at the first call of the process (decided once),
// else `fallback`, created with its missing parents. Never fails.
std::filesystem::path runtime_dir_or(const std::filesystem::path& fallback);

// <base>/KAVRO/runtime made private to the administrator and proven writable with ".acl-check";
// none for an ordinary user, who has no place that only the administrator can touch.
std::optional<std::filesystem::path> secure_runtime_dir();
std::optional<std::filesystem::path> secure_runtime_dir_under(const std::filesystem::path& base);

// The base of the runtime directory: "/var/lib", or KAVRO_RUNTIME_BASE when set (tests only, which
// run as the administrator and must not leave files in the machine's own directories).
std::filesystem::path runtime_dir_base();

// The decision behind `runtime_dir_or`, made once per instance.
class RuntimeDirectory {
public:
    explicit RuntimeDirectory(std::function<std::optional<std::filesystem::path>()> secure)
        : secure_(std::move(secure)) {}
    std::filesystem::path get_or(const std::filesystem::path& fallback);

private:
    std::function<std::optional<std::filesystem::path>()> secure_;
    std::once_flag once_;
    std::optional<std::filesystem::path> decided_;
};

// `name` inside the resource directory, when something exists there; else "找不到资源文件：" and the
// name, or the reason the resource directory is unknown.
Result<std::filesystem::path> resolve_resource_file(const AppContext& app, std::string_view name);

// The resource `name` (only with an application), else a file of that name beside the executable.
Result<std::filesystem::path> find_config_file(const AppContext* app, std::string_view name);

// "找不到资源文件：" followed by the name.
std::string missing_resource_text(std::string_view name);

}  // namespace kavro
