/*
 * Builds one two-hop config from two servers by taking a proxy outbound from each, cleaning both
 * and retagging them so that the exit dials through the entry. The first failing step returns its
 * error, so no half-built chain gets out.
 */
#include "servers/chain_proxy.h"

#include "engine/node_config.h"
#include "engine/outbound_sanitizer.h"
#include "servers/server_node.h"
#include "servers/subscription_store.h"

namespace kavro {

namespace {
namespace messages {
constexpr const char* kBadChainExit = "链式代理出口必须是另一条已导入的本机订阅线路。";
constexpr const char* kNeedsTwoProxies = "链式代理需要两条代理线路。";
}  // namespace messages

bool is_direct(const Json& outbound) {
    return get_string(outbound, "type") == "direct";
}

}  // namespace

Result<Json> build_chain_proxy_with(const Json& selected, std::string_view selected_id,
                                    const std::optional<std::string>& chain_id,
                                    const std::function<std::optional<Json>()>& load_subscription) {
    // An empty id counts as no chain; the config then passes through unsanitised.
    if (!chain_id || chain_id->empty()) return selected;
    if (!is_subscription_id(*chain_id) || *chain_id == selected_id) return fail(messages::kBadChainExit);

    auto exit_server = find_subscription_node(load_subscription(), *chain_id);
    if (!exit_server) return std::move(exit_server).error();
    auto entry = find_proxy_outbound(selected);
    if (!entry) return std::move(entry).error();
    auto exit = find_proxy_outbound(*exit_server);
    if (!exit) return std::move(exit).error();
    // A direct outbound at either end would leave fewer than two proxy hops.
    if (is_direct(*entry) || is_direct(*exit)) return fail(messages::kNeedsTwoProxies);

    // Detours are refused because the source's other outbounds stay behind, so an old detour could
    // name a missing tag.
    auto clean_entry = sanitize_outbound(*entry, false);
    if (!clean_entry) return std::move(clean_entry).error();
    auto clean_exit = sanitize_outbound(*exit, false);
    if (!clean_exit) return std::move(clean_exit).error();

    (*clean_entry)["tag"] = "chain-entry";
    (*clean_exit)["tag"] = "chain-exit";
    (*clean_exit)["detour"] = "chain-entry";
    // The batch test prefixes these tags: at index 2 the exit's detour becomes "n2_chain-entry".
    return Json{{"outbounds", Json::array({std::move(*clean_entry), std::move(*clean_exit)})},
                {"proxyTag", "chain-exit"}};
}

Result<Json> build_chain_proxy(const AppContext& app, const Json& selected, std::string_view selected_id,
                               const std::optional<std::string>& chain_id) {
    // The loader runs, if at all, before this call returns, so the captured reference stays valid.
    return build_chain_proxy_with(selected, selected_id, chain_id, [&app] { return load_subscription(app); });
}

}  // namespace kavro
