#include "engine/node_config.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(NodeConfig, FindProxyOutbound) {
    const char* missing = "链式代理线路缺少可用的代理出站。";
    struct Case {
        const char* node;
        const char* found;  // nullptr: refused
    };
    const Case cases[] = {
        {R"({"outbounds":[{"tag":"direct"},{"tag":"proxy","n":1},{"tag":"proxy","n":2}]})",
         R"({"tag":"proxy","n":1})"},
        {R"({"proxyTag":"p2","outbounds":[{"tag":"proxy"},{"tag":"p2"}]})", R"({"tag":"p2"})"},
        {R"({"proxyTag":7,"outbounds":["proxy",{"tag":"proxy"}]})", R"({"tag":"proxy"})"},
        {R"({"proxyTag":"nothing","outbounds":[{"tag":"proxy"}]})", nullptr},
        {R"({"outbounds":[{"tag":"Proxy"}]})", nullptr},
        {R"({"outbounds":[]})", nullptr},
        {R"({"outbounds":{"tag":"proxy"}})", nullptr},
        {R"({})", nullptr},
        {R"([{"tag":"proxy"}])", nullptr},
    };
    for (const auto& c : cases) {
        auto r = find_proxy_outbound(*parse_json(c.node));
        if (c.found) {
            ASSERT_TRUE(r) << c.node;
            EXPECT_EQ(*r, *parse_json(c.found)) << c.node;
        } else {
            ASSERT_FALSE(r) << c.node;
            EXPECT_EQ(r.message(), missing);
        }
    }
}

TEST(NodeConfig, DocumentOwnedOutbounds) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"type":"vless","tag":"direct"})", true},
        {R"({"type":"direct","tag":"proxy"})", true},
        {R"({"type":"dns","tag":"x"})", true},
        {R"({"type":"vless","tag":"dns-out"})", true},
        {R"({"type":"Direct","tag":"DNS-OUT"})", false},
        {R"({"type":"vless","tag":"proxy"})", false},
        {R"({"tag":7,"type":["direct"]})", false},
        {R"("direct")", false},
    };
    for (const auto& [outbound, owned] : cases)
        EXPECT_EQ(is_document_owned_outbound(*parse_json(outbound)), owned) << outbound;
}

TEST(NodeConfig, UniqueOutboundTags) {
    struct Case {
        std::vector<std::string> wanted;
        std::vector<bool> carried;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        // Tags that differ stay as they are.
        {{"chain-entry", "chain-exit"}, {true, true}, {"chain-entry", "chain-exit"}},
        // A stored server's outbounds all carry "proxy": the first keeps it.
        {{"proxy", "proxy", "proxy"}, {true, true, true}, {"proxy", "proxy-2", "proxy-3"}},
        // Renamed to "proxy" by the sanitiser, the first outbound yields to the one that came as
        // "proxy", which the route and the DNS detour mean.
        {{"proxy", "proxy"}, {false, true}, {"proxy-2", "proxy"}},
        // When none came with it, the first wanting it keeps it.
        {{"proxy", "proxy"}, {false, false}, {"proxy", "proxy-2"}},
        // A suffix another outbound wants is skipped.
        {{"n0_a", "n0_a", "n0_a-2"}, {true, true, true}, {"n0_a", "n0_a-3", "n0_a-2"}},
        {{"n1_", "n1_"}, {true, true}, {"n1_", "n1_-2"}},
        {{"chain-exit", "chain-entry", "chain-exit", "chain-entry"},
         {true, true, true, false},
         {"chain-exit", "chain-entry", "chain-exit-2", "chain-entry-2"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unique_outbound_tags(c.wanted, c.carried), c.tags) << c.wanted.size();
}
