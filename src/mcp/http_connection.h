// Serves one connection of the local MCP endpoint: one request read within its time limits, its
// size, Host/Origin and token checked, routed by method and path, one reply written within its own
// time limit, then the close. A GET for an event stream is answered 405 with "Allow: POST, DELETE,
// OPTIONS": the service has no stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mcp_store.h"
#include "mcp/connection_places.h"
#include "util/async.h"
#include "util/json.h"

namespace kavro {

inline constexpr std::chrono::seconds kMcpRequestReadLimit{10};

// The bounds of the service's connections. The defaults are the service's own; tests start a
// listener with smaller ones.
struct McpServiceLimits {
    // Connections served at once (connection_places.h says who gives way at the cap).
    std::size_t connections = 64;
    // The request line and headers must be in within this time of the accept: an agent sends its
    // whole request at once, so only an idle or trickling socket takes longer.
    std::chrono::milliseconds head_time{3000};
    // After the head, the body must keep up this pace on average...
    std::size_t body_bytes_per_second = 64 * 1024;
    // ...and the whole request be in within this time of the accept, whatever its size.
    std::chrono::milliseconds request_time{kMcpRequestReadLimit};
    // A reply that the peer has not taken within this time ends with the connection.
    std::chrono::milliseconds write_time{kMcpRequestReadLimit};
    // Most requests in one JSON-RPC batch; a longer batch is refused whole, before any of it runs.
    std::size_t batch_elements = 100;
    // Most JSON values (at any depth) in one POSTed message, refused the same way. Built, a value
    // takes up to a hundred bytes however few it has as text: this keeps a message's built form
    // within a few megabytes, while a request of real use holds some dozens of values.
    std::size_t message_values = 32768;
    // Most bytes of one reply's body. A result that would take the reply past it is replaced by an
    // error, and the rest of the batch is answered with errors without being run. The largest
    // reply of real use, the server list of a large subscription, is some hundred kilobytes.
    std::size_t reply_bytes = 2 * 1024 * 1024;
    // For tests only: the send buffer of every connection (0: the system's own sizing), so that a
    // peer that does not read blocks the reply after a few kilobytes.
    int send_buffer_bytes = 0;
};

// Owns the stream and closes it when it ends, whatever happened; `place` is given back just
// before the close. Never throws.
awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context, McpServiceLimits limits,
                                    std::shared_ptr<McpConnectionPlace> place);

// The exact bytes of two fixed replies: "202 Accepted" with the session id and no body, and the
// answer to a preflight.
std::string accepted_response_text(std::string_view session_id);
std::string_view preflight_response_text();

}  // namespace kavro
