/*
 * Times one HTTP download and turns it into a rate. measure_download takes connect_lock, lets
 * current_route read the engine and port from the shared state, and sends the request by that
 * route. Failures are sorted into messages from the outside in: no response, bad status, broken
 * body, wrong size. What passes all of them goes to download_measurement, which does the
 * arithmetic.
 */
#include "servers/download_measurement.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "util/async.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

// ---- messages ----
constexpr std::string_view kCannotCreateRequest = "无法创建测速请求。";
constexpr std::string_view kNoResponse = "下载测速失败，请检查网络。";
constexpr std::string_view kBadStatus = "测速服务返回 HTTP {}。";
constexpr std::string_view kTooLarge = "测速服务返回的数据超过限制。";
constexpr std::string_view kInterrupted = "下载测速中断。";
constexpr std::string_view kIncomplete = "测速数据不完整。";

using Clock = std::chrono::steady_clock;

// Whether the connection's engine runs, and the system-proxy port when it does.
struct Route {
    bool connected = false;
    std::optional<std::uint16_t> port;
};

// The port is read just for a live engine, so a value left from an ended one is not used. A
// connected route may still have no port, and the download then goes out without a proxy.
Result<Route> current_route(DesktopState& state) {
    Route route;
    {
        auto engine = state.engine_child.lock();
        if (engine.poisoned()) return connection_state_unavailable();
        route.connected = engine->has_value() && !(*engine)->try_wait();
    }
    if (!route.connected) return route;
    auto port = state.system_proxy_port.lock();
    if (port.poisoned()) return connection_state_unavailable();
    route.port = *port;
    return route;
}

}  // namespace

Json download_measurement(std::uint64_t bytes, bool connected, std::chrono::nanoseconds elapsed) {
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The floor of 1 ms prevents a division by zero. For example, 1,000,000 bytes in 2 s give 8
    // megabits / 2 = 4 mbps; in 0.4 ms they count as 1 ms, giving 8000 mbps with elapsedMs 0.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    return Json{{"bytes", bytes},
                {"connected", connected},
                {"elapsedMs", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ms, 0))},
                {"mbps", static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds}};
}

awaitable<Result<Json>> measure_download(AppContext& app) {
    const std::shared_ptr<DesktopState> state = app.state();
    auto held = co_await state->connect_lock.lock();
    auto route = current_route(*state);
    if (!route) co_return std::move(route).error();

    HttpRequest request;
    request.url = endpoints().download_url;
    if (route->port) request.proxy = "http://127.0.0.1:" + std::to_string(*route->port);
    request.timeout = kDownloadTimeout;
    request.max_body_bytes = kDownloadByteLimit;
    // Counted by the client and dropped: the body is never kept.
    request.on_chunk = [](std::string_view) { return true; };

    // The clock starts after the lock is held, so waiting for a connection change does not count;
    // connection set-up inside send does.
    const auto start = Clock::now();
    HttpResult result = co_await app.http().send(std::move(request));
    const auto elapsed = Clock::now() - start;
    if (!result) {
        if (result.error().kind == HttpErrorKind::invalid_request) co_return fail(std::string(kCannotCreateRequest));
        co_return fail(std::string(kNoResponse));
    }
    if (!result->is_success()) co_return fail(fill_text(kBadStatus, {std::to_string(result->status)}));
    // The head arrived with a success status, but reading the body failed afterwards, so this
    // error is separate from the one above.
    if (result->body_error) {
        if (result->body_error->kind == HttpErrorKind::body_too_large) co_return fail(std::string(kTooLarge));
        co_return fail(std::string(kInterrupted));
    }
    // The size must match exactly: 1,100,000 bytes stay under the byte limit and are still refused
    // here.
    if (result->body_bytes != kDownloadExpectedBytes) co_return fail(std::string(kIncomplete));
    co_return download_measurement(result->body_bytes, route->connected, elapsed);
}

}  // namespace kavro
