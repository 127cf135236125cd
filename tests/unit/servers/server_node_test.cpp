/*
 * Covers finding a server by id and describing it for a list. Subscription servers are stored
 * under plain ids but addressed from outside with a "direct:" prefix, so lookup strips the prefix
 * and listing adds it. Account servers are looked up in a list passed in, behind a check that a
 * login token is present. The last test ties listing and lookup together by sending listed ids
 * back through the lookup.
 */
#include "servers/server_node.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

using kavro::testing::json_at;

using namespace kavro;

namespace {

// The text shared by all failed subscription lookups, whether the record, the list or the server
// is missing.
const char* kMissing = "订阅线路不存在，请重新导入订阅链接。";

// nodes is raw JSON text, so a test can put elements of the wrong kind into the list.
Json record_with(const char* nodes) {
    return *parse_json(std::string(R"({"url":"https://s.example/x","nodes":)") + nodes + "}");
}

std::vector<Json> two_account_nodes() {
    return {*parse_json(R"({"id":"a1","name":"A1"})"), *parse_json(R"({"id":"a2","name":"A2"})")};
}

}  // namespace

TEST(ServerNode, SubscriptionLookup) {
    // The 5 is skipped without ending the search. The server without an id counts as having an
    // empty one, which is why a bare "direct:" finds it.
    const Json record =
        record_with(R"([5,{"id":"abc","name":"x"},{"name":"no id"},{"id":"abc","name":"second"}])");
    auto r = find_subscription_node(record, "direct:abc");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *parse_json(R"({"id":"abc","name":"x"})"));  // stored, unprefixed id; first match wins
    r = find_subscription_node(record, "direct:");
    ASSERT_TRUE(r);
    EXPECT_EQ(json_at(*r, {"name"}), "no id");

    struct Miss {
        std::optional<Json> record;
        const char* id;
    };
    // "ab" and "abcd" around the stored "abc" show that the whole id must match. The last two rows
    // have the wrong shape: nodes as an object, and a record that is itself an array.
    const Miss misses[] = {
        {std::nullopt, "direct:abc"},
        {record, "direct:ab"},
        {record, "direct:abcd"},
        {*parse_json(R"({"nodes":{}})"), "direct:abc"},
        {*parse_json(R"([{"id":"abc"}])"), "direct:abc"},
    };
    for (const auto& m : misses) {
        auto miss = find_subscription_node(m.record, m.id);
        ASSERT_FALSE(miss) << m.id;
        EXPECT_EQ(miss.message(), kMissing);
    }
    // Just the prefix is tested, in exact case; what follows may be empty.
    EXPECT_TRUE(is_subscription_id("direct:abc"));
    EXPECT_TRUE(is_subscription_id("direct:"));
    EXPECT_FALSE(is_subscription_id("Direct:abc"));
    EXPECT_FALSE(is_subscription_id("direct"));
}

TEST(ServerNode, AccountLookup) {
    const auto nodes = two_account_nodes();
    EXPECT_EQ(json_at((*find_account_node("a2", "tok", nodes)), {"id"}), "a2");
    EXPECT_EQ(json_at((*find_account_node("zz", "tok", nodes)), {"id"}),
              "a1");  // unknown id: the first server
    // With a capital D this is no subscription id, so it is treated like any unknown account id.
    EXPECT_EQ(json_at((*find_account_node("Direct:abc", "tok", nodes)), {"id"}), "a1");
    // An empty token counts as none. The next check has a token but no servers and gets its own
    // text.
    EXPECT_EQ(find_account_node("a2", "", nodes).message(), "登录状态已失效，请重新登录。");
    EXPECT_EQ(find_account_node("a2", std::nullopt, nodes).message(), "登录状态已失效，请重新登录。");
    EXPECT_EQ(find_account_node("a2", "tok", {}).message(),
              "账户当前没有可用线路，请联系管理员配置服务节点。");
}

TEST(ServerNode, Summary) {
    struct Case {
        const char* node;
        const char* summary;
    };
    // The "direct:" prefix in the first row makes the source "subscription" although the call
    // passes "account". The protocol is taken from the first outbound with its case kept, and
    // falls back to "vless" when there is no readable type. An id that is not a string becomes
    // "node".
    const Case cases[] = {
        {R"({"id":"direct:7"})",
         R"({"id":"direct:7","name":"VPN 节点","protocol":"vless","region":"","source":"subscription"})"},
        {R"({"id":"n1","name":"东京","region":"JP","outbounds":[{"type":"Trojan"},{"type":"vless"}]})",
         R"({"id":"n1","name":"东京","protocol":"Trojan","region":"JP","source":"account"})"},
        {R"({"id":5,"outbounds":["x"]})",
         R"({"id":"node","name":"VPN 节点","protocol":"vless","region":"","source":"account"})"},
        {R"({"outbounds":[{"type":3}]})",
         R"({"id":"node","name":"VPN 节点","protocol":"vless","region":"","source":"account"})"},
        {R"("not an object")",
         R"({"id":"node","name":"VPN 节点","protocol":"vless","region":"","source":"account"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_summary(*parse_json(c.node), "account"), *parse_json(c.summary)) << c.node;
    EXPECT_EQ(summarize_account_nodes(two_account_nodes()).size(), 2u);
}

TEST(ServerNode, ListedSubscriptionIdsAreTheIdsThatFindTheServers) {
    // One plain id, one that already carries the prefix, one missing and one that is a number.
    const Json record =
        record_with(R"([{"id":"abc","name":"n"},{"id":"direct:x"},{"name":"none"},{"id":4}])");
    const auto listed = listed_subscription_nodes(record);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], *parse_json(R"({"id":"direct:abc","name":"n"})"));
    // A stored id that itself begins with "direct:" keeps it: the page names it so, and connect
    // finds it so.
    EXPECT_EQ(json_at(listed[1], {"id"}), "direct:direct:x");
    // A missing id and a number both read as empty, so these two entries share one id. The round
    // trip below therefore covers just the first two.
    EXPECT_EQ(json_at(listed[2], {"id"}), "direct:");
    EXPECT_EQ(json_at(listed[3], {"id"}), "direct:");
    for (std::size_t i = 0; i < 2; ++i) {
        auto found = find_subscription_node(record, json_at(listed[i], {"id"}).get<std::string>());
        ASSERT_TRUE(found) << listed[i];
        EXPECT_EQ(*found, json_at(record, {"nodes", i}));
        // The id worked out from the stored server has to equal the listed one.
        EXPECT_EQ(subscription_node_id(json_at(record, {"nodes", i})), json_at(listed[i], {"id"}));
    }
    // One prefix is stripped, leaving "x", and no server is stored under that; the stored
    // "direct:x" needs the doubled prefix.
    EXPECT_FALSE(find_subscription_node(record, "direct:x"));
    // Without a usable record the listing is empty, where the lookup would refuse.
    EXPECT_TRUE(listed_subscription_nodes(std::nullopt).empty());
    EXPECT_TRUE(listed_subscription_nodes(*parse_json("[1]")).empty());
}
