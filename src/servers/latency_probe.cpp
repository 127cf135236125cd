#include "servers/latency_probe.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <variant>

#include "net/http_client.h"
#include "util/async.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

HttpRequest probe_request(const std::string& url, const std::string& proxy) {
    HttpRequest request;
    request.url = url;
    request.proxy = proxy;
    request.timeout = kLatencyProbeTimeout;
    // The connectivity checks answer 204; a larger body is not what was asked for and is not kept.
    request.on_chunk = [](std::string_view) { return true; };
    return request;
}

// One side of the race between the two endpoints. A latency ends the race; a side without one
// waits for the other side to end it, unless it is the second to fail, which ends the race empty.
awaitable<std::optional<std::uint64_t>> race_side(HttpClient& client, std::string url, std::string proxy,
                                                  std::shared_ptr<std::atomic<int>> failures) {
    std::optional<std::uint64_t> latency;
    try {
        latency = co_await timed_http_probe(client, std::move(url), std::move(proxy));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // An internal failure of one side is passed over like a failed probe.
    }
    if (latency) co_return latency;
    if (failures->fetch_add(1) + 1 == 2) co_return std::nullopt;
    asio::steady_timer park(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await park.async_wait(use_awaitable);
    co_return std::nullopt;
}

awaitable<std::optional<std::uint64_t>> race_endpoints(HttpClient& client, std::string http_url,
                                                       std::string https_url, std::string proxy) {
    using namespace asio::experimental::awaitable_operators;
    auto failures = std::make_shared<std::atomic<int>>(0);
    // The loser is cancelled: its request stops at once.
    auto won = co_await (race_side(client, std::move(http_url), proxy, failures) ||
                         race_side(client, std::move(https_url), proxy, failures));
    co_return std::visit([](auto& r) { return r; }, won);
}

}  // namespace

Json node_ping_progress(const std::string& run_id, const std::string& node_id,
                        std::optional<std::uint64_t> latency_ms) {
    return Json{{"latencyMs", latency_ms ? Json(*latency_ms) : Json(nullptr)},
                {"nodeId", node_id},
                {"runId", run_id}};
}

// ---- permits ----

struct ProbePermits::Impl {
    Impl(const Executor& ex, std::size_t permits) : slots(ex, permits) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
    std::atomic<std::size_t> in_use{0};
};

ProbePermits::ProbePermits(const Executor& ex, std::size_t permits)
    : impl_(std::make_unique<Impl>(ex, permits)) {}

ProbePermits::~ProbePermits() = default;

ProbePermits::Held::~Held() {
    if (!owner_) return;
    owner_->impl_->in_use.fetch_sub(1);
    owner_->impl_->slots.try_receive([](boost::system::error_code) {});
}

awaitable<ProbePermits::Held> ProbePermits::acquire() {
    // A permit is a message in a channel of that many places: a full channel makes the sender wait.
    co_await impl_->slots.async_send(boost::system::error_code{}, use_awaitable);
    impl_->in_use.fetch_add(1);
    co_return Held(this);
}

std::size_t ProbePermits::in_use() const {
    return impl_->in_use.load();
}

// ---- probes ----

awaitable<std::optional<std::uint64_t>> timed_http_probe(HttpClient& client, std::string url,
                                                         std::string proxy) {
    const auto t0 = Clock::now();
    HttpResult first = co_await client.send(probe_request(url, proxy));
    if (!first || !first->is_success()) co_return std::nullopt;
    // The body has been read (or failed) by now; either way the time counts.
    const std::uint64_t t1 = std::max<std::uint64_t>(whole_ms_since(t0), 1);

    HttpRequest again = probe_request(url, proxy);
    again.head_timeout = kSecondRequestHeadLimit;
    const auto t2s = Clock::now();
    HttpResult second = co_await client.send(std::move(again));
    if (!second || !second->is_success() || second->head_time > kSecondRequestHeadLimit) co_return t1;
    const std::uint64_t t2 = std::max<std::uint64_t>(whole_ms_since(t2s), 1);
    co_return std::min(t1, t2);
}

awaitable<NodePingResult> probe_node_task(PingEventEmitter emit, std::string run_id, std::string node_id,
                                          std::uint16_t port, std::shared_ptr<ProbePermits> permits,
                                          std::string http_url, std::string https_url) {
    auto permit = co_await permits->acquire();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    // A client of its own: a client serves its transfers from one thread, and the TLS set-up of
    // 32 probes at once (each loading the trusted certificates) would queue up there and count
    // into every probe's latency.
    std::optional<HttpClient> client;
    try {
        client.emplace();
    } catch (const std::exception&) {
        // No client: the latency is null, and the event still goes out.
    }
    std::optional<std::uint64_t> latency;
    if (client) {
        // Both sides and their cancellation run on one strand, never at the same time.
        latency =
            co_await on_own_strand(race_endpoints(*client, std::move(http_url), std::move(https_url), proxy));
    }

    // An aborted task reports nothing: its probes were stopped, not answered.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);

    Json value = latency ? Json(*latency) : Json(nullptr);
    try {
        emit(node_ping_progress(run_id, node_id, latency));
    } catch (...) {
        // The page's side of an event is not the probe's concern.
    }
    co_return NodePingResult{std::move(node_id), std::move(value)};
}

}  // namespace kavro
