#include "net/public_address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

using namespace kavro;

namespace {

struct HostCase {
    std::string host;
    bool is_public;
};

}  // namespace

TEST(PublicAddress, Ipv4Blocks) {
    const HostCase cases[] = {
        // the fixed blocks, with their edges
        {"0.0.0.0", false},
        {"0.255.255.255", false},
        {"1.0.0.0", true},
        {"10.0.0.1", false},
        {"9.255.255.255", true},
        {"11.0.0.0", true},
        {"127.0.0.1", false},
        {"127.255.255.255", false},
        {"128.0.0.0", true},
        {"224.0.0.1", false},
        {"239.1.1.1", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"223.255.255.255", true},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"169.255.0.1", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.15.0.1", true},
        {"172.32.0.1", true},
        {"192.168.0.1", false},
        {"192.169.0.1", true},
        {"192.88.99.1", false},
        {"192.88.98.1", true},
        {"192.88.100.1", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.17.0.1", true},
        {"198.20.0.1", true},
        // only the real special-purpose /24s, not the whole /16 around them
        {"192.0.0.8", false},
        {"192.0.2.1", false},
        {"192.0.1.1", true},
        {"192.0.5.1", true},
        {"192.0.3.1", true},
        {"192.1.0.1", true},
        {"198.51.100.7", false},
        {"198.51.7.7", true},
        {"198.51.101.1", true},
        {"203.0.113.9", false},
        {"203.0.200.1", true},
        {"203.0.112.1", true},
        {"203.1.0.1", true},
        {"8.8.8.8", true},
        {"1.2.3.4", true},
    };
    for (const auto& c : cases) {
        const auto ip = parse_ipv4_dotted(c.host);
        ASSERT_TRUE(ip) << c.host;
        EXPECT_EQ(is_public_ip(*ip), c.is_public) << c.host;
        EXPECT_EQ(is_public_server_host(c.host), c.is_public) << c.host;
    }
}

TEST(PublicAddress, Ipv6Blocks) {
    const HostCase cases[] = {
        {"::", false},
        {"::1", false},
        {"0:0:0:0:0:0:0:1", false},
        {"fc00::1", false},
        {"fd00::1", false},
        {"fdff:ffff::1", false},
        {"fe00::1", true},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"ff02::1", true},
        {"2001:db8::1", true},
        {"2606:4700::1111", true},
        // IPv4-mapped, IPv4-compatible and NAT64 forms carry an IPv4 address and are judged by it
        {"::ffff:10.0.0.1", false},
        {"::ffff:1.2.3.4", true},
        {"::ffff:a00:1", false},
        {"::ffff:192.0.2.1", false},
        {"::ffff:192.0.5.1", true},
        {"::10.0.0.1", false},
        {"::127.0.0.1", false},
        {"::1.2.3.4", true},
        {"::0.0.0.2", false},
        {"64:ff9b::10.0.0.1", false},
        {"64:ff9b::192.168.1.1", false},
        {"64:ff9b::1.2.3.4", true},
        {"64:ff9b::a9fe:101", false},
        {"64:ff9b:1::10.0.0.1", true},
        // the neighbours of the embedded forms are ordinary addresses
        {"::fffe:10.0.0.1", true},
        {"1::ffff:10.0.0.1", true},
    };
    for (const auto& c : cases) {
        const auto ip = parse_ipv6_text(c.host);
        ASSERT_TRUE(ip) << c.host;
        EXPECT_EQ(is_public_ip(*ip), c.is_public) << c.host;
        EXPECT_EQ(is_public_server_host(c.host), c.is_public) << c.host;
        EXPECT_EQ(is_public_server_host("[" + c.host + "]"), c.is_public) << c.host;
    }
}

TEST(PublicAddress, LiteralParsing) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"1.2.3.4", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"01.2.3.4", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"256.1.1.1", false, false},
        {"1..3.4", false, false},
        {"1.2.3.4.", false, false},
        {"+1.2.3.4", false, false},
        {"0x7f.0.0.1", false, false},
        {"1000.1.1.1", false, false},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1::", false, true},
        {"::", false, true},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"ABCD::EF", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1:2:3:4:5:6:7", false, false},
        {"1::2::3", false, false},
        {":::", false, false},
        {":1::", false, false},
        {"1:::2", false, false},
        {"12345::", false, false},
        {"g::1", false, false},
        {"1.2.3.4::", false, false},
        {"::01.2.3.4", false, false},
        {"::1.2.3", false, false},
        {"fe80::1%eth0", false, false},
        {"1:2:3:4:5:6:7::", false, true},
        {"1:2:3:4:5:6:7:8::", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4_dotted(c.text).has_value(), c.v4) << c.text;
        EXPECT_EQ(parse_ipv6_text(c.text).has_value(), c.v6) << c.text;
    }
    EXPECT_EQ(*parse_ipv6_text("1:2::ffff:1.2.3.4"),
              (Ipv6Address{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}));
}

TEST(PublicAddress, ServerHostTexts) {
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(61, 'd');  // 253 bytes
    const HostCase cases[] = {
        {"example.com", true},
        {"Example.COM", true},
        {" \t example.com\u3000", true},
        {"[2001:db8::1]", true},
        {" [2001:db8::1] ", true},
        {"[[2001:db8::1]]", true},
        {"a-b.c0", true},
        {"xn--fiqs8s.cn", true},
        {long_name, true},
        {long_name + "d", false},
        {std::string(64, 'a') + ".com", false},
        // dotted texts that are no valid address are judged as names
        {"1.2.3", true},
        {"01.2.3.4", true},
        {"123", false},
        {"1", false},
        {"", false},
        {"   ", false},
        {"[]", false},
        {"localhost", false},
        {"LOCALHOST", false},
        {"a.localhost", false},
        {"printer.local", false},
        {"db.internal", false},
        {".local", false},
        {".internal", false},
        {"local", false},
        {"localhost.example.com", true},
        {"mylocal", false},
        {"my.mylocal", true},
        {"host", false},
        {"a..b", false},
        {"a.b.", false},
        {".a.b", false},
        {"-a.b", false},
        {"a-.b", false},
        {"a.b:443", false},
        {"fe80::1%eth0", false},
        {"[fe80::1%25eth0]", false},
        {"a_b.com", false},
        {"例子.com", false},
        {"a b.com", false},
        {"a\u00a0b.com", false},
        {"/a.com", false},
        {"\\a.com", false},
        {"a.com/x", false},
        {"a.com?x", false},
        {"a.com#x", false},
        {"user@a.com", false},
        {"a.com\\x", false},
        {"1.2.3.4:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_server_host(c.host), c.is_public) << c.host;
}

// The page runs the same table against its own address test: both sides must give one answer.
TEST(PublicAddress, SharedCaseTable) {
    std::ifstream file(KAVRO_SOURCE_DIR "/tests/fixtures/public-address-cases.json");
    ASSERT_TRUE(file) << "the shared case table is missing";
    const auto table = nlohmann::json::parse(file);
    for (const auto& group : table.at("groups")) {
        const std::string about = group.at("about");
        for (const auto& [key, expected] : {std::pair{"public", true}, std::pair{"notPublic", false}}) {
            for (const auto& host : group.at(key)) {
                EXPECT_EQ(is_public_server_host(host.get<std::string>()), expected) << about << ": " << host;
            }
        }
    }
}
