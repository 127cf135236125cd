// The native list of every server the user can use: the account's (from the cache of the last
// list the page passed, else downloaded from the account service with the session token) followed
// by the stored subscription's, with "direct:" ids. For callers that have no list from the page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kavro {

class AppContext;
class DesktopState;

inline constexpr std::string_view kAccountNodesPath = "/api/client/nodes";
inline constexpr std::chrono::seconds kAccountNodesTimeout{4};

// Never fails: whatever cannot be had (no token, no answer, no subscription) is left out. A
// successful download replaces the cache (`last_nodes`); a non-empty cache avoids the request.
boost::asio::awaitable<std::vector<Json>> fetch_server_list(const AppContext& app,
                                                            const std::filesystem::path& data_dir,
                                                            DesktopState& state);

}  // namespace kavro
