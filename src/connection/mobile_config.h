// The mobile export: the engine document that a connection to a server would use, as one line of
// compact JSON for the VPN component of a mobile device. Nothing is started, written or
// remembered, and `connect_lock` is not taken, so it may run beside a connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// The arguments, named as those of `connect`.
struct MobileConfigRequest {
    std::string node_id;
    bool smart_split = false;
    std::optional<std::string> token;
    std::vector<Json> nodes;
    std::optional<std::string> chain_node_id;
};

// Resolves the server and its chain as a connection does, refreshes the domestic rule sets
// (without forcing, only with smart split; the outcome is dropped), builds the document and
// answers it as a JSON string, or the first failing step's message.
boost::asio::awaitable<Result<Json>> build_mobile_config(AppContext& app, MobileConfigRequest request);

// A built document as the export hands it out: compact, without the desktop-only keys of the
// tunnel inbound.
std::string mobile_config_text(Json config);

}  // namespace kavro
