// The updater as the page calls it through the shell: "plugin:updater|check" {timeout} answers
// an update ({rid, version, currentVersion, date, body, installable, note}) or null;
// "plugin:updater|download_and_install" {rid, restart} downloads and installs with the progress
// events "updater-download-progress", then restarts the program when asked; "plugin:resources|close"
// {rid} releases an update's handle. `installable` is false for a copy that cannot replace itself,
// and `note` (text or null) says how that copy gets its updates, or what the user should know
// before installing. A download has no whole time-out: the page's `timeout` is not applied to it,
// since a large package on a slow line needs longer, and it ends when it makes no progress or
// falls below the floor on its pace (see Updater). The settings come from the built-in
// configuration; the endpoints override of tests and development may replace its endpoints and key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "update/updater.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;
struct UpdaterSettings;

inline constexpr std::string_view kUpdaterProgressEvent = "updater-download-progress";

class PageUpdater {
  public:
    using Done = std::function<void(Result<Json>)>;

    // `restart` ends the program through its exit path and starts the installed version; it is
    // called at most once, after a successful installation that asked for it, and is the host's to
    // refuse when the program was asked to end before. `exiting` (any thread) answers true once the
    // program has been asked to end: an install that has not begun by then is not begun.
    PageUpdater(AppContext& app, const UpdaterSettings& settings, std::string_view current_version,
                std::function<void()> restart, std::function<bool()> exiting);

    // Any thread; `done` is called exactly once, possibly on another thread.
    void check(const Json& args, Done done);
    void download_and_install(const Json& args, Done done);
    Result<Json> close(const Json& args);

    // Replaces this process with the program of the install tree, as it was started (the
    // installed version after an update), with no descriptor open but the standard three. Answers
    // only when that fails.
    Result<void> start_installed_program() const;

    // Start-up: removes what updates cut short by an earlier run left behind, off the caller's
    // thread.
    void remove_leftovers_in_background();
    // The exit path, first: a download under way stops and nothing is installed any more. Waits up
    // to `limit` for a download or installation under way to end, so that none of it runs while
    // the program takes down its window and removes what was downloaded.
    void stop(std::chrono::milliseconds limit);
    // The exit path: nothing of a download stays behind an ordinary quit.
    void remove_own_downloads();

  private:
    AppContext& app_;
    std::function<void()> restart_;
    std::function<bool()> exiting_;
    std::filesystem::path executable_;
    std::unique_ptr<Updater> updater_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::uint64_t, AvailableUpdate> updates_;
    std::uint64_t next_rid_ = 1;
    bool installing_ = false;
};

}  // namespace kavro
