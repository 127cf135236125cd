#include "update/updater.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

#include "net/http_client.h"
#include "platform/random.h"
#include "update/install_tree.h"
#include "update/minisign.h"
#include "update/release_manifest.h"
#include "util/async.h"

// GCC 12 reports the coroutine frames of this file as freed by a mismatched operator delete when it
// inlines one coroutine's start into another: Asio's frame allocator is paired with its own
// class-specific delete, so the report is a false one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kManifestLimit = 4 << 20;
constexpr std::string_view kDownloadFailed = "The update could not be downloaded: ";

bool is_https(std::string_view url) {
    return url.substr(0, 8) == "https://" && url.size() > 8;
}

std::string user_agent(const UpdaterConfig& config) {
    return "KAVRO/" + config.current_version + " updater";
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

std::optional<std::uint64_t> content_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::uint64_t n = 0;
        if (value.empty() || value.size() > 19) return std::nullopt;
        for (char c : value) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
    return std::nullopt;
}

constexpr int kMaxRedirects = 5;

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header names, seen from `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const auto scheme_end = base.find("://");
    if (location.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
    const auto path_start = base.find('/', scheme_end + 3);
    const std::string origin = base.substr(0, path_start);
    if (location.rfind("/", 0) == 0) return origin + location;
    const std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    return origin + path.substr(0, path.find_last_of('/') + 1) + location;
}

fs::path download_file_name() {
    std::array<unsigned char, 8> bytes{};
    if (fill_system_random(bytes) != 0) bytes.fill(0);
    std::string name = "kavro-update-";
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : dir) / (name + ".tar.gz");
}

// What the download's callbacks share with the task (they run on the HTTP client's thread).
struct DownloadSink {
    std::ofstream out;
    UpdateEventSink events;
    int status = 0;
    std::optional<std::uint64_t> length;
    bool write_failed = false;
};

}  // namespace

Updater::Updater(Runtime& runtime, HttpClient& http, UpdaterConfig config)
    : runtime_(runtime), http_(http), config_(std::move(config)) {}

// Release hosts commonly answer with a redirect to their storage; it is followed, to https only.
awaitable<HttpResult> Updater::send_following(HttpRequest request) {
    const bool bounded = request.timeout.count() > 0;
    const auto deadline = Clock::now() + request.timeout;
    for (int hop = 0;; ++hop) {
        if (bounded) request.timeout = std::max(std::chrono::milliseconds(1), left_until(deadline));
        HttpRequest attempt = request;
        auto response = co_await http_.send(std::move(attempt));
        if (!response || !is_redirect(response->status) || hop == kMaxRedirects) co_return response;
        auto location = response->header("location");
        if (!location) co_return response;
        request.url = resolve_location(request.url, *location);
        if (!is_https(request.url))
            co_return HttpError(HttpErrorKind::invalid_request,
                                "redirected to an address that is not https: " + request.url);
    }
}

awaitable<Result<std::optional<AvailableUpdate>>> Updater::check(std::chrono::milliseconds timeout) {
    auto current = parse_semantic_version(config_.current_version);
    if (!current) co_return fail("the running version is not a semantic version");
    const auto deadline = Clock::now() + timeout;

    std::optional<ReleaseManifest> manifest;
    Error last = fail("no update endpoint is configured");
    for (const std::string& endpoint : config_.endpoints) {
        if (!is_https(endpoint)) {
            last = fail("the update endpoint is not an https address: " + endpoint);
            continue;
        }
        const auto left = left_until(deadline);
        if (left.count() <= 0) {
            last = fail("the update check timed out");
            break;
        }
        HttpRequest request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.user_agent = user_agent(config_);
        request.timeout = left;
        request.max_body_bytes = kManifestLimit;
        auto response = co_await send_following(std::move(request));
        if (!response) {
            last = response.error().wrapped("the update manifest could not be fetched from " + endpoint);
            continue;
        }
        if (response->body_error) {
            last = response->body_error->wrapped("the update manifest could not be fetched from " + endpoint);
            continue;
        }
        if (!response->is_success()) {
            last = fail("the update endpoint " + endpoint + " answered status " +
                        std::to_string(response->status));
            continue;
        }
        auto parsed = parse_release_manifest(response->body, update_target());
        if (!parsed) {
            last = std::move(parsed).error();
            continue;
        }
        manifest = std::move(*parsed);
        break;
    }
    if (!manifest) co_return last;
    if (!(manifest->parsed_version > *current)) co_return std::optional<AvailableUpdate>{};
    if (!manifest->package)
        co_return fail("the update manifest has no package for " + std::string(update_target()));
    if (!is_https(manifest->package->url))
        co_return fail("the update package's address is not an https address: " + manifest->package->url);
    co_return std::optional<AvailableUpdate>(
        AvailableUpdate{manifest->version, config_.current_version, manifest->notes, manifest->pub_date,
                        manifest->package->url, manifest->package->signature});
}

awaitable<Result<void>> Updater::download_and_install(const AvailableUpdate& update, UpdateEventSink events,
                                                      std::chrono::milliseconds timeout) {
    // Refused before anything is downloaded: a system package is updated by the system.
    auto tree = locate_install_tree(config_.executable);
    if (!tree) co_return std::move(tree).error();
    auto key = parse_minisign_public_key(config_.pubkey);
    if (!key) co_return std::move(key).error();
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) co_return std::move(signature).error();
    if (!is_https(update.url))
        co_return fail("the update package's address is not an https address: " + update.url);

    const fs::path file = download_file_name();
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_download{file};

    auto sink = std::make_shared<DownloadSink>();
    sink->out.open(file, std::ios::binary | std::ios::trunc);
    if (!sink->out) co_return fail(std::string(kDownloadFailed) + "no temporary file can be written");
    sink->events = events;

    HttpRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.user_agent = user_agent(config_);
    request.timeout = timeout;
    request.on_head = [sink](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
        sink->status = status;
        if (status < 200 || status > 299) return;
        sink->length = content_length(headers);
        sink->events(
            Json{{"event", "Started"},
                 {"data", Json{{"contentLength", sink->length ? Json(*sink->length) : Json(nullptr)}}}});
    };
    request.on_chunk = [sink](std::string_view chunk) {
        if (sink->status < 200 || sink->status > 299) return false;
        sink->out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!sink->out) {
            sink->write_failed = true;
            return false;
        }
        sink->events(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", chunk.size()}}}});
        return true;
    };
    auto response = co_await send_following(std::move(request));
    sink->out.close();
    if (!response) co_return response.error().wrapped(std::string(kDownloadFailed) + update.url);
    if (!response->is_success())
        co_return fail(std::string(kDownloadFailed) + "the server answered status " +
                       std::to_string(response->status));
    if (sink->write_failed || sink->out.fail())
        co_return fail(std::string(kDownloadFailed) + "the file cannot be written");
    if (response->body_error)
        co_return response->body_error->wrapped(std::string(kDownloadFailed) + "the transfer was cut short");
    if (sink->length && response->body_bytes != *sink->length)
        co_return fail(std::string(kDownloadFailed) + "the transfer was cut short");
    events(Json{{"event", "Finished"}});

    // Verified as a whole before a single file of it is unpacked.
    const MinisignPublicKey& k = *key;
    const MinisignSignature& s = *signature;
    const InstallTree& t = *tree;
    co_return co_await runtime_.offload([&]() -> Result<void> {
        if (auto verified = verify_minisign_file(k, s, file); !verified) return verified;
        return install_update_package(t, file);
    });
}

}  // namespace kavro
