// Where every file of the program lives: the per-user application data directory, the runtime
// directory that only the machine's administrator can touch, and the installed resources.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
//
// The runtime directory is one for the whole machine, while each data directory is the program of
// one user (root instances with different data directories run side by side): each gets its own
// folder there, named after its data directory (`fallback`, which every caller passes), so that
// one instance's documents, logs and start-up tidying never touch another's. The folder is 0700 and
// never a link; when it cannot be had, `fallback` serves as above.
std::filesystem::path runtime_dir_or(const std::filesystem::path& fallback);

// The folder of the instance whose data directory is `data_dir` inside the runtime directory:
// "instance-" and the first 16 hexadecimal digits of the SHA-256 of the directory's path.
std::string instance_runtime_folder(const std::filesystem::path& data_dir);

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
