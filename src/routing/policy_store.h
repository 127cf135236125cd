// "custom-routing.json": the saved routing policy. The MCP store loads it once and saves every
// change; the engine configuration builder reads only its custom rules at each build.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "routing/policy_records.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kRoutingPolicyFile = "custom-routing.json";

// Pretty JSON, members in declaration order, replaced atomically. Answers the write's own error.
Result<void> save_routing_policy(const std::filesystem::path& data_dir, const RoutingPolicyState& policy);

struct LoadedRoutingPolicy {
    RoutingPolicyState policy;
    // Set when the system could not read the file (its text): `policy` is then the default one, in
    // memory only, and nothing may be saved over the file until a later load has read it.
    std::optional<std::string> read_error;
};

// The policy at start-up: the file's content, or the default policy when the file is missing or
// its content does not read as a policy (no error). Version 0 reads as 1. Without snapshots the
// baseline snapshot is appended and the policy saved (a failed save is ignored). A file whose
// content does not read is first kept beside it as "custom-routing.json.unreadable-<unix seconds>";
// when it cannot be kept, it is not overwritten. A file the system could not read is left as it is.
LoadedRoutingPolicy load_routing_policy(const std::filesystem::path& data_dir);

// The custom rules the engine configuration uses; none when the file is missing or its content
// does not read; the system's text when the file could not be read. Never null. While the file
// holds the same bytes, the same list comes back (the text is read each time, judged only when it
// changed).
Result<std::shared_ptr<const std::vector<CustomRouteRule>>> saved_custom_rules(
    const std::filesystem::path& data_dir);

}  // namespace kavro
