// The primary interface chosen from a routing table in /proc/net/route's form.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/engine_firewall.h"

using namespace kavro;

namespace {

const std::string kHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The default flags 0003 have the lowest bit set, which marks a route as up. The gateway and the
// counters are the same in every row.
std::string row(const std::string& iface, const std::string& dest, const std::string& mask, int metric,
                const std::string& flags = "0003") {
    return iface + "\t" + dest + "\t0100A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
           "\t0\t0\t0\n";
}

// Names in unusable are those for which the predicate answers false; with the default empty set
// every interface may be chosen.
std::optional<std::string> choose(const std::string& table, std::set<std::string> unusable = {}) {
    return primary_interface_from_routes(table, [&](const std::string& n) { return !unusable.count(n); });
}

}  // namespace

TEST(PrimaryInterface, LowestMetricDefaultRouteOfAUsableInterfaceWins) {
    // The last row has the lowest metric, 0, but leads to a subnet, so the choice is between the
    // default routes at 600 and 100.
    std::string table = kHead + row("wlan0", "00000000", "00000000", 600) +
                        row("eth0", "00000000", "00000000", 100) + row("eth0", "0000A8C0", "00FFFFFF", 0);
    EXPECT_EQ(choose(table), "eth0");
    // The tunnel has the better route but is skipped.
    EXPECT_EQ(choose(table + row("TikoVPN", "00000000", "00000000", 0), {"TikoVPN"}), "eth0");
    EXPECT_EQ(choose(table, {"eth0"}), "wlan0");
    // Equal metrics: the table's order decides.
    EXPECT_EQ(choose(kHead + row("b", "00000000", "00000000", 5) + row("a", "00000000", "00000000", 5)), "b");
}

TEST(PrimaryInterface, OnlyDefaultRoutesThatAreUpCount) {
    EXPECT_EQ(choose(kHead), std::nullopt);
    EXPECT_EQ(choose(""), std::nullopt);
    EXPECT_EQ(choose(kHead + row("eth0", "0000A8C0", "00FFFFFF", 0)), std::nullopt);
    // 0002 lacks the lowest bit, so this default route is not up.
    EXPECT_EQ(choose(kHead + row("eth0", "00000000", "00000000", 0, "0002")), std::nullopt);
    // An unreadable row is skipped and does not end the search: eth2 follows two of them and is
    // still found.
    EXPECT_EQ(choose(kHead + "garbage line\n" + row("eth1", "zz", "00000000", 0) +
                     row("eth2", "00000000", "00000000", 7)),
              "eth2");
    EXPECT_EQ(choose(kHead + row("eth0", "00000000", "00000000", 1), {"eth0"}), std::nullopt);
}

TEST(PrimaryInterface, TunnelsAndVirtualInterfacesOfThisMachineAreNeverChosen) {
    // Whatever this machine has: never the loopback or a tunnel.
    auto alias = primary_interface_alias();
    // Without a usable default route there is no name, and the test passes without checking
    // anything.
    if (alias) {
        EXPECT_NE(*alias, "lo");
        EXPECT_EQ(alias->find("tun"), std::string::npos);
    }
}

TEST(EngineFirewallRule, IsNotNeededForEnginesThatListenOnLoopbackOnly) {
    // The path does not exist, so the true answer cannot depend on the engine's file being there.
    EXPECT_TRUE(install_engine_firewall_rule("/nonexistent/sing-box"));
}
