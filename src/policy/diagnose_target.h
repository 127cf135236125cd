// The gate in front of every probe that an agent or a routing verification aims at a destination:
// free text (a domain name, an IP address, an "http://" or "https://" URL) becomes the host to
// reason about and the URL to probe, and the local machine, local-network names (single-label
// names among them) and non-public addresses are refused. The text check is pure; the address
// check that follows it resolves the name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/public_address.h"
#include "policy/route_evidence.h"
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

// The probe of a checked target through the engine, pinned to the addresses the check accepted:
// the engine is handed an address, never the name, so that no second lookup (the engine's own
// resolver, a rebinding name server) can lead the probe to this machine or the local network.
// Through the engine's SOCKS5 side at `proxy_port`, where the client resolves names and its pins
// apply; the URL is sent as the URL parser read it, so that the client connects to the host that
// was checked. The engine still learns the name from the request itself (its Host, its TLS server
// name), as with any client. Fails when no address was accepted (the lookup's text) or the URL
// does not parse.
Result<HttpRequest> pinned_probe_request(const DiagnoseTarget& target, const AcceptedAddresses& accepted,
                                         std::uint16_t proxy_port, std::chrono::milliseconds timeout);

// What the engine's log says about a pinned probe it was handed after `mark` (a value of
// `engine_log_end`): the newest line naming the host, else one naming an address it was pinned to.
std::optional<KernelRouteEvidence> pinned_route_evidence(const std::filesystem::path& log,
                                                         const DiagnoseTarget& target,
                                                         const AcceptedAddresses& accepted,
                                                         std::uint64_t mark);

}  // namespace kavro
