// Reads the one HTTP/1.1 request of a connection to the local MCP endpoint within fixed bounds:
// lines of at most 8192 bytes in UTF-8, at most 64 header lines, a head (request line, header
// lines and the empty line that ends them) of at most 32768 bytes, a body of the declared
// Content-Length up to 524288 bytes. Nothing is ever written to the connection here.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/async.h"

namespace kavro {

inline constexpr std::size_t kMcpLineLimit = 8192;
inline constexpr std::size_t kMcpHeaderLineLimit = 64;
// The whole head, line ends included. Every opening may hold a head at once, so this bounds what
// a thousand of them hold together (some tens of megabytes) where 64 lines of 8192 bytes would
// allow half a gigabyte; an agent's head is a few hundred bytes, and common servers stop at 8 to
// 64 KB as well.
inline constexpr std::size_t kMcpHeadLimit = 32768;
inline constexpr std::size_t kMcpBodyLimit = 524288;

struct McpHttpRequest {
    std::string method;                                    // ASCII upper case
    std::string path;                                      // as sent, query included
    std::unordered_map<std::string, std::string> headers;  // trimmed lower-case name -> trimmed value
    std::string body;
    // The declared length, when it is within kMcpBodyLimit.
    std::size_t body_length = 0;
    // The declared length exceeded kMcpBodyLimit; no body byte was read.
    bool body_too_large = false;
};

// Why a request could not be read.
enum class McpReadFault {
    none,
    ended,             // the stream ended before the request was whole
    failed,            // the stream failed (the peer reset it, as a rule)
    line_too_long,     // 8192 bytes without a line feed
    not_utf8,          // a line that is not UTF-8
    no_path,           // a request line without a method and a path
    too_many_headers,  // more than 64 header lines
    head_too_large,    // more than 32768 bytes without the end of the head
};

// The connection behind an 8192-byte buffer that lives for the whole request. Bytes are read
// straight into it: a connection holds no other buffer of the kind while it waits for them.
class McpBufferedReader {
  public:
    explicit McpBufferedReader(asio::ip::tcp::socket& socket, std::function<void(std::size_t)> on_bytes = {});

    // One line with its line end (a last line cut off by the end of the stream is given as it
    // is); none at the end of the stream, on a read error, for bytes that are not UTF-8, or when
    // `limit` bytes hold no line feed.
    awaitable<std::optional<std::string>> read_line(std::size_t limit);
    // Exactly `n` bytes, the buffered ones first; none when the stream ends or fails before.
    awaitable<std::optional<std::string>> read_exact(std::size_t n);
    // Bytes read from the connection and not yet taken.
    std::size_t buffered() const { return buffered_.size(); }
    // Bytes read from the connection in all.
    std::uint64_t received() const { return received_; }
    // Why the last read gave nothing.
    McpReadFault fault() const { return fault_; }
    void set_fault(McpReadFault fault) { fault_ = fault; }

  private:
    enum class Filled { data, end, failed };
    // Reads what the connection has into the buffer, up to its capacity.
    awaitable<Filled> fill();
    void got(std::size_t n);

    asio::ip::tcp::socket& socket_;
    std::function<void(std::size_t)> on_bytes_;
    std::string buffered_;
    bool ended_ = false;
    std::uint64_t received_ = 0;
    McpReadFault fault_ = McpReadFault::none;
};

// The request, or none for everything the endpoint does not accept (the caller then closes
// without a reply). No time limit of its own: the caller bounds the whole read.
awaitable<std::optional<McpHttpRequest>> read_http_request(asio::ip::tcp::socket& socket);

// The same read in its two steps, for a caller that gives the head and the body time limits of
// their own: the request line and the headers (with `body_length` or the too-large mark, and no
// body yet), then the declared body into `request.body` (false when the stream ends or fails first).
awaitable<std::optional<McpHttpRequest>> read_http_head(McpBufferedReader& reader);
awaitable<bool> read_http_body(McpBufferedReader& reader, McpHttpRequest& request);

// The declared body length: digits with one optional leading "+", fitting in 64 bits; 0 for
// anything else.
std::uint64_t parse_content_length(std::string_view value);

}  // namespace kavro
