/*
 * Runs the export as a chain of steps in which a failed server lookup, exit chain or document
 * build ends it with that step's own message.
 */
#include "connection/mobile_config.h"

#include <utility>

#include "core/app_context.h"
#include "engine/config_builder.h"
#include "routing/rule_sets.h"
#include "servers/chain_proxy.h"
#include "servers/server_node.h"

namespace kavro {

std::string mobile_config_text(Json config) {
    // The parameter is a copy, so the keys can be removed in place without changing a document the
    // caller keeps.
    remove_desktop_only_inbound_keys(config);
    return dump_compact(config);
}

boost::asio::awaitable<Result<Json>> build_mobile_config(AppContext& app, MobileConfigRequest request) {
    auto node = resolve_node(app, request.node_id, request.token, request.nodes);
    if (!node) co_return std::move(node).error();
    auto node_config = build_chain_proxy(app, *node, request.node_id, request.chain_node_id);
    if (!node_config) co_return std::move(node_config).error();
    if (request.smart_split) {
        // The export goes on with whatever rule files are present.
        (void)co_await update_rule_sets(app, false);
    }
    // Built after the refresh has finished, so the rule files are not being updated by it
    // meanwhile.
    auto config = build_engine_config_for_app(app, *node_config, request.smart_split);
    if (!config) co_return std::move(config).error();
    co_return Json(mobile_config_text(std::move(*config)));
}

}  // namespace kavro
