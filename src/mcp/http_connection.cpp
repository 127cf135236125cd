#include "mcp/http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "mcp/agent_auth.h"
#include "mcp/jsonrpc.h"
#include "mcp/request_guard.h"
#include "mcp/request_reader.h"

namespace kavro {

namespace {

// Reason phrases as named values: literals inside a co_await expression trip GCC 12.
constexpr std::string_view kReasonOk = "OK";
constexpr std::string_view kReasonBadRequest = "Bad Request";
constexpr std::string_view kReasonUnauthorized = "Unauthorized";
constexpr std::string_view kReasonForbidden = "Forbidden";
constexpr std::string_view kReasonNotFound = "Not Found";
constexpr std::string_view kReasonTooLarge = "Payload Too Large";
constexpr std::string_view kReasonNotAllowed = "Method Not Allowed";
constexpr std::string_view kNoStream = "Method not allowed: this server offers no event stream.";
constexpr std::string_view kAllowHeader = "Allow: POST, DELETE, OPTIONS";
constexpr std::string_view kTooLarge = "Request payload exceeds 512KB limit";
constexpr std::string_view kNotFound = "Use POST /mcp for MCP JSON-RPC 2.0 requests.";
constexpr std::string_view kPreflight =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Session-Id\r\n"
    "Connection: close\r\n"
    "\r\n";

// The body written compactly ("{}" when it cannot be), with Content-Type, the optional
// Mcp-Session-Id, Content-Length, Cache-Control: no-store, `extra_header` (a whole header line
// without its line end, empty for none) and Connection: close.
std::string json_response_text(std::uint16_t status, std::string_view reason, const Json& body,
                               const std::optional<std::string>& session_id,
                               std::string_view extra_header = {}) {
    auto dumped = try_dump(body);
    const std::string_view text = dumped ? std::string_view(*dumped) : std::string_view("{}");
    const std::string length = std::to_string(text.size());
    std::string out;
    out.reserve(200 + text.size());
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    out.append("Content-Type: application/json; charset=utf-8\r\n");
    if (session_id) out.append("Mcp-Session-Id: ").append(*session_id).append("\r\n");
    out.append("Content-Length: ").append(length).append("\r\n");
    out.append("Cache-Control: no-store\r\n");
    if (!extra_header.empty()) out.append(extra_header).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    out.append(text);
    return out;
}

Json jsonrpc_error_body(int code, const std::string& message) {
    return Json{{"error", {{"code", code}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
}

Json simple_error_body(std::string_view message) {
    return Json{{"error", message}};
}

Json ok_body() {
    return Json{{"ok", true}};
}

Json parse_error_body(const std::string& reader_text) {
    return jsonrpc_error_body(-32700, "Parse error: " + reader_text);
}

std::string session_id_of(const McpAgent& agent) {
    return "kavro-session-" + agent.id;
}

bool is_event_stream_path(std::string_view path) {
    return path.starts_with("/mcp") || path.starts_with("/sse");
}

bool is_rpc_path(std::string_view path) {
    return path == "/" || path.starts_with("/mcp") || path.starts_with("/messages");
}

awaitable<boost::system::error_code> write_text(asio::ip::tcp::socket& stream, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text.data(), text.size()),
                                              asio::as_tuple(use_awaitable));
    (void)n;
    co_return ec;
}

// Head and body go out in one write: the body follows only a complete head either way. Errors
// of the replies are dropped: the connection closes all the same.
awaitable<void> reply(asio::ip::tcp::socket& stream, std::uint16_t status, std::string_view reason,
                      const Json& body, std::optional<std::string> session_id = std::nullopt) {
    const std::string text = json_response_text(status, reason, body, session_id);
    (void)co_await write_text(stream, text);
}

awaitable<void> reply_accepted(asio::ip::tcp::socket& stream, std::string_view session_id) {
    const std::string text = accepted_response_text(session_id);
    (void)co_await write_text(stream, text);
}

awaitable<void> serve(asio::ip::tcp::socket& stream, const McpContext& context,
                      const McpHttpRequest& request) {
    if (request.body_too_large) {
        const Json body = simple_error_body(kTooLarge);
        co_await reply(stream, 413, kReasonTooLarge, body);
        co_return;
    }

    if (auto guarded = guard_local_request(request.headers); !guarded) {
        if (append_refused_request(*mcp_store(context), "unknown", "http_guard", guarded.message()))
            emit_mcp_state_changed(context);
        const Json body = jsonrpc_error_body(-32003, guarded.message());
        co_await reply(stream, 403, kReasonForbidden, body);
        co_return;
    }

    if (request.method == "OPTIONS") {
        (void)co_await write_text(stream, kPreflight);
        co_return;
    }

    auto agent = authenticate_mcp_request(*mcp_store(context), request.headers);
    if (!agent) {
        if (append_refused_request(*mcp_store(context), "unauthorized", "auth", agent.message()))
            emit_mcp_state_changed(context);
        const Json body = jsonrpc_error_body(-32001, agent.message());
        co_await reply(stream, 401, kReasonUnauthorized, body);
        co_return;
    }

    if (request.method == "DELETE") {
        const Json body = ok_body();
        co_await reply(stream, 200, kReasonOk, body);
        co_return;
    }
    if (request.method == "GET" && is_event_stream_path(request.path)) {
        // No stream is ever served: an event that is followed by the close makes every client
        // reconnect at once, for ever, whereas 405 tells it that this server pushes nothing.
        const Json body = jsonrpc_error_body(-32000, std::string(kNoStream));
        const std::string text = json_response_text(405, kReasonNotAllowed, body, std::nullopt, kAllowHeader);
        (void)co_await write_text(stream, text);
        co_return;
    }
    if (request.method != "POST" || !is_rpc_path(request.path)) {
        const Json body = simple_error_body(kNotFound);
        co_await reply(stream, 404, kReasonNotFound, body);
        co_return;
    }

    auto parsed = parse_json(request.body);
    if (!parsed) {
        const Json body = parse_error_body(parsed.message());
        co_await reply(stream, 400, kReasonBadRequest, body);
        co_return;
    }
    const std::string session = session_id_of(*agent);
    Json replies = Json::array();
    if (parsed->is_array()) {
        for (auto& element : *parsed) {
            auto answer = co_await mcp_jsonrpc_dispatch(context, *agent, std::move(element));
            if (answer) replies.push_back(std::move(*answer));
        }
        if (replies.empty()) {
            co_await reply_accepted(stream, session);
        } else {
            co_await reply(stream, 200, kReasonOk, replies, session);
        }
        co_return;
    }
    auto answer = co_await mcp_jsonrpc_dispatch(context, *agent, std::move(*parsed));
    if (!answer) {
        co_await reply_accepted(stream, session);
    } else {
        co_await reply(stream, 200, kReasonOk, *answer, session);
    }
}

constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::size_t kDrainBytes = 1 << 20;

awaitable<void> drain(asio::ip::tcp::socket& stream) {
    std::array<char, 8192> sink{};
    std::size_t total = 0;
    while (total < kDrainBytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
        if (ec || n == 0) break;
        total += n;
    }
}

}  // namespace

std::string accepted_response_text(std::string_view session_id) {
    return "HTTP/1.1 202 Accepted\r\nMcp-Session-Id: " + std::string(session_id) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string_view preflight_response_text() {
    return kPreflight;
}

awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context,
                                    std::function<void()> before_close) {
    // Whether the peer sent one whole request and nothing after it: then it has nothing more to
    // send and the close can follow the reply at once.
    bool whole = false;
    try {
        auto read = co_await with_timeout(read_http_request(stream), kMcpRequestReadLimit);
        if (read && *read) {
            whole = !(*read)->body_too_large;
            co_await serve(stream, context, **read);
        }
    } catch (const std::exception&) {
        // A fault in one request must not reach the run time; the connection just closes.
        whole = false;
    }
    boost::system::error_code ec;
    const bool unread = !whole || stream.available(ec) > 0 || ec;
    if (unread) {
        // What the peer still sends (an unread body after a 413) is drained for a moment after
        // the end of our side, since closing with unread data would reset the connection and
        // could destroy the reply before the peer reads it.
        stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        try {
            (void)co_await with_timeout(drain(stream), kDrainLimit);
        } catch (const std::exception&) {
        }
    }
    if (before_close) before_close();
    stream.close(ec);
}

}  // namespace kavro
