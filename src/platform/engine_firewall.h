// Keeping the engine unreachable from the network, and finding the machine's primary network
// interface for engines that must leave through it while the tunnel is up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

// Makes sure nothing from the network can open a connection to the engine at `program`. Called
// before every engine start; a failure ends that start with its text.
Result<void> install_engine_firewall_rule(const std::filesystem::path& program);

// The name of the machine's primary physical network interface: the one whose IPv4 default route
// has the lowest metric, among the interfaces that are up and are neither tunnels nor virtual.
// None when there is no such interface.
std::optional<std::string> primary_interface_alias();

// The choice of `primary_interface_alias` over a routing table in the text form of
// /proc/net/route, asking `usable` about each interface that has a default route.
std::optional<std::string> primary_interface_from_routes(
    std::string_view route_table, const std::function<bool(const std::string&)>& usable);

}  // namespace kavro
