// The program's HTTP client (libcurl underneath).
//
// One `HttpClient` serves the whole program: any number of tasks may call `send` at the same time.
// Every request carries its own settings (proxy or none, pinned addresses, time-outs, body cap...),
// so a caller's "client with settings X" is simply a request template it copies.
//
// What every request gets, whatever its settings:
//   - no proxy unless `proxy` names one; the proxy variables of the environment are never read;
//   - redirects are never followed: a 3xx comes back as it is, with its Location header;
//   - only http and https; TLS verification is always on (system CA store, plus an extra CA
//     file when one is given per request or process-wide);
//   - no cookies, no automatic decompression (the body is what the server sent).
//
// Cancellation: `send` honours Asio per-operation cancellation. Losing an `a || b` race or a
// `with_timeout` stops the transfer at once (its connection is closed) and the task resumes with
// an `HttpErrorKind::cancelled` failure. Destroying the client does the same for every transfer
// still under way; destroy it before the run time whose tasks use it. A stopped transfer never
// waits for the lookup of its host: the lookup ends alone, whenever the resolver answers.
//
// Error texts (`HttpError`, a `kavro::Error` with a kind). The top-level message names the phase
// and the URL as given; the causes, nearest first, come from libcurl's own description and the
// system's error text:
//   "error building request for url (URL)"  the request's settings are unusable
//   "error sending request for url (URL)"    no response head arrived (connection, proxy, TLS,
//                                            time-out, cancellation)
//   "error reading response body for url (URL)"  the head arrived, the body did not complete
// e.g. "error sending request for url (http://127.0.0.1:9/)" with the causes
// "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
// "Connection refused".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace kavro {

enum class HttpErrorKind {
    invalid_request,  // bad URL, method, header, proxy address, pin or CA file
    connect,          // the server's name could not be resolved or the connection failed
    proxy,            // the proxy could not be reached or refused the request
    tls,              // handshake or certificate verification failed
    timeout,          // the whole-request, connect or head time-out ran out
    cancelled,        // cancelled by the caller, or the client shut down
    body_too_large,   // the body passed `max_body_bytes`; the transfer was stopped there
    stopped,          // the chunk callback asked to stop
    transfer,         // any other failure while sending or receiving
};

// A short English name of the kind ("timeout", "body_too_large", ...), for logs and tests.
std::string_view to_string(HttpErrorKind kind);

struct HttpError : Error {
    HttpErrorKind kind = HttpErrorKind::transfer;

    HttpError() = default;
    HttpError(HttpErrorKind k, std::string msg, std::vector<std::string> cause_chain = {})
        : Error(std::move(msg), std::move(cause_chain)), kind(k) {}
};

// Connect to `host`:`port` only at these addresses (IPv4 or IPv6 text), without any name lookup.
// TLS still verifies the certificate for `host`. A pinned request never shares a connection or a
// name cache entry with another request.
struct HttpPin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order after the client's own headers; a header named here replaces the
    // client's one of the same name (e.g. Content-Type for a JSON body).
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent when not empty (any method; POST sends an empty body too).
    std::string body;
    // Empty: no User-Agent header.
    std::string user_agent;

    // Empty: no proxy at all. Otherwise "http://HOST:PORT" (plain requests in absolute form,
    // https through CONNECT), "socks5://HOST:PORT" (names resolved here, pins apply) or
    // "socks5h://HOST:PORT" (names resolved by the proxy, pins do not apply).
    std::string proxy;
    std::vector<HttpPin> pins;

    // Zero means no limit. `timeout` bounds the whole request, body included; `head_timeout`
    // only the wait for the response head; `connect_timeout` the connection set-up.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds head_timeout{0};

    // The transfer stops as soon as more body bytes than this arrive (`body_too_large`).
    std::size_t max_body_bytes = SIZE_MAX;
    // When set, each body chunk goes here instead of into `HttpResponse::body`. It runs on the
    // client's own thread, so it must be quick and must not block; returning false stops the
    // transfer (`stopped`).
    std::function<bool(std::string_view chunk)> on_chunk;
    // When set, called once with the final response head (status and headers as in
    // `HttpResponse`) before the first body chunk, on the client's own thread like `on_chunk`;
    // returning false stops the transfer there (`stopped`, as the response's `body_error`).
    std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;

    // A PEM file of extra trusted CAs, added to the system store for this request. Empty: the
    // process-wide default (`HttpClient::set_default_extra_ca`), if any.
    std::string extra_ca_file;

    // Connection reuse: by default an idle connection to the same place (same proxy and TLS
    // settings) is reused and kept afterwards. `fresh_connection` opens a new one;
    // `close_connection` closes it when the request ends. Pinned requests always do both.
    bool fresh_connection = false;
    bool close_connection = false;
};

struct HttpResponse {
    int status = 0;
    // Names lower-cased, values with surrounding blanks trimmed, every header kept in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as received (at most `max_body_bytes`); empty when `on_chunk` took the chunks.
    std::string body;
    // Body bytes received, also when `on_chunk` took them.
    std::uint64_t body_bytes = 0;
    // From the call of `send` until the response head was complete, and until the end.
    std::chrono::nanoseconds head_time{0};
    std::chrono::nanoseconds total_time{0};
    // Set when the head arrived but the body did not complete: time-out, cap, callback stop,
    // connection lost. `status` and `headers` are still those of the response.
    std::optional<HttpError> body_error;

    // The first value of the header (name in lower case).
    std::optional<std::string> header(std::string_view lower_name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

// The outcome of `send`: a response whose head arrived, or the failure before it.
class [[nodiscard]] HttpResult {
  public:
    // A placeholder failure: co_spawn needs a default value for a task that threw.
    HttpResult() : v_(std::in_place_index<1>, HttpErrorKind::transfer, "no result") {}
    HttpResult(HttpResponse r) : v_(std::in_place_index<0>, std::move(r)) {}  // NOLINT
    HttpResult(HttpError e) : v_(std::in_place_index<1>, std::move(e)) {}     // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    HttpResponse& value() & { return std::get<0>(v_); }
    const HttpResponse& value() const& { return std::get<0>(v_); }
    HttpResponse&& value() && { return std::get<0>(std::move(v_)); }
    HttpResponse& operator*() & { return value(); }
    const HttpResponse& operator*() const& { return value(); }
    HttpResponse* operator->() { return &value(); }
    const HttpResponse* operator->() const { return &value(); }

    const HttpError& error() const& { return std::get<1>(v_); }
    HttpError&& error() && { return std::get<1>(std::move(v_)); }
    // The failure's top-level text; empty on success.
    const std::string& message() const {
        static const std::string empty;
        return has_value() ? empty : std::get<1>(v_).message;
    }

  private:
    std::variant<HttpResponse, HttpError> v_;
};

class HttpClient {
  public:
    HttpClient();
    // Cancels every transfer under way (their tasks resume with `cancelled`) and joins the
    // client's thread.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and resumes on the calling task's executor when the response is complete
    // (or failed). Never throws for a failed transfer.
    boost::asio::awaitable<HttpResult, boost::asio::any_io_executor> send(HttpRequest request);

    // The extra CA file (PEM) trusted by every request that names none of its own, on top of the
    // system store. Empty: none. Process-wide; start-up sets it from the endpoints override.
    static void set_default_extra_ca(std::string pem_file);
    static std::string default_extra_ca();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavro
