// What the engine's own log says about how it routed traffic to a host: the newest line that names
// the host (as a whole name) together with an outbound or a DNS exchange, and from it whether the
// traffic left directly or through the proxy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kavro {

inline constexpr std::size_t kRouteEvidenceLines = 160;

struct KernelRouteEvidence {
    std::string logLine;                          // the line without colour codes, as written
    std::optional<std::string> observedOutbound;  // "direct", "proxy", or none for a DNS line

    bool operator==(const KernelRouteEvidence&) const = default;
};

// {logLine, observedOutbound (text or null)}.
Json to_json(const KernelRouteEvidence& evidence);

// The size of the engine log now: where the lines written from now on begin. 0 when it cannot be
// read.
std::uint64_t engine_log_end(const std::filesystem::path& log_file);

// Looks at the newest 160 lines of what the engine wrote from `from` (a value of `engine_log_end`)
// on, newest first, colour codes removed and compared in lower case: the first line that names
// `host` as a whole name (not a part of another name such as "notexample.com" or
// "example.com.cn") and holds "outbound/" or "dns: exchanged". A log that was started afresh since
// `from` (it is shorter now) belongs to another engine run and gives nothing; so do a missing or
// unreadable log and text that is not UTF-8. Never fails.
std::optional<KernelRouteEvidence> collect_kernel_route_evidence(const std::filesystem::path& log_file,
                                                                 std::string_view host,
                                                                 std::uint64_t from = 0);

// The text without terminal escape sequences (ESC "[" ... letter; a lone ESC dropped).
std::string strip_ansi_escapes(std::string_view text);

}  // namespace kavro
