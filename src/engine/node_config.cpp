#include "engine/node_config.h"

namespace kavro {

namespace {
namespace messages {
constexpr const char* kNoProxyOutbound = "链式代理线路缺少可用的代理出站。";
}  // namespace messages
}  // namespace

std::string node_proxy_tag(const Json& node_config) {
    return get_string(node_config, "proxyTag").value_or("proxy");
}

Result<Json> find_proxy_outbound(const Json& node_config) {
    if (!node_config.is_object()) return fail(messages::kNoProxyOutbound);
    const auto outbounds = node_config.find("outbounds");
    if (outbounds == node_config.end() || !outbounds->is_array()) return fail(messages::kNoProxyOutbound);
    const std::string tag = node_proxy_tag(node_config);
    for (const auto& outbound : *outbounds) {
        if (get_string(outbound, "tag") == tag) return outbound;
    }
    return fail(messages::kNoProxyOutbound);
}

bool has_proxy_outbound(const Json& node_config) {
    return find_proxy_outbound(node_config).has_value();
}

bool is_document_owned_outbound(const Json& outbound) {
    if (!outbound.is_object()) return false;
    const auto tag = get_string(outbound, "tag");
    const auto type = get_string(outbound, "type");
    return tag == "dns-out" || tag == "direct" || type == "dns" || type == "direct";
}

}  // namespace kavro
