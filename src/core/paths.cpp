/*
 * Works out where the program's data, runtime files and resources live. The runtime path is built
 * in steps, from a base through a secured directory to a folder for each data directory, and the
 * caller's own directory serves when a step fails. One static object holds the outcome of the
 * securing step for the whole process. Resource lookups accept a path only when something exists
 * there.
 */
#include "core/paths.h"

#include <openssl/evp.h>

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
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    // Links are followed, so a dangling one is missing too.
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
    // An empty variable counts as unset; as a base it would make the runtime path relative to the
    // working directory.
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

std::string instance_runtime_folder(const fs::path& data_dir) {
    const std::string& text = data_dir.native();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string out = "instance-";
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return out;
    static constexpr char kHex[] = "0123456789abcdef";
    // Eight bytes give sixteen digits, high half first: 0x3a adds "3a". The text of the path is
    // hashed, so two spellings of one directory get different folders.
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

fs::path RuntimeDirectory::get_or(const fs::path& fallback) {
    // Only the securing step is remembered. The instance folder below is worked out on each call,
    // so different fallbacks get different folders.
    std::call_once(once_, [this] { decided_ = secure_(); });
    if (decided_) {
        fs::path mine = *decided_ / instance_runtime_folder(fallback);
        if (create_private_directory(mine)) return mine;
    }
    (void)create_private_directories(fallback);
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
        // A failure here, even an unknown resource directory, is dropped in favour of the
        // executable's directory; the final error then just names the file.
        if (auto found = resolve_resource_file(*app, name)) return found;
    }
    if (auto exe = current_executable_path()) {
        fs::path p = exe->parent_path() / fs::path(name);
        if (something_exists(p)) return p;
    }
    return fail(missing_resource_text(name));
}

}  // namespace kavro
