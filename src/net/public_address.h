// The one rule for public Internet addresses: which IP addresses and which server host texts
// may be dialled by the engine or fetched from. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace kavro {

using Ipv4Address = std::array<std::uint8_t, 4>;   // network order
using Ipv6Address = std::array<std::uint8_t, 16>;  // network order
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Dotted decimal of exactly four numbers 0..255, none with a leading zero ("0" itself allowed).
std::optional<Ipv4Address> parse_ipv4_dotted(std::string_view text);
// Standard IPv6 text: hexadecimal groups, at most one "::", an optional dotted IPv4 tail.
// No zone suffix, no brackets.
std::optional<Ipv6Address> parse_ipv6_text(std::string_view text);
// Either of the two forms above.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// False for the special-purpose blocks (private, loopback, link-local, shared, documentation,
// benchmarking, multicast, reserved). IPv6 forms that carry an IPv4 address (IPv4-mapped,
// IPv4-compatible, NAT64 64:ff9b::/96) are judged by that IPv4 address.
bool is_public_ip(const Ipv4Address& address);
bool is_public_ip(const Ipv6Address& address);
bool is_public_ip(const IpAddress& address);

// True when the text names a public Internet host: a public IP literal (brackets allowed) or a
// plausible DNS name. Local names, zone suffixes, ports, paths and credentials are refused.
bool is_public_server_host(std::string_view host);

}  // namespace kavro
