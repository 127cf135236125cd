// Serves one connection of the local MCP endpoint: one request read within 10 seconds, its size,
// Host/Origin and token checked, routed by method and path, one reply, then the close. A GET for an
// event stream is answered 405 with "Allow: POST, DELETE, OPTIONS": the service has no stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mcp_store.h"
#include "util/async.h"
#include "util/json.h"

namespace kavro {

inline constexpr std::chrono::seconds kMcpRequestReadLimit{10};

// Owns the stream and closes it when it ends, whatever happened. Never throws.
awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context);

// The body written compactly ("{}" when it cannot be), with Content-Type, the optional
// Mcp-Session-Id, Content-Length, Cache-Control: no-store and Connection: close.
awaitable<boost::system::error_code> write_json_response(asio::ip::tcp::socket& stream, std::uint16_t status,
                                                         std::string_view reason, const Json& body,
                                                         std::optional<std::string> session_id);
// "HTTP/1.1 202 Accepted" with the session id and no body.
awaitable<boost::system::error_code> write_accepted_response(asio::ip::tcp::socket& stream,
                                                             std::string_view session_id);

// The exact bytes of the two writers' heads and of the fixed replies, for the writers and tests.
// `extra_header` (a whole header line without its line end, empty for none) follows Cache-Control.
std::string json_response_text(std::uint16_t status, std::string_view reason, const Json& body,
                               const std::optional<std::string>& session_id,
                               std::string_view extra_header = {});
std::string accepted_response_text(std::string_view session_id);
std::string_view preflight_response_text();
std::string event_stream_response_text(std::string_view agent_id);

}  // namespace kavro
