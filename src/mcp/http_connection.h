// Serves one connection of the local MCP endpoint: one request read within its time limits, its
// size, Host/Origin and token checked, routed by method and path, one reply written within its own
// time limit, then the close. A GET for an event stream is answered 405 with "Allow: POST, DELETE,
// OPTIONS": the service has no stream. A peer that sent any part of a request always hears how it
// ended: 408 when it did not come whole in time, 431 when its head passed its bound (32768
// bytes), 400 when it was malformed or cut short, 503 with
// "Retry-After" when no place came free in time; only a peer that sent nothing is closed without
// a word.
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
    // Connections reading a body or being served at once (connection_places.h says who gives way).
    std::size_t connections = 64;
    // Connections open at once, those that have sent nothing yet included: enough for a burst of
    // some hundreds of one process's clients to be taken in whole (an idle one costs some 14 KB);
    // fewer when the process's descriptors would not leave enough for its own files.
    std::size_t open_connections = 1024;
    // How long after its accept a connection that has sent nothing is never given away to a
    // newcomer. A client whose event loop is busy, above all one that has just opened hundreds of
    // connections at once, writes its request seconds after the system accepted the connection.
    std::chrono::milliseconds silent_grace{6000};
    // How long after its first byte, or after it got its place, a connection cannot be judged
    // stalled: a client writes its request, once it writes it, at once.
    std::chrono::milliseconds stall_grace{1000};
    // The request line and headers must be in within this time of their first byte: an agent
    // writes its whole request at once, so only a trickling socket takes longer.
    std::chrono::milliseconds head_time{3000};
    // Once the connection has its place, the body must keep up this pace on average (and one that
    // falls below it gives its place to the next in line)...
    std::size_t body_bytes_per_second = 64 * 1024;
    // ...and be in within this time of the place, whatever its size. A connection that has sent
    // nothing this long after its accept is closed, and one still waiting for a place then is
    // answered 503.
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
// before the close, and `counted` (the program's exit waits for it) after it. Never throws.
awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context, McpServiceLimits limits,
                                    std::shared_ptr<McpConnectionPlace> place, ExitGate::Pass counted);

// The exact bytes of two fixed replies: "202 Accepted" with the session id and no body, and the
// answer to a preflight.
std::string accepted_response_text(std::string_view session_id);
std::string_view preflight_response_text();

}  // namespace kavro
