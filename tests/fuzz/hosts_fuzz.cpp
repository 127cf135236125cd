// The ad-blocking hosts reader and the rule built from it with an allowlist taken from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/adblock_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto domains = kavro::parse_hosts_domains(text);
    for (const auto& domain : domains) (void)kavro::is_valid_hosts_domain(domain);
    std::vector<std::string> allowlist;
    for (std::size_t at = 0; at < text.size() && allowlist.size() < 8;) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        allowlist.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    (void)kavro::normalize_allowlist(allowlist);
    (void)kavro::build_adblock_dns_rule(text, allowlist);
    return 0;
}
