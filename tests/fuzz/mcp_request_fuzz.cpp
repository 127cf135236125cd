// The MCP service's request reader on a real loopback connection: the bytes an agent could send,
// read as the listener reads them, and the body parsed as a JSON-RPC message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/request_reader.h"
#include "util/json.h"

namespace {

using boost::asio::ip::tcp;

struct Loopback {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Loopback loop;
    boost::system::error_code ec;
    tcp::socket client(loop.io);
    client.connect(loop.acceptor.local_endpoint(), ec);
    if (ec) return 0;
    tcp::socket server(loop.io);
    loop.acceptor.accept(server, ec);
    if (ec) return 0;
    // Closed with a reset: a million runs must not leave a million ports waiting in TIME_WAIT.
    client.set_option(tcp::socket::linger(true, 0), ec);
    server.set_option(tcp::socket::linger(true, 0), ec);
    boost::asio::write(client, boost::asio::buffer(data, size), ec);
    client.shutdown(tcp::socket::shutdown_send, ec);

    std::optional<kavro::McpHttpRequest> request;
    boost::asio::co_spawn(
        loop.io,
        [&]() -> boost::asio::awaitable<void> { request = co_await kavro::read_http_request(server); },
        boost::asio::detached);
    loop.io.restart();
    loop.io.run();
    if (request && !request->body_too_large) {
        // What is counted without building the value agrees with the value built.
        const auto outline = kavro::outline_json(request->body);
        const auto parsed = kavro::parse_json(request->body);
        if (outline.has_value() != parsed.has_value()) __builtin_trap();
        if (parsed) {
            if (outline->array_elements.has_value() != parsed->is_array()) __builtin_trap();
            if (parsed->is_array() && *outline->array_elements != parsed->size()) __builtin_trap();
            (void)kavro::dump_compact(*parsed);
        } else if (outline.message() != parsed.message()) {
            __builtin_trap();
        }
    }
    return 0;
}
