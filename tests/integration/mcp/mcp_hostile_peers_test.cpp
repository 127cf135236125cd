// The local MCP endpoint against hostile local peers, through the real listener: batches and
// replies within their limits, peers that never read their replies, and idle or trickling sockets
// of any local program that must not lock agents out. Most cases run a listener with small limits
// (or long times, where only the rule under test may free a place) so that nothing hangs on the
// clock.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "agents/mcp_store.h"
#include "integration/mcp/raw_http.h"
#include "mcp/http_connection.h"
#include "mcp/listener.h"
#include "mcp/request_reader.h"
#include "platform/files.h"
#include "support/json_reads.h"
#include "support/sanitized_build.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;
constexpr std::chrono::hours kNever{1};

Json rpc(std::optional<Json> id, const std::string& method, const Json& params = nullptr) {
    Json request{{"jsonrpc", "2.0"}, {"method", method}};
    if (id) request["id"] = *id;
    if (!params.is_null()) request["params"] = params;
    return request;
}

Json capabilities_call(const Json& id) {
    return rpc(id, "tools/call", {{"name", "get_capabilities"}, {"arguments", Json::object()}});
}

// A socket held open by the test. `receive_buffer` (set before the connect) keeps what the server
// can push at a peer that does not read small.
int open_peer(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server has not closed the socket (yet): nothing to read, no end.
bool open_now(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

int tcp_state(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return info.tcpi_state;
}

// Waits (a minute at most) until a peer that reads nothing sees its connection ended by the server.
bool ended_by_server(int fd) {
    for (int i = 0; i < 1200; ++i) {
        if (tcp_state(fd) != TCP_ESTABLISHED) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

// Sends `bytes` and reads the whole reply, keeping only its status (0 for none).
int status_of(std::uint16_t port, const std::string& bytes, int receive_buffer = 0) {
    const int fd = open_peer(port, receive_buffer);
    if (fd < 0) return 0;
    send_all(fd, bytes);
    std::string start;
    char chunk[8192];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        if (start.size() < 12) start.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return start.size() >= 12 && start.starts_with("HTTP/1.1 ") ? std::stoi(start.substr(9, 3)) : 0;
}

// Waits (30 s at most) until the server has begun to write to a socket.
bool reply_begun(int fd) {
    pollfd polled{fd, POLLIN, 0};
    return ::poll(&polled, 1, 30000) == 1;
}

// Kibibytes of a "Vm...:" line of this process's status.
std::size_t status_kib(const std::string& name) {
    std::istringstream status(read_whole_file("/proc/self/status").value_or(std::string()));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1));
    return 0;
}

class McpHostilePeersTest : public AppFixture {
  protected:
    void SetUp() override {
        write_file(data_dir() / "mcp-config.json",
                   R"({"enabled":false,"port":0,"agents":[],"pendingConfirmations":[],"auditLog":[]})");
        AppFixture::SetUp();
        auto enabled = call("set_mcp_enabled", {{"enabled", true}});
        ASSERT_TRUE(enabled) << enabled.message();
        // A read-only agent, the kind of which any user may have several.
        auto created = call("create_mcp_agent", {{"name", "reader"},
                                                 {"clientType", "custom"},
                                                 {"scopes", Json::array({"read"})},
                                                 {"permissions",
                                                  {{"allowConnect", false},
                                                   {"allowSwitchNode", false},
                                                   {"allowAddProxyRules", false},
                                                   {"allowAddDirectRules", false},
                                                   {"allowDisconnect", false}}}});
        ASSERT_TRUE(created) << created.message();
        token_ = json_at(*created, {"plainToken"});
    }

    // Restarts the listener with `limits` on a port of the system's choice.
    void listen(McpServiceLimits limits) {
        auto context = mcp_context(ctx());
        ASSERT_TRUE(context);
        const auto bound = run_sync(ctx().runtime().executor(),
                                    [](McpContext c, McpServiceLimits l) -> awaitable<std::uint16_t> {
                                        auto started = co_await start_mcp_listener(std::move(c), 0, l);
                                        co_return started ? *started : 0;
                                    }(*context, limits));
        ASSERT_NE(bound, 0);
        port_ = bound;
    }

    std::string request_bytes(const std::string& body) const {
        return http_request(
            "POST", "/mcp",
            "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ + "\r\n",
            body);
    }

    RawReply post(const std::string& body) {
        auto reply = send_raw(port_, request_bytes(body));
        EXPECT_TRUE(reply);
        return reply ? *reply : RawReply{};
    }

    std::size_t audit_entries() { return mcp_store(*mcp_context(ctx()))->settings.copy()->auditLog.size(); }

    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace

TEST_F(McpHostilePeersTest, ABatchLongerThanTheLimitIsRefusedWholeBeforeAnyOfItRuns) {
    McpServiceLimits limits;
    limits.batch_elements = 3;
    limits.message_values = 40;
    listen(limits);

    Json three = Json::array();
    for (int id = 1; id <= 3; ++id) three.push_back(rpc(id, "ping"));
    const auto allowed = post(three.dump());
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.json().size(), 3u);

    const std::size_t entries = audit_entries();
    Json four = Json::array();
    for (int id = 1; id <= 4; ++id) four.push_back(capabilities_call(id));
    const auto refused = post(four.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(refused.header("mcp-session-id"));
    EXPECT_EQ(refused.body,
              R"({"error":{"code":-32600,"message":"Invalid Request: a batch may hold at most 3 requests; )"
              R"(this one holds 4, and none of them was run."},"id":null,"jsonrpc":"2.0"})");
    // Not one of its calls ran: a successful call would have left an audit entry.
    EXPECT_EQ(audit_entries(), entries);

    struct Case {
        std::string body;
        int status;
        std::string starts;
    };
    const Case cases[] = {
        // Text that is not JSON is a parse error, however many elements it seems to have.
        {"[1,2,3,4,5", 400, R"({"error":{"code":-32700,"message":"Parse error: )"},
        {"[1,2,3,4,5]\0]"s, 400, R"({"error":{"code":-32700,"message":"Parse error: )"},
        // Only the elements of the batch itself count.
        {"[[1,2,3,4,5]]", 202, ""},
        {R"( [{"id":1,"method":"ping","params":[1,2,3,4,5]}])", 200,
         R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
    };
    for (const auto& c : cases) {
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.starts_with(c.starts)) << c.body << " -> " << reply.body;
    }

    // A message whose values, at any depth, are more than the limit is refused the same way: a
    // call whose arguments are an array of 35 numbers holds 42 values in all.
    Json arguments = Json::array();
    for (int i = 0; i < 35; ++i) arguments.push_back(i);
    const auto crowded =
        post(rpc(1, "tools/call", {{"name", "get_capabilities"}, {"arguments", arguments}}).dump());
    EXPECT_EQ(crowded.status, 400);
    EXPECT_EQ(
        crowded.body,
        R"({"error":{"code":-32600,"message":"Invalid Request: a message may hold at most 40 JSON values; )"
        R"(this one holds 42, and none of it was run."},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(audit_entries(), entries);
    arguments.erase(arguments.size() - 1);
    arguments.erase(arguments.size() - 1);
    EXPECT_EQ(
        post(rpc(1, "tools/call", {{"name", "get_capabilities"}, {"arguments", arguments}}).dump()).status,
        200);
}

TEST_F(McpHostilePeersTest, ARepliesPastTheLimitAreAnsweredWithErrorsAndNeverCutShort) {
    listen({});
    // The tool list is the same for every request: its reply's size is known.
    const Json batch = Json::array({rpc(1, "tools/list"), rpc(2, "tools/list"), rpc(3, "tools/list"),
                                    rpc(std::nullopt, "notifications/initialized"), rpc(4, "ping"),
                                    rpc("five", "tools/list")});
    const auto whole = post(batch.dump());
    ASSERT_EQ(whole.status, 200);
    const Json replies = whole.json();
    ASSERT_EQ(replies.size(), 5u);
    const std::size_t two = Json::array({json_at(replies, {0}), json_at(replies, {1})}).dump().size();

    const std::string left_out =
        "Reply too large: this request was run, but its result would take the reply past "
        "its limit of {} bytes.";
    const std::string not_run =
        "Reply too large: the reply reached its limit of {} bytes before this request, which was not run.";
    const auto error = [](const Json& id, const std::string& pattern, std::size_t limit) {
        std::string message = pattern;
        message.replace(message.find("{}"), 2, std::to_string(limit));
        return Json{{"error", {{"code", -32000}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
    };
    for (const std::size_t limit : {two, two + 1, two - 1}) {
        McpServiceLimits limits;
        limits.reply_bytes = limit;
        listen(limits);
        const auto reply = post(batch.dump());
        ASSERT_EQ(reply.status, 200) << limit;
        // Every request with an answer is answered, in order; the notification stays silent.
        const std::size_t fitting = limit >= two ? 2 : 1;
        Json expected = Json::array();
        for (std::size_t i = 0; i < fitting; ++i) expected.push_back(json_at(replies, {i}));
        expected.push_back(error(fitting + 1, left_out, limit));
        for (std::size_t id = fitting + 2; id <= 3; ++id) expected.push_back(error(id, not_run, limit));
        expected.push_back(error(4, not_run, limit));
        expected.push_back(error("five", not_run, limit));
        EXPECT_EQ(reply.json(), expected) << limit;
    }

    // A single request is bounded the same way.
    McpServiceLimits tiny;
    tiny.reply_bytes = 64;
    listen(tiny);
    const auto single = post(rpc(9, "tools/list").dump());
    EXPECT_EQ(single.status, 200);
    EXPECT_EQ(single.json(), error(9, left_out, 64));
    EXPECT_EQ(post(rpc(10, "ping").dump()).json(),
              (Json{{"id", 10}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
}

TEST_F(McpHostilePeersTest, PeersThatDoNotReadTheirRepliesLoseTheirConnectionsAndOthersAreServed) {
    // Every connection's send buffer is kept small, so that a peer that does not read blocks the
    // reply after a few kilobytes, as a full one would after a few megabytes.
    McpServiceLimits limits;
    limits.send_buffer_bytes = 4096;
    Json batch = Json::array();
    for (int id = 0; id < 100; ++id) batch.push_back(capabilities_call(id));

    // While the replies of sixteen such peers are held up, an agent's request is answered.
    limits.write_time = kNever;
    listen(limits);
    std::vector<int> stuck;
    for (int i = 0; i < 16; ++i) {
        stuck.push_back(open_peer(port_, 4096));
        send_all(stuck.back(), request_bytes(batch.dump()));
    }
    for (const int fd : stuck) EXPECT_TRUE(reply_begun(fd));
    EXPECT_EQ(post(rpc(1, "ping").dump()).status, 200);
    for (const int fd : stuck) {
        EXPECT_EQ(tcp_state(fd), TCP_ESTABLISHED);
        ::close(fd);
    }

    // With the write limit, the server ends each of them, and serves others all the while.
    limits.write_time = milliseconds(300);
    listen(limits);
    std::vector<int> ended;
    for (int i = 0; i < 16; ++i) {
        ended.push_back(open_peer(port_, 4096));
        send_all(ended.back(), request_bytes(batch.dump()));
    }
    EXPECT_EQ(post(rpc(2, "ping").dump()).status, 200);
    for (const int fd : ended) {
        EXPECT_TRUE(ended_by_server(fd));
        ::close(fd);
    }
}

// Reads what the server sent until it closed (30 s at most).
std::string read_to_end(int fd) {
    std::string raw;
    char chunk[8192];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        raw.append(chunk, static_cast<std::size_t>(n));
    return raw;
}

TEST_F(McpHostilePeersTest, IdleAndStalledSocketsGiveWayToAgentsOnlyPastTheirGrace) {
    // Two places, three openings, and no time limit that could free one: only an agent's need does.
    McpServiceLimits limits;
    limits.connections = 2;
    limits.open_connections = 3;
    limits.stall_grace = milliseconds(300);
    limits.silent_grace = milliseconds(300);
    limits.head_time = kNever;
    limits.request_time = kNever;
    listen(limits);

    const std::string whole = request_bytes(rpc(1, "ping").dump());
    // One sends nothing, one a part of a head, one a whole head without its body.
    const int idle = open_peer(port_);
    const int partial = open_peer(port_);
    send_all(partial, "POST /mcp HTTP/1.1\r\nHo");
    const int headed = open_peer(port_);
    send_all(headed, whole.substr(0, whole.find("\r\n\r\n") + 4));
    std::this_thread::sleep_for(milliseconds(100));

    // An agent that comes within their grace waits for them; past it, the one that sent nothing
    // gives its opening without a word, and the agent takes the free place.
    const auto started = std::chrono::steady_clock::now();
    auto first = send_raw(port_, whole);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(150));
    EXPECT_EQ(read_to_end(idle), "");
    EXPECT_TRUE(open_now(partial));
    EXPECT_TRUE(open_now(headed));

    // Once every opening and place is taken again, the next agent takes the opening of the one
    // stalled on its head and the place of the one stalled on its body, and both hear why; the
    // one within its grace keeps its place.
    const int late = open_peer(port_);
    send_all(late, whole.substr(0, whole.find("\r\n\r\n") + 4));
    std::this_thread::sleep_for(milliseconds(100));
    auto second = send_raw(port_, whole);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    for (const int fd : {partial, headed}) {
        const auto told = parse_reply(read_to_end(fd));
        EXPECT_EQ(told.status, 408) << told.raw;
        EXPECT_TRUE(told.raw.find(R"("code":-32000)") != std::string::npos) << told.raw;
    }
    EXPECT_TRUE(open_now(late));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post(rpc(i, "ping").dump()).status, 200) << i;
    for (const int fd : {idle, partial, headed, late}) ::close(fd);
}

// A busy client process writes on its connections seconds after they were accepted. With every
// opening taken, a connection not yet written on keeps its opening for the silent grace while a
// newcomer waits, and has its head's time from its first byte; one that never writes gives way
// past the silent grace, without a word.
TEST_F(McpHostilePeersTest, ConnectionsNotYetWrittenOnKeepTheirOpeningForTheSilentGrace) {
    McpServiceLimits limits;
    limits.connections = 2;
    limits.open_connections = 3;
    limits.stall_grace = milliseconds(200);
    limits.head_time = milliseconds(200);
    limits.silent_grace = milliseconds(3000);
    limits.request_time = kNever;
    listen(limits);
    const std::string whole = request_bytes(rpc(1, "ping").dump());

    const auto opened = std::chrono::steady_clock::now();
    const int lagging = open_peer(port_);
    const int idle = open_peer(port_);
    const int other = open_peer(port_);
    std::this_thread::sleep_for(milliseconds(100));
    std::optional<RawReply> first;
    std::thread newcomer([&] { first = send_raw(port_, whole); });
    std::this_thread::sleep_for(milliseconds(900));
    // Past the stall grace and the head's time after its accept, the lagging client writes.
    send_all(lagging, whole);
    EXPECT_EQ(parse_reply(read_to_end(lagging)).status, 200);
    ::close(lagging);
    // The newcomer took the opening it left.
    newcomer.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(open_now(idle));
    EXPECT_TRUE(open_now(other));

    // Every opening taken again: the next newcomer waits until the oldest silent one is past its
    // grace, which then leaves without a word.
    const int late = open_peer(port_);
    std::this_thread::sleep_for(milliseconds(100));
    auto second = send_raw(port_, whole);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limits.silent_grace);
    EXPECT_EQ(read_to_end(idle), "");
    EXPECT_TRUE(open_now(other));
    EXPECT_TRUE(open_now(late));
    for (const int fd : {idle, other, late}) ::close(fd);
}

TEST_F(McpHostilePeersTest, ABurstWaitsForPlacesThatServeAndIsRefusedOutLoudOnlyPastTheLimit) {
    McpServiceLimits limits;
    limits.connections = 2;
    limits.send_buffer_bytes = 4096;
    limits.write_time = kNever;
    limits.head_time = kNever;
    limits.request_time = kNever;
    listen(limits);
    Json batch = Json::array();
    for (int id = 0; id < 100; ++id) batch.push_back(capabilities_call(id));
    // Two agents whose replies are held up because they do not read them.
    std::vector<int> stuck;
    for (int i = 0; i < 2; ++i) {
        stuck.push_back(open_peer(port_, 4096));
        send_all(stuck.back(), request_bytes(batch.dump()));
        ASSERT_TRUE(reply_begun(stuck.back()));
    }
    // Newcomers wait for a place, however long the two are served; nobody gives way.
    std::vector<int> burst;
    for (int i = 0; i < 8; ++i) {
        burst.push_back(open_peer(port_));
        send_all(burst.back(), request_bytes(rpc(i, "ping").dump()));
    }
    std::this_thread::sleep_for(milliseconds(700));
    for (const int fd : burst) EXPECT_TRUE(open_now(fd));
    for (const int fd : stuck) EXPECT_EQ(tcp_state(fd), TCP_ESTABLISHED);
    // Once one of the two goes, its place serves the burst, every one of it.
    ::close(stuck[0]);
    for (const int fd : burst) {
        EXPECT_EQ(parse_reply(read_to_end(fd)).status, 200);
        ::close(fd);
    }
    ::close(stuck[1]);

    // With a limit on the wait, a newcomer that finds no place in time hears so, and when to try again.
    limits.request_time = milliseconds(500);
    listen(limits);
    for (int i = 0; i < 2; ++i) {
        stuck[static_cast<std::size_t>(i)] = open_peer(port_, 4096);
        send_all(stuck[static_cast<std::size_t>(i)], request_bytes(batch.dump()));
        ASSERT_TRUE(reply_begun(stuck[static_cast<std::size_t>(i)]));
    }
    auto busy = send_raw(port_, request_bytes(rpc(1, "ping").dump()));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503) << busy->raw;
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_EQ(json_at(busy->json(), {"error", "code"}), -32000);
    EXPECT_TRUE(json_at(busy->json(), {"id"}).is_null());
    for (const int fd : stuck) ::close(fd);
}

// Any local account can open sockets: 64 that stay idle and 70 that trickle a head and connect
// again whenever they are closed, with the service's own limits.
TEST_F(McpHostilePeersTest, IdleAndSlowSocketsDoNotStarveAgents) {
    listen({});
    std::atomic<bool> done{false};
    std::thread crowd([&] {
        struct Socket {
            int fd = -1;
            bool slow = false;
            std::size_t sent = 0;
        };
        const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
        std::vector<Socket> sockets(134);
        for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].slow = i >= 64;
        while (!done.load()) {
            for (auto& s : sockets) {
                if (s.fd < 0) {
                    s.fd = open_peer(port_);
                    s.sent = 0;
                    continue;
                }
                char byte = 0;
                const ssize_t got = ::recv(s.fd, &byte, 1, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    ::close(s.fd);
                    s.fd = -1;
                    continue;
                }
                if (s.slow && s.sent < head.size()) ::send(s.fd, head.data() + s.sent++, 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        for (auto& s : sockets)
            if (s.fd >= 0) ::close(s.fd);
    });
    // Let the crowd take every place first.
    std::this_thread::sleep_for(milliseconds(500));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes = request_bytes(rpc(i, "ping").dump());
        if (i % 2 == 0) {
            auto reply = send_raw(port_, bytes);
            if (reply && reply->status == 200) ++answered;
            continue;
        }
        // Every other agent writes its head and its body 2 ms apart.
        const int fd = open_peer(port_);
        const std::size_t body = bytes.find("\r\n\r\n") + 4;
        send_all(fd, bytes.substr(0, body));
        std::this_thread::sleep_for(milliseconds(2));
        send_all(fd, bytes.substr(body));
        if (parse_reply(read_to_end(fd)).status == 200) ++answered;
        ::close(fd);
    }
    done.store(true);
    crowd.join();
    EXPECT_GE(answered, 18);
}

// The largest batch a read-only agent can send, from 64 connections at once whose replies are all
// held up at the same time, leaves the process near the memory it started with, at its peak and
// once they are done.
TEST_F(McpHostilePeersTest, TheLargestBatchesLeaveMemoryNearItsStart) {
    McpServiceLimits limits;
    limits.send_buffer_bytes = 4096;
    listen(limits);
    // A hundred calls, padded with long ids to the largest body the service reads.
    Json batch = Json::array();
    for (int i = 0; i < 100; ++i)
        batch.push_back(capabilities_call(std::to_string(i) + std::string(5100, 'x')));
    const std::string bytes = request_bytes(batch.dump());
    ASSERT_LE(batch.dump().size(), kMcpBodyLimit);
    ASSERT_EQ(status_of(port_, bytes), 200);

    const std::size_t start = status_kib("VmRSS");
    // From here on the peak counts anew.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<int> agents;
    for (int i = 0; i < 64; ++i) {
        agents.push_back(open_peer(port_, 4096));
        send_all(agents.back(), bytes);
    }
    // Every reply is built and waits for its reader; then they are read.
    for (const int fd : agents) EXPECT_TRUE(reply_begun(fd));
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (const int fd : agents)
        readers.emplace_back([fd, &whole] {
            char chunk[8192];
            std::string start;
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                if (start.size() < 12) start.append(chunk, static_cast<std::size_t>(n));
            if (start.starts_with("HTTP/1.1 200")) ++whole;
            ::close(fd);
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(whole.load(), 64);
    if (kavro::testing::kSanitizedBuild) GTEST_SKIP() << kavro::testing::kNoMemoryBoundHere;
    const std::size_t peak = status_kib("VmHWM");
    constexpr std::size_t kBound = 200 * 1024;
    EXPECT_LT(peak, start + kBound) << "start " << start << " KiB, peak " << peak << " KiB";
    // What the burst took is given back to the system once its connections have closed (the last
    // of them gives it back just after its close, so it is waited for).
    constexpr std::size_t kKept = 16 * 1024;
    std::size_t after = status_kib("VmRSS");
    for (int i = 0; i < 600 && after >= start + kKept; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        after = status_kib("VmRSS");
    }
    EXPECT_LT(after, start + kKept) << "start " << start << " KiB, after " << after << " KiB";
    std::printf("RSS: start %zu KiB, peak %zu KiB, after %zu KiB\n", start, peak, after);
}

// Request heads past their bound (32768 bytes) are refused with 431, however many lines within the
// line bounds they keep to; a head of the bound is served.
TEST_F(McpHostilePeersTest, AHeadPastItsBoundIsRefusedWithItsStatus) {
    listen({});
    const std::string body = rpc(1, "ping").dump();
    const std::string usual = request_bytes(body);
    // Padding lines that take the head to `size` bytes.
    const auto head_of = [&](std::size_t size) {
        std::string pad;
        const std::size_t end = usual.find("\r\n\r\n") + 4;
        for (std::size_t i = 0; end + pad.size() < size; ++i) {
            const std::string name = "X-Pad-" + std::to_string(i) + ": ";
            const std::size_t line = std::min<std::size_t>(8192, size - end - pad.size());
            pad += name + std::string(line - name.size() - 2, 'p') + "\r\n";
        }
        return usual.substr(0, end - 2) + pad + "\r\n" + body;
    };
    const auto exactly = send_raw(port_, head_of(kMcpHeadLimit));
    ASSERT_TRUE(exactly);
    EXPECT_EQ(exactly->status, 200) << exactly->raw.substr(0, 200);
    for (const std::size_t size : {kMcpHeadLimit + 1, std::size_t{62 * 8192}}) {
        const auto refused = send_raw(port_, head_of(size));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 431) << size;
        EXPECT_EQ(refused->raw.substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
        EXPECT_EQ(refused->body,
                  R"({"error":{"code":-32600,"message":"Invalid Request: the request head is longer than )"
                  R"(32768 bytes."},"id":null,"jsonrpc":"2.0"})");
    }
}

// 600 sockets that each send a head of 62 lines of 8 KB (half a megabyte, no body) and connect
// again when closed, three times over: the service holds no more than the head's bound of each,
// and gives back what the flood took once it has gone.
TEST_F(McpHostilePeersTest, AFloodOfLargeHeadsStaysWithinBoundAndItsMemoryIsGivenBack) {
    listen({});
    std::string flood_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (int i = 0; i < 62; ++i) {
        const std::string name = "X-Pad-" + std::to_string(i) + ": ";
        flood_head += name + std::string(8192 - name.size() - 2, 'f') + "\r\n";
    }
    flood_head += "Content-Length: 100\r\n\r\n";
    // Warm: the listener's own first allocations are not the flood's.
    ASSERT_EQ(post(rpc(1, "ping").dump()).status, 200);
    const std::size_t start = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";

    struct Peer {
        int fd = -1;
        std::size_t sent = 0;
        std::string first;
        int rounds = 0;
    };
    constexpr int kPeers = 600;
    constexpr int kRounds = 3;
    std::vector<Peer> peers(kPeers);
    std::map<int, int> statuses;
    const auto open = [&](Peer& p) {
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(p.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        p.sent = 0;
        p.first.clear();
    };
    for (auto& p : peers) open(p);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int left = kPeers;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        for (const auto& p : peers)
            if (p.fd >= 0)
                polled.push_back(
                    {p.fd, static_cast<short>(POLLIN | (p.sent < flood_head.size() ? POLLOUT : 0)), 0});
        ::poll(polled.data(), polled.size(), 100);
        std::size_t at = 0;
        for (auto& p : peers) {
            if (p.fd < 0) continue;
            const short got = polled[at++].revents;
            if ((got & POLLOUT) && p.sent < flood_head.size()) {
                const ssize_t n =
                    ::send(p.fd, flood_head.data() + p.sent, flood_head.size() - p.sent, MSG_NOSIGNAL);
                if (n > 0) p.sent += static_cast<std::size_t>(n);
            }
            if (!(got & (POLLIN | POLLERR | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                if (p.first.size() < 12) p.first.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) continue;
            // Closed by the service: counted, and again while rounds are left.
            ::close(p.fd);
            p.fd = -1;
            ++statuses[p.first.size() >= 12 ? std::stoi(p.first.substr(9, 3)) : 0];
            if (++p.rounds < kRounds)
                open(p);
            else
                --left;
        }
    }
    for (auto& p : peers)
        if (p.fd >= 0) ::close(p.fd);
    ASSERT_EQ(left, 0) << "the flood did not end within two minutes";
    EXPECT_EQ(statuses, (std::map<int, int>{{431, kPeers * kRounds}}));

    if (!kavro::testing::kSanitizedBuild) {
        // Unbounded, the heads alone would take some 300 MB; bounded, a few tens.
        const std::size_t peak = status_kib("VmHWM");
        EXPECT_LT(peak, start + 120 * 1024) << "start " << start << " KiB, peak " << peak << " KiB";
        // Given back once the flood's connections have closed (the last ones drain for a moment).
        constexpr std::size_t kKept = 16 * 1024;
        std::size_t after = status_kib("VmRSS");
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             after >= start + kKept && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(milliseconds(100));
            after = status_kib("VmRSS");
        }
        EXPECT_LT(after, start + kKept) << "start " << start << " KiB, after " << after << " KiB";
        std::printf("RSS: start %zu KiB, peak %zu KiB, after %zu KiB\n", start, peak, after);
    }
    EXPECT_EQ(post(rpc(2, "ping").dump()).status, 200);
    if (kavro::testing::kSanitizedBuild) GTEST_SKIP() << kavro::testing::kNoMemoryBoundHere;
}
