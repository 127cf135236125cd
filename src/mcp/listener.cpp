#include "mcp/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "mcp/connection_places.h"
#include "mcp/http_connection.h"
#include "platform/descriptor_limit.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

using asio::ip::tcp;

constexpr std::string_view kBindFailure = "无法在 127.0.0.1:{} 启动本地 MCP 服务：{}";
// How long a start waits for stopped listeners to let go of their sockets.
constexpr std::chrono::seconds kRetireWait{5};

// After an accept error (out of descriptors, above all) the loop pauses instead of spinning on it.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// While every opening is used, how often the loop looks again whether one has sent nothing for
// its grace (a closing connection wakes it at once).
constexpr std::chrono::milliseconds kRoomCheck{100};
// Descriptors the listener leaves to the rest of the program, at the least.
constexpr std::uint64_t kDescriptorReserve = 16;

bool is_loopback_peer(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

// The connections' rules for this process: the service's own, with fewer openings when the
// descriptors left would not leave room for the program's own files (the engine, settings, logs).
// The program raises its own limit to the most the system grants at start, so that as a rule the
// service's whole share fits.
McpPlaceRules place_rules(const McpServiceLimits& limits) {
    McpPlaceRules rules{limits.connections, limits.open_connections, limits.stall_grace,
                        limits.body_bytes_per_second, limits.silent_grace};
    if (const auto use = descriptor_use()) {
        const std::uint64_t reserve = std::max<std::uint64_t>(kDescriptorReserve, use->limit / 8);
        const std::uint64_t spare =
            use->limit > use->in_use + reserve ? use->limit - use->in_use - reserve : 1;
        rules.openings = static_cast<std::size_t>(std::min<std::uint64_t>(rules.openings, spare));
    }
    rules.openings = std::max<std::size_t>(rules.openings, 1);
    rules.places = std::min(rules.places, rules.openings);
    return rules;
}

// A connection of this loop's, counted by the program's exit from its accept.
void serve_connection(const McpContext& context, const McpServiceLimits& limits, McpConnectionPlaces& places,
                      tcp::socket stream, const Executor& executor) {
    boost::system::error_code peer_error;
    const auto peer = stream.remote_endpoint(peer_error);
    if (peer_error || !is_loopback_peer(peer)) {
        stream.close(peer_error);
        return;
    }
    asio::co_spawn(executor,
                   mcp_http_connection(std::move(stream), context, limits, places.enter(executor),
                                       mcp_store(context)->calls_at_exit.hold()),
                   asio::detached);
}

// The program ends: the peers that are still waiting to be accepted have sent their requests
// before it did, and hear an answer rather than a reset; then every connection that has sent
// nothing goes.
void take_in_the_last(const McpContext& context, const McpServiceLimits& limits, McpConnectionPlaces& places,
                      tcp::acceptor& acceptor, const Executor& executor) {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        tcp::socket stream(executor);
        acceptor.accept(stream, ec);
        if (!ec) serve_connection(context, limits, places, std::move(stream), executor);
    }
    places.program_ends();
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

awaitable<void> accept_loop(McpContext context, tcp::acceptor acceptor, std::shared_ptr<McpShutdownFlag> flag,
                            McpServiceLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    bool told_to_stop = false;
    const auto places = McpConnectionPlaces::create(place_rules(limits), executor);
    std::chrono::milliseconds pause = kFirstAcceptPause;
    asio::steady_timer timer(executor);
    // Waits at most `longest` for a connection to close or give its place back; true when the loop
    // is told to stop meanwhile.
    const auto wait_or_stop = [&](std::chrono::milliseconds longest) -> awaitable<bool> {
        auto freed = places->freed();
        timer.expires_after(longest);
        auto r = co_await (freed.wait() || timer.async_wait(asio::as_tuple(use_awaitable)) ||
                           flag->changes.async_receive(asio::as_tuple(use_awaitable)));
        co_return r.index() == 2 && flag->value.load();
    };
    try {
        for (;;) {
            // A wake of the flag's channel that arrives as another side of a race wins is lost
            // with that race; the value set before it is not.
            if (flag->value.load()) {
                told_to_stop = true;
                break;
            }
            if (!places->has_room()) {
                // Every opening is used: a newcomer waiting in the backlog may make one that has
                // stalled give way; until then it stays there.
                auto ready =
                    co_await (acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable)) ||
                              flag->changes.async_receive(asio::as_tuple(use_awaitable)));
                if (ready.index() == 1) {
                    if (flag->value.load()) {
                        told_to_stop = true;
                        break;
                    }
                    continue;
                }
                if (!places->make_room()) {
                    if (co_await wait_or_stop(kRoomCheck)) {
                        told_to_stop = true;
                        break;
                    }
                    continue;
                }
            }
            auto next = co_await (acceptor.async_accept(asio::as_tuple(use_awaitable)) ||
                                  flag->changes.async_receive(asio::as_tuple(use_awaitable)));
            if (next.index() == 1) {
                if (flag->value.load()) {
                    told_to_stop = true;
                    break;
                }
                continue;
            }
            auto [ec, stream] = std::get<0>(std::move(next));
            if (ec) {
                // Out of descriptors, above all: fewer connections from now on, and a pause until
                // one closes rather than a spin on the error.
                if (out_of_descriptors(ec)) places->descriptors_ran_out();
                if (co_await wait_or_stop(pause)) {
                    told_to_stop = true;
                    break;
                }
                pause = std::min(pause * 2, kLongestAcceptPause);
                continue;
            }
            pause = kFirstAcceptPause;
            serve_connection(context, limits, *places, std::move(stream), executor);
        }
    } catch (const std::exception&) {
        // Only a failure of the run time itself ends up here; the loop ends with it.
    }
    if (told_to_stop && flag->program_ends) {
        take_in_the_last(context, limits, *places, acceptor, executor);
        flag->program_ends.reset();
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    flag->receiver_alive.store(false);
    if (told_to_stop) {
        const auto store = mcp_store(context);
        store->listeners_stopping.fetch_sub(1);
        store->listener_ended.notify();
    }
}

awaitable<void> wait_for_stopped_listeners(McpStore& store) {
    const auto deadline = std::chrono::steady_clock::now() + kRetireWait;
    for (;;) {
        auto waiter = store.listener_ended.waiter();
        if (store.listeners_stopping.load() <= 0) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return;
        if (!co_await with_timeout(waiter.wait(), deadline - now)) co_return;
    }
}

}  // namespace

void McpShutdownFlag::set(bool v) {
    value.store(v);
    send_wake(changes);
}

void stop_mcp_server(McpStore& store, std::optional<ExitGate::Pass> program_ends) {
    {
        auto slot = store.shutdown_sender.lock();
        if (!slot.poisoned()) {
            std::shared_ptr<McpShutdownFlag> flag = std::move(*slot);
            slot->reset();
            if (flag && flag->receiver_alive.load()) {
                store.listeners_stopping.fetch_add(1);
                flag->program_ends = std::move(program_ends);
                flag->set(true);
            }
        }
    }
    auto status = store.server_status.lock();
    if (!status.poisoned()) status->listening = false;
}

awaitable<Result<std::uint16_t>> start_mcp_listener(McpContext context, std::uint16_t port,
                                                    McpServiceLimits limits) {
    const auto store = mcp_store(context);
    stop_mcp_server(*store);
    // A listener on the same port closes its socket a moment after being told; binding before
    // that would fail for no reason the user could see.
    co_await wait_for_stopped_listeners(*store);

    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(fill_text(kBindFailure, {std::to_string(port), ec.message()}));

    const auto bound = acceptor.local_endpoint(ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        co_return fail(ec.message());
    }
    const std::uint16_t bound_port = bound.port();

    auto flag = std::make_shared<McpShutdownFlag>(executor);
    {
        auto slot = store->shutdown_sender.lock();
        if (!slot.poisoned()) {
            // A start that overlapped this one stored its sender meanwhile: its loop is told to
            // stop rather than left serving with nobody able to stop it.
            if (*slot && (*slot)->receiver_alive.load()) {
                store->listeners_stopping.fetch_add(1);
                (*slot)->set(true);
            }
            *slot = flag;
        }
    }
    {
        auto status = store->server_status.lock();
        if (!status.poisoned()) {
            status->listening = true;
            status->port = bound_port;
        }
    }
    asio::co_spawn(executor, accept_loop(context, std::move(acceptor), std::move(flag), limits),
                   asio::detached);
    co_return bound_port;
}

awaitable<void> mcp_server_task(McpContext context, std::uint16_t port) {
    (void)co_await start_mcp_listener(std::move(context), port);
}

void start_mcp_service_when_enabled(AppContext& app) {
    // At start, whether or not the service is on: the engine, the files and the sockets of the
    // program all draw on the one limit.
    (void)raise_descriptor_limit();
    auto context = mcp_context(app);
    if (!context) return;
    const auto store = mcp_store(*context);
    std::uint16_t port = 0;
    {
        auto settings = store->settings.lock();
        if (settings.poisoned() || !settings->enabled) return;
        port = settings->port;
    }
    asio::co_spawn(context->executor, mcp_server_task(*context, port), asio::detached);
}

void stop_mcp_service_at_exit(AppContext& app) {
    const auto* store = app.state()->mcp_runtime.get();
    if (store == nullptr || !*store) return;
    (*store)->calls_at_exit.close();
    stop_mcp_server(**store, (*store)->calls_at_exit.hold());
    (*store)->calls_at_exit.stop_all();
}

bool wait_for_mcp_calls_at_exit(AppContext& app, std::chrono::steady_clock::time_point deadline) {
    const auto* store = app.state()->mcp_runtime.get();
    return store == nullptr || !*store || (*store)->calls_at_exit.wait_until(deadline);
}

void flush_mcp_settings_at_exit(AppContext& app, std::chrono::steady_clock::time_point deadline) {
    const auto* store = app.state()->mcp_runtime.get();
    if (store != nullptr && *store) (*store)->flush_settings(deadline);
}

}  // namespace kavro
