// Address rules for subscription downloads under which the stand-in servers on 127.0.0.1 play
// public ones: names resolve to 127.0.0.1 unless a table says otherwise, and loopback addresses
// count as public (every other address is judged by the program's own rule). Tests hand them to
// `download_subscription` or to `AppOptions`; the program never uses them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/subscription_download.h"
#include "util/async.h"

namespace kavro::fakes {

// Per name: the addresses a lookup answers, or none for a failed lookup.
using NameTable = std::map<std::string, std::optional<std::vector<IpAddress>>>;

inline awaitable<Result<std::vector<IpAddress>>> resolve_in_table(NameTable names, std::string host) {
    if (const auto it = names.find(host); it != names.end()) {
        if (!it->second) co_return fail("no such name");
        co_return *it->second;
    }
    co_return std::vector<IpAddress>{Ipv4Address{127, 0, 0, 1}};
}

inline bool is_loopback(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return (*v4)[0] == 127;
    return std::get<Ipv6Address>(address) == Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

inline std::shared_ptr<const SubscriptionAddressRules> loopback_address_rules(NameTable names = {}) {
    return std::make_shared<const SubscriptionAddressRules>(SubscriptionAddressRules{
        [names](std::string host, std::uint16_t) { return resolve_in_table(names, std::move(host)); },
        [](const IpAddress& address) { return is_loopback(address) || is_public_ip(address); },
    });
}

}  // namespace kavro::fakes
