#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <span>
#include <variant>

#include "net/http_client.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "platform/random.h"
#include "update/install_tree.h"
#include "update/minisign.h"
#include "update/release_manifest.h"
#include "update/update_messages.h"
#include "util/async.h"
#include "util/fill_text.h"
#include "util/json.h"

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
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kManifestLimit = 4 << 20;
constexpr int kMaxRedirects = 5;
constexpr std::string_view kDownloadPrefix = "kavro-update-";
constexpr std::size_t kDownloadDigits = 16;
constexpr std::string_view kDownloadMarker = ".kavro-update-download";
constexpr std::string_view kPackageName = "package.tar.gz";

bool is_https(std::string_view url) {
    return url.substr(0, 8) == "https://" && url.size() > 8;
}

std::string user_agent(const UpdaterConfig& config) {
    return "KAVRO/" + config.current_version + " updater";
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Seconds to the nearest tenth ("7.5", "30").
std::string seconds_text(std::chrono::milliseconds d) {
    const auto tenths = (std::max<std::int64_t>(0, d.count()) + 50) / 100;
    std::string out = std::to_string(tenths / 10);
    if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
    return out;
}

// Kilobytes (KiB) to the nearest tenth ("8", "0.5").
std::string kilobytes(std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes * 10 + 512) / 1024;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

// Megabytes (MiB), rounded up: whole ones from ten on, tenths below.
std::string megabytes(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= 10 * kMiB) return std::to_string(bytes / kMiB + (bytes % kMiB != 0));
    const std::uint64_t tenths = (bytes * 10 + kMiB - 1) / kMiB;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

const std::string* header_of(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name) return &value;
    return nullptr;
}

// What says which file an answer comes from: its strong ETag, else its Last-Modified. A weak ETag
// does not promise the same bytes.
struct Validator {
    std::string value;
    bool etag = false;
};

Validator validator_of(const Headers& headers) {
    if (const std::string* etag = header_of(headers, "etag"); etag && etag->rfind("W/", 0) != 0)
        return {*etag, true};
    if (const std::string* modified = header_of(headers, "last-modified")) return {*modified, false};
    return {};
}

struct ContentRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> total;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> content_range(const Headers& headers) {
    const std::string* value = header_of(headers, "content-range");
    if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
    std::string_view rest = std::string_view(*value).substr(6);
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = decimal(rest.substr(0, dash));
    auto last = decimal(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, std::nullopt};
    if (rest.substr(slash + 1) != "*") {
        range.total = decimal(rest.substr(slash + 1));
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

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

// The cause of a failed request in the user's words; the system's or libcurl's own words kept,
// quoted: they may name a host or address as a redirect gave it.
std::string cause_of(const HttpError& error, std::chrono::milliseconds limit) {
    const std::string detail = quoted_excerpt(error.causes.empty() ? error.message : error.causes.back());
    switch (error.kind) {
        case HttpErrorKind::connect:
        case HttpErrorKind::proxy:
            return fill_text(update_text::kCannotConnect, {detail});
        case HttpErrorKind::tls:
            return fill_text(update_text::kTlsFailed, {detail});
        case HttpErrorKind::timeout:
            return fill_text(update_text::kNoAnswerWithin, {seconds_text(limit)});
        default:
            return fill_text(update_text::kInterrupted, {detail});
    }
}

bool worth_resuming(HttpErrorKind kind) {
    return kind == HttpErrorKind::connect || kind == HttpErrorKind::timeout ||
           kind == HttpErrorKind::transfer;
}

std::string hex_name(std::size_t digits) {
    std::array<unsigned char, 32> bytes{};
    if (fill_system_random(std::span(bytes.data(), digits / 2)) != 0) bytes.fill(0);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits / 2; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

bool is_download_name(const std::string& name) {
    if (name.size() != kDownloadPrefix.size() + kDownloadDigits || name.rfind(kDownloadPrefix, 0) != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kDownloadPrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The trusted comment that signs a release of `version` for this machine.
std::string signed_comment(const std::string& version) {
    return "KAVRO " + version + " " + std::string(update_target());
}

struct SignedRelease {
    MinisignPublicKey key;
    MinisignSignature signature;
};

// The release's signature, believed only when the key signed exactly this version for this
// platform and that version is above the running one.
Result<SignedRelease> signed_release(const std::string& pubkey, const std::string& signature,
                                     const std::string& version, const std::string& current) {
    auto key = parse_minisign_public_key(pubkey);
    if (!key) return std::move(key).error();
    auto sig = parse_minisign_signature(signature);
    if (!sig) return std::move(sig).error();
    KAVRO_TRY_VOID(verify_trusted_comment(*key, *sig));
    const std::string expected = signed_comment(version);
    if (sig->trusted_comment != expected)
        return fail(
            fill_text(update_text::kSignedForOther, {quoted_excerpt(sig->trusted_comment), expected}));
    auto offered = parse_semantic_version(version);
    auto running = parse_semantic_version(current);
    if (!offered || !running || !(*offered > *running))
        return fail(fill_text(update_text::kNotNewer, {version, current}));
    return SignedRelease{*key, *sig};
}

// `reason`: why the download begins again from its first byte; empty for its first start.
Json started_event(std::optional<std::uint64_t> total, std::string_view reason = {}) {
    Json data{{"contentLength", total ? Json(*total) : Json(nullptr)}};
    if (!reason.empty()) data["reason"] = std::string(reason);
    return Json{{"event", "Started"}, {"data", std::move(data)}};
}

Json progress_event(std::uint64_t bytes) {
    return Json{{"event", "Progress"}, {"data", Json{{"chunkLength", bytes}}}};
}

// A download the program's end cut short. Nobody reads it: the page is gone by then.
Error program_ending() {
    return fail(fill_text(update_text::kDownloadFailed,
                          {fill_text(update_text::kInterrupted, {"the program is ending"})}));
}

std::int64_t now_ticks() {
    return Clock::now().time_since_epoch().count();
}

}  // namespace

// A package on its way: its folder (locked while this object lives), the file, and what of it has
// arrived. The folder goes with the object.
struct Updater::Download {
    fs::path dir;
    DirectoryLock lock;
    fs::path file;
    int fd = -1;
    std::string url;
    std::string signature;
    std::uint64_t have = 0;
    std::optional<std::uint64_t> total;
    // The first answer's ETag or Last-Modified: the rest is asked for only while the file is that
    // one (If-Range), and an answer that names another is from another file.
    std::string validator;
    bool validator_is_etag = false;
    // The server has shown that it can go on from a given byte (a 206, or "Accept-Ranges: bytes").
    bool ranges = false;
    bool started = false;
    // How often this download began again from its first byte, and why it last did.
    int restarts = 0;
    std::string_view restart_cause;
    // The download failed in a way that a later attempt can take up from here.
    bool worth_keeping = false;

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }

    static Result<std::unique_ptr<Download>> create(const fs::path& parent) {
        auto d = std::make_unique<Download>();
        int error = 0;
        for (int attempt = 0; attempt < 8 && d->dir.empty(); ++attempt) {
            const fs::path dir = parent / (std::string(kDownloadPrefix) + hex_name(kDownloadDigits));
            if (::mkdir(dir.c_str(), 0700) == 0)
                d->dir = dir;
            else if ((error = errno) != EEXIST)
                break;
        }
        if (d->dir.empty()) return fail(fill_text(update_text::kCannotWrite, {system_error_text(error)}));
        auto lock = DirectoryLock::acquire(d->dir);
        if (!lock) return fail(fill_text(update_text::kCannotWrite, {lock.message()}));
        d->lock = std::move(*lock);
        const int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int marker = ::open((d->dir / kDownloadMarker).c_str(), O_WRONLY | flags, 0600);
        if (marker < 0) return fail(fill_text(update_text::kCannotWrite, {system_error_text(errno)}));
        ::close(marker);
        d->file = d->dir / kPackageName;
        d->fd = ::open(d->file.c_str(), O_RDWR | flags, 0600);
        if (d->fd < 0) return fail(fill_text(update_text::kCannotWrite, {system_error_text(errno)}));
        return d;
    }

    // The server's answers no longer fit what arrived (`cause`): start over from the first byte,
    // unless that has happened `limit` times already.
    bool start_over(std::string_view cause, int limit) {
        if (restarts >= limit) return false;
        ++restarts;
        restart_cause = cause;
        have = 0;
        total.reset();
        validator.clear();
        validator_is_etag = false;
        ranges = false;
        started = false;
        if (::ftruncate(fd, 0) != 0) {
            // Writing from byte 0 again overwrites what is there; the size is checked at the end.
        }
        return true;
    }
};

struct Updater::Fetched {
    HttpResult result;
    // Set when the updater itself refused to go on (a redirect it does not follow): the cause.
    std::string refusal;
};

namespace {

// How far a download has come over the last window, across its attempts: the bytes written to the
// package (each beyond the furthest byte of the pass that wrote it), counted in steps of a sixtieth
// of the window.
class Pace {
  public:
    Pace(std::uint64_t floor_per_second, std::chrono::milliseconds window)
        : floor_(floor_per_second * static_cast<std::uint64_t>(window.count()) / 1000),
          window_(window),
          step_(std::max<Clock::duration>(window / 60, std::chrono::milliseconds(1))),
          start_(Clock::now()) {
        samples_.emplace_back(start_, 0);
    }

    // Any thread.
    void gained(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Each sample is what had arrived before its time, so the window's count errs on the side
        // of the download.
        if (now - samples_.back().first >= step_) samples_.emplace_back(now, total_);
        total_ += bytes;
    }

    // True once the download has gone a whole window and gained less than the floor over the last one.
    bool too_slow() {
        std::lock_guard lock(mutex_);
        const auto since = Clock::now() - window_;
        if (since < start_) return false;
        while (samples_.size() > 1 && samples_[1].first <= since) samples_.pop_front();
        return total_ - samples_.front().second < floor_;
    }

    // How often to look.
    Clock::duration step() const { return step_; }

  private:
    const std::uint64_t floor_;
    const Clock::duration window_;
    const Clock::duration step_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::uint64_t total_ = 0;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// What the transfer's callbacks (on the HTTP client's thread) leave for the task.
struct Attempt {
    Updater::Download* d = nullptr;
    Pace* pace = nullptr;
    const UpdaterConfig* config = nullptr;
    const UpdateEventSink* events = nullptr;
    int status = 0;
    std::atomic<std::int64_t> last_progress{now_ticks()};
    // The answer does not fit what arrived: why the download has to begin again.
    std::optional<std::string_view> mismatch;
    std::optional<std::uint64_t> too_large;
    bool announced = false;                                           // the size came with the head
    std::optional<std::pair<std::uint64_t, std::uint64_t>> no_space;  // needed, free
    int write_error = 0;

    bool success() const { return status >= 200 && status <= 299; }
    void touch() { last_progress.store(now_ticks()); }
    // False, with `no_space` set, when writing `more` bytes would leave less than the reserve.
    bool space_for(std::uint64_t more);

    bool on_head(int code, const Headers& headers);
    bool on_chunk(std::string_view chunk);
};

bool Attempt::on_head(int code, const Headers& headers) {
    status = code;
    if (!success()) return true;
    std::optional<std::uint64_t> total;
    if (code == 206) {
        auto range = content_range(headers);
        if (!range || range->first != d->have) {
            mismatch = update_text::kRangeMismatch;
            return false;
        }
        if (range->total && d->total && *range->total != *d->total) {
            mismatch = update_text::kPackageChanged;
            return false;
        }
        // The rest of another file: a server that answers a range without heeding If-Range, or a
        // cache in between that holds another version. The validator it names is the one it sends
        // with the whole file: another one, or another form of it, is another file.
        if (!d->validator.empty()) {
            const std::string* now = header_of(headers, d->validator_is_etag ? "etag" : "last-modified");
            if (now && *now != d->validator) {
                mismatch = update_text::kPackageChanged;
                return false;
            }
        } else if (Validator first = validator_of(headers); !first.value.empty()) {
            d->validator = std::move(first.value);
            d->validator_is_etag = first.etag;
        }
        total = range->total ? range->total : d->total;
        d->ranges = true;
    } else {
        const Validator validator = validator_of(headers);
        if (d->have > 0) {
            // Asked for the rest and given the whole: under another validator it is another file.
            const bool changed =
                !d->validator.empty() && !validator.value.empty() && validator.value != d->validator;
            const std::string_view why = changed ? update_text::kPackageChanged : update_text::kRangesIgnored;
            if (!d->start_over(why, config->restarts_from_zero)) {
                mismatch = why;
                return false;
            }
        }
        d->validator = validator.value;
        d->validator_is_etag = validator.etag;
        const std::string* accept = header_of(headers, "accept-ranges");
        d->ranges = accept && *accept == "bytes";
        if (const std::string* length = header_of(headers, "content-length")) total = decimal(*length);
    }
    if (total && *total > config->package_limit) {
        too_large = *total;
        announced = true;
        return false;
    }
    if (!space_for(total ? *total - std::min(*total, d->have) : 0)) return false;
    d->total = total;
    if (!d->started) {
        std::string reason;
        if (d->restarts > 0) reason = fill_text(update_text::kStartedOver, {d->restart_cause});
        (*events)(started_event(total, reason));
        d->started = true;
    }
    touch();
    return true;
}

bool Attempt::space_for(std::uint64_t more) {
    const std::uint64_t needed = more + config->space_reserve;
    if (auto free = free_bytes(d->dir); free && *free < needed) {
        no_space.emplace(needed, *free);
        return false;
    }
    return true;
}

bool Attempt::on_chunk(std::string_view chunk) {
    if (!success()) return false;
    if (d->total && d->have + chunk.size() > *d->total) {
        // More than the range asked for, or than the package holds.
        mismatch = update_text::kRangeMismatch;
        return false;
    }
    if (d->have + chunk.size() > config->package_limit) {
        too_large = d->have + chunk.size();
        return false;
    }
    // The space can go while the package is written (by this download or by anything else), and a
    // package of unknown size has been checked against none of it.
    if (!space_for(d->total ? *d->total - d->have : chunk.size())) return false;
    for (std::size_t off = 0; off < chunk.size();) {
        const ssize_t w =
            ::pwrite(d->fd, chunk.data() + off, chunk.size() - off, static_cast<off_t>(d->have + off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            write_error = errno;
            return false;
        }
        off += static_cast<std::size_t>(w);
    }
    d->have += chunk.size();
    pace->gained(chunk.size());
    touch();
    (*events)(progress_event(chunk.size()));
    return true;
}

// Why an attempt was cut short by the updater rather than ended by its transfer.
enum class Cut { no_progress, too_slow, stopped };

// Completes once no byte has arrived for `limit`, the download has fallen below the floor on its
// pace, or the program is ending.
awaitable<Cut> watch(std::shared_ptr<Attempt> attempt, std::chrono::milliseconds limit, Pace& pace,
                     WakeSignal::Waiter& stop) {
    for (;;) {
        if (stop.fired()) co_return Cut::stopped;
        if (pace.too_slow()) co_return Cut::too_slow;
        const Clock::time_point due =
            Clock::time_point(Clock::duration(attempt->last_progress.load())) + limit;
        const Clock::time_point now = Clock::now();
        if (now >= due) co_return Cut::no_progress;
        if (!co_await sleep_unless_signalled(std::min(due - now, pace.step()), stop)) co_return Cut::stopped;
    }
}

}  // namespace

Updater::Updater(Runtime& runtime, HttpClient& http, UpdaterConfig config)
    : runtime_(runtime),
      http_(http),
      config_(std::move(config)),
      stop_signal_(std::make_unique<WakeSignal>(runtime.executor())) {}

Updater::~Updater() = default;

fs::path Updater::download_parent() const {
    if (!config_.download_parent.empty()) return config_.download_parent;
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

// Release hosts commonly answer with a redirect to their storage; it is followed, to https only.
awaitable<Updater::Fetched> Updater::send_following(HttpRequest request) {
    const bool bounded = request.timeout.count() > 0;
    const auto deadline = Clock::now() + request.timeout;
    for (int hop = 0;; ++hop) {
        if (bounded) request.timeout = std::max(std::chrono::milliseconds(1), left_until(deadline));
        HttpRequest attempt = request;
        // Not inside the braces of an initialiser: g++ 12 mishandles a co_await there.
        HttpResult result = co_await http_.send(std::move(attempt));
        Fetched fetched;
        fetched.result = std::move(result);
        if (!fetched.result || !is_redirect(fetched.result->status)) co_return fetched;
        auto location = fetched.result->header("location");
        if (!location) co_return fetched;
        if (hop == kMaxRedirects) {
            fetched.refusal = std::string(update_text::kTooManyRedirects);
            co_return fetched;
        }
        request.url = resolve_location(request.url, *location);
        if (!is_https(request.url)) {
            // The address is the server's bytes, whatever they are: the refusal quotes it readably.
            fetched.refusal = fill_text(update_text::kRedirectNotHttps, {quoted_excerpt(request.url)});
            co_return fetched;
        }
    }
}

awaitable<Result<std::optional<AvailableUpdate>>> Updater::check(std::chrono::milliseconds timeout) {
    // A build without a release version is never offered one.
    if (!parse_semantic_version(config_.current_version)) co_return std::optional<AvailableUpdate>{};
    const auto current = *parse_semantic_version(config_.current_version);
    if (config_.endpoints.empty()) co_return fail(std::string(update_text::kNoEndpoint));
    const auto deadline = Clock::now() + timeout;

    Error last;
    const std::size_t count = config_.endpoints.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& endpoint = config_.endpoints[i];
        auto failed = [&](const std::string& cause) {
            last = fail(fill_text(update_text::kCheckFailed, {endpoint, cause}));
        };
        if (!is_https(endpoint)) {
            failed(std::string(update_text::kNotHttps));
            continue;
        }
        // Each endpoint has its share of what is left, so that one that never answers cannot use
        // the time of those after it.
        const auto share = left_until(deadline) / static_cast<std::int64_t>(count - i);
        if (share.count() <= 0) {
            failed(fill_text(update_text::kNoAnswerWithin, {seconds_text(share)}));
            continue;
        }
        HttpRequest request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.user_agent = user_agent(config_);
        request.timeout = share;
        request.max_body_bytes = kManifestLimit;
        Fetched fetched = co_await send_following(std::move(request));
        if (!fetched.refusal.empty()) {
            failed(fetched.refusal);
            continue;
        }
        if (!fetched.result) {
            failed(cause_of(fetched.result.error(), share));
            continue;
        }
        const HttpResponse& response = *fetched.result;
        if (response.body_error) {
            failed(response.body_error->kind == HttpErrorKind::body_too_large
                       ? std::string(update_text::kManifestTooLarge)
                       : cause_of(*response.body_error, share));
            continue;
        }
        if (!response.is_success()) {
            failed(fill_text(update_text::kStatus, {std::to_string(response.status)}));
            continue;
        }
        auto manifest = parse_release_manifest(response.body, update_target());
        if (!manifest) {
            failed(manifest.message());
            continue;
        }
        if (!(manifest->parsed_version > current)) co_return std::optional<AvailableUpdate>{};
        if (!manifest->package) {
            failed(fill_text(update_text::kManifestNoPackage, {update_target()}));
            continue;
        }
        if (!is_https(manifest->package->url)) {
            failed(fill_text(update_text::kPackageNotHttps, {quoted_excerpt(manifest->package->url)}));
            continue;
        }
        if (auto release = signed_release(config_.pubkey, manifest->package->signature, manifest->version,
                                          config_.current_version);
            !release) {
            failed(release.message());
            continue;
        }
        AvailableUpdate update{manifest->version,
                               config_.current_version,
                               manifest->notes,
                               manifest->pub_date,
                               manifest->package->url,
                               manifest->package->signature,
                               true,
                               {}};
        if (auto tree = locate_install_tree(config_.executable); !tree) {
            update.installable = false;
            update.note = tree.message();
        } else if (update_loses_engine_capability(*tree)) {
            update.note = fill_text(update_text::kCapabilityLost, {tree->engine().string()});
        }
        co_return std::optional<AvailableUpdate>(std::move(update));
    }
    co_return last;
}

awaitable<Result<void>> Updater::download(const AvailableUpdate& update, Download& d,
                                          const UpdateEventSink& events) {
    auto failed = [](std::string_view cause) {
        return fail(fill_text(update_text::kDownloadFailed, {cause}));
    };
    d.restarts = 0;
    d.worth_keeping = false;
    // The furthest the download has come: only an attempt that goes beyond it brings progress.
    std::uint64_t furthest = d.have;
    int restarts_at_furthest = 0;
    int quiet_attempts = 0;
    Pace pace(config_.pace_floor, config_.pace_window);
    auto stop = stop_signal_->waiter();
    const auto too_slow = [&] {
        // Only a partial the server can go on from, from a server that has answered consistently.
        d.worth_keeping = d.ranges && d.restarts == 0 && d.have > 0;
        return failed(fill_text(update_text::kTooSlow,
                                {seconds_text(config_.pace_window), kilobytes(config_.pace_floor)}));
    };
    for (;;) {
        if (stopping_) co_return program_ending();
        if (pace.too_slow()) co_return too_slow();
        auto attempt = std::make_shared<Attempt>();
        attempt->d = &d;
        attempt->pace = &pace;
        attempt->config = &config_;
        attempt->events = &events;

        HttpRequest request;
        request.url = update.url;
        request.headers = {{"Accept", "application/octet-stream"}};
        if (d.have > 0) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(d.have) + "-");
            if (!d.validator.empty()) request.headers.emplace_back("If-Range", d.validator);
        }
        request.user_agent = user_agent(config_);
        request.on_head = [attempt](int status, const Headers& headers) {
            return attempt->on_head(status, headers);
        };
        request.on_chunk = [attempt](std::string_view chunk) { return attempt->on_chunk(chunk); };

        using namespace asio::experimental::awaitable_operators;
        auto raced = co_await on_own_strand(send_following(std::move(request)) ||
                                            watch(attempt, config_.no_progress_limit, pace, stop));
        if (raced.index() == 1 && std::get<1>(raced) == Cut::stopped) continue;
        if (raced.index() == 1 && std::get<1>(raced) == Cut::too_slow) co_return too_slow();

        if (attempt->write_error != 0)
            co_return failed(fill_text(update_text::kCannotWrite, {system_error_text(attempt->write_error)}));
        if (attempt->too_large && attempt->announced)
            co_return failed(fill_text(update_text::kTooLarge,
                                       {megabytes(*attempt->too_large), megabytes(config_.package_limit)}));
        if (attempt->too_large)
            co_return failed(fill_text(update_text::kOverLimit, {megabytes(config_.package_limit)}));
        if (attempt->no_space)
            co_return failed(fill_text(update_text::kNoSpace, {megabytes(attempt->no_space->first),
                                                               megabytes(attempt->no_space->second)}));

        std::string cause;
        bool resumable = true;
        if (raced.index() == 1) {
            cause = fill_text(update_text::kNoProgress, {seconds_text(config_.no_progress_limit)});
        } else if (Fetched& fetched = std::get<0>(raced); !fetched.refusal.empty()) {
            cause = fetched.refusal;
            resumable = false;
        } else if (!fetched.result) {
            cause = cause_of(fetched.result.error(), config_.no_progress_limit);
            resumable = worth_resuming(fetched.result.error().kind);
        } else if (attempt->mismatch || (fetched.result->status == 416 && d.have > 0)) {
            // What the server answers does not continue what arrived: all of it again, a few times.
            const std::string_view why = attempt->mismatch.value_or(update_text::kPackageChanged);
            if (!d.start_over(why, config_.restarts_from_zero)) co_return failed(why);
            cause = std::string(why);
        } else if (!fetched.result->is_success()) {
            const int status = fetched.result->status;
            cause = fill_text(update_text::kStatus, {std::to_string(status)});
            resumable = status >= 500 || status == 408 || status == 429;
        } else if (fetched.result->body_error) {
            cause = cause_of(*fetched.result->body_error, config_.no_progress_limit);
        } else if (d.total && d.have != *d.total) {
            cause = std::string(update_text::kSizeMismatch);
        } else {
            co_return ok();
        }
        if (!resumable) co_return failed(cause);
        if (d.have > furthest) {
            furthest = d.have;
            restarts_at_furthest = d.restarts;
            quiet_attempts = 0;
        } else {
            // Fetching again what had arrived before the download began again: the reason it began
            // again is why it gets no further.
            if (d.restarts > restarts_at_furthest) cause = std::string(d.restart_cause);
            if (++quiet_attempts >= config_.attempts_without_progress) {
                // Kept only from a server that goes on from a byte and has answered consistently.
                d.worth_keeping = d.ranges && d.restarts == 0 && d.have > 0;
                co_return failed(cause);
            }
        }
        co_await sleep_unless_signalled(config_.resume_pause, stop);
    }
}

awaitable<Result<InstallReport>> Updater::download_and_install(const AvailableUpdate& update,
                                                               UpdateEventSink events,
                                                               std::function<bool()> ending) {
    const auto program_is_ending = [&] { return stopping_ || (ending && ending()); };
    // Refused before anything is downloaded: a copy that is not an install tree of its own, or that
    // the user cannot write (a system package), is updated the way it was installed.
    auto tree = locate_install_tree(config_.executable);
    if (!tree) co_return std::move(tree).error();
    if (stopping_) co_return program_ending();
    auto release = signed_release(config_.pubkey, update.signature, update.version, config_.current_version);
    if (!release) co_return fail(fill_text(update_text::kInstallFailed, {release.message()}));
    if (!is_https(update.url))
        co_return fail(fill_text(update_text::kDownloadFailed,
                                 {fill_text(update_text::kPackageNotHttps, {quoted_excerpt(update.url)})}));

    std::unique_ptr<Download> d;
    {
        std::lock_guard lock(kept_mutex_);
        if (kept_ && kept_->url == update.url && kept_->signature == update.signature) d = std::move(kept_);
        kept_.reset();
    }
    struct Active {
        Updater& self;
        void set(const fs::path& dir) {
            std::lock_guard lock(self.kept_mutex_);
            self.active_dir_ = dir;
        }
        ~Active() { set({}); }
    } active{*this};
    if (d && d->have > 0) {
        // Going on where an earlier attempt stopped: the page learns the size and what is there.
        events(started_event(d->total));
        events(progress_event(d->have));
    } else {
        d.reset();
        auto created = Download::create(download_parent());
        if (!created) co_return fail(fill_text(update_text::kDownloadFailed, {created.message()}));
        d = std::move(*created);
        d->url = update.url;
        d->signature = update.signature;
    }
    active.set(d->dir);

    if (auto got = co_await download(update, *d, events); !got) {
        // Only what the server can go on from is kept; the rest goes before the failure is told.
        if (d->worth_keeping) {
            std::lock_guard lock(kept_mutex_);
            kept_ = std::move(d);
        } else {
            d.reset();
        }
        co_return std::move(got).error();
    }
    // Nothing is installed once the program is ending.
    if (program_is_ending()) co_return program_ending();
    events(Json{{"event", "Finished"}});

    // Verified as a whole before a single file of it is unpacked.
    const SignedRelease& signed_package = *release;
    const InstallTree& t = *tree;
    const fs::path file = d->file;
    InstallReport report;
    auto installed = co_await runtime_.offload([&]() -> Result<void> {
        if (auto verified = verify_minisign_file(signed_package.key, signed_package.signature, file);
            !verified)
            return fail(fill_text(update_text::kInstallFailed, {verified.message()}));
        // The exit may have begun while the package was verified. From here the install runs to its
        // end, and the exit waits for it a while.
        if (program_is_ending()) return program_ending();
        auto done = install_update_package(t, file);
        if (!done) return std::move(done).error();
        report = std::move(*done);
        return ok();
    });
    if (!installed) co_return std::move(installed).error();
    co_return report;
}

void Updater::stop() {
    stopping_ = true;
    stop_signal_->notify();
}

void Updater::remove_own_downloads() {
    std::lock_guard lock(kept_mutex_);
    kept_.reset();
    std::error_code ignored;
    if (!active_dir_.empty()) fs::remove_all(active_dir_, ignored);
}

void Updater::remove_leftovers() const {
    std::error_code ec;
    for (fs::directory_iterator it(download_parent(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (!is_download_name(dir.filename().string()) || !is_own_directory(dir)) continue;
        // Held by a download under way, in this program or another.
        auto lock = DirectoryLock::try_acquire(dir);
        if (!lock) continue;
        std::error_code ignored;
        if (is_own_regular_file(dir / kDownloadMarker))
            fs::remove_all(dir, ignored);
        else
            remove_if_empty(dir);
    }
    if (auto tree = locate_install_tree(config_.executable)) remove_staging_leftovers(*tree);
}

}  // namespace kavro
