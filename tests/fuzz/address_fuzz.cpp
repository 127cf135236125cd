// The address rules: IPv4 and IPv6 literals and whether a server host counts as public.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/public_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kavro::parse_ipv4_dotted(text);
    (void)kavro::parse_ipv6_text(text);
    if (auto address = kavro::parse_ip_literal(text)) (void)kavro::is_public_ip(*address);
    (void)kavro::is_public_server_host(text);
    return 0;
}
