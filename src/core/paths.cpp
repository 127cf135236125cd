#include "core/paths.h"

#include <system_error>

#include "core/app_context.h"
#include "platform/files.h"
#include "platform/private_dir.h"
#include "platform/system_paths.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingResource = "找不到资源文件：";

bool something_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::string missing_resource_text(std::string_view name) {
    return std::string(kMissingResource) + std::string(name);
}

Result<fs::path> app_data_dir() {
    auto base = user_data_home();
    if (!base) return std::move(base).error();
    fs::path dir = *base / kAppIdentifier;
    KAVRO_TRY_VOID(create_private_directories(dir));
    return dir;
}

fs::path runtime_dir_base() {
    if (auto v = environment_value("KAVRO_RUNTIME_BASE"); v && !v->empty()) return fs::path(*v);
    return "/var/lib";
}

std::optional<fs::path> secure_runtime_dir_under(const fs::path& base) {
    fs::path dir = base / "KAVRO" / "runtime";
    if (!secure_private_directory(dir, ".acl-check")) return std::nullopt;
    return dir;
}

std::optional<fs::path> secure_runtime_dir() {
    if (!running_as_administrator()) return std::nullopt;
    return secure_runtime_dir_under(runtime_dir_base());
}

fs::path RuntimeDirectory::get_or(const fs::path& fallback) {
    std::call_once(once_, [this] { decided_ = secure_(); });
    if (decided_) return *decided_;
    std::error_code ec;
    fs::create_directories(fallback, ec);
    return fallback;
}

fs::path runtime_dir_or(const fs::path& fallback) {
    static RuntimeDirectory process_wide([] { return secure_runtime_dir(); });
    return process_wide.get_or(fallback);
}

Result<fs::path> resolve_resource_file(const AppContext& app, std::string_view name) {
    const auto& dir = app.resource_dir();
    if (!dir) return dir.error();
    fs::path p = *dir / fs::path(name);
    if (!something_exists(p)) return fail(missing_resource_text(name));
    return p;
}

Result<fs::path> find_config_file(const AppContext* app, std::string_view name) {
    if (app) {
        if (auto found = resolve_resource_file(*app, name)) return found;
    }
    if (auto exe = current_executable_path()) {
        fs::path p = exe->parent_path() / fs::path(name);
        if (something_exists(p)) return p;
    }
    return fail(missing_resource_text(name));
}

}  // namespace kavro
