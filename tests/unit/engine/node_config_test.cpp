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
