// Chained servers: traffic enters through the selected server and leaves through a second server
// of the stored subscription, which dials through the first ("chain-exit" with detour
// "chain-entry").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// The `NodeConfig` to build an engine document from: the selected server unchanged when there is
// no chain id, else {"outbounds": [entry, exit], "proxyTag": "chain-exit"} with both proxy
// outbounds sanitised. `load_subscription` is asked for the stored subscription record only when
// the chain id is a plausible subscription id.
Result<Json> build_chain_proxy_with(const Json& selected, std::string_view selected_id,
                                    const std::optional<std::string>& chain_id,
                                    const std::function<std::optional<Json>()>& load_subscription);

// The same over the application's stored subscription. `selected` is the server as `resolve_node`
// answered it for `selected_id`.
Result<Json> build_chain_proxy(const AppContext& app, const Json& selected, std::string_view selected_id,
                               const std::optional<std::string>& chain_id);

}  // namespace kavro
