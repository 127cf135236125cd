// Real HTTP servers on 127.0.0.1 for tests: a scripted HTTP/HTTPS server and a small HTTP proxy
// (CONNECT tunnels and absolute-form requests). Each runs on its own thread and listens on a port
// the system chose. Nothing here ever talks to anything but loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kavro::test {

// A test CA and a server certificate it signed, made with the openssl program. The server
// certificate is valid for localhost, *.kavro.test, 127.0.0.1 and ::1.
struct TestCertificates {
    std::filesystem::path ca_file;    // PEM, the CA to trust
    std::filesystem::path cert_file;  // PEM, the server certificate
    std::filesystem::path key_file;   // PEM, its private key

    static Result<TestCertificates> generate(const std::filesystem::path& dir);
    // Made once per test program in a temporary directory that is removed at exit. Aborts the
    // test program when openssl fails.
    static const TestCertificates& shared();
};

struct ScriptedResponse {
    int status = 200;
    // Sent as given. Content-Length is added unless given here or `chunked` is set.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Pause before the head is sent. The pause ends early when the client goes away.
    std::chrono::milliseconds delay{0};
    // Send the body with Transfer-Encoding: chunked.
    bool chunked = false;
    // Write the body in pieces of this size (0: all at once), pausing `piece_delay` before each
    // piece after the first.
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_delay{0};
    // Close the connection after this response (also when the body is shorter than announced).
    bool close = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: origin form or absolute form
    std::string path;                                          // the target's path, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
};

class TestHttpServer {
  public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    struct Options {
        // HTTPS with this certificate (usually `TestCertificates::shared()`); none: plain HTTP.
        const TestCertificates* tls = nullptr;
        // Where to listen: a loopback address, and a port (0: one the system chooses). A port that
        // cannot be bound makes the constructor throw.
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
    };

    TestHttpServer();
    explicit TestHttpServer(Options options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Answers requests for `path` (compared without the query). Unknown paths get 404.
    void route(std::string path, const ScriptedResponse& response);
    void route(std::string path, Handler handler);

    std::uint16_t port() const;
    // "http://ADDRESS:PORT" or "https://ADDRESS:PORT".
    std::string base_url() const;
    std::string url(std::string_view path_and_query) const;

    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const;
    std::size_t open_connections() const;
    // Waits up to `limit` until no connection is open.
    bool wait_until_no_connections(std::chrono::milliseconds limit) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// An HTTP proxy: CONNECT tunnels and absolute-form requests, to loopback targets only.
class TestHttpProxy {
  public:
    struct Options {
        // Answer every request with 403 instead of forwarding it.
        bool refuse = false;
    };

    TestHttpProxy();
    explicit TestHttpProxy(Options options);
    ~TestHttpProxy();
    TestHttpProxy(const TestHttpProxy&) = delete;
    TestHttpProxy& operator=(const TestHttpProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // One line per request: "CONNECT 127.0.0.1:4433" or "GET http://127.0.0.1:8080/path".
    std::vector<std::string> requests() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::test
