// What every command receives as its application: the shared state, the run time, the host of the
// page, the program's directories and the platform facilities. The program and the command
// harness build it the same way, through `AppContext::create`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/opener.h"
#include "platform/protected_storage.h"
#include "util/result.h"

namespace kavro {

class DesktopState;
class HttpClient;
class Runtime;
class ShellHost;
struct SubscriptionAddressRules;

// Injections for tests only; left empty, the program's own rules apply.
struct AppOptions {
    // The program that hands payment pages to the browser.
    std::optional<std::filesystem::path> opener_program;
    // Threads of the run time (0: chosen from the machine).
    unsigned runtime_threads = 0;
    // How subscription downloads resolve and judge addresses, so that stand-in servers on the
    // loopback can play public ones. Never set by the program itself.
    std::shared_ptr<const SubscriptionAddressRules> subscription_addresses{};
    // A development build (the one that also admits the local account service) lets subscription
    // downloads reach servers on the loopback too, so that a local demo subscription can be
    // imported. Release builds never set it.
    bool admit_loopback_subscriptions = false;
};

class AppContext {
public:
    static std::unique_ptr<AppContext> create(ShellHost& host, const AppOptions& options = {});
    // Stops the run time first. Destroy the context only when no command task is pending; a
    // program that must end while tasks run ends the process after the exit handler instead.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    Runtime& runtime() { return *runtime_; }
    const std::shared_ptr<DesktopState>& state() const { return state_; }
    ShellHost& host() { return *host_; }

    // The directory that holds the running executable, or why it cannot be known.
    const Result<std::filesystem::path>& executable_dir() const { return executable_dir_; }
    // The program's resource directory: KAVRO_RESOURCE_DIR when set (tests and development), else
    // the installed one, "lib/kavro" under the executable's prefix.
    const Result<std::filesystem::path>& resource_dir() const { return resource_dir_; }

    // The application data directory, created on every call (`app_data_dir`).
    Result<std::filesystem::path> data_dir() const;
    // Protection for the current user, under the key in the user's configuration directory.
    Result<ProtectedStorage> protected_storage() const;
    // Where an earlier edition of the program kept its protected files.
    std::optional<std::filesystem::path> legacy_dir() const;

    BrowserOpener& opener() { return opener_; }
    // The program's one HTTP client (trusts the endpoints override's extra CA when one is named).
    HttpClient& http() { return *http_; }
    // The address rules a test put in for subscription downloads; none in the program.
    const SubscriptionAddressRules* subscription_addresses() const { return subscription_addresses_.get(); }
    bool admits_loopback_subscriptions() const { return admit_loopback_subscriptions_; }

private:
    AppContext(ShellHost& host, const AppOptions& options);

    // Declared first so that it is destroyed last: pending work refers to the members below.
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<DesktopState> state_;
    ShellHost* host_;
    Result<std::filesystem::path> executable_dir_;
    Result<std::filesystem::path> resource_dir_;
    BrowserOpener opener_;
    std::unique_ptr<HttpClient> http_;
    std::shared_ptr<const SubscriptionAddressRules> subscription_addresses_;
    bool admit_loopback_subscriptions_ = false;
};

}  // namespace kavro
