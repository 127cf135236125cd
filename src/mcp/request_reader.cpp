/*
 * Turns the bytes of a socket into one request in two steps that must run in order on the same
 * reader: read_http_head takes lines up to the empty one, then read_http_body takes the declared
 * body. Body bytes that arrive along with the head wait in the reader's buffer, which is why the
 * steps share it. A step that fails leaves its reason in the reader's fault. read_http_request
 * owns its reader, so its caller learns only that there is no request.
 */
#include "mcp/request_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <limits>

#include "core/storage.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

constexpr std::size_t kBufferCapacity = 8192;

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

McpBufferedReader::McpBufferedReader(asio::ip::tcp::socket& socket, std::function<void(std::size_t)> on_bytes)
    : socket_(socket), on_bytes_(std::move(on_bytes)) {
    // Its whole size at once, so that filling it never grows it past its bound.
    buffered_.reserve(kBufferCapacity);
}

// A full buffer answers `data` without reading. read_line therefore needs a limit no greater than
// kBufferCapacity: with a larger one, a full buffer without a line feed would make it loop
// forever.
awaitable<McpBufferedReader::Filled> McpBufferedReader::fill() {
    const std::size_t held = buffered_.size();
    if (held >= kBufferCapacity) co_return Filled::data;
    // Once the peer has ended its side, nothing more can come; a second read would only wait.
    if (ended_) co_return Filled::end;
    // The string is stretched so that the socket can write behind the held bytes, then cut back to
    // what is real: 100 held and 50 read leave 150, and an error leaves the 100.
    buffered_.resize(kBufferCapacity);
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buffered_.data() + held, kBufferCapacity - held), asio::as_tuple(use_awaitable));
    buffered_.resize(held + (ec ? 0 : n));
    if (ec == asio::error::eof || (!ec && n == 0)) {
        ended_ = true;
        co_return Filled::end;
    }
    if (ec) co_return Filled::failed;
    got(n);
    co_return Filled::data;
}

void McpBufferedReader::got(std::size_t n) {
    received_ += n;
    if (on_bytes_) on_bytes_(n);
}

awaitable<std::optional<std::string>> McpBufferedReader::read_line(std::size_t limit) {
    // Bytes before `searched` are known to hold no line feed, so each round looks only at those
    // that came since.
    std::size_t searched = 0;
    for (;;) {
        const std::size_t window = std::min(buffered_.size(), limit);
        const std::size_t lf = buffered_.find('\n', searched);
        // The line feed itself counts towards the limit: with a limit of 10 it may stand at index
        // 9 at the latest. One found further on is treated as if the line had none.
        if (lf != std::string::npos && lf < window) {
            std::string line = buffered_.substr(0, lf + 1);
            buffered_.erase(0, lf + 1);
            if (!is_valid_utf8(line)) {
                fault_ = McpReadFault::not_utf8;
                co_return std::nullopt;
            }
            co_return line;
        }
        if (window >= limit) {
            fault_ = McpReadFault::line_too_long;
            co_return std::nullopt;
        }
        searched = buffered_.size();
        const Filled filled = co_await fill();
        if (filled == Filled::failed) {
            fault_ = McpReadFault::failed;
            co_return std::nullopt;
        }
        if (filled == Filled::end) {
            if (buffered_.empty()) {
                fault_ = McpReadFault::ended;
                co_return std::nullopt;
            }
            // A last line that the end of the stream cuts off before its line feed still counts.
            std::string line = std::move(buffered_);
            buffered_.clear();
            if (!is_valid_utf8(line)) {
                fault_ = McpReadFault::not_utf8;
                co_return std::nullopt;
            }
            co_return line;
        }
    }
}

// Allocates all `n` bytes before any arrive, so the caller must bound `n`; read_http_head does so
// with kMcpBodyLimit. Bytes past the buffered ones go straight into the result, and no more than
// the remainder is asked for. On failure the bytes already taken are lost.
awaitable<std::optional<std::string>> McpBufferedReader::read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = std::min(n, buffered_.size());
    std::copy_n(buffered_.data(), have, out.data());
    buffered_.erase(0, have);
    // Piece by piece, so that the pace of a long body shows as it comes.
    while (have < n) {
        if (ended_) {
            fault_ = McpReadFault::ended;
            co_return std::nullopt;
        }
        auto [ec, got_now] = co_await socket_.async_read_some(asio::buffer(out.data() + have, n - have),
                                                              asio::as_tuple(use_awaitable));
        if (ec == asio::error::eof || (!ec && got_now == 0)) {
            ended_ = true;
            continue;
        }
        if (ec) {
            fault_ = McpReadFault::failed;
            co_return std::nullopt;
        }
        have += got_now;
        // Only bytes fresh from the socket are counted here; the buffered ones were counted when
        // fill read them.
        got(got_now);
    }
    co_return out;
}

std::uint64_t parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return 0;
    std::uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `n` never wraps. With n = 1844674407370955161 a next digit
        // of 5 still fits and gives the 64-bit maximum, while a 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

awaitable<std::optional<McpHttpRequest>> read_http_head(McpBufferedReader& reader) {
    // Each line may take what is left of the head's bound, up to a line's own; a line that the
    // head's bound cuts short makes the head too large.
    std::size_t head_left = kMcpHeadLimit;
    // After 30000 bytes of head, 2768 are left, so a line of 3000 bytes fails at that smaller
    // limit and is reported as head_too_large. With nothing left the limit is 0 and the read fails
    // without waiting for the socket.
    const auto next_line = [&reader, &head_left]() -> awaitable<std::optional<std::string>> {
        const std::size_t limit = std::min(kMcpLineLimit, head_left);
        auto line = co_await reader.read_line(limit);
        if (line) {
            head_left -= line->size();
        } else if (reader.fault() == McpReadFault::line_too_long && limit < kMcpLineLimit) {
            reader.set_fault(McpReadFault::head_too_large);
        }
        co_return line;
    };
    auto request_line = co_await next_line();
    if (!request_line) co_return std::nullopt;
    const auto parts = split_unicode_whitespace(trim_unicode_whitespace(*request_line));
    // A blank first line also ends here. Anything after the path, the protocol version included,
    // is not looked at.
    if (parts.size() < 2) {
        reader.set_fault(McpReadFault::no_path);
        co_return std::nullopt;
    }

    McpHttpRequest request;
    request.method = ascii_upper(parts[0]);
    request.path = std::string(parts[1]);

    bool ended = false;
    // One pass more than the header limit, so that 64 header lines can still be followed by the
    // empty line. Lines without a colon are skipped but use up a pass too.
    for (std::size_t pass = 0; pass <= kMcpHeaderLineLimit; ++pass) {
        auto line = co_await next_line();
        if (!line) co_return std::nullopt;
        const std::string_view trimmed = trim_unicode_whitespace(*line);
        if (trimmed.empty()) {
            ended = true;
            break;
        }
        const auto colon = trimmed.find(':');
        if (colon == std::string_view::npos) continue;
        // Only the first colon splits, so a Host value keeps its port. A repeated name keeps the
        // last value.
        request.headers[ascii_lower(trim_unicode_whitespace(trimmed.substr(0, colon)))] =
            std::string(trim_unicode_whitespace(trimmed.substr(colon + 1)));
    }
    if (!ended) {
        reader.set_fault(McpReadFault::too_many_headers);
        co_return std::nullopt;
    }

    std::uint64_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = parse_content_length(it->second);
    if (length > kMcpBodyLimit)
        request.body_too_large = true;
    else
        request.body_length = static_cast<std::size_t>(length);
    co_return request;
}

// True does not mean that a body was read: an oversized one is left on the connection, so the
// caller must look at body_too_large as well.
awaitable<bool> read_http_body(McpBufferedReader& reader, McpHttpRequest& request) {
    if (request.body_too_large || request.body_length == 0) co_return true;
    auto body = co_await reader.read_exact(request.body_length);
    if (!body) co_return false;
    request.body = std::move(*body);
    co_return true;
}

awaitable<std::optional<McpHttpRequest>> read_http_request(asio::ip::tcp::socket& socket) {
    McpBufferedReader reader(socket);
    auto request = co_await read_http_head(reader);
    if (!request) co_return std::nullopt;
    if (!co_await read_http_body(reader, *request)) co_return std::nullopt;
    co_return request;
}

}  // namespace kavro
