// The gate in front of every probe that an agent or a routing verification aims at a destination:
// free text (a domain name, an IP address, an "http://" or "https://" URL) becomes the host to
// reason about and the URL to probe, and the local machine, local-network names (single-label
// names among them) and non-public addresses are refused. The text check is pure; the address
// check that follows it resolves the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/public_address.h"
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

class AppContext;
struct SubscriptionAddressRules;

// How diagnosis targets are resolved and judged: the system resolver and the public-address rule
// in every build. A development build's leave for subscriptions on the loopback does not reach
// here: no probe an agent aims may ever reach this machine or the local network. Only the rules a
// test put into `AppOptions` (stand-in servers on the loopback playing public ones) replace them.
const SubscriptionAddressRules& diagnose_address_rules(const AppContext* app);

// What the address check accepted: the addresses every probe of the target must be pinned to (the
// engine or a resolver asked again could answer otherwise), in the resolver's order; none when the
// name did not resolve, with the resolver's text.
struct AcceptedAddresses {
    std::vector<IpAddress> addresses;
    std::optional<std::string> lookup_error;
};

// A name is only as public as every address it resolves to: a name that the hosts file or a
// local resolver maps to this machine or the local network would lead the probes there. Refuses
// the target with the FORBIDDEN_TARGET address text naming the first such address. A name that
// does not resolve passes without addresses (the diagnosis reports the lookup's failure); an
// address literal was judged by `normalize_diagnose_target` already and is its own address.
awaitable<Result<AcceptedAddresses>> check_diagnose_target_addresses(const DiagnoseTarget& target,
                                                                     const SubscriptionAddressRules& rules);

}  // namespace kavro
