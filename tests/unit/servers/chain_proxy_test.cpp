/*
 * Exercises the joining of two servers into a chain, where traffic enters through the selected
 * server and leaves through a stored subscription server. build_chain_proxy_with gets the selected
 * server, both ids and a callback that supplies the stored record, so a test can count the loads
 * or withhold the record. A good chain comes back as two renamed outbounds, the exit dialling
 * through the entry. Anything else comes back as a message meant for the user.
 */
#include "servers/chain_proxy.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

using kavro::testing::json_at;

using namespace kavro;

namespace {

// An outbound on a public server, with extras that the chain must replace or drop.
std::string outbound(const char* type, const char* tag, const char* server) {
    // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    return std::string(R"({"type":")") + type + R"(","tag":")" + tag + R"(","server":")" + server +
           R"(","server_port":443,"detour":"elsewhere","password":"pw"})";
}

// s2 puts a direct outbound before its proxy and another server after it, so the right one is
// found by tag, not by position. s3 has the type "direct" under the proxy tag, and s4 has a
// private address; both serve the refusals.
const Json kRecord = *parse_json(R"({"nodes":[
    {"id":"s1","name":"Sub 1","proxyTag":"proxy","outbounds":[)" +
                                 outbound("trojan", "proxy", "s1.example") + R"(]},
    {"id":"s2","name":"Sub 2","proxyTag":"proxy","outbounds":[{"type":"direct","tag":"direct"},)" +
                                 outbound("vless", "proxy", "s2.example") + "," +
                                 outbound("vmess", "other", "s2b.example") + R"(]},
    {"id":"s3","proxyTag":"proxy","outbounds":[)" +
                                 outbound("direct", "proxy", "s3.example") + R"(]},
    {"id":"s4","proxyTag":"proxy","outbounds":[)" +
                                 outbound("vless", "proxy", "10.0.0.1") + R"(]}
]})");

// proxyTag names "main" although another outbound is tagged "proxy", so a fixed tag name would
// pick b.example instead of a.example.
const Json kAccount = *parse_json(
    R"({"id":"acc","name":"Account","region":"HK","proxyTag":"main","outbounds":[)" +
    outbound("shadowsocks", "main", "a.example") + "," + outbound("vless", "proxy", "b.example") + "]}");

// Gives a copy of the stored server, or JSON null for an unknown id.
Json stored(const char* id) {
    for (const auto& n : json_at(kRecord, {"nodes"})) {
        if (json_at(n, {"id"}) == id) return n;
    }
    return nullptr;
}

}  // namespace

TEST(ChainProxy, WithoutChainTheServerIsUnchanged) {
    // Counts the loads: a missing and an empty chain id both have to return before the record is
    // asked for.
    int loads = 0;
    auto loader = [&]() -> std::optional<Json> {
        ++loads;
        return kRecord;
    };
    EXPECT_EQ(*build_chain_proxy_with(kAccount, "acc", std::nullopt, loader), kAccount);
    EXPECT_EQ(*build_chain_proxy_with(kAccount, "acc", "", loader), kAccount);
    EXPECT_EQ(loads, 0);
}

TEST(ChainProxy, BuildsEntryAndExit) {
    auto loader = []() -> std::optional<Json> { return kRecord; };
    auto r = build_chain_proxy_with(kAccount, "acc", "direct:s2", loader);
    ASSERT_TRUE(r) << r.message();
    // vless has no password: the sanitiser keeps only its protocol's members.
    EXPECT_EQ(*r, *parse_json(R"({"proxyTag":"chain-exit","outbounds":[
        {"type":"shadowsocks","tag":"chain-entry","server":"a.example","server_port":443,"password":"pw"},
        {"type":"vless","tag":"chain-exit","server":"s2.example","server_port":443,
         "detour":"chain-entry"}]})"));

    // The selected server may be a subscription server too, as long as the ids differ. Both
    // outbounds are stored under the tag "proxy", so the new tags are what keeps them apart.
    r = build_chain_proxy_with(stored("s1"), "direct:s1", "direct:s2", loader);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(json_at(*r, {"outbounds", 0, "server"}), "s1.example");
    EXPECT_EQ(json_at(*r, {"outbounds", 1, "server"}), "s2.example");
}

TEST(ChainProxy, Refusals) {
    auto loader = []() -> std::optional<Json> { return kRecord; };
    auto no_record = []() -> std::optional<Json> { return std::nullopt; };
    // The capital letter gets past the test that stops s3's "direct" and is then refused as a
    // protocol, quoted in lower case.
    const Json direct_capital = *parse_json(
        R"({"outbounds":[{"type":"Direct","tag":"proxy","server":"x.example","server_port":1}]})");
    // proxyTag points at no outbound, and the one tagged "proxy" is not taken in its place.
    const Json unnamed_tag =
        *parse_json(R"({"proxyTag":"gone","outbounds":[{"type":"vless","tag":"proxy"}]})");
    struct Case {
        Json selected;
        const char* selected_id;
        const char* chain_id;
        // Lets the two different lambdas share one column.
        std::function<std::optional<Json>()> load;
        const char* message;
    };
    const char* bad_exit = "链式代理出口必须是另一条已导入的本机订阅线路。";
    // The first four rows fail on the ids alone: the exit equals the selected server or lacks the
    // exact, case-sensitive "direct:" prefix. An unknown server and a missing record give the same
    // text.
    const Case cases[] = {
        {stored("s1"), "direct:s1", "direct:s1", loader, bad_exit},
        {kAccount, "acc", "acc", loader, bad_exit},
        {kAccount, "acc", "Direct:s1", loader, bad_exit},
        {kAccount, "acc", "direct", loader, bad_exit},
        {kAccount, "acc", "direct:s9", loader, "订阅线路不存在，请重新导入订阅链接。"},
        {kAccount, "acc", "direct:s1", no_record, "订阅线路不存在，请重新导入订阅链接。"},
        {unnamed_tag, "x", "direct:s1", loader, "链式代理线路缺少可用的代理出站。"},
        {stored("s3"), "direct:s3", "direct:s1", loader, "链式代理需要两条代理线路。"},
        {kAccount, "acc", "direct:s3", loader, "链式代理需要两条代理线路。"},
        {direct_capital, "x", "direct:s1", loader, "不支持或不允许的代理出站协议：direct"},
        {kAccount, "acc", "direct:s4", loader, "线路包含无效或非公网服务器地址。"},
    };
    for (const auto& c : cases) {
        auto r = build_chain_proxy_with(c.selected, c.selected_id, std::string(c.chain_id), c.load);
        ASSERT_FALSE(r) << c.chain_id;
        EXPECT_EQ(r.message(), c.message) << c.selected_id << " / " << c.chain_id;
    }
}
