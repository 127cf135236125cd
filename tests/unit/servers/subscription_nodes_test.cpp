/*
 * Builds subscription node lists and stored records as JSON and compares what
 * normalize_subscription_nodes and subscription_summary make of them, down to the exact refusal
 * messages. The helpers splice JSON text, so a case can carry broken outbounds as well as good
 * ones. The checks go from the size of the list, through single bad nodes and the cleaned form
 * that is stored, to the view derived from a record.
 */
#include "servers/subscription_store.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

#include <string>

using kavro::testing::json_at;

using namespace kavro;

namespace {

const char* kProxy =
    R"({"type":"trojan","tag":"proxy","server":"s.example","server_port":443,"password":"p"})";

// Both arguments are raw JSON text, and `extra` has to start with its own comma: `,"name":"x"`
// lands after the outbounds and before the closing brace. The parse result is dereferenced
// unchecked, so the joined text must be valid JSON.
Json node_with(const std::string& outbounds, const std::string& extra = "") {
    return *parse_json(R"({"id":"n","outbounds":)" + outbounds + extra + "}");
}

// Every node gets the id "n", so the size checks also rely on duplicate ids being accepted.
Json many(std::size_t count) {
    Json nodes = Json::array();
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(node_with(std::string("[") + kProxy + "]"));
    return nodes;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(SubscriptionNodes, Counts) {
    // 500 is the last size accepted; 501 and 0 are refused, and a value that is no array gets the
    // same message as a bad count.
    EXPECT_TRUE(normalize_subscription_nodes(many(500)));
    EXPECT_EQ(normalize_subscription_nodes(many(501)).message(), "订阅线路数量无效。");
    EXPECT_EQ(normalize_subscription_nodes(many(0)).message(), "订阅线路数量无效。");
    EXPECT_EQ(normalize_subscription_nodes(Json::object()).message(), "订阅线路数量无效。");
}

TEST(SubscriptionNodes, RefusedWhole) {
    const std::string p = kProxy;
    struct Case {
        Json node;
        const char* message;
    };
    // Four copies of "p," plus one more make five outbounds, which is too many; StoredForm passes
    // with four. "Direct" with a capital letter gets as far as the protocol check, and the message
    // names it in lower case.
    const Case cases[] = {
        {Json("x"), "订阅线路配置不完整。"},
        {*parse_json(R"({"id":"n"})"), "订阅线路配置不完整。"},
        {node_with("[]"), "订阅线路配置不完整。"},
        {node_with("{}"), "订阅线路配置不完整。"},
        {node_with("[" + repeat(p + ",", 4) + p + "]"), "订阅线路配置不完整。"},
        {node_with(R"([{"type":"direct","tag":"x"},{"type":"vless","tag":"dns-out"}])"),
         "订阅中包含缺少有效代理服务器的线路。"},
        {node_with(R"([{"type":"Direct","tag":"x","server":"s.example","server_port":1}])"),
         "不支持或不允许的代理出站协议：direct"},
        {node_with(R"([{"type":"vless","server":"192.168.1.1","server_port":1}])"),
         "线路包含无效或非公网服务器地址。"},
        {node_with("[" + p + ",7]"), "线路出站配置格式无效。"},
    };
    for (const auto& c : cases) {
        // The bad node comes fourth, after three good ones, so the refusal shows that one bad
        // entry fails the whole list instead of being dropped from it.
        Json nodes = many(3);
        nodes.push_back(c.node);
        auto r = normalize_subscription_nodes(nodes);
        ASSERT_FALSE(r) << c.node.dump();
        EXPECT_EQ(r.message(), c.message) << c.node.dump();
    }
}

TEST(SubscriptionNodes, StoredForm) {
    const std::string p = kProxy;
    // Node 0 goes over the limits on purpose: 130 characters of name are cut to 120 and 20 of
    // region to 16. The name's characters take three bytes each, so a cut counted in bytes would
    // give another result. Its three helper outbounds and "extra" are dropped, and "proxyTag"
    // comes back as "proxy" whatever was sent.
    const Json nodes = Json::array(
        {node_with(
             "[" + p +
                 R"(,{"type":"dns","tag":"dns-out"},{"type":"direct","tag":"direct"},{"type":"vless","tag":"direct"}])",
             R"(,"name":")" + repeat("名", 130) + R"(","region":")" + repeat("r", 20) +
                 R"(","proxyTag":"chain-exit","extra":1)"),
         *parse_json(R"({"id":"n","name":5,"outbounds":[)" + p + "]}"),
         *parse_json(R"({"id":"","region":null,"outbounds":[)" + p + "]}"),
         *parse_json(R"({"id":")" + repeat("i", 100) + R"(","outbounds":[)" + p + "]}"),
         *parse_json(R"({"outbounds":[)" + p + "]}")});
    auto r = normalize_subscription_nodes(nodes);
    ASSERT_TRUE(r) << r.message();
    const Json& s = *r;
    const Json clean = *parse_json(
        R"({"type":"trojan","tag":"proxy","server":"s.example","server_port":443,"password":"p"})");
    EXPECT_EQ(json_at(s, {0}), Json({{"id", "n"},
                                     {"name", repeat("名", 120)},
                                     {"region", repeat("r", 16)},
                                     {"proxyTag", "proxy"},
                                     {"outbounds", Json::array({clean})}}));
    EXPECT_EQ(json_at(s, {1, "id"}), "n");  // duplicate ids are both stored
    EXPECT_EQ(json_at(s, {1, "name"}), "Node");
    // An empty id is kept as it is, while the missing id of node 4 becomes "node".
    EXPECT_EQ(json_at(s, {2, "id"}), "");
    EXPECT_EQ(json_at(s, {2, "region"}), "");
    EXPECT_EQ(json_at(s, {3, "id"}), repeat("i", 96));
    EXPECT_EQ(json_at(s, {4, "id"}), "node");
}

TEST(SubscriptionNodes, View) {
    const Json empty = *parse_json(
        R"({"configured":false,"expireAt":null,"host":"","nodes":[],"traffic":null,"updatedAt":null,"url":null})");
    EXPECT_EQ(subscription_summary(std::nullopt), empty);
    Json not_object = empty;
    // A record that is not an object still counts as configured; the other fields stay at their
    // empty values.
    not_object["configured"] = true;
    EXPECT_EQ(subscription_summary(Json::array({1})), not_object);

    struct Case {
        const char* record;
        const char* view;
    };
    // The host is lower-cased and loses its port, but keeps the brackets of an IPv6 address, while
    // the url is shown as stored. Entries without a usable id, name or region get defaults, even
    // the bare string "x". "expireAt" passes through unchecked, and "userinfoCheckedAt" stays out
    // of the view.
    const Case cases[] = {
        {R"({"url":"https://Sub.EXAMPLE:8443/x?t=1","updatedAt":"2025-01-01T00:00:00Z","expireAt":1700000000,
             "traffic":{"upload":1},"userinfoCheckedAt":5,
             "nodes":[{"id":"a","name":"东京","region":"JP"},{"name":7},"x"]})",
         R"({"configured":true,"expireAt":1700000000,"host":"sub.example",
             "nodes":[{"id":"direct:a","name":"东京","region":"JP"},{"id":"direct:","name":"线路","region":""},
                      {"id":"direct:","name":"线路","region":""}],
             "traffic":{"upload":1},"updatedAt":"2025-01-01T00:00:00Z","url":"https://Sub.EXAMPLE:8443/x?t=1"})"},
        {R"({"url":"http://[2001:DB8::1]/s","nodes":{}})",
         R"({"configured":true,"expireAt":null,"host":"[2001:db8::1]","nodes":[],"traffic":null,"updatedAt":null,
             "url":"http://[2001:DB8::1]/s"})"},
        {R"({"url":"not a url"})",
         R"({"configured":true,"expireAt":null,"host":"","nodes":[],"traffic":null,"updatedAt":null,
             "url":"not a url"})"},
        {R"({"url":5,"expireAt":"soon"})",
         R"({"configured":true,"expireAt":"soon","host":"","nodes":[],"traffic":null,"updatedAt":null,"url":5})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subscription_summary(*parse_json(c.record)), *parse_json(c.view)) << c.record;
}
