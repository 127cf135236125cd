// Test helpers around the outside world's stand-ins: the stand-in engine (tests/fakes/engine), the
// fake public endpoints (tests/fakes/endpoints/server.js) and a small blocking HTTP client for
// talking to them from tests, directly or through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro::fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test resource directory of the build (the stand-in engine is "sing-box/sing-box" in it).
fs::path test_resource_dir();
fs::path engine_path();
// capsh, to run a program without a capability; empty when it is not installed.
fs::path capsh_path();

// A fresh directory under the system's temporary folder, removed with everything in it.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view label);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// A TCP port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Whether 127.0.0.1:port accepts a connection within the limit.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);
std::string read_file(const fs::path& file);
void write_file(const fs::path& file, std::string_view text);
// Polls a file until it contains `needle`.
bool wait_for_text(const fs::path& file, std::string_view needle, std::chrono::milliseconds limit);

// ---- a blocking HTTP client (libcurl) ----

struct CurlRequest {
    std::string url;
    std::string method = "GET";
    std::string body;
    // "http://127.0.0.1:P" (absolute form for http URLs, CONNECT for https), "socks5h://127.0.0.1:P".
    std::string proxy;
    bool tunnel = false;  // CONNECT through an HTTP proxy also for http URLs
    fs::path ca_file;     // trusted for https
    std::chrono::milliseconds timeout = 30s;
    bool follow_redirects = false;
    // Connect the URL's host name (whatever it is) to 127.0.0.1, as a DNS entry would.
    bool loopback_name = false;
};

struct CurlAnswer {
    long status = 0;
    std::string body;
    std::string headers;  // the raw head of the final response, lower-case names kept as sent
    std::optional<std::string> header(std::string_view name) const;
};

// A transport failure is an error (curl's text); any HTTP status is an answer.
Result<CurlAnswer> curl_request(const CurlRequest& request);

// ---- fake public endpoints ----

class FakeEndpoints {
  public:
    // Starts the server; its CA and certificate are made in `dir`/tls.
    static Result<std::unique_ptr<FakeEndpoints>> start(const fs::path& dir);
    ~FakeEndpoints();

    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    const fs::path& ca_file() const { return ca_file_; }

    // "http://127.0.0.1:P/path" and "https://localhost:P/path" (the certificate names localhost,
    // *.localhost, kavro.test, *.kavro.test, 127.0.0.1 and ::1).
    std::string http_url(std::string_view path, std::string_view host = "127.0.0.1") const;
    std::string https_url(std::string_view path, std::string_view host = "localhost") const;

    // Control interface: faults per path (see tests/fakes/README.md) and the request log.
    Result<void> add_fault(const Json& fault) const;
    Result<void> clear_faults() const;
    Result<Json> request_log(std::string_view path = {}) const;
    Result<void> clear_log() const;

    // A KAVRO_ENDPOINTS file that points every endpoint of the client's table at this server
    // (HTTPS where the table wants it) and names its CA as "extraCaFile".
    Json endpoints_override() const;
    Result<fs::path> write_endpoints_override(const fs::path& file) const;

  private:
    FakeEndpoints() = default;
    std::optional<ChildProcess> child_;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    fs::path ca_file_;
};

// ---- the stand-in engine ----

using Environment = std::vector<std::pair<std::string, std::string>>;

// What the stand-in engine wrote down of each of its invocations in the folder named by
// KAVRO_FAKE_ENGINE_RECORD, {"args": [...], "cwd": "...", "config": "<document text>", "pid": N},
// in the order written, from the `from`th on (counted from 0). Every record there is whole: one
// that is no JSON object fails the test, and stands as null in its place.
std::vector<Json> engine_records(const fs::path& record, std::size_t from = 0);

// `sing-box check -c FILE`, to its end (or killed after `limit`).
Result<RunOutcome> engine_check(const fs::path& config, const Environment& env = {},
                                std::chrono::milliseconds limit = 60s);

// `sing-box run -c FILE` with the document written to `dir`/config.json, run in `dir`, its output
// in `dir`/engine.log.
class EngineRun {
  public:
    struct Options {
        Environment env;
        bool drop_net_admin = false;  // run under capsh without CAP_NET_ADMIN
    };
    static Result<EngineRun> start(const fs::path& dir, const Json& document, const Options& options);
    static Result<EngineRun> start(const fs::path& dir, const Json& document) {
        return start(dir, document, {});
    }

    ChildProcess& process() { return *child_; }
    const fs::path& log_file() const { return log_; }
    std::string log() const { return read_file(log_); }

  private:
    std::optional<ChildProcess> child_;
    fs::path log_;
};

}  // namespace kavro::fakes
