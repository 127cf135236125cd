/*
 * Answers the page's updater calls by running an Updater in coroutines on the app's executor. A
 * check stores each update it finds under a new number, the rid, which the page hands back to
 * install or to release it. One mutex guards the stored updates, the rid counter and the flag that
 * lets a single installation run at a time. On exit, stop must come before remove_own_downloads,
 * as it waits for that flag to clear. The coroutines hold a plain `this`, so the object must
 * outlive them.
 */
#include "update/page_updater.h"

#include <cstdio>

#include "context/builtin_context.h"
#include "core/app_context.h"
#include "core/shell_host.h"
#include "net/endpoints.h"
#include "platform/files.h"
#include "platform/system_paths.h"
#include "update/install_tree.h"
#include "update/update_messages.h"
#include "util/async.h"

// GCC 12 reports the coroutine frames of this file as freed by a mismatched operator delete when it
// inlines one coroutine's start into another: Asio's frame allocator is paired with its own
// class-specific delete, so the report is a false one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace {

// A missing, null, non-numeric, zero or negative value counts as no time-out given, and check then
// uses its default.
std::optional<std::chrono::milliseconds> timeout_of(const Json& args) {
    auto it = args.find("timeout");
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number() || it->get<double>() <= 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>()));
}

// Only an unsigned integer is a handle: text, a negative number or a fraction gives no value.
std::optional<std::uint64_t> rid_of(const Json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The endpoints and the key are overridden independently, so a table may replace just one of them.
// When the program's own path cannot be found, `executable` stays empty, which
// start_installed_program later reports.
UpdaterConfig config_of(const UpdaterSettings& settings, std::string_view current_version) {
    UpdaterConfig config;
    config.endpoints.assign(settings.endpoints.begin(), settings.endpoints.end());
    config.pubkey = std::string(settings.pubkey);
    const Endpoints& table = endpoints();
    if (table.updater_endpoints) config.endpoints = *table.updater_endpoints;
    if (table.updater_pubkey) config.pubkey = *table.updater_pubkey;
    config.current_version = std::string(current_version);
    if (auto exe = current_executable_path()) config.executable = *exe;
    return config;
}

// Without a time-out of its own a check still ends within a minute.
constexpr std::chrono::milliseconds kDefaultCheckTimeout{60000};

}  // namespace

PageUpdater::PageUpdater(AppContext& app, const UpdaterSettings& settings, std::string_view current_version,
                         std::function<void()> restart, std::function<bool()> exiting)
    : app_(app), restart_(std::move(restart)), exiting_(std::move(exiting)) {
    UpdaterConfig config = config_of(settings, current_version);
    // Copied before the configuration is moved into the updater. The path is fixed at start-up: an
    // installation exchanges the whole tree under the same name, so afterwards this path leads to
    // the new version.
    executable_ = config.executable;
    updater_ = std::make_unique<Updater>(app.runtime(), app.http(), std::move(config));
}

Result<void> PageUpdater::start_installed_program() const {
    if (executable_.empty()) return fail(std::string(update_text::kNotInstallTree));
    return replace_process_image(executable_, {executable_.string()});
}

void PageUpdater::check(const Json& args, Done done) {
    // Read before the coroutine starts, because `args` is only a reference and may be gone by the
    // time the coroutine runs.
    const auto timeout = timeout_of(args).value_or(kDefaultCheckTimeout);
    asio::co_spawn(
        app_.runtime().executor(),
        [this, timeout, done]() -> awaitable<void> {
            auto found = co_await updater_->check(timeout);
            if (!found) {
                done(std::move(found).error());
                co_return;
            }
            // There are two layers here: the outer result tells whether the check worked, the
            // inner one whether it found an update. Finding none is a success and answers null.
            if (!*found) {
                done(Json(nullptr));
                co_return;
            }
            const AvailableUpdate& update = **found;
            std::uint64_t rid = 0;
            {
                // The update is stored before the answer goes out, so the page can use the rid at
                // once. Each successful find gets a new rid, even for a version found before, and
                // its entry stays until close is called. The lock is released before `done` runs.
                std::lock_guard lock(mutex_);
                rid = next_rid_++;
                updates_.emplace(rid, update);
            }
            done(Json{{"rid", rid},
                      {"version", update.version},
                      {"currentVersion", update.current_version},
                      {"date", update.pub_date.empty() ? Json(nullptr) : Json(update.pub_date)},
                      {"body", update.notes},
                      {"installable", update.installable},
                      {"note", update.note.empty() ? Json(nullptr) : Json(update.note)}});
        },
        asio::detached);
}

void PageUpdater::download_and_install(const Json& args, Done done) {
    auto rid = rid_of(args);
    std::optional<AvailableUpdate> update;
    {
        // Looking up the update and claiming the installation happen under one lock, so two calls
        // cannot both start. The update is copied out of the map, so closing its handle during the
        // download does no harm. An unknown rid leaves the flag untouched.
        std::lock_guard lock(mutex_);
        if (rid)
            if (auto it = updates_.find(*rid); it != updates_.end()) update = it->second;
        if (update && installing_) return done(fail(std::string(update_text::kAlreadyInstalling)));
        if (update) installing_ = true;
    }
    if (!update) return done(fail(std::string(update_text::kUnknownUpdate)));
    auto restart_flag = args.find("restart");
    // Anything but a JSON true, including a missing value, means no restart.
    const bool restart =
        restart_flag != args.end() && restart_flag->is_boolean() && restart_flag->get<bool>();
    asio::co_spawn(
        app_.runtime().executor(),
        [this, update = std::move(*update), restart, done]() -> awaitable<void> {
            ShellHost& host = app_.host();
            auto installed = co_await updater_->download_and_install(
                update, [&host](const Json& event) { host.emit_event(kUpdaterProgressEvent, event); },
                exiting_);
            {
                // Cleared on success and on failure alike, before the result is looked at, so that
                // a failed attempt can be repeated and stop is not kept waiting.
                std::lock_guard lock(mutex_);
                installing_ = false;
            }
            ended_.notify_all();
            if (!installed) {
                done(std::move(installed).error());
                co_return;
            }
            // The installation itself succeeded, so this is only logged and the page still gets a
            // success.
            if (installed->capability_not_kept) {
                std::fprintf(stderr,
                             "kavro: the engine's capability could not be given to the new version: %s\n",
                             installed->capability_not_kept->c_str());
                std::fflush(stderr);
            }
            // The page is answered before the restart, which may end the program.
            done(Json(nullptr));
            if (restart && restart_) restart_();
        },
        asio::detached);
}

void PageUpdater::remove_leftovers_in_background() {
    asio::co_spawn(
        app_.runtime().executor(),
        [this]() -> awaitable<void> {
            // Removing folders blocks, so it is offloaded rather than run on the executor.
            co_await app_.runtime().offload([this] { updater_->remove_leftovers(); });
        },
        asio::detached);
}

void PageUpdater::stop(std::chrono::milliseconds limit) {
    // Told to stop first, since otherwise the wait below would merely sit out a running download.
    // With nothing under way the wait returns at once. While waiting it releases the mutex, which
    // the coroutine needs to clear the flag; when the limit passes, it returns with the work still
    // going on.
    updater_->stop();
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [this] { return !installing_; });
}

void PageUpdater::remove_own_downloads() {
    updater_->remove_own_downloads();
}

Result<Json> PageUpdater::close(const Json& args) {
    auto rid = rid_of(args);
    if (!rid) return fail("invalid args `rid` for command plugin:resources|close");
    std::lock_guard lock(mutex_);
    // Erasing a rid that is unknown or already closed does nothing and still counts as success.
    updates_.erase(*rid);
    return Json(nullptr);
}

}  // namespace kavro
