// The batch latency test over 500 servers, each of which the stand-in engine holds back by the same
// fixed delay before it connects, set beside one probe round: one server's probe through a running
// engine with that delay. With 32 probes at a time the batch needs ceil(500/32) = 16 rounds; the
// batch's preparation, its one engine and its readiness wait must stay within a fifth more.
//
// Counters: batch_ms (command to answer), round_ms (the median of single probes), bound_ms
// (1.2 x 16 x round_ms) and ratio (batch_ms / bound_ms, at most 1 when the target is met);
// measured servers and events as a check that every server was probed and reported once;
// https_target whether the second latency target was HTTPS (see `use_plain_latency_endpoints`).
//
// Runs on a user of its own (temporary XDG directories), the build's pinned stand-in engine and
// fake public endpoints of its own, as the integration tests do.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "app/application.h"
#include "core/shell_host.h"
#include "integration/fakes/documents.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "servers/batch_ping.h"
#include "servers/latency_probe.h"
#include "support/fakes.h"
#include "util/async.h"

namespace {

using namespace kavro;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServers = 500;
constexpr int kDelayMs = 200;
const std::string kDelayedHost = "slow-" + std::to_string(kDelayMs) + ".kavro.test";

class CountingHost final : public ShellHost {
  public:
    void emit_event(std::string_view name, const Json&) override {
        if (name == kNodePingProgressEvent) ++events;
    }
    Result<void> hide_main_window() override { return ok(); }
    Result<void> minimize_main_window() override { return ok(); }
    void request_exit(int) override {}
    std::atomic<int> events{0};
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Its own user and its own fake endpoints, started before main.
struct Outside {
    fx::ScratchDir home{"batch-ping-bench"};
    std::unique_ptr<fx::FakeEndpoints> endpoints;
    std::string error;

    Outside() {
        ::setenv("KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1", 1);
        auto started = fx::FakeEndpoints::start(home / "endpoints");
        if (!started) {
            error = "fake endpoints: " + started.message();
            return;
        }
        endpoints = std::move(*started);
    }

    void point_at_own_user() const {
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("KAVRO_RUNTIME_BASE", (home / "var-lib").c_str(), 1);
        ::setenv("KAVRO_RESOURCE_DIR", (fs::path(KAVRO_BINARY_DIR) / "resources").c_str(), 1);
    }
};

Outside& outside() {
    static Outside o;
    return o;
}
[[maybe_unused]] const bool kOutsideReady = outside().error.empty();

struct World {
    CountingHost host;
    std::unique_ptr<Application> app;
    std::string error = outside().error;

    World() {
        if (!error.empty()) return;
        use_plain_latency_endpoints();
        outside().point_at_own_user();
        apply_endpoints_extra_ca();
        app = Application::create(host);
    }

    static void use_plain_latency_endpoints();
};

// Both latency targets over plain HTTP. The fake endpoints' test CA reaches libcurl as a blob
// together with the system's bundle, which libcurl parses anew for every TLS handshake: with 32
// probes at once that parsing, a cost of the test set-up alone (the program's own table names no
// extra CA), would be what is measured. The table is read once per process, so this holds when
// this benchmark is the first of the program to run (`--benchmark_filter`); the counter
// `https_target` says which table was used.
void World::use_plain_latency_endpoints() {
    fx::FakeEndpoints* fakes = outside().endpoints.get();
    if (!fakes) return;
    Json table = fakes->endpoints_override();
    table["latencyProbeHttpsUrl"] = fakes->http_url("/latency-https/generate_204");
    const fs::path file = outside().home / "endpoints-plain.json";
    fx::write_file(file, dump_pretty(table));
    ::setenv("KAVRO_ENDPOINTS", file.c_str(), 1);
}

World& world() {
    static World w;
    return w;
}

// One probe round: one server's probe through a running engine that holds its connections back
// by the same delay. The median of several.
Result<double> probe_round(World& w) {
    const fs::path dir = outside().home / "round";
    fs::create_directories(dir);
    // One server per probe: a server's first probe pays for its connections, as in the batch.
    constexpr int kProbes = 9;
    std::vector<std::pair<Json, std::uint16_t>> servers;
    for (int i = 0; i < kProbes; ++i) servers.emplace_back(fx::vless("proxy", kDelayedHost), fx::free_port());
    auto engine = fx::EngineRun::start(dir, fx::batch_document(servers));
    if (!engine) return std::move(engine).error();
    for (const auto& server : servers)
        if (!fx::wait_for_port(server.second, 30s)) return fail("the engine never listened");

    AppContext& app = w.app->context();
    auto permits = std::make_shared<ProbePermits>(app.runtime().executor(), 1);
    const Endpoints& table = endpoints();
    std::vector<double> rounds;
    for (const auto& server : servers) {
        const auto start = Clock::now();
        auto result = run_sync(app.runtime().executor(),
                               probe_node_task([](const Json&) {}, "round", "s", server.second, permits,
                                               table.latency_probe_http_url, table.latency_probe_https_url));
        rounds.push_back(ms_since(start));
        if (result.latency.is_null()) return fail("the single probe failed");
    }
    engine->process().kill();
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

void BM_PingFiveHundredDelayedServers(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    auto round = probe_round(w);
    if (!round) {
        state.SkipWithError(round.message().c_str());
        return;
    }

    PingRequest request;
    request.token = "bench";
    request.run_id = "bench";
    for (int i = 0; i < kServers; ++i) {
        const std::string id = "s" + std::to_string(i);
        request.node_ids.push_back(id);
        request.nodes.push_back(Json{{"id", id},
                                     {"name", id},
                                     {"region", "SG"},
                                     {"outbounds", Json::array({fx::vless("proxy", kDelayedHost)})}});
    }

    double batch_ms = 0;
    int measured = 0;
    int events = 0;
    for (auto _ : state) {
        w.host.events = 0;
        const auto start = Clock::now();
        // In an optional: the run time hands a spawned task's value back default-constructible.
        auto answer = *run_sync(w.app->context().runtime().executor(),
                                [&]() -> awaitable<std::optional<Result<Json>>> {
                                    co_return co_await ping_nodes(w.app->context(), request);
                                }());
        const double took = ms_since(start);
        if (!answer) {
            state.SkipWithError(answer.message().c_str());
            return;
        }
        state.SetIterationTime(took / 1000.0);
        batch_ms += took;
        measured = 0;
        for (const auto& [id, latency] : (*answer)["results"].items()) measured += latency.is_null() ? 0 : 1;
        events = w.host.events.load();
    }
    const double n = static_cast<double>(state.iterations());
    const double rounds = static_cast<double>((kServers + kBatchProbePermits - 1) / kBatchProbePermits);
    const double bound = 1.2 * rounds * *round;
    state.counters["batch_ms"] = batch_ms / n;
    state.counters["round_ms"] = *round;
    state.counters["bound_ms"] = bound;
    state.counters["ratio"] = batch_ms / n / bound;
    state.counters["measured"] = measured;
    state.counters["events"] = events;
    state.counters["https_target"] = endpoints().latency_probe_https_url.starts_with("https:") ? 1 : 0;
}
BENCHMARK(BM_PingFiveHundredDelayedServers)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
