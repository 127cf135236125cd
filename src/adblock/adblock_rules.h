// Turns a hosts list and the user's allowlist into the engine's DNS reject rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

constexpr std::size_t kMinAdblockDomains = 100;
constexpr std::size_t kMaxAllowlistEntries = 500;

// The names that hosts text blocks: lines whose first field is "0.0.0.0", "127.0.0.1" or "::",
// lower-cased, valid, local names left out; ascending byte order, no duplicates.
std::vector<std::string> parse_hosts_domains(std::string_view text);

bool is_valid_hosts_domain(std::string_view text);

// Trimmed, ASCII lower case, empty entries dropped; order and duplicates kept.
std::vector<std::string> normalize_allowlist(const std::vector<std::string>& entries);

// {"action":"reject","domain":[...]} or, with an allowlist, the logical form that exempts it.
Result<Json> build_adblock_dns_rule(std::string_view hosts_text, const std::vector<std::string>& allowlist);
// The same from the names `parse_hosts_domains` gave.
Result<Json> build_adblock_dns_rule_for(const std::vector<std::string>& domains,
                                        const std::vector<std::string>& allowlist);

// The list compiled into the program, in effect while no downloaded list is usable.
std::string_view builtin_adblock_hosts();

}  // namespace kavro
