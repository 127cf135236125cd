// The gate in front of every probe that an agent or a routing verification aims at a destination:
// free text (a domain name, an IP address, an "http://" or "https://" URL) becomes the host to
// reason about and the URL to probe, and the local machine, local-network names and non-public
// addresses are refused. Pure: no locks, no files, no network.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

struct DiagnoseTarget {
    std::string probeUrl;  // a URL target as sent (trimmed); else "https://" and the host
    std::string host;      // a URL's host as the URL parser serialises it; a bare host as typed

    bool operator==(const DiagnoseTarget&) const = default;
};

// The target, or an agent-facing text coded INVALID_TARGET or FORBIDDEN_TARGET.
Result<DiagnoseTarget> normalize_diagnose_target(std::string_view target);

}  // namespace kavro
