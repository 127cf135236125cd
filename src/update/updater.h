// The updater: finds a newer release in the update feed, downloads its package with progress,
// verifies its minisign signature and installs it over the program's install tree.
//
// The feed's endpoints are asked in order, each within its own share of the check's time (what
// is left, divided by the endpoints not yet asked), so that one that never answers leaves time for
// the next. A failure of one (no answer, a status other than 2xx, a manifest that cannot be read,
// a release whose signature does not name it) moves on to the next, and the last failure is the
// check's. A manifest whose version is not above the running one means no update. Only https
// addresses are used, also where the feed redirects.
//
// A release is believed only as far as its signature goes: the trusted comment that the key signed
// must read "KAVRO <version> <platform>" with exactly the manifest's version and this machine's
// platform, and that version must be above the running one. This is checked when the release is
// found and again before anything is downloaded; the package is unpacked only after its signature
// has verified over the whole file.
//
// The package is downloaded into a folder of its own in the temporary folder ("kavro-update-"
// and sixteen hexadecimal digits, with a marker file, locked while in use); such a folder of this
// user, locked by nobody and holding the marker (or nothing), is a download cut short. A download ends when
// no byte has arrived for a while, or when over the last minute it has gained less than a floor on
// the pace (a slow but steady link still finishes, however long it takes as a whole; a server that
// trickles bytes, or gives a few per connection, does not hold it forever); when it is cut off, it
// goes on from where it stopped (an HTTP range request carrying the first answer's validator in
// If-Range). An attempt counts as progress only when it takes the download beyond the furthest byte
// it had reached, and a few attempts in a row without progress end it. A server that ignores the
// range, answers it with other bytes, or whose file changes (another ETag or Last-Modified in any
// answer, 200 or 206) makes the download start again from its first byte, which happens only a few
// times, so that a package is fetched no more than a few times over. What arrived is kept for a later attempt
// of the same release, while the program runs, only when the server has shown that it can go on
// from there; anything else is removed the moment the download fails. A package larger than the
// limit is refused, and the download stops before the free space falls below the reserve, both
// before the bytes are written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class HttpClient;
class Runtime;
class WakeSignal;
struct HttpRequest;
struct InstallReport;

struct UpdaterConfig {
    // The manifest addresses, in the order they are asked.
    std::vector<std::string> endpoints;
    // The minisign public key (the key file's text or its base64).
    std::string pubkey;
    std::string current_version;
    // The running program; its install tree is the one replaced.
    std::filesystem::path executable;

    // Where the download folders go; empty: the system's temporary folder.
    std::filesystem::path download_parent;
    // The largest package accepted; a quarter of a gigabyte is four times the program's size.
    std::uint64_t package_limit = std::uint64_t{256} << 20;
    // Free space left over once the package is written.
    std::uint64_t space_reserve = std::uint64_t{32} << 20;
    // How long a download may go without a single byte before it is cut off and resumed.
    std::chrono::milliseconds no_progress_limit{30000};
    // The floor on the pace: a download that over the last `pace_window` (across its attempts and
    // restarts) has written less than `pace_floor` bytes per second on average ends as too slow.
    // 8 KB/s is a sixty-four kilobit line, an eighth of a steady 64 KB/s, and twice what a server
    // that gives 4 KB per connection can reach with the pause between attempts; a minute smooths
    // out the stalls of an honest link that recovers within the no-progress limit.
    std::uint64_t pace_floor = 8 * 1024;
    std::chrono::milliseconds pace_window{60000};
    // The pause before resuming, and how many attempts in a row may bring the download no further.
    std::chrono::milliseconds resume_pause{1000};
    int attempts_without_progress = 3;
    // How often a download may begin again from its first byte. Each pass fetches any byte of the
    // package at most once, so no more than this plus one times the package is fetched.
    int restarts_from_zero = 2;
};

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
    // False for a copy that cannot replace itself; `note` then says how it gets its updates.
    bool installable = true;
    // What the user should know before installing; empty when nothing.
    std::string note;
};

// Progress as the page receives it: {"event": "Started", "data": {"contentLength": N or null}},
// {"event": "Progress", "data": {"chunkLength": N}}, {"event": "Finished"}. A download that has to
// start over from its first byte sends "Started" again, with "reason" in its data: the sentence
// that says why, for the page to show. Called on any thread.
using UpdateEventSink = std::function<void(const Json& event)>;

class Updater {
  public:
    Updater(Runtime& runtime, HttpClient& http, UpdaterConfig config);
    // Removes what is kept of a download.
    ~Updater();

    // No value: the running version is current. `timeout` bounds the whole check.
    boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check(std::chrono::milliseconds timeout);

    // Downloads, verifies and installs. One at a time. `ending` (any thread) is asked last of all
    // before the install begins: when it answers true, as after stop(), nothing is installed. An
    // install once begun runs to its end, which leaves one whole version in the tree.
    boost::asio::awaitable<Result<InstallReport>> download_and_install(const AvailableUpdate& update,
                                                                       UpdateEventSink events,
                                                                       std::function<bool()> ending = {});

    // What updates cut short left behind: download folders in the temporary folder and unpacking
    // folders beside the install tree, each only when it is provably this program's and in use by
    // nobody. Blocking.
    void remove_leftovers() const;

    // The program is ending: a download under way stops at its next step (its transfer is cut at
    // once) and fails, and nothing is installed from now on. Any thread.
    void stop();

    // The program is ending: what this updater has downloaded, kept or under way, goes now.
    void remove_own_downloads();

    struct Download;

  private:
    struct Fetched;
    boost::asio::awaitable<Fetched> send_following(HttpRequest request);
    boost::asio::awaitable<Result<void>> download(const AvailableUpdate& update, Download& into,
                                                  const UpdateEventSink& events);
    std::filesystem::path download_parent() const;

    Runtime& runtime_;
    HttpClient& http_;
    UpdaterConfig config_;
    std::mutex kept_mutex_;
    // What arrived of the last download that was cut off, and the folder of the one under way.
    std::unique_ptr<Download> kept_;
    std::filesystem::path active_dir_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<WakeSignal> stop_signal_;
};

}  // namespace kavro
