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
