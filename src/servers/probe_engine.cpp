/*
 * Small helpers for code that runs a short-lived engine: a timed local connect, an exit code and a
 * file removal that does not report failure.
 */
#include "servers/probe_engine.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <system_error>

#include "util/async.h"

namespace kavro {

namespace {

awaitable<bool> accepts_connection(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // redirect_error puts a refused connection into ec instead of throwing.
    co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                  asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

}  // namespace

awaitable<bool> local_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
    auto accepted = co_await with_timeout(accepts_connection(port), limit);
    // No value means the limit passed first, which counts as not accepting.
    co_return accepted.value_or(false);
}

int engine_exit_code(const ExitStatus& status) {
    // A child killed by signal 9 gives 128 + 9 = 137.
    return status.exited() ? status.code : 128 + status.signal;
}

void remove_file_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace kavro
