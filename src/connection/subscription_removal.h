// Removing the imported subscription while a connection may run through one of its servers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

// Forgets the stored subscription; ends the running connection first when it goes through one of
// its servers. Holds `connect_lock` throughout.
boost::asio::awaitable<Result<Json>> remove_subscription(AppContext& app);

}  // namespace kavro
