// The local MCP endpoint under many agents at once, beside the official TypeScript SDK's Streamable
// HTTP server (bench/mcp_sdk_server.mjs, run with node from the SDK the end-to-end tests install)
// answering the same two requests on the same machine: "tools/list" and a cheap "tools/call"
// (get_capabilities). Every request goes on a connection of its own, as agents of this service
// send them, from 16 and from 64 client threads at once; each run is a fixed number of requests.
//
// Counters: rps (answered requests per second of the whole run), p50_ms and p99_ms (from connect
// to the reply's end), failed (requests without a 200 answer). Our service runs in this process
// with a real listener, store and agent token, in a temporary data directory.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_tokens.h"
#include "agents/mcp_store.h"
#include "core/desktop_state.h"
#include "mcp/listener.h"
#include "util/async.h"

extern char** environ;

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerRun = 2560;

constexpr const char* kListBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr const char* kCallBody =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_capabilities","arguments":{}}})";

std::string post_request(std::uint16_t port, const std::string& extra_headers, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// One request on a new connection, read to the server's close. The time taken when the answer's
// status was 200.
std::optional<double> one_request(std::uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<double> taken;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string reply;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        if (reply.starts_with("HTTP/1.1 200"))
            taken = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ::close(fd);
    return taken;
}

struct LoadResult {
    double seconds = 0;
    std::vector<double> latencies;
    int failed = 0;
};

LoadResult run_load(std::uint16_t port, const std::string& request, int clients) {
    std::atomic<int> next{0};
    std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (next.fetch_add(1) < kRequestsPerRun) {
                if (auto ms = one_request(port, request))
                    per_client[static_cast<std::size_t>(c)].push_back(*ms);
                else
                    failed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    LoadResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& list : per_client) result.latencies.insert(result.latencies.end(), list.begin(), list.end());
    std::sort(result.latencies.begin(), result.latencies.end());
    result.failed = failed.load();
    return result;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void report(benchmark::State& state, const LoadResult& r) {
    state.counters["rps"] = static_cast<double>(r.latencies.size()) / r.seconds;
    state.counters["p50_ms"] = percentile(r.latencies, 0.50);
    state.counters["p99_ms"] = percentile(r.latencies, 0.99);
    state.counters["failed"] = r.failed;
}

// Our service: a store with one agent holding the "read" scope, the listener on a free port.
class OurService {
  public:
    OurService() {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("kavro-mcp-bench-" + std::to_string(random()));
        state_ = DesktopState::create(runtime_.executor());
        context_ = McpContext{nullptr, dir_ / "data", state_, runtime_.executor()};
        const auto store = mcp_store(context_);
        auto token = generate_agent_token();
        if (!token) return;
        McpAgent agent;
        agent.id = "agent_" + token->hash.substr(0, 10);
        agent.name = "bench";
        agent.clientType = "custom";
        agent.tokenHash = token->hash;
        agent.tokenPreview = token->preview;
        agent.scopes = {"read"};
        {
            auto settings = store->settings.lock();
            settings->enabled = true;
            settings->agents.push_back(agent);
        }
        token_ = token->token;
        // The run time hands results over through a default value: the answer travels in an optional.
        auto start = [](McpContext c) -> awaitable<std::optional<Result<std::uint16_t>>> {
            co_return co_await start_mcp_listener(std::move(c), 0);
        };
        auto bound = run_sync(runtime_.executor(), start(context_));
        if (bound && *bound) port_ = **bound;
    }
    ~OurService() {
        stop_mcp_server(*mcp_store(context_));
        runtime_.stop();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::uint16_t port() const { return port_; }
    std::string headers() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  private:
    fs::path dir_;
    Runtime runtime_{0};
    std::shared_ptr<DesktopState> state_;
    McpContext context_;
    std::string token_;
    std::uint16_t port_ = 0;
};

// The SDK's server as a child process; it ends when its standard input closes.
class SdkService {
  public:
    SdkService() {
        const std::string script = std::string(KAVRO_SOURCE_DIR) + "/bench/mcp_sdk_server.mjs";
        const std::string modules = std::string(KAVRO_SOURCE_DIR) + "/tests/e2e";
        if (!fs::exists(modules + "/node_modules/@modelcontextprotocol/sdk")) return;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{"node", script, modules};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (spawned != 0) {
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    ~SdkService() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

template <class Service>
Service& service() {
    static Service s;
    return s;
}

template <class Service>
void run_endpoint(benchmark::State& state, const char* body) {
    Service& s = service<Service>();
    if (s.port() == 0) {
        state.SkipWithError("the service did not start (node and tests/e2e/node_modules are needed)");
        return;
    }
    std::string headers;
    if constexpr (std::is_same_v<Service, OurService>) headers = s.headers();
    const std::string request = post_request(s.port(), headers, body);
    if (!one_request(s.port(), request)) {
        state.SkipWithError("the service does not answer the request with 200");
        return;
    }
    LoadResult result;
    for (auto _ : state) result = run_load(s.port(), request, static_cast<int>(state.range(0)));
    report(state, result);
}

void BM_Kavro(benchmark::State& state, const char* body) {
    run_endpoint<OurService>(state, body);
}
void BM_OfficialSdk(benchmark::State& state, const char* body) {
    run_endpoint<SdkService>(state, body);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Kavro, tools_list, kListBody)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_OfficialSdk, tools_list, kListBody)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Kavro, tools_call, kCallBody)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_OfficialSdk, tools_call, kCallBody)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();
