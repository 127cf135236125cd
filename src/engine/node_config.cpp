/*
 * Finds the outbound that carries proxied traffic in a server record and settles which tags a
 * server's outbounds get. A record of the wrong shape and one without a match give the same error,
 * so the yes-or-no check just runs the lookup and drops the copy. Nothing here keeps state or
 * changes its input.
 */
#include "engine/node_config.h"

#include <map>
#include <set>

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

std::vector<std::string> unique_outbound_tags(const std::vector<std::string>& wanted,
                                              const std::vector<bool>& carried) {
    std::map<std::string, std::size_t> owner;
    // Carried tags claim first, and try_emplace never replaces an owner, so the second pass fills
    // only tags nobody carried. With "proxy" wanted three times and carried by index 1 alone, the
    // result is "proxy-2", "proxy", "proxy-3".
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (i < carried.size() && carried[i]) owner.try_emplace(wanted[i], i);
    for (std::size_t i = 0; i < wanted.size(); ++i) owner.try_emplace(wanted[i], i);

    std::set<std::string> taken;
    // Seeding with every wanted tag keeps a suffix from colliding with a later outbound: "a", "a",
    // "a-2" become "a", "a-3", "a-2".
    for (const auto& entry : owner) taken.insert(entry.first);
    std::vector<std::string> tags(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (owner.at(wanted[i]) == i) {
            tags[i] = wanted[i];
            continue;
        }
        for (std::size_t n = 2;; ++n) {
            std::string tag = wanted[i] + "-" + std::to_string(n);
            if (taken.insert(tag).second) {
                tags[i] = std::move(tag);
                break;
            }
        }
    }
    return tags;
}

bool is_document_owned_outbound(const Json& outbound) {
    if (!outbound.is_object()) return false;
    const auto tag = get_string(outbound, "tag");
    const auto type = get_string(outbound, "type");
    return tag == "dns-out" || tag == "direct" || type == "dns" || type == "direct";
}

}  // namespace kavro
