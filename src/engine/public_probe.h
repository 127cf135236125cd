// Proof that the public internet answers: three connectivity-check endpoints asked at once, the
// first success status ends the probe with its latency. Used after an engine starts (through the
// engine's local proxy) and by the connection test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace kavro {

class HttpClient;

// Whole-request time-out of each probe request.
inline constexpr std::chrono::seconds kProbeRequestTimeout{4};

using ProbeTargets = std::array<std::string, 3>;

// The latency in whole milliseconds of the first target that answers 2xx, asked through the HTTP
// proxy at 127.0.0.1:`port` when a port is given, otherwise with no proxy at all. When all three
// fail: their errors in the order they ended, joined by "；" and cut to 600 characters.
// The targets are the endpoints table's connectivity probes.
boost::asio::awaitable<Result<std::uint64_t>, boost::asio::any_io_executor> probe_public_targets(
    std::optional<std::uint16_t> port);
// The same against the given targets.
boost::asio::awaitable<Result<std::uint64_t>, boost::asio::any_io_executor> probe_targets(
    ProbeTargets targets, std::optional<std::uint16_t> port);

// One target: milliseconds from `start` to a 2xx answer, or "URL：ERROR" / "URL 返回 HTTP STATUS".
boost::asio::awaitable<Result<std::uint64_t>, boost::asio::any_io_executor> probe_target_once(
    std::chrono::steady_clock::time_point start, HttpClient& client, std::string url, std::string proxy);

}  // namespace kavro
