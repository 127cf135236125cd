#include "mcp/http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "mcp/agent_auth.h"
#include "mcp/jsonrpc.h"
#include "mcp/request_guard.h"
#include "mcp/request_reader.h"
#include "platform/free_memory.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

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
constexpr std::string_view kBatchTooLong =
    "Invalid Request: a batch may hold at most {} requests; this one holds {}, and none of them was run.";
constexpr std::string_view kTooManyValues =
    "Invalid Request: a message may hold at most {} JSON values; this one holds {}, and none of it was run.";
constexpr std::string_view kResultLeftOut =
    "Reply too large: this request was run, but its result would take the reply past its limit of {} bytes.";
constexpr std::string_view kNotRun =
    "Reply too large: the reply reached its limit of {} bytes before this request, which was not run.";
constexpr std::string_view kReasonTimeout = "Request Timeout";
constexpr std::string_view kReasonBusy = "Service Unavailable";
constexpr std::string_view kTimedOut =
    "Request timeout: the request did not arrive whole in time; an agent sends its request at once.";
constexpr std::string_view kBusy =
    "Server busy: every place of the local MCP service is taken; try again in a moment.";
constexpr std::string_view kRetryAfter = "Retry-After: 1";
constexpr std::string_view kNoHeader;
constexpr std::string_view kMalformed = "Invalid Request: {}";
constexpr std::string_view kCutShort = "the request ended before it was whole.";
constexpr std::string_view kLineTooLong = "a line of the request head is longer than 8192 bytes.";
constexpr std::string_view kNotUtf8 = "a line of the request head is not UTF-8.";
constexpr std::string_view kNoPath = "the request line names no method and path.";
constexpr std::string_view kTooManyHeaders = "the request head has more than 64 header lines.";
constexpr std::string_view kReasonHeadTooLarge = "Request Header Fields Too Large";
constexpr std::string_view kHeadTooLarge = "the request head is longer than 32768 bytes.";
constexpr int kInvalidRequest = -32600;
constexpr int kServerError = -32000;
constexpr std::string_view kPreflight =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Session-Id\r\n"
    "Connection: close\r\n"
    "\r\n";

// After a request body or a reply of this size, the memory it took is handed back to the system.
constexpr std::size_t kLargeExchange = 128 * 1024;

// A head with the body text: Content-Type, the optional Mcp-Session-Id, Content-Length,
// Cache-Control: no-store, `extra_header` (a whole header line without its line end, empty for
// none) and Connection: close.
std::string response_text(std::uint16_t status, std::string_view reason, std::string_view body,
                          const std::optional<std::string>& session_id, std::string_view extra_header = {}) {
    std::string out;
    out.reserve(200 + body.size());
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    out.append("Content-Type: application/json; charset=utf-8\r\n");
    if (session_id) out.append("Mcp-Session-Id: ").append(*session_id).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("Cache-Control: no-store\r\n");
    if (!extra_header.empty()) out.append(extra_header).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    return out;
}

// The body written compactly ("{}" when it cannot be).
std::string json_response_text(std::uint16_t status, std::string_view reason, const Json& body,
                               const std::optional<std::string>& session_id,
                               std::string_view extra_header = {}) {
    auto dumped = try_dump(body);
    return response_text(status, reason, dumped ? std::string_view(*dumped) : std::string_view("{}"),
                         session_id, extra_header);
}

Json jsonrpc_error_body(int code, const std::string& message, const Json& id = nullptr) {
    return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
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

// The body of a POST's reply, written out reply by reply as the requests are answered: only its
// text is held, never the replies themselves, and a result that would take it past the limit is
// left out. The error replies that stand in for results are not counted against the limit: their
// ids are the requests' own, so the request's size bounds them.
class ReplyBody {
  public:
    ReplyBody(std::size_t limit, bool batch) : limit_(limit), batch_(batch) {
        if (batch_) text_ = "[";
    }

    // Whether the limit has been reached: the requests left are answered without being run.
    bool full() const { return full_; }
    bool empty() const { return count_ == 0; }

    void add(const Json& reply) {
        auto written = try_dump(reply);
        if (!written) {
            unwritable_ = true;
            ++count_;
            return;
        }
        if (!full_ && size_with(written->size()) <= limit_) {
            append(*written);
            return;
        }
        full_ = true;
        const auto id = reply.find("id");
        append(dump_compact(jsonrpc_error_body(kServerError, fill_text(kResultLeftOut, {limit_text()}),
                                               id == reply.end() ? Json(nullptr) : *id)));
    }

    // A request answered without being run: past the reply's limit, or for `why`.
    void add_not_run(const Json& request, std::optional<std::string_view> why = std::nullopt) {
        const std::string message = why ? std::string(*why) : fill_text(kNotRun, {limit_text()});
        if (auto refusal = mcp_jsonrpc_refusal(request, kServerError, message))
            append(dump_compact(*refusal));
    }

    // The text to send: "{}" when a reply could not be written as JSON, as for every JSON reply.
    std::string take() {
        if (unwritable_) return "{}";
        if (batch_) text_ += ']';
        return std::move(text_);
    }

  private:
    std::size_t size_with(std::size_t more) const {
        return text_.size() + (count_ > 0 ? 1 : 0) + more + (batch_ ? 1 : 0);
    }
    void append(const std::string& reply) {
        if (count_ > 0) text_ += ',';
        text_ += reply;
        ++count_;
    }
    std::string limit_text() const { return std::to_string(limit_); }

    const std::size_t limit_;
    const bool batch_;
    std::string text_;
    std::size_t count_ = 0;
    bool full_ = false;
    bool unwritable_ = false;
};

// Runs `op` until `deadline`, or until the connection is told to give way. No value when either
// came first; `op` is then cancelled.
template <class T>
awaitable<std::optional<T>> race_until(awaitable<T> op, Clock::time_point deadline,
                                       WakeSignal::Waiter& leave) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(use_awaitable) || leave.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

template <class T>
awaitable<std::optional<T>> until(awaitable<T> op, Clock::time_point deadline, WakeSignal::Waiter& leave) {
    if (leave.fired()) co_return std::nullopt;
    co_return co_await on_own_strand(race_until(std::move(op), deadline, leave));
}

// When the body must be in, counted from the connection's place: the head's time, then the body's at
// the pace of the limits, never later than the request's time.
Clock::time_point request_deadline(Clock::time_point placed, const McpServiceLimits& limits,
                                   std::size_t body_length) {
    const auto pace = std::max<std::size_t>(limits.body_bytes_per_second, 1);
    const auto body_time = std::chrono::milliseconds(
        static_cast<std::int64_t>(body_length / pace * 1000 + body_length % pace * 1000 / pace));
    return placed + std::min<std::chrono::milliseconds>(limits.request_time, limits.head_time + body_time);
}

// The one exchange of a connection, as far as its ending needs to know.
struct Exchange {
    asio::ip::tcp::socket& stream;
    const McpServiceLimits& limits;
    // The peer did not take the reply in time.
    bool write_timed_out = false;
    // The largest request body or reply text, in bytes.
    std::size_t largest = 0;
    // Held from the connection's accept until it has closed: a connection whose request has come
    // is answered before the program ends, and one that has sent nothing goes as the exit begins.
    ExitGate::Pass counted;
};

awaitable<boost::system::error_code> write_text(asio::ip::tcp::socket& stream, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text.data(), text.size()),
                                              asio::as_tuple(use_awaitable));
    (void)n;
    co_return ec;
}

// Errors of the replies are dropped: the connection closes all the same. A peer that does not take
// the reply within the write limit loses the connection.
awaitable<void> send(Exchange& x, std::string_view text) {
    x.largest = std::max(x.largest, text.size());
    auto written = co_await with_timeout(write_text(x.stream, text), x.limits.write_time);
    if (!written) x.write_timed_out = true;
}

// Head and body go out in one write: the body follows only a complete head either way.
awaitable<void> reply(Exchange& x, std::uint16_t status, std::string_view reason, const Json& body,
                      std::optional<std::string> session_id = std::nullopt) {
    const std::string text = json_response_text(status, reason, body, session_id);
    co_await send(x, text);
}

awaitable<void> reply_accepted(Exchange& x, std::string_view session_id) {
    const std::string text = accepted_response_text(session_id);
    co_await send(x, text);
}

// A POST's JSON-RPC message: one request or a batch, each request dispatched in turn, the replies
// gathered within the reply limit.
awaitable<void> serve_rpc(Exchange& x, const McpContext& context, const McpAgent& agent, std::string body) {
    // Counted before anything is built: a batch too long to run, or a message whose values would
    // take many times its size in memory, is refused whole.
    auto outline = outline_json(body);
    if (!outline) {
        const Json error = parse_error_body(outline.message());
        co_await reply(x, 400, kReasonBadRequest, error);
        co_return;
    }
    std::optional<std::string> refusal;
    if (outline->array_elements && *outline->array_elements > x.limits.batch_elements)
        refusal = fill_text(kBatchTooLong, {std::to_string(x.limits.batch_elements),
                                            std::to_string(*outline->array_elements)});
    else if (outline->values > x.limits.message_values)
        refusal = fill_text(kTooManyValues,
                            {std::to_string(x.limits.message_values), std::to_string(outline->values)});
    if (refusal) {
        const Json error = jsonrpc_error_body(kInvalidRequest, *refusal);
        co_await reply(x, 400, kReasonBadRequest, error);
        co_return;
    }
    auto parsed = parse_json(body);
    std::string().swap(body);
    if (!parsed) {
        const Json error = parse_error_body(parsed.message());
        co_await reply(x, 400, kReasonBadRequest, error);
        co_return;
    }
    const std::string session = session_id_of(agent);
    const bool batch = parsed->is_array();
    ReplyBody replies(x.limits.reply_bytes, batch);
    const ExitGate& exit = mcp_store(context)->calls_at_exit;
    // Once the program's exit has begun, nothing more is run: each request still to run is
    // answered that it was not.
    const auto run_one = [&](Json request) -> awaitable<void> {
        if (exit.closed()) {
            replies.add_not_run(request, kMcpExiting);
            co_return;
        }
        auto answer = co_await mcp_jsonrpc_dispatch(context, agent, std::move(request));
        if (answer) replies.add(*answer);
    };
    if (batch) {
        for (auto& element : *parsed) {
            if (replies.full()) {
                replies.add_not_run(element);
                continue;
            }
            co_await run_one(std::move(element));
        }
    } else {
        co_await run_one(std::move(*parsed));
    }
    parsed = Json();
    if (replies.empty()) {
        co_await reply_accepted(x, session);
        co_return;
    }
    const std::string text = response_text(200, kReasonOk, replies.take(), session);
    co_await send(x, text);
}

awaitable<void> serve(Exchange& x, const McpContext& context, McpHttpRequest request) {
    if (request.body_too_large) {
        const Json body = simple_error_body(kTooLarge);
        co_await reply(x, 413, kReasonTooLarge, body);
        co_return;
    }

    if (auto guarded = guard_local_request(request.headers); !guarded) {
        if (append_refused_request(*mcp_store(context), "unknown", "http_guard", guarded.message()))
            emit_mcp_state_changed(context);
        const Json body = jsonrpc_error_body(-32003, guarded.message());
        co_await reply(x, 403, kReasonForbidden, body);
        co_return;
    }

    if (request.method == "OPTIONS") {
        co_await send(x, kPreflight);
        co_return;
    }

    auto agent = authenticate_mcp_request(*mcp_store(context), request.headers);
    if (!agent) {
        if (append_refused_request(*mcp_store(context), "unauthorized", "auth", agent.message()))
            emit_mcp_state_changed(context);
        const Json body = jsonrpc_error_body(-32001, agent.message());
        co_await reply(x, 401, kReasonUnauthorized, body);
        co_return;
    }

    if (request.method == "DELETE") {
        const Json body = ok_body();
        co_await reply(x, 200, kReasonOk, body);
        co_return;
    }
    if (request.method == "GET" && is_event_stream_path(request.path)) {
        // No stream is ever served: an event that is followed by the close makes every client
        // reconnect at once, for ever, whereas 405 tells it that this server pushes nothing.
        const Json body = jsonrpc_error_body(-32000, std::string(kNoStream));
        const std::string text = json_response_text(405, kReasonNotAllowed, body, std::nullopt, kAllowHeader);
        co_await send(x, text);
        co_return;
    }
    if (request.method != "POST" || !is_rpc_path(request.path)) {
        const Json body = simple_error_body(kNotFound);
        co_await reply(x, 404, kReasonNotFound, body);
        co_return;
    }
    co_await serve_rpc(x, context, *agent, std::move(request.body));
}

constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::size_t kDrainBytes = 1 << 20;

awaitable<std::size_t> drain(asio::ip::tcp::socket& stream) {
    std::array<char, 8192> sink{};
    std::size_t total = 0;
    while (total < kDrainBytes) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
        if (ec || n == 0) break;
        total += n;
    }
    co_return total;
}

std::string_view fault_text(McpReadFault fault) {
    switch (fault) {
        case McpReadFault::line_too_long:
            return kLineTooLong;
        case McpReadFault::not_utf8:
            return kNotUtf8;
        case McpReadFault::no_path:
            return kNoPath;
        case McpReadFault::too_many_headers:
            return kTooManyHeaders;
        case McpReadFault::head_too_large:
            return kHeadTooLarge;
        case McpReadFault::none:
        case McpReadFault::ended:
        case McpReadFault::failed:
            break;
    }
    return kCutShort;
}

// A request refused before it was served, with an HTTP status and a JSON-RPC error that says why.
awaitable<void> refuse(Exchange& x, std::uint16_t status, std::string_view reason, std::string_view message,
                       std::string_view extra_header = kNoHeader, int code = kServerError) {
    const Json body = jsonrpc_error_body(code, std::string(message));
    const std::string text = json_response_text(status, reason, body, std::nullopt, extra_header);
    co_await send(x, text);
}

// How a connection's exchange ended, as far as its close needs to know.
enum class Ending {
    gone,     // the peer sent nothing, or is gone: nothing to write, nothing to drain
    served,   // one whole request was read and served
    refused,  // the request was answered before it was read whole: its rest may still come
};

// A request that could not be read whole: the peer hears why, if it sent anything and is still
// there to hear it.
awaitable<Ending> refuse_unread(Exchange& x, const McpBufferedReader& reader, bool timed_out) {
    // (A read cut short by the time limit fails too; the peer is there all the same.)
    if (reader.received() == 0 || (!timed_out && reader.fault() == McpReadFault::failed))
        co_return Ending::gone;
    if (timed_out) {
        co_await refuse(x, 408, kReasonTimeout, kTimedOut);
    } else if (reader.fault() == McpReadFault::head_too_large) {
        const std::string message = fill_text(kMalformed, {kHeadTooLarge});
        co_await refuse(x, 431, kReasonHeadTooLarge, message, kNoHeader, kInvalidRequest);
    } else {
        const std::string message = fill_text(kMalformed, {fault_text(reader.fault())});
        co_await refuse(x, 400, kReasonBadRequest, message, kNoHeader, kInvalidRequest);
    }
    co_return Ending::refused;
}

// Whether the peer has sent something (or ended, or failed) to be read.
awaitable<bool> readable(asio::ip::tcp::socket& stream) {
    auto [ec] = co_await stream.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(use_awaitable));
    co_return !ec;
}

awaitable<Ending> read_and_serve(Exchange& x, const McpContext& context, McpConnectionPlace& place,
                                 Clock::time_point accepted) {
    const McpServiceLimits& limits = x.limits;
    WakeSignal::Waiter& leave = place.told_to_leave();
    // Until it has sent something a connection may be a busy client's that has not got round to
    // writing yet: it has the request's whole time for its first byte, and gives up its opening
    // only to a newcomer, and only past the silent grace.
    // Bytes already there, as with most agents, are read at once.
    const auto last_moment = accepted + limits.request_time;
    boost::system::error_code ec;
    if (x.stream.available(ec) == 0) {
        // Once the program ends, only a request that has come by then is served.
        auto ending = place.places().end_of_program();
        if (place.places().program_ending()) co_return Ending::gone;
        const auto first_byte =
            co_await until(unless_signalled(readable(x.stream), ending), last_moment, leave);
        if (!first_byte) co_return Ending::gone;
        if (*first_byte ? !**first_byte : x.stream.available(ec) == 0) co_return Ending::gone;
    }
    // Then the whole head must come within the head's time. Until then the connection holds no
    // place, and a stalled one gives up its opening when a newcomer needs it.
    McpBufferedReader reader(x.stream, [&place](std::size_t n) { place.note_bytes(n); });
    const auto head_deadline = std::min(Clock::now() + limits.head_time, last_moment);
    auto head = co_await until(read_http_head(reader), head_deadline, leave);
    if (!head || !*head) co_return co_await refuse_unread(x, reader, !head);
    McpHttpRequest request = std::move(**head);
    if (request.body_too_large) {
        // Refused on its announced length: nothing more is read, and no place is needed.
        co_await serve(x, context, std::move(request));
        co_return Ending::refused;
    }
    if (!co_await place.take_place(accepted + limits.request_time)) {
        co_await refuse(x, 503, kReasonBusy, kBusy, kRetryAfter);
        co_return Ending::refused;
    }
    if (reader.buffered() >= request.body_length) {
        // Sent with its head, as agents do: taken without a wait.
        if (!co_await read_http_body(reader, request)) co_return co_await refuse_unread(x, reader, false);
    } else {
        // A body that stalls gives its place to the next in line.
        auto body = co_await until(read_http_body(reader, request),
                                   request_deadline(place.placed_at(), limits, request.body_length), leave);
        if (!body || !*body) co_return co_await refuse_unread(x, reader, !body);
    }
    // A body that stalled just as it ended has given its place to another.
    if (!place.serving()) co_return co_await refuse_unread(x, reader, true);
    x.largest = request.body.size();
    co_await serve(x, context, std::move(request));
    co_return Ending::served;
}

}  // namespace

std::string accepted_response_text(std::string_view session_id) {
    return "HTTP/1.1 202 Accepted\r\nMcp-Session-Id: " + std::string(session_id) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string_view preflight_response_text() {
    return kPreflight;
}

awaitable<void> mcp_http_connection(asio::ip::tcp::socket stream, McpContext context, McpServiceLimits limits,
                                    std::shared_ptr<McpConnectionPlace> place, ExitGate::Pass counted) {
    const auto accepted = Clock::now();
    Exchange x{stream, limits, false, 0, std::move(counted)};
    Ending ending = Ending::refused;
    try {
        boost::system::error_code ec;
        if (limits.send_buffer_bytes > 0)
            stream.set_option(asio::socket_base::send_buffer_size(limits.send_buffer_bytes), ec);
        ending = co_await read_and_serve(x, context, *place, accepted);
    } catch (const std::exception&) {
        // A fault in one request must not reach the run time; the connection just closes.
        ending = Ending::refused;
    }
    place->finishing();
    boost::system::error_code ec;
    if (x.write_timed_out) {
        // What is still queued for a peer that takes nothing is dropped at once with a reset, not
        // kept for it by the system.
        stream.set_option(asio::socket_base::linger(true, 0), ec);
    } else if (ending != Ending::gone && (ending != Ending::served || stream.available(ec) > 0 || ec)) {
        // What the peer still sends (the rest of a refused request) is drained for a moment after
        // the end of our side, since closing with unread data would reset the connection and
        // could destroy the reply before the peer reads it.
        stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        try {
            (void)co_await with_timeout(drain(stream), kDrainLimit);
        } catch (const std::exception&) {
        }
    }
    // The opening is free before the close, so that a client that saw the close and connects
    // again is never kept waiting for the connection it has just finished.
    const bool crowd_left = place->release();
    stream.close(ec);
    // What a burst of large requests, or a crowd of connections (of large heads, say), took is
    // given back once it has gone, rather than kept by the allocator for the rest of the run.
    if (x.largest >= kLargeExchange || crowd_left) return_free_memory();
}

}  // namespace kavro
