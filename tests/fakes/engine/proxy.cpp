/*
 * Accepts SOCKS5 and HTTP proxy clients on loopback ports, picks an outbound for each request by
 * the route rules and relays bytes both ways. Proxy::start opens the acceptors and spawns an
 * accept_loop for each one; an accepted socket gets its own session coroutine, which looks at the
 * first byte and hands the client to socks5 or http. Those parse the target and call open, which
 * routes, sniffs where a rule asks for it, and dials, with dial calling itself through selectors
 * and detours. Failures travel as exceptions: a DialFailure carries a kind that the handlers turn
 * into a protocol answer, and session logs what it catches. Config and Switches are held by
 * reference, so they have to outlive the running coroutines.
 */
#include "proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "log.h"
#include "sniff.h"

namespace standin {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// The limit holds for each address and not for the whole dial: a name with two silent addresses
// takes up to 20 seconds to fail.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Why a dial failed, in the terms the inbound protocols answer with.
enum class FailKind { General, Refused, Unreachable, NotAllowed, Dropped };

// The text ends up in the log line that session writes, while the kind alone decides what the
// client is told. The handlers catch this type and no other, so an error that should reach the
// client as a proper answer has to be thrown as a DialFailure.
struct DialFailure : std::runtime_error {
    DialFailure(const std::string& text, FailKind k) : std::runtime_error(text), kind(k) {}
    FailKind kind;
};

// Client closed before saying anything: a readiness check, nothing to log.
struct QuietClose : std::runtime_error {
    // The text is never shown: session catches this type ahead of std::exception and writes a
    // debug line of its own instead of an error.
    QuietClose() : std::runtime_error("closed") {}
};

// A socket plus the bytes already read from it but not yet consumed.
struct Stream {
    tcp::socket socket;
    // Reads take whatever the socket has ready, so bytes beyond the current message collect here.
    // Code that goes back to the bare socket, as pump does, has to send these on first or they are
    // lost.
    std::string buffer;

    explicit Stream(tcp::socket s) : socket(std::move(s)) {}

    // Leaves the bytes in the buffer, so fill(1) works as a peek. It may gather more than asked,
    // and returns at once when enough is already there. End of stream is thrown as an error by the
    // read.
    awaitable<void> fill(std::size_t at_least) {
        std::array<char, 4096> chunk;
        while (buffer.size() < at_least) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), use_awaitable);
            buffer.append(chunk.data(), n);
        }
    }
    // Hands out exactly n bytes and keeps the surplus: with 10 bytes buffered, take(4) returns the
    // first 4 and leaves 6 for the next call. take(0) gives an empty string without touching the
    // socket.
    awaitable<std::string> take(std::size_t n) {
        co_await fill(n);
        std::string out = buffer.substr(0, n);
        buffer.erase(0, n);
        co_return out;
    }
    // Reads up to and including the blank line that ends an HTTP head.
    awaitable<std::string> head() {
        std::array<char, 4096> chunk;
        for (;;) {
            // The buffer is searched before any read, because the whole head may have arrived
            // together with the byte that session peeked at. Reading first could then wait for a
            // client that has nothing more to send.
            auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The 4 is the length of the blank-line mark itself. What follows it, a request
                // body or early tunnel data, stays buffered for relay.
                std::string out = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                co_return out;
            }
            // Tested before each read, so the buffer can pass the limit by one chunk: at exactly
            // 65536 bytes another read of up to 4096 is still made, and a head that ends within it
            // is accepted.
            if (buffer.size() > kMaxHead) throw std::runtime_error("request head too large");
            std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), use_awaitable);
            buffer.append(chunk.data(), n);
        }
    }
    // The string is taken by reference and has to live until the write is done. A temporary in the
    // awaited expression does, since it is destroyed only when the full expression ends.
    awaitable<void> write(const std::string& data) {
        co_await asio::async_write(socket, asio::buffer(data), use_awaitable);
    }
};

// Changes ASCII letters only and does not depend on the locale, which is enough for host names,
// header names and the URL scheme.
std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Takes bare addresses: "::1" passes while "[::1]" does not, so the request parsers strip the
// brackets before the host gets here.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// A colon in the host can only mean IPv6 here, and brackets then keep the port apart: "::1" and
// 443 give "[::1]:443", "example.com" and 443 give "example.com:443".
std::string host_port(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string endpoint_text(const tcp::endpoint& ep) {
    return host_port(ep.address().to_string(), ep.port());
}

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters: "a:b" is 0x613A62, cut into the
    // 6-bit values 24, 19, 41 and 34, which gives "YTpi". The casts to unsigned char keep bytes
    // above 127 from spreading their sign over the other bits.
    while (i + 2 < in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
        i += 3;
    }
    // A leftover of one or two bytes is padded to four characters: "a" gives "YQ==" and "a:" gives
    // "YTo=". Empty input and a multiple of three match neither branch.
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// "host:port" or "[v6]:port".
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
    // On failure the host may already have been overwritten, while the port is set only on
    // success. A caller that carries on after false has to set both again, as the absolute-form
    // branch of http does.
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        // The closing bracket has to be followed by a colon, so "[::1]" without a port fails. For
        // "[::1]:443" the bracket is at index 4, the host is the 3 characters from index 1 and the
        // port text starts at index 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Five digits at most keep the sum below from overflowing; the range test after the loop then
    // turns away 0 and values such as 70000.
    if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
    unsigned long p = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
    return true;
}

// How a simulated server behaves, from the first label of its host name.
struct Behaviour {
    // At most one of these is set for a server, since each is matched against the same single
    // label. A server with none of them works at once.
    bool dead = false;
    bool hang = false;
    bool drop = false;
    long delay_ms = 0;
};

Behaviour behaviour_of(const std::string& server) {
    Behaviour b;
    // Only the text before the first dot counts, in any letter case: "Dead.example.com" gives
    // "dead". Without a dot the whole name is the label.
    std::string label = lower(server.substr(0, server.find('.')));
    if (label == "dead") b.dead = true;
    if (label == "hang") b.hang = true;
    if (label == "drop") b.drop = true;
    // The size test asks for one to six digits after "slow-", so the delay stays at or below
    // 999999 ms. "slow-250.example" waits 250 ms, while "slow-2x" has a character that is no digit
    // and brings no delay.
    if (label.rfind("slow-", 0) == 0 && label.size() > 5 && label.size() < 12) {
        long ms = 0;
        bool digits = true;
        for (char c : label.substr(5)) {
            if (c < '0' || c > '9')
                digits = false;
            else
                ms = ms * 10 + (c - '0');
        }
        if (digits) b.delay_ms = ms;
    }
    return b;
}

awaitable<void> sleep_ms(long ms) {
    // The timer runs on the executor of the calling coroutine, so the wait suspends this
    // connection and leaves the thread free for the others.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(use_awaitable);
}

// Copies one direction until end of stream or an error. Errors go into ec and are not thrown,
// because relay joins two pumps with && and an exception in one would cancel the other while it
// still has data to deliver.
awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 32 * 1024> chunk;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(chunk.data(), n),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    boost::system::error_code ignored;
    // Passes the end of stream on as a half-close: the receiver learns that no more comes, while
    // the opposite direction stays open. A client that ends its sending side after the request
    // still gets the answer this way.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Lives in the session's coroutine frame and is passed down by reference through routing and
// dialling, so every log line of a connection bears the same number and age.
struct Connection {
    std::uint64_t id = 0;
    Clock::time_point start;
    std::string inbound_name;  // "inbound/mixed[mixed-in]"
    void log(Level level, const std::string& text) const { Log::instance().conn(level, id, start, text); }
};

}  // namespace

struct Proxy::Impl {
    asio::io_context& io;
    const Config& config;
    const Switches& switches;
    // Held by pointer because each accept_loop keeps a reference to its acceptor. The vector may
    // move its elements as it grows, but the acceptors stay where they are.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::atomic<std::uint64_t> next_id{1};

    Impl(asio::io_context& i, const Config& c, const Switches& s) : io(i), config(c), switches(s) {}

    // ---- names ----

    awaitable<std::vector<asio::ip::address>> resolve(const std::string& host, const Connection& conn,
                                                      bool log_it) {
        std::vector<asio::ip::address> out;
        boost::system::error_code ec;
        // A literal address needs no lookup: it skips the host table as well as the resolver and
        // writes no dns line.
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            out.push_back(literal);
            co_return out;
        }
        std::string name = lower(host);
        bool mapped = false;
        // Entries are tried in order and the first hit with a parsable address wins, so a "*"
        // entry placed early hides those after it. A hit with an unparsable address is passed
        // over. The patterns are compared as written against the lowercased name.
        for (const auto& [pattern, address] : switches.hosts) {
            // A "*." pattern covers the bare domain and what lies below it. "*.example.com" has 13
            // characters, so the last 12 of the name are compared with ".example.com":
            // "a.example.com" and "example.com" hit, "badexample.com" does not because the dot is
            // part of the comparison.
            bool hit =
                pattern == "*" || pattern == name ||
                (pattern.rfind("*.", 0) == 0 &&
                 (name == pattern.substr(2) || (name.size() > pattern.size() - 1 &&
                                                name.compare(name.size() - (pattern.size() - 1),
                                                             pattern.size() - 1, pattern.substr(1)) == 0)));
            if (!hit) continue;
            auto a = asio::ip::make_address(address, ec);
            if (!ec) {
                out.push_back(a);
                mapped = true;
                break;
            }
        }
        if (!mapped) {
            tcp::resolver resolver(co_await asio::this_coro::executor);
            // The system resolver is asked only when no table entry applied. The error is
            // redirected so that it can be rethrown as a DialFailure, which the inbound handlers
            // know how to answer.
            auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
            if (ec) throw DialFailure("lookup " + host + ": " + ec.message(), FailKind::Unreachable);
            for (const auto& r : results) {
                auto a = r.endpoint().address();
                // Drops repeated addresses, so that connect does not try the same one twice, and
                // keeps the resolver's order, which is the order of the attempts.
                if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
            }
        }
        if (out.empty()) throw DialFailure("lookup " + host + ": no such host", FailKind::Unreachable);
        if (log_it) {
            for (const auto& a : out) {
                const char* rr = a.is_v4() ? "A" : "AAAA";
                conn.log(Level::Info, std::string("dns: exchanged ") + rr + " " + name + ". 60 IN " + rr +
                                          " " + a.to_string());
            }
        }
        co_return out;
    }

    // Tries the addresses one after another and returns the first that connects. When none does,
    // the exception names the requested host and the reason noted last. An empty list fails with
    // "no address".
    awaitable<tcp::socket> connect(const std::vector<asio::ip::address>& addresses, const std::string& host,
                                   std::uint16_t port) {
        auto ex = co_await asio::this_coro::executor;
        std::string last = "no address";
        FailKind kind = FailKind::Unreachable;
        for (const auto& a : addresses) {
            // Skipped before a socket is opened, so nothing leaves the machine under this switch.
            // A later loopback address in the list still gets its turn.
            if (switches.loopback_only && !a.is_loopback()) {
                last = "network is unreachable (the stand-in engine dials loopback addresses only)";
                continue;
            }
            tcp::socket sock(ex);
            asio::steady_timer timer(ex, kConnectTimeout);
            boost::system::error_code ec;
            // The || ends with the first operation that succeeds and cancels the other. Because
            // the connect error is redirected into ec, a refused connect counts as finished at
            // once; if it were thrown, the race would go on until the timer ran out.
            auto done = co_await (
                sock.async_connect(tcp::endpoint(a, port), asio::redirect_error(use_awaitable, ec)) ||
                timer.async_wait(use_awaitable));
            if (done.index() == 1) {
                last = "i/o timeout";
                kind = FailKind::Unreachable;
                continue;
            }
            if (!ec) co_return sock;
            last = "connect: " + ec.message();
            kind = ec == asio::error::connection_refused ? FailKind::Refused : FailKind::Unreachable;
        }
        throw DialFailure("dial tcp " + host_port(host, port) + ": " + last, kind);
    }

    // ---- outbounds ----

    const Outbound& outbound(const std::string& tag) const {
        // Turns an unknown tag into a DialFailure, so a wrong tag in a route or detour becomes an
        // answer to the client. The reference points into the config, which has to stay unchanged
        // while connections run.
        const Outbound* o = find_outbound(config, tag);
        if (!o) throw DialFailure("outbound not found: " + tag, FailKind::General);
        return *o;
    }

    // A connection to host:port through `detour`, or straight when there is none.
    awaitable<Stream> dial_via(const std::string& detour, const std::string& host, std::uint16_t port,
                               const Connection& conn, int depth) {
        // The host given here is what the detour should reach, usually an upstream proxy and not
        // the client's target. Adding to the depth lets the loop check in dial see chains of
        // detours too.
        if (!detour.empty()) co_return co_await dial(outbound(detour), host, port, conn, depth + 1);
        auto addresses = co_await resolve(host, conn, true);
        co_return Stream(co_await connect(addresses, host, port));
    }

    awaitable<Stream> dial(const Outbound& ob, const std::string& host, std::uint16_t port,
                           const Connection& conn, int depth) {
        // Selectors and detours can point back at each other, and the depth is what ends that. An
        // outbound that leads to itself runs at depths 0 to 8 and throws at 9.
        if (depth > 8) throw DialFailure("detour loop at outbound[" + ob.tag + "]", FailKind::General);
        std::string name = "outbound/" + ob.type + "[" + ob.tag + "]";
        // The outbound chosen by the route is logged at info; those reached through a selector or
        // detour come at debug, so a connection shows one outbound line at the default level.
        Level level = depth == 0 ? Level::Info : Level::Debug;
        std::string target = host_port(host, port);

        if (ob.type == "direct") {
            // The lookup comes before the log line, so a name that does not resolve fails without
            // an "outbound connection" line.
            auto addresses = co_await resolve(host, conn, true);
            conn.log(level, name + ": outbound connection to " + target);
            co_return Stream(co_await connect(addresses, host, port));
        }
        if (ob.type == "block" || ob.type == "dns") {
            conn.log(level, name + ": blocked connection to " + target);
            // NotAllowed reaches a SOCKS5 client as code 2 and an HTTP client as 403, the same as
            // a reject rule.
            throw DialFailure("blocked by " + name, FailKind::NotAllowed);
        }
        conn.log(level, name + ": outbound connection to " + target);
        if (ob.type == "selector" || ob.type == "urltest") {
            // Both group types choose alike: the default member if one is named, else the first.
            // Nothing is measured for urltest, so the choice does not change between connections.
            const std::string& member = ob.default_member.empty() ? ob.members.front() : ob.default_member;
            co_return co_await dial(outbound(member), host, port, conn, depth + 1);
        }
        auto server_port = static_cast<std::uint16_t>(ob.server_port);
        if (ob.type == "socks") co_return co_await socks_connect(ob, host, port, conn, depth);
        if (ob.type == "http") co_return co_await http_connect(ob, host, port, conn, depth);

        // Every other protocol: the server is simulated; it dials the target itself.
        Behaviour b = behaviour_of(ob.server);
        // The server name serves for log and error texts and for the behaviour read from its first
        // label. It is never looked up or contacted.
        std::string server = host_port(ob.server, server_port);
        if (b.dead)
            throw DialFailure("dial tcp " + server + ": connect: connection refused", FailKind::Refused);
        if (b.hang) {
            // One hour, so in practice the client gives up first. The throw afterwards keeps the
            // path from falling through to a successful dial.
            co_await sleep_ms(3'600'000);
            throw DialFailure("dial tcp " + server + ": i/o timeout", FailKind::Unreachable);
        }
        if (b.delay_ms > 0) co_await sleep_ms(b.delay_ms);
        // Comes out as Dropped, for which the tunnel handlers send their success reply and then
        // close, as if the server had taken the connection and broken it off.
        if (b.drop) throw DialFailure(name + ": connection closed by server " + server, FailKind::Dropped);
        // With a detour the client's target goes straight to that outbound, since there is no real
        // server in between to be reached through it.
        if (!ob.detour.empty()) co_return co_await dial(outbound(ob.detour), host, port, conn, depth + 1);
        // The lookup is not logged because it stands for one made by the simulated server; a dns
        // line would claim that the engine had resolved the name itself.
        auto addresses = co_await resolve(host, conn, false);
        co_return Stream(co_await connect(addresses, host, port));
    }

    awaitable<Stream> socks_connect(const Outbound& ob, const std::string& host, std::uint16_t port,
                                    const Connection& conn, int depth) {
        auto up =
            co_await dial_via(ob.detour, ob.server, static_cast<std::uint16_t>(ob.server_port), conn, depth);
        bool auth = !ob.username.empty();
        // The lengths are given because the greetings hold zero bytes, at which a plain C string
        // would end. With a user name two methods are offered, none (0) and password (2); without
        // one, just none.
        std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        co_await up.write(hello);
        std::string choice = co_await up.take(2);
        if (choice[0] != 5) throw DialFailure("socks5: bad server greeting", FailKind::General);
        // The server's choice counts only if it was offered: 2 is followed by the user name
        // exchange, 0 goes straight on to the request, and anything else, 2 without credentials
        // among them, is an error.
        if (choice[1] == 2 && auth) {
            std::string msg = "\x01";
            msg += static_cast<char>(ob.username.size() & 0xFF);
            msg += ob.username.substr(0, 255);
            msg += static_cast<char>(ob.password.size() & 0xFF);
            msg += ob.password.substr(0, 255);
            co_await up.write(msg);
            std::string status = co_await up.take(2);
            if (status[1] != 0) throw DialFailure("socks5: authentication failed", FailKind::NotAllowed);
        } else if (choice[1] != 0) {
            throw DialFailure("socks5: no acceptable authentication method", FailKind::NotAllowed);
        }
        std::string req("\x05\x01\x00", 3);
        boost::system::error_code ec;
        // The address type follows the form of the host: an IPv4 literal is sent as 4 bytes, an
        // IPv6 literal as 16, and a name goes out unresolved behind a length byte, which leaves
        // the lookup to the upstream server.
        auto literal = asio::ip::make_address(host, ec);
        if (!ec && literal.is_v4()) {
            req += '\x01';
            auto b = literal.to_v4().to_bytes();
            req.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else if (!ec) {
            req += '\x04';
            auto b = literal.to_v6().to_bytes();
            req.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else {
            req += '\x03';
            req += static_cast<char>(host.size() & 0xFF);
            req += host.substr(0, 255);
        }
        // High byte first, as the protocol wants it: 443 is sent as 1 and 187.
        req += static_cast<char>(port >> 8);
        req += static_cast<char>(port & 0xFF);
        co_await up.write(req);
        std::string reply = co_await up.take(4);
        if (reply[1] != 0) {
            int code = static_cast<unsigned char>(reply[1]);
            // Translates the upstream code into a kind, so that the client hears a matching
            // reason: 5 stays a refusal, 2 a ban by rule, and every other code counts as
            // unreachable.
            throw DialFailure("socks5: server answered " + std::to_string(code), code == 5 ? FailKind::Refused
                                                                                 : code == 2
                                                                                     ? FailKind::NotAllowed
                                                                                     : FailKind::Unreachable);
        }
        // The reply goes on with the bound address and port, which nobody needs but which have to
        // be consumed, or relay would hand them to the client as data. A name of 11 bytes leaves
        // 11 + 2 = 13 bytes after its length byte.
        std::size_t rest = 0;
        if (reply[3] == 1)
            rest = 4 + 2;
        else if (reply[3] == 4)
            rest = 16 + 2;
        else if (reply[3] == 3)
            rest = static_cast<unsigned char>((co_await up.take(1))[0]) + 2u;
        else
            throw DialFailure("socks5: bad reply", FailKind::General);
        (void)co_await up.take(rest);
        // The stream is returned with its buffer, so bytes the target sent right behind the reply
        // reach the client through relay.
        co_return up;
    }

    awaitable<Stream> http_connect(const Outbound& ob, const std::string& host, std::uint16_t port,
                                   const Connection& conn, int depth) {
        if (ob.tls)
            throw DialFailure("outbound/http[" + ob.tag + "]: TLS is not supported by the stand-in engine",
                              FailKind::General);
        auto up =
            co_await dial_via(ob.detour, ob.server, static_cast<std::uint16_t>(ob.server_port), conn, depth);
        // The same text serves as request target and as Host header, with the brackets for IPv6
        // already in place.
        std::string target = host_port(host, port);
        std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        if (!ob.username.empty())
            req += "Proxy-Authorization: Basic " + base64(ob.username + ":" + ob.password) + "\r\n";
        req += "\r\n";
        co_await up.write(req);
        std::string head = co_await up.head();
        auto sp = head.find(' ');
        // The three characters after the first space: "HTTP/1.1 200 OK" gives "200". A line
        // without a space gives an empty status, which is treated as a failure.
        std::string status = sp == std::string::npos ? "" : head.substr(sp + 1, 3);
        if (status != "200") {
            throw DialFailure(
                "http proxy answered " + head.substr(0, head.find('\r')),
                status == "407" || status == "403" ? FailKind::NotAllowed : FailKind::Unreachable);
        }
        co_return up;
    }

    // ---- inbounds ----

    struct Target {
        std::string host;
        std::uint16_t port = 0;
    };

    // Where the client of a connection stands while the router decides, for a sniff action.
    struct Opening {
        // Sniffed bytes stay in this stream's buffer: the sniffers look at them without consuming,
        // and relay later sends them to the server.
        Stream& client;
        // What tells the client its request was accepted (the SOCKS5 success reply, "200
        // Connection established"): a client sends its first bytes only after it, so a sniff
        // sends it before it reads, and a later failure can only close the connection. Empty when
        // the client has sent all it will before an answer.
        std::string accept_reply;
        // The bytes the server gets first when they are known already (absolute-form HTTP: the
        // request as forwarded), sniffed in place of the client's.
        std::string first_bytes;
        // Once this is set, the client takes what follows for tunnel data. The handlers therefore
        // neither send the success reply a second time nor write an error answer.
        bool replied = false;
        // The sniffers of an earlier sniff action that gave up for good: the same ones are not
        // tried again.
        std::optional<std::vector<std::string>> gave_up_with;
    };

    // Reads into the client's buffer until the deadline; false when nothing came (time-out, end
    // or error).
    awaitable<bool> read_until(Stream& client, Clock::time_point deadline) {
        // A deadline that has passed fails the read before it looks at the socket, as in the engine.
        if (Clock::now() >= deadline) co_return false;
        std::array<char, 4096> chunk;
        // The deadline is a fixed point in time, so the repeated reads of one sniff share a single
        // budget and a client that trickles bytes cannot stretch it.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        boost::system::error_code ec;
        auto done = co_await (
            client.socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec)) ||
            timer.async_wait(use_awaitable));
        if (done.index() == 1 || ec) co_return false;
        // Makes one read and returns, without waiting for the deadline to pass. The caller looks
        // at the buffer after each piece and decides whether it wants more.
        client.buffer.append(chunk.data(), std::get<0>(done));
        co_return true;
    }

    // The engine's stream sniffing: reads the client's first bytes until a sniffer recognises
    // them, all refuse them, or the action's time is up.
    awaitable<SniffResult> sniff_client(Stream& client, const std::vector<StreamSniffer>& sniffers,
                                        std::chrono::nanoseconds timeout, Sniffed& found) {
        // A day stands for longer times, which the clock could not add.
        const auto wait = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24));
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        SniffResult last = SniffResult::NotThis;
        for (int i = 0;; ++i) {
            // Bytes the client sent along with its request count as the first read.
            if (!(i == 0 && !client.buffer.empty()) && !co_await read_until(client, deadline))
                co_return i == 0 ? SniffResult::NotThis : last;
            // The verdict is formed anew in each round, since every sniffer sees the whole buffer
            // from its start again. The first one to recognise it wins, and a single request for
            // more data is enough to read on.
            last = SniffResult::NotThis;
            for (auto sniffer : sniffers) {
                Sniffed candidate;
                const SniffResult r = sniffer(client.buffer, candidate);
                if (r == SniffResult::Found) {
                    found = std::move(candidate);
                    co_return SniffResult::Found;
                }
                if (r == SniffResult::NeedMoreData) last = SniffResult::NeedMoreData;
            }
            // The loop goes on only after NeedMoreData, so a time-out in a later round returns
            // that value. Silence from the start returns NotThis instead, and sniff treats the two
            // differently.
            if (last != SniffResult::NeedMoreData) co_return last;
        }
    }

    // A sniff action: on success the connection's protocol and name, which the rules after it see.
    awaitable<void> sniff(Opening& o, Destination& d, const SniffAction& action, const Connection& conn) {
        if (sniff_skipped_for_port(d.port)) {
            conn.log(Level::Debug, "router: sniff skipped due to port considered as server-first");
            co_return;
        }
        if (!d.protocol.empty()) {
            conn.log(Level::Debug, "router: duplicate sniff skipped");
            co_return;
        }
        const auto sniffers = stream_sniffers(action.sniffers);
        // The comparison is with the exact list of names: a later action with other sniffers still
        // gets its try on the bytes already buffered.
        if (!sniffers || o.gave_up_with == action.sniffers) co_return;
        Sniffed found;
        SniffResult result = SniffResult::NotThis;
        if (!o.first_bytes.empty()) {
            for (auto sniffer : *sniffers) {
                result = sniffer(o.first_bytes, found);
                if (result == SniffResult::Found) break;
            }
        } else {
            // Without this reply a tunnel client would stay silent and the sniff would run into
            // its time-out. Setting the flag right after the write keeps a second sniff action
            // from sending the reply again.
            if (!o.replied && !o.accept_reply.empty()) {
                co_await o.client.write(o.accept_reply);
                o.replied = true;
            }
            result = co_await sniff_client(o.client, *sniffers, action.timeout, found);
        }
        if (result != SniffResult::Found) {
            // Noted only when the sniffers turned the bytes down or nothing came. After a time-out
            // with half a message the result is NeedMoreData, and a later action with the same
            // list may try again.
            if (result == SniffResult::NotThis) o.gave_up_with = action.sniffers;
            co_return;
        }
        d.protocol = found.protocol;
        // Lowercased like d.host, so that the rules compare names in one form. The log line below
        // shows the spelling the client sent.
        d.domain = lower(found.domain);
        conn.log(Level::Debug, "router: sniffed protocol: " + found.protocol +
                                   (found.domain.empty() ? "" : ", domain: " + found.domain));
    }

    // Route (sniffing where the route says so) and dial; logs the inbound lines. Throws
    // DialFailure.
    awaitable<Stream> open(const Inbound& in, const Target& t, const Connection& conn,
                           const std::string& from, Opening& o) {
        conn.log(Level::Info, conn.inbound_name + ": inbound connection from " + from);
        conn.log(Level::Info, conn.inbound_name + ": inbound connection to " + host_port(t.host, t.port));
        Destination d;
        d.inbound = in.tag;
        d.is_ip = is_ip_literal(t.host);
        // Puts the host into one form for the rules: "0:0:0:0:0:0:0:1" becomes "::1" and
        // "Example.COM" becomes "example.com".
        d.host = d.is_ip ? asio::ip::make_address(t.host).to_string() : lower(t.host);
        d.port = t.port;
        RouteDecision decision = route(config, d);
        while (decision.sniff) {
            conn.log(Level::Debug, "router: match[" + std::to_string(decision.rule_index) + "] => sniff");
            co_await sniff(o, d, *decision.sniff, conn);
            // Takes up the search behind the rule that sniffed: after rule 2 it goes on from index
            // 3. Started from the top, the same sniff rule would match again and the loop would
            // not end.
            decision = route(config, d, static_cast<std::size_t>(decision.rule_index) + 1);
        }
        if (decision.reject) {
            conn.log(Level::Info, "router: rejected connection to " + host_port(t.host, t.port) +
                                      " by rule[" + std::to_string(decision.rule_index) + "]");
            throw DialFailure("rejected by rule[" + std::to_string(decision.rule_index) + "]",
                              FailKind::NotAllowed);
        }
        conn.log(Level::Debug, "router: match[" + std::to_string(decision.rule_index) + "] => route(" +
                                   decision.outbound + ")");
        // The dial uses the host as the client gave it. A sniffed domain has a say in the choice
        // of outbound but does not replace the target.
        co_return co_await dial(outbound(decision.outbound), t.host, t.port, conn, 0);
    }

    awaitable<void> relay(Stream& client, Stream& up) {
        // Buffered bytes go first, because they were read before anything the pumps will find on
        // the sockets. Pumping earlier would put the stream out of order.
        if (!up.buffer.empty()) co_await client.write(up.buffer);
        if (!client.buffer.empty()) co_await up.write(client.buffer);
        up.buffer.clear();
        client.buffer.clear();
        // Ends when both directions have ended, so one side may close its half long before the
        // other.
        co_await (pump(client.socket, up.socket) && pump(up.socket, client.socket));
    }

    awaitable<void> socks5(Stream& client, const Inbound& in, const Connection& conn,
                           const std::string& from) {
        std::string hello = co_await client.take(2);
        // The second byte is the number of methods. The cast matters where char is signed: 200
        // would otherwise be negative and turn into a huge length.
        std::string methods = co_await client.take(static_cast<unsigned char>(hello[1]));
        // Method 0, no authentication, is the one supported here. A client that does not list it
        // gets 0xFF, the protocol's "none acceptable", and the connection ends.
        if (methods.find('\x00') == std::string::npos) {
            co_await client.write(std::string("\x05\xFF", 2));
            throw std::runtime_error("socks5: no supported authentication method");
        }
        co_await client.write(std::string("\x05\x00", 2));
        std::string req = co_await client.take(4);
        if (req[0] != 5) throw std::runtime_error("socks5: bad request");
        Target t;
        char atyp = req[3];
        if (atyp == 1) {
            std::string raw = co_await client.take(4);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), raw.data(), 4);
            t.host = asio::ip::address_v4(b).to_string();
        } else if (atyp == 4) {
            std::string raw = co_await client.take(16);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), raw.data(), 16);
            t.host = asio::ip::address_v6(b).to_string();
        } else if (atyp == 3) {
            std::size_t len = static_cast<unsigned char>((co_await client.take(1))[0]);
            t.host = co_await client.take(len);
        } else {
            // Answered before the rest of the request is read, since the length of an unknown
            // address type cannot be known. Code 8 stands for an unsupported address type.
            co_await client.write(std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            throw std::runtime_error("socks5: unsupported address type");
        }
        std::string p = co_await client.take(2);
        // Big-endian: the bytes 1 and 187 give 256 + 187 = 443. The unsigned casts keep the second
        // byte from overwriting the first through its sign.
        t.port = static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                            static_cast<unsigned char>(p[1]));
        // Checked after the address and port are consumed, so the whole request has been read when
        // code 7, command not supported, goes out. Only 1, connect, is served.
        if (req[1] != 1) {
            co_await client.write(std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            throw std::runtime_error("socks5: unsupported command " +
                                     std::to_string(static_cast<int>(req[1])));
        }
        const std::string ok("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        Opening o{client, ok, {}, false, {}};
        // Stream has no default constructor, so the optional lets it be built inside the try block
        // and used after it.
        std::optional<Stream> up;
        try {
            up.emplace(co_await open(in, t, conn, from, o));
        } catch (const DialFailure& f) {
            if (o.replied) throw;
            // Starts at 1, general failure, which is what a kind without a line of its own gets,
            // such as an unknown outbound tag.
            char code = 1;
            if (f.kind == FailKind::Refused) code = 5;
            if (f.kind == FailKind::Unreachable) code = 4;
            if (f.kind == FailKind::NotAllowed) code = 2;
            // Dropped is answered with success, and the close that follows looks to the client
            // like a server breaking off an open connection.
            std::string reply =
                f.kind == FailKind::Dropped
                    ? ok
                    : std::string("\x05") + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
            boost::system::error_code ignored;
            // A blocking write, because co_await is not allowed inside a catch handler. Its error
            // is ignored so that the rethrown exception, which names the real cause, is the one
            // that gets logged.
            asio::write(client.socket, asio::buffer(reply), ignored);
            throw;
        }
        if (!o.replied) co_await client.write(ok);
        co_await relay(client, *up);
    }

    awaitable<void> http(Stream& client, const Inbound& in, const Connection& conn, const std::string& from) {
        std::string head = co_await client.head();
        auto line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        // Two separate spaces are needed. "GET /" has one, so the first and last space are the
        // same and the request is turned away; without any space the first search already fails.
        if (sp1 == std::string::npos || sp2 == sp1) {
            co_await client.write(
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            throw std::runtime_error("http: malformed request line");
        }
        std::string method = line.substr(0, sp1);
        std::string uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string version = line.substr(sp2 + 1);
        Target t;

        if (method == "CONNECT") {
            if (!split_host_port(uri, t.host, t.port)) {
                co_await client.write(
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                throw std::runtime_error("http: bad CONNECT target " + uri);
            }
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            Opening o{client, established, {}, false, {}};
            std::optional<Stream> up;
            try {
                up.emplace(co_await open(in, t, conn, from, o));
            } catch (const DialFailure& f) {
                // After a sniff has sent the 200, an error status would arrive as tunnel data, so
                // the connection is simply closed. Session logs the rethrown failure either way.
                if (o.replied) throw;
                std::string status = f.kind == FailKind::Dropped      ? "200 Connection established"
                                     : f.kind == FailKind::NotAllowed ? "403 Forbidden"
                                                                      : "502 Bad Gateway";
                // For a dropped connection the 200 head stands alone, without Content-Length,
                // since for CONNECT the tunnel begins right behind the blank line.
                std::string reply = "HTTP/1.1 " + status + "\r\n\r\n";
                if (f.kind != FailKind::Dropped) {
                    reply = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                }
                boost::system::error_code ignored;
                asio::write(client.socket, asio::buffer(reply), ignored);
                throw;
            }
            if (!o.replied) co_await client.write(established);
            co_await relay(client, *up);
            co_return;
        }

        // Absolute form: "GET http://host[:port]/path HTTP/1.1".
        if (lower(uri.substr(0, 7)) != "http://") {
            co_await client.write(
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            throw std::runtime_error("http: not a proxy request: " + uri);
        }
        std::string rest = uri.substr(7);
        auto slash = rest.find_first_of("/?");
        std::string authority = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (!path.empty() && path[0] == '?') path = "/" + path;
        if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
        if (!split_host_port(authority, t.host, t.port)) {
            // Without a port the default for http applies. Host and port are both assigned again
            // because the failed split may have left a partial host behind; "[::1]" also loses its
            // brackets here, as the dial needs the bare address.
            t.port = 80;
            t.host = authority;
            if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
                t.host = t.host.substr(1, t.host.size() - 2);
        }
        if (t.host.empty()) {
            co_await client.write(
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            throw std::runtime_error("http: no host in " + uri);
        }
        // One request per connection to the origin: the client's later requests may name other hosts.
        std::string forwarded = method + " " + path + " " + version + "\r\n";
        std::size_t pos = line_end + 2;
        while (pos < head.size()) {
            auto eol = head.find("\r\n", pos);
            // An empty line, where the next line end lies at the current position, marks the end
            // of the headers.
            if (eol == std::string::npos || eol == pos) break;
            std::string header = head.substr(pos, eol - pos);
            pos = eol + 2;
            std::string name = lower(header.substr(0, header.find(':')));
            // These headers concern the link between client and proxy and are not passed on, the
            // proxy's credentials among them. Any Connection header is replaced by the single
            // "close" added below; the others go through unchanged and in order.
            if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
                name == "keep-alive") {
                continue;
            }
            forwarded += header + "\r\n";
        }
        forwarded += "Connection: close\r\n\r\n";
        // No accept reply exists in this form, so a sniff works on the forwarded head and writes
        // nothing to the client. That is why the handler below can answer a failure without
        // looking at replied.
        Opening o{client, {}, forwarded, false, {}};
        std::optional<Stream> up;
        try {
            up.emplace(co_await open(in, t, conn, from, o));
        } catch (const DialFailure& f) {
            // A dropped connection gets no answer at all here: there is no tunnel to accept first,
            // so the client just sees the close.
            if (f.kind != FailKind::Dropped) {
                std::string status = f.kind == FailKind::NotAllowed ? "403 Forbidden" : "502 Bad Gateway";
                std::string reply =
                    "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                boost::system::error_code ignored;
                asio::write(client.socket, asio::buffer(reply), ignored);
            }
            throw;
        }
        // Has to go out before relay, which sends the rest of client.buffer; for a POST that is
        // the start of the body, and it belongs behind this head.
        co_await up->write(forwarded);
        co_await relay(client, *up);
    }

    awaitable<void> session(tcp::socket socket, const Inbound& in) {
        Connection conn;
        // Taken before the first byte is read, so readiness checks use up numbers too and the
        // numbers in the log can have gaps.
        conn.id = next_id++;
        conn.start = Clock::now();
        conn.inbound_name = "inbound/" + in.type + "[" + in.tag + "]";
        std::string from = "unknown";
        boost::system::error_code ec;
        // Asked before the socket is moved into the stream, and with an error code, since a client
        // that has already gone would make the throwing form end the session here.
        auto peer = socket.remote_endpoint(ec);
        if (!ec) from = endpoint_text(peer);
        Stream client(std::move(socket));
        try {
            try {
                // Waits for one byte without consuming it, so the protocol handler still finds its
                // message complete. Any failure at this point, a reset included, counts as a
                // client that said nothing.
                co_await client.fill(1);
            } catch (const std::exception&) {
                throw QuietClose();
            }
            auto first = static_cast<unsigned char>(client.buffer[0]);
            // A 5 opens SOCKS5 unless the inbound is of type http, and a 4 is refused on every
            // type. Any other byte is treated as HTTP, except on a socks inbound, where it is an
            // error.
            if (first == 5 && in.type != "http")
                co_await socks5(client, in, conn, from);
            else if (first == 4)
                throw std::runtime_error("socks4 is not supported by the stand-in engine");
            else if (in.type != "socks")
                co_await http(client, in, conn, from);
            else
                throw std::runtime_error("not a SOCKS5 request");
        } catch (const QuietClose&) {
            conn.log(Level::Debug,
                     conn.inbound_name + ": connection from " + from + " closed before a request");
        } catch (const std::exception& e) {
            // Failures already answered by a handler arrive here as well, since the handlers
            // rethrow. Errors other than DialFailure, such as an upstream closing during its
            // handshake, get this log line but no reply to the client.
            conn.log(Level::Error, conn.inbound_name + ": process connection from " + from + ": " + e.what());
        } catch (...) {
            conn.log(Level::Error,
                     conn.inbound_name + ": process connection from " + from + ": unexpected failure");
        }
    }

    awaitable<void> accept_loop(tcp::acceptor& acceptor, const Inbound& in) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // Comes when the acceptor is closed or cancelled and is the one way out of the
                // loop. Other errors, such as a lack of file descriptors, may pass, and the short
                // pause keeps them from spinning the loop.
                if (ec == asio::error::operation_aborted) co_return;
                co_await sleep_ms(10);
                continue;
            }
            // Detached, so the loop accepts the next client at once and a slow or hanging session
            // holds up nobody else. The inbound goes along by reference into the config.
            asio::co_spawn(io, session(std::move(socket), in), asio::detached);
        }
    }
};

Proxy::Proxy(asio::io_context& io, const Config& config, const Switches& switches)
    : impl_(std::make_unique<Impl>(io, config, switches)) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl,
// which is defined above.
Proxy::~Proxy() = default;

// Returns nothing on success, else the text of the first failure. Inbounds opened before that one
// stay open, and the caller stops the engine. When it returns without an error the ports are
// listening, so a start message printed afterwards is true.
std::optional<std::string> Proxy::start() {
    for (const auto& in : impl_->config.inbounds) {
        std::string name = "inbound/" + in.type + "[" + in.tag + "]";
        if (in.type != "mixed" && in.type != "socks" && in.type != "http") {
            if (in.type != "tun") log_warn(name + ": not served by the stand-in engine");
            continue;
        }
        auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(in.listen_port));
        acceptor->open(ep.protocol(), ec);
        // Each step runs only if those before it succeeded, so ec still holds the first error at
        // the end. Reusing the address lets a restarted engine take a port whose old connections
        // are still in TIME_WAIT.
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::string why = ec == asio::error::address_in_use ? "address already in use" : ec.message();
            return "start service: start " + name + ": listen tcp " + endpoint_text(ep) + ": bind: " + why;
        }
        // Port 0 (or none) leaves the choice to the system, as in the engine.
        const tcp::endpoint bound = acceptor->local_endpoint(ec);
        // Shows the port really bound, which is how a reader of the log learns the number when
        // port 0 was asked for. If it cannot be read, the configured endpoint is shown instead.
        log_info(name + ": tcp server started at " + endpoint_text(ec ? ep : bound));
        asio::co_spawn(impl_->io, impl_->accept_loop(*acceptor, in), asio::detached);
        impl_->acceptors.push_back(std::move(acceptor));
    }
    return std::nullopt;
}

}  // namespace standin
