#include "servers/subscription_store.h"

#include <string>

#include "engine/outbound_sanitizer.h"
#include "util/unicode_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr const char* kBadNodeCount = "订阅线路数量无效。";
constexpr const char* kIncompleteNode = "订阅线路配置不完整。";
constexpr const char* kNoProxyLeft = "订阅中包含缺少有效代理服务器的线路。";
}  // namespace messages

constexpr std::size_t kMaxOutbounds = 4;
constexpr std::size_t kMaxIdChars = 96;
constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxRegionChars = 16;

bool is_dns_or_direct(const Json& outbound) {
    if (!outbound.is_object()) return false;
    const auto type = get_string(outbound, "type");
    const auto tag = get_string(outbound, "tag");
    return type == "dns" || type == "direct" || tag == "dns-out" || tag == "direct";
}

Result<Json> normalize_node(const Json& node) {
    if (!node.is_object()) return fail(messages::kIncompleteNode);
    const auto outbounds = node.find("outbounds");
    if (outbounds == node.end() || !outbounds->is_array() || outbounds->empty() ||
        outbounds->size() > kMaxOutbounds) {
        return fail(messages::kIncompleteNode);
    }
    Json kept = Json::array();
    for (const auto& outbound : *outbounds) {
        if (is_dns_or_direct(outbound)) continue;
        auto clean = sanitize_outbound(outbound, false);
        if (!clean) return std::move(clean).error();
        kept.push_back(std::move(*clean));
    }
    if (kept.empty()) return fail(messages::kNoProxyLeft);
    return Json{{"id", cut_chars(get_string(node, "id").value_or("node"), kMaxIdChars)},
                {"name", cut_chars(get_string(node, "name").value_or("Node"), kMaxNameChars)},
                {"region", cut_chars(get_string(node, "region").value_or(""), kMaxRegionChars)},
                {"proxyTag", "proxy"},
                {"outbounds", std::move(kept)}};
}

}  // namespace

Result<Json> normalize_subscription_nodes(const Json& nodes) {
    if (!nodes.is_array() || nodes.empty() || nodes.size() > kMaxSubscriptionNodes) {
        return fail(messages::kBadNodeCount);
    }
    Json out = Json::array();
    for (const auto& node : nodes) {
        auto stored = normalize_node(node);
        if (!stored) return std::move(stored).error();
        out.push_back(std::move(*stored));
    }
    return out;
}

}  // namespace kavro
