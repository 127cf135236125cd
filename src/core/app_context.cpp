#include "core/app_context.h"

#include "net/endpoints.h"
#include "net/http_client.h"

#include "core/desktop_state.h"
#include "core/paths.h"
#include "platform/system_paths.h"
#include "util/async.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// The folder of an earlier edition's protected files inside the user's configuration directory.
constexpr std::string_view kLegacyFolder = "Electron";
// The user's storage key, beside the program's other per-user configuration.
constexpr std::string_view kStorageKeyFile = "storage.key";

Result<fs::path> locate_executable_dir() {
    auto exe = current_executable_path();
    if (!exe) return std::move(exe).error();
    return exe->parent_path();
}

Result<fs::path> locate_resource_dir(const Result<fs::path>& executable_dir) {
    if (auto v = environment_value("KAVRO_RESOURCE_DIR"); v && !v->empty()) return fs::path(*v);
    if (!executable_dir) return executable_dir.error();
    // Installed as <prefix>/bin/kavro with its resources in <prefix>/lib/kavro.
    return executable_dir->parent_path() / "lib" / "kavro";
}

}  // namespace

std::unique_ptr<AppContext> AppContext::create(ShellHost& host, const AppOptions& options) {
    return std::unique_ptr<AppContext>(new AppContext(host, options));
}

AppContext::AppContext(ShellHost& host, const AppOptions& options)
    : runtime_(std::make_unique<Runtime>(options.runtime_threads)),
      state_(DesktopState::create(runtime_->executor())),
      host_(&host),
      executable_dir_(locate_executable_dir()),
      resource_dir_(locate_resource_dir(executable_dir_)),
      opener_(options.opener_program.value_or(BrowserOpener::default_program())),
      http_(std::make_unique<HttpClient>()),
      subscription_addresses_(options.subscription_addresses),
      admit_loopback_subscriptions_(options.admit_loopback_subscriptions) {
    apply_endpoints_extra_ca();
}

AppContext::~AppContext() {
    // No task may run while the members it refers to go away.
    runtime_->stop();
    // After the run time: no task can start a transfer any more; open ones are cancelled.
    http_.reset();
}

Result<fs::path> AppContext::data_dir() const {
    return app_data_dir();
}

Result<ProtectedStorage> AppContext::protected_storage() const {
    auto config = user_config_home();
    if (!config) return std::move(config).error();
    return ProtectedStorage(*config / kAppIdentifier / kStorageKeyFile);
}

std::optional<fs::path> AppContext::legacy_dir() const {
    auto config = user_config_home();
    if (!config) return std::nullopt;
    return *config / kLegacyFolder;
}

}  // namespace kavro
