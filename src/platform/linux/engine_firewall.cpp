#include "platform/engine_firewall.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr unsigned long kRouteUp = 0x0001;  // RTF_UP

// Interfaces that tunnels and virtual machines add, by name.
constexpr std::array<std::string_view, 5> kTunnelNameParts{"tun", "tap", "wg", "wireguard", "virtual"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Up, a device of its own (not one of the kernel's virtual interfaces: bridges, veth pairs, tun,
// dummies...) and not named like a tunnel.
bool usable_interface(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    std::string l = lower(name);
    for (auto part : kTunnelNameParts)
        if (l.find(part) != std::string::npos) return false;
    fs::path dev = fs::path("/sys/class/net") / name;
    std::error_code ec;
    fs::path real = fs::canonical(dev, ec);
    if (ec) return false;
    if (real.string().find("/devices/virtual/") != std::string::npos) return false;
    std::string state = first_line(dev / "operstate");
    if (state == "up") return true;
    if (state != "unknown") return false;
    // Some drivers never report an operational state; the administrative flag decides then.
    try {
        return (std::stoul(first_line(dev / "flags"), nullptr, 16) & 0x1) != 0;  // IFF_UP
    } catch (...) {
        return false;
    }
}

}  // namespace

// Every inbound of every engine document listens on 127.0.0.1 only, so nothing from the network
// can reach the engine and no firewall rule is needed: the one place that says so.
Result<void> install_engine_firewall_rule(const fs::path& /*program*/) {
    return ok();
}

std::optional<std::string> primary_interface_from_routes(
    std::string_view route_table, const std::function<bool(const std::string&)>& usable) {
    struct Row {
        std::string name;
        unsigned long metric;
    };
    std::vector<Row> rows;
    std::istringstream in{std::string(route_table)};
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        try {
            if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
            if ((std::stoul(flags, nullptr, 16) & kRouteUp) == 0) continue;
            rows.push_back({name, std::stoul(metric)});
        } catch (...) {
            continue;
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.metric < b.metric; });
    for (const auto& row : rows)
        if (usable(row.name)) return row.name;
    return std::nullopt;
}

std::optional<std::string> primary_interface_alias() {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return primary_interface_from_routes(table, usable_interface);
}

}  // namespace kavro
