// The updater: finds a newer release in the update feed, downloads its package with progress,
// verifies its minisign signature and installs it over the program's install tree.
//
// The feed's endpoints are asked in order; a failure of one (no answer, a status other than 2xx,
// a manifest that cannot be read) moves on to the next, and the last failure is the check's. A
// manifest whose version is not above the running one means no update. Only https addresses are
// used, also where the feed redirects. A package is unpacked only after its signature has verified with the
// configured key.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class HttpClient;
class HttpResult;
class Runtime;
struct HttpRequest;

struct UpdaterConfig {
    // The manifest addresses, in the order they are asked.
    std::vector<std::string> endpoints;
    // The minisign public key (the key file's text or its base64).
    std::string pubkey;
    std::string current_version;
    // The running program; its install tree is the one replaced.
    std::filesystem::path executable;
};

struct AvailableUpdate {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
};

// Progress as the page receives it: {"event": "Started", "data": {"contentLength": N or null}},
// {"event": "Progress", "data": {"chunkLength": N}}, {"event": "Finished"}. Called on any thread.
using UpdateEventSink = std::function<void(const Json& event)>;

class Updater {
  public:
    Updater(Runtime& runtime, HttpClient& http, UpdaterConfig config);

    // No value: the running version is current. `timeout` bounds the whole check.
    boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check(std::chrono::milliseconds timeout);

    // `timeout` bounds the download; verification and installation follow it.
    boost::asio::awaitable<Result<void>> download_and_install(const AvailableUpdate& update,
                                                              UpdateEventSink events,
                                                              std::chrono::milliseconds timeout);

  private:
    boost::asio::awaitable<HttpResult> send_following(HttpRequest request);

    Runtime& runtime_;
    HttpClient& http_;
    UpdaterConfig config_;
};

}  // namespace kavro
