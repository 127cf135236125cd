// One server's latency through the batch engine: two small GETs to public connectivity checks
// through the server's local inbound, plain HTTP and HTTPS raced, the first latency wins. The
// result reaches the page at once as "node-ping-progress" and goes back to the batch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace kavro {

class HttpClient;

inline constexpr std::string_view kNodePingProgressEvent = "node-ping-progress";

// Whole-request time-out of every probe request, and the wait for the second request's head.
inline constexpr std::chrono::milliseconds kLatencyProbeTimeout{3200};
inline constexpr std::chrono::milliseconds kSecondRequestHeadLimit{1200};

// Sends one "node-ping-progress" payload to the page; must not throw.
using PingEventEmitter = std::function<void(const Json& payload)>;

// `NodePingProgress`: {"latencyMs": number or null, "nodeId", "runId"}.
Json node_ping_progress(const std::string& run_id, const std::string& node_id,
                        std::optional<std::uint64_t> latency_ms);

// The batch's counting semaphore: at most `permits` probes at once. Waiting can be cancelled.
class ProbePermits {
public:
    ProbePermits(const boost::asio::any_io_executor& ex, std::size_t permits);
    ~ProbePermits();
    ProbePermits(const ProbePermits&) = delete;
    ProbePermits& operator=(const ProbePermits&) = delete;

    // Holds one permit until destroyed.
    class Held {
    public:
        Held() = default;
        explicit Held(ProbePermits* owner) : owner_(owner) {}
        Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        ProbePermits* owner_ = nullptr;
    };

    boost::asio::awaitable<Held, boost::asio::any_io_executor> acquire();
    // Permits in use right now.
    std::size_t in_use() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Two GETs of `url` in sequence through `proxy`; the first one's whole time, or the smaller of both
// when the second answers its head within 1.2 s. At least 1; none when the first fails or is not
// 2xx.
boost::asio::awaitable<std::optional<std::uint64_t>, boost::asio::any_io_executor> timed_http_probe(
    HttpClient& client, std::string url, std::string proxy);

// What a finished probe task hands back: the server id and its latency value (number or null).
struct NodePingResult {
    std::string node_id;
    Json latency;
};

// Waits for a permit, races the two endpoints through 127.0.0.1:`port` with an HTTP client of its
// own, emits the event and answers. Never fails; an aborted task (cancelled) throws
// operation_aborted and emits nothing. `http_url` and `https_url` are the two endpoints in that
// order.
boost::asio::awaitable<NodePingResult, boost::asio::any_io_executor> probe_node_task(
    PingEventEmitter emit, std::string run_id, std::string node_id, std::uint16_t port,
    std::shared_ptr<ProbePermits> permits, std::string http_url, std::string https_url);

}  // namespace kavro
