#include "servers/subscription_store.h"

#include <string>

#include "engine/outbound_sanitizer.h"
#include "net/url.h"
#include "servers/server_node.h"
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

Json member_or_null(const Json& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

std::string url_host(const Json& url) {
    if (!url.is_string()) return "";
    auto parsed = parse_url(url.get_ref<const std::string&>());
    return parsed ? parsed->host() : std::string();
}

}  // namespace

Json subscription_view_node(const Json& stored_node) {
    return Json{{"id", std::string(kSubscriptionIdPrefix) + get_string(stored_node, "id").value_or("")},
                {"name", get_string(stored_node, "name").value_or("线路")},
                {"region", get_string(stored_node, "region").value_or("")}};
}

Json subscription_summary(const std::optional<Json>& record) {
    Json view{{"configured", record.has_value()},
              {"expireAt", nullptr},
              {"host", ""},
              {"nodes", Json::array()},
              {"traffic", nullptr},
              {"updatedAt", nullptr},
              {"url", nullptr}};
    if (!record || !record->is_object()) return view;
    view["expireAt"] = member_or_null(*record, "expireAt");
    view["traffic"] = member_or_null(*record, "traffic");
    view["updatedAt"] = member_or_null(*record, "updatedAt");
    view["url"] = member_or_null(*record, "url");
    view["host"] = url_host(view["url"]);
    if (const auto nodes = record->find("nodes"); nodes != record->end() && nodes->is_array()) {
        for (const auto& node : *nodes) view["nodes"].push_back(subscription_view_node(node));
    }
    return view;
}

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
