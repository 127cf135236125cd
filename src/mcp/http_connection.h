// Serves one connection of the local MCP endpoint: one request read within 10 seconds, its size,
// Host/Origin and token checked, routed by method and path, one reply, then the close. A GET for an
// event stream is answered 405 with "Allow: POST, DELETE, OPTIONS": the service has no stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mcp_store.h"
#include "util/async.h"
#include "util/json.h"

namespace kavro {

inline constexpr std::chrono::seconds kMcpRequestReadLimit{10};

// Owns the stream and closes it when it ends, whatever happened; `before_close` (when given) runs
// just before the close. Never throws.
awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context,
                                    std::function<void()> before_close = {});

// The exact bytes of two fixed replies: "202 Accepted" with the session id and no body, and the
// answer to a preflight.
std::string accepted_response_text(std::string_view session_id);
std::string_view preflight_response_text();

}  // namespace kavro
