// The gate in front of every probe that an agent or a routing verification aims at a destination:
// free text (a domain name, an IP address, an "http://" or "https://" URL) becomes the host to
// reason about and the URL to probe, and the local machine, local-network names (single-label
// names among them) and non-public addresses are refused. The text check is pure; the address
// check that follows it resolves the name.
#pragma once

#include <string>
#include <string_view>

#include "util/async.h"
#include "util/result.h"

namespace kavro {

struct DiagnoseTarget {
    std::string probeUrl;  // a URL target as sent (trimmed); else "https://" and the host
    std::string host;      // a URL's host as the URL parser serialises it; a bare host as typed

    bool operator==(const DiagnoseTarget&) const = default;
};

// The target, or an agent-facing text coded INVALID_TARGET or FORBIDDEN_TARGET.
Result<DiagnoseTarget> normalize_diagnose_target(std::string_view target);

struct SubscriptionAddressRules;

// A name is only as public as every address it resolves to: a name that the hosts file or a
// local resolver maps to this machine or the local network would lead the probes there. Refuses
// the target with the FORBIDDEN_TARGET address text naming the first such address. A name that
// does not resolve passes (the diagnosis reports the lookup's failure); an address literal was
// judged by `normalize_diagnose_target` already.
awaitable<Result<void>> check_diagnose_target_addresses(const DiagnoseTarget& target,
                                                        const SubscriptionAddressRules& rules);

}  // namespace kavro
