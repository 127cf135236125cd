/*
 * Finds servers by id and shapes them for display. The id's prefix decides the source:
 * resolve_node looks prefixed ids up in the stored subscription and the others in the account list
 * passed by the caller. Stored servers keep their bare id, so the prefix is added whenever one is
 * compared or listed.
 */
#include "servers/server_node.h"

#include "servers/subscription_store.h"

namespace kavro {

namespace {
namespace messages {
constexpr const char* kSubscriptionNodeMissing = "订阅线路不存在，请重新导入订阅链接。";
constexpr const char* kSignedOut = "登录状态已失效，请重新登录。";
constexpr const char* kNoAccountNodes = "账户当前没有可用线路，请联系管理员配置服务节点。";
}  // namespace messages

// The pointer leads into the caller's record and is valid just as long as that record. A missing
// record, a non-object or a "nodes" that is not an array gives null.
const Json* stored_nodes(const std::optional<Json>& record) {
    if (!record || !record->is_object()) return nullptr;
    const auto it = record->find("nodes");
    return it != record->end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

bool is_subscription_id(std::string_view id) {
    return id.starts_with(kSubscriptionIdPrefix);
}

std::string subscription_node_id(const Json& stored_node) {
    return std::string(kSubscriptionIdPrefix) + get_string(stored_node, "id").value_or("");
}

Result<Json> find_subscription_node(const std::optional<Json>& record, std::string_view id) {
    if (const Json* nodes = stored_nodes(record)) {
        for (const auto& node : *nodes) {
            if (node.is_object() && subscription_node_id(node) == id) return node;
        }
    }
    return fail(messages::kSubscriptionNodeMissing);
}

Result<Json> find_account_node(std::string_view id, const std::optional<std::string>& token,
                               const std::vector<Json>& nodes) {
    // The token is checked first, so a signed-out user is told to sign in even when the list is
    // empty too. The empty check after it is what makes front() below valid.
    if (!token || token->empty()) return fail(messages::kSignedOut);
    if (nodes.empty()) return fail(messages::kNoAccountNodes);
    for (const auto& node : nodes) {
        if (get_string(node, "id") == id) return node;
    }
    // An id the page no longer lists still connects: through the account's first server.
    return nodes.front();
}

Result<Json> resolve_node(const AppContext& app, std::string_view id, const std::optional<std::string>& token,
                          const std::vector<Json>& nodes) {
    if (!is_subscription_id(id)) return find_account_node(id, token, nodes);
    // The subscription is read afresh for each lookup, and the result is a copy, so changing its
    // id leaves the stored record alone.
    auto node = find_subscription_node(load_subscription(app), id);
    // Under the id it was asked by: the connection it becomes is named so to agents, too.
    if (node) (*node)["id"] = std::string(id);
    return node;
}

Json node_summary(const Json& node, std::string_view source) {
    const std::string id = get_string(node, "id").value_or("node");
    std::string protocol = "vless";
    if (node.is_object()) {
        const auto outbounds = node.find("outbounds");
        if (outbounds != node.end() && outbounds->is_array() && !outbounds->empty()) {
            // Just the first outbound names the protocol; without a readable type there, the
            // default above stays.
            if (auto type = get_string(outbounds->front(), "type")) protocol = *type;
        }
    }
    // A prefixed id overrides the source passed in, so such a server is shown as "subscription"
    // even in an account summary.
    return Json{{"id", id},
                {"name", get_string(node, "name").value_or("VPN 节点")},
                {"protocol", protocol},
                {"region", get_string(node, "region").value_or("")},
                {"source", is_subscription_id(id) ? std::string("subscription") : std::string(source)}};
}

Json summarize_account_nodes(const std::vector<Json>& nodes) {
    Json out = Json::array();
    for (const auto& node : nodes) out.push_back(node_summary(node, "account"));
    return out;
}

// Works on copies and keeps the stored order; a record without a usable node array gives an empty
// list.
std::vector<Json> listed_subscription_nodes(const std::optional<Json>& record) {
    std::vector<Json> out;
    const Json* nodes = stored_nodes(record);
    if (!nodes) return out;
    for (const auto& node : *nodes) {
        Json listed = node;
        // A stored server is always an object; anything else is passed on as it is.
        if (listed.is_object()) listed["id"] = subscription_node_id(node);
        out.push_back(std::move(listed));
    }
    return out;
}

}  // namespace kavro
