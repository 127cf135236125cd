// The request reader over a real loopback connection: what it accepts, how it splits lines and
// headers, and every malformed or oversized request it turns into no request.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "mcp/request_reader.h"

using namespace kavro;
using boost::asio::ip::tcp;

namespace {

// Sends `bytes` on one end of a fresh loopback connection (then ends that side) and reads a request
// from the other end.
std::optional<McpHttpRequest> read_from(const std::string& bytes, bool end_after = true) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);

    std::thread writer([&] {
        boost::system::error_code ec;
        boost::asio::write(client, boost::asio::buffer(bytes), ec);
        if (end_after) client.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::optional<McpHttpRequest> out;
    boost::asio::co_spawn(
        io, [&]() -> awaitable<void> { out = co_await read_http_request(server); }, boost::asio::detached);
    io.run();
    boost::system::error_code ec;
    server.close(ec);  // unblocks a writer whose bytes were never read
    writer.join();
    return out;
}

std::string request_with_headers(const std::string& header_lines) {
    return "POST /mcp HTTP/1.1\r\n" + header_lines + "\r\n";
}

}  // namespace

TEST(McpRequestReader, RequestLineMethodPathAndHeaders) {
    auto r = read_from(
        "post /mcp?x=1&Y=2 HTTP/1.1\r\n"
        "  Host :  127.0.0.1:38410  \r\n"
        "X-Custom: a: b\r\n"
        "x-custom: later\r\n"
        "Weird Name : v\r\n"
        ": empty name\r\n"
        "no colon here\r\n"
        "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/mcp?x=1&Y=2");
    EXPECT_EQ(r->headers.at("host"), "127.0.0.1:38410");
    EXPECT_EQ(r->headers.at("x-custom"), "later");
    EXPECT_EQ(r->headers.at("weird name"), "v");
    EXPECT_EQ(r->headers.at(""), "empty name");
    EXPECT_EQ(r->headers.size(), 4u);
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->body_too_large);
}

TEST(McpRequestReader, TabSeparatedRequestLineWithoutVersionAndBareLineFeeds) {
    auto r = read_from("gEt\t/sse\nHost: localhost\n\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/sse");
}

TEST(McpRequestReader, BodyOfTheDeclaredLengthOnly) {
    auto r = read_from("POST /mcp HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello and more");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    // Bytes that are not UTF-8 are fine inside a body.
    auto binary =
        read_from("POST /mcp HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + std::string("\xff\xfe\x00", 3));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->body, std::string("\xff\xfe\x00", 3));
}

TEST(McpRequestReader, DeclaredLengths) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"+12", 12},
        {"12", 12},
        {"-1", 0},
        {"0x10", 0},
        {"12abc", 0},
        {"", 0},
        {"+", 0},
        {"1 2", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << c.value;
}

TEST(McpRequestReader, BodySizeLimit) {
    const std::string at_limit(kMcpBodyLimit, 'a');
    auto full = read_from("POST /mcp HTTP/1.1\r\nContent-Length: 524288\r\n\r\n" + at_limit);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->body_too_large);
    EXPECT_EQ(full->body.size(), kMcpBodyLimit);

    // Over the limit: marked at once, nothing read, even when the bytes never come.
    auto over = read_from("POST /mcp HTTP/1.1\r\nContent-Length: 524289\r\n\r\n", false);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->body_too_large);
    EXPECT_TRUE(over->body.empty());
}

TEST(McpRequestReader, LineLengthLimit) {
    // 8191 bytes and the line feed fit; with CR LF, 8190 bytes before them.
    const std::string name_prefix = "X: ";
    auto exactly = read_from(request_with_headers(name_prefix + std::string(8191 - 3, 'v') + "\n"));
    ASSERT_TRUE(exactly);
    EXPECT_EQ(exactly->headers.at("x").size(), 8188u);
    EXPECT_TRUE(read_from(request_with_headers(name_prefix + std::string(8190 - 3, 'v') + "\r\n")));
    EXPECT_FALSE(read_from(request_with_headers(name_prefix + std::string(8191 - 3, 'v') + "\r\n")));
    EXPECT_FALSE(read_from(request_with_headers(name_prefix + std::string(8192 - 3, 'v') + "\n")));
    // A request line of 8192 bytes without its line feed.
    EXPECT_FALSE(read_from("GET /" + std::string(8191, 'p') + "\r\n\r\n"));
}

TEST(McpRequestReader, HeaderLineCount) {
    std::string sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four += "no colon " + std::to_string(i) + "\r\n";
    EXPECT_TRUE(read_from(request_with_headers(sixty_four)));
    EXPECT_FALSE(read_from(request_with_headers(sixty_four + "X-One-More: 1\r\n")));
}

TEST(McpRequestReader, HeadSizeLimit) {
    // `full_lines` header lines of 8192 bytes with CR LF, then one that makes the head `head` bytes.
    const auto head_of = [](std::size_t head, std::size_t full_lines) {
        std::string lines;
        for (std::size_t i = 0; i < full_lines; ++i) {
            const std::string name = "X-" + std::to_string(i) + ": ";
            lines += name + std::string(8192 - name.size() - 2, 'v') + "\r\n";
        }
        const std::size_t rest = head - std::string("POST /mcp HTTP/1.1\r\n\r\n").size() - lines.size();
        return request_with_headers(lines + "Y: " + std::string(rest - 5, 'w') + "\r\n");
    };
    ASSERT_EQ(head_of(kMcpHeadLimit, 3).size(), kMcpHeadLimit);
    const struct {
        const char* what;
        std::string bytes;
        McpReadFault fault;
    } cases[] = {
        {"a head of the bound", head_of(kMcpHeadLimit, 3), McpReadFault::none},
        {"one byte more", head_of(kMcpHeadLimit + 1, 3), McpReadFault::head_too_large},
        {"62 lines of the line bound", head_of(22 + 62 * 8192 + 100, 62), McpReadFault::head_too_large},
        {"a line too long within the bound", request_with_headers("X: " + std::string(9000, 'v') + "\r\n"),
         McpReadFault::line_too_long},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io), server(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        std::thread writer([&] {
            boost::system::error_code ec;
            boost::asio::write(client, boost::asio::buffer(c.bytes), ec);
            client.shutdown(tcp::socket::shutdown_send, ec);
        });
        std::optional<McpHttpRequest> out;
        McpReadFault fault = McpReadFault::none;
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                McpBufferedReader reader(server);
                out = co_await read_http_head(reader);
                fault = reader.fault();
            },
            boost::asio::detached);
        io.run();
        boost::system::error_code ec;
        server.close(ec);
        writer.join();
        EXPECT_EQ(out.has_value(), c.fault == McpReadFault::none) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
}

TEST(McpRequestReader, MalformedRequestsGiveNoRequest) {
    const std::pair<const char*, std::string> cases[] = {
        {"nothing at all", ""},
        {"empty first line", "\r\nPOST /mcp HTTP/1.1\r\n\r\n"},
        {"white space only", "   \t \r\n\r\n"},
        {"one token", "POST\r\n\r\n"},
        {"stream ends inside the headers", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n"},
        {"last header line cut off", "POST /mcp HTTP/1.1\r\nHost: localhost"},
        {"request line not UTF-8", "POST /m\xff HTTP/1.1\r\n\r\n"},
        {"header line not UTF-8", "POST /mcp HTTP/1.1\r\nX: \xc3\x28\r\n\r\n"},
        {"body shorter than declared", "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(read_from(bytes)) << what;
}

TEST(McpRequestReader, OddLengthsCountAsNoBody) {
    for (const char* value : {"-5", "abc", "", "0x20", "99999999999999999999999"}) {
        auto r = read_from(std::string("POST /mcp HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\n{}");
        ASSERT_TRUE(r) << value;
        EXPECT_TRUE(r->body.empty()) << value;
        EXPECT_FALSE(r->body_too_large) << value;
    }
}
