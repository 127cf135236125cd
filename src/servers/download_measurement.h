// The download measurement (`measure_download`): exactly 1,000,000 bytes from the download-test
// endpoint, through the running engine's local proxy port in system-proxy mode and with no proxy
// at all otherwise, reported as time taken and megabits per second.
//
// Holds `connect_lock` to its answer, so it never overlaps a connection change. The body is
// counted and dropped chunk by chunk and cut off as soon as it passes 1,200,000 bytes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::uint64_t kDownloadExpectedBytes = 1'000'000;
inline constexpr std::uint64_t kDownloadByteLimit = 1'200'000;
inline constexpr std::chrono::seconds kDownloadTimeout{30};

// `DownloadMeasurement`: {"bytes", "connected", "elapsedMs", "mbps"}, or one message.
boost::asio::awaitable<Result<Json>> measure_download(AppContext& app);

// The answer for a complete body: whole milliseconds (rounded down) and the rate over at least
// one millisecond.
Json download_measurement(std::uint64_t bytes, bool connected, std::chrono::nanoseconds elapsed);

}  // namespace kavro
