// The connect command in system-proxy mode, from the command to its answer, measured beside what
// the engine itself takes in the same run: its configuration check, its time from spawn to
// listening, and the public check through it. What is left is the program's own part.
//
// Readiness is looked at every few milliseconds within the prescribed rounds, so only the engine's
// own time from spawn to listening is counted with the engine; any wait beyond it is the program's.
// Counters: connect_ms (command to answer), engine_check_ms, engine_listen_ms (spawn to listening),
// public_check_ms; own_ms is what remains of connect_ms, own_ratio its share of the engine's times
// and own_share its share of the whole connect. Two steps of our own part are shown apart: the
// engine's SHA-256 (taken again only when the engine file changed) and switching the system proxy
// on.
//
// Runs on a user of its own (temporary XDG directories, GSettings in a key file), the build's
// pinned stand-in engine and the fake public endpoints, as the integration tests do.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/application.h"
#include "core/shell_host.h"
#include "engine/engine_file.h"
#include "engine/public_probe.h"
#include "engine/system_proxy.h"
#include "integration/fakes/documents.h"
#include "net/endpoints.h"
#include "support/fakes.h"
#include "util/async.h"

namespace {

using namespace kavro;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class QuietHost final : public ShellHost {
  public:
    void emit_event(std::string_view, const Json&) override {}
    Result<void> hide_main_window() override { return ok(); }
    Result<void> minimize_main_window() override { return ok(); }
    void request_exit(int) override {}
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The user and the outside world of this benchmark. The program reads its endpoints table and its
// settings store once per process, so both are in place before main, whichever benchmark of this
// program runs first.
struct Outside {
    fx::ScratchDir home{"connect-bench"};
    std::unique_ptr<fx::FakeEndpoints> endpoints;
    std::string error;

    Outside() {
        point_at_own_user();
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1", 1);
        auto started = fx::FakeEndpoints::start(home / "endpoints");
        if (!started) {
            error = "fake endpoints: " + started.message();
            return;
        }
        endpoints = std::move(*started);
        auto file = endpoints->write_endpoints_override(home / "endpoints.json");
        if (!file) {
            error = file.message();
            return;
        }
        ::setenv("KAVRO_ENDPOINTS", file->c_str(), 1);
    }

    // Other benchmarks of the program point these elsewhere while they run.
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

// The program with a subscription server and system-proxy mode, made when first needed.
struct World {
    QuietHost host;
    std::unique_ptr<Application> app;
    std::string error = outside().error;

    World() {
        if (!error.empty()) return;
        outside().point_at_own_user();
        apply_endpoints_extra_ca();
        app = Application::create(host);
        auto mode = call("set_tunnel_mode", {{"mode", "proxy"}});
        const Json server{{"id", "s1"},
                          {"name", "bench"},
                          {"region", "SG"},
                          {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test")})}};
        auto saved = call("save_subscription",
                          {{"url", "https://sub.kavro.test/link"}, {"nodes", Json::array({server})}});
        if (!mode || !saved) error = "set-up: " + (mode ? saved.message() : mode.message());
    }

    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        std::promise<Result<Json>> answered;
        auto future = answered.get_future();
        app->dispatcher().invoke(name, args,
                                 [&answered](Result<Json> r) { answered.set_value(std::move(r)); });
        return future.get();
    }
};

World& world() {
    static World w;
    return w;
}

// The engine's own times for one document: check, spawn to listening, one public check through it.
struct EngineTimes {
    double check_ms = 0;
    double listen_ms = 0;
    double probe_ms = 0;
};

// The probe's failure text, none on success (the run time hands back default-constructible values).
awaitable<std::optional<std::string>> probe_failure(std::uint16_t port) {
    auto probed = co_await probe_public_targets(port);
    if (probed) co_return std::nullopt;
    co_return probed.message();
}

Result<EngineTimes> engine_times(const fs::path& dir) {
    EngineTimes t;
    const std::uint16_t port = fx::free_port();
    const fs::path doc = dir / "bench-engine.json";
    fx::write_file(doc, dump_pretty(fx::connection_document(
                            Json::array({fx::vless("proxy", "fast.kavro.test")}), port)));

    auto start = Clock::now();
    auto checked = fx::engine_check(doc);
    t.check_ms = ms_since(start);
    if (!checked || !checked->status || !checked->status->success())
        return fail("the engine refused the document");

    SpawnOptions o;
    o.program = fx::engine_path();
    o.args = {"run", "-c", doc.string()};
    o.cwd = dir;
    start = Clock::now();
    auto engine = ChildProcess::spawn(o);
    if (!engine) return std::move(engine).error();
    while (!fx::wait_for_port(port, 1ms)) {
        if (engine->try_wait()) return fail("the engine ended");
        if (ms_since(start) > 30000) return fail("the engine never listened");
    }
    t.listen_ms = ms_since(start);

    start = Clock::now();
    auto failure = run_sync(world().app->context().runtime().executor(), probe_failure(port));
    t.probe_ms = ms_since(start);
    engine->kill();
    if (failure) return fail(*failure);
    return t;
}

void BM_ConnectBesideEngineStart(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const Json connect_args{{"nodeId", "direct:s1"}, {"smartSplit", false}, {"nodes", Json::array()}};
    double digest_ms = 0, switch_ms = 0;
    double connect_ms = 0, check_ms = 0, listen_ms = 0, probe_ms = 0;
    for (auto _ : state) {
        auto engine = engine_times(outside().home.path());
        if (!engine) {
            state.SkipWithError(engine.message().c_str());
            return;
        }
        // Two steps of the program's own part, measured alone: verifying the engine and switching
        // the system proxy on.
        auto t0 = Clock::now();
        if (auto located = locate_engine(w.app->context()); !located) {
            state.SkipWithError(located.message().c_str());
            return;
        }
        digest_ms += ms_since(t0);
        t0 = Clock::now();
        if (auto switched = enable_system_proxy(&w.app->context(), {}, 9); !switched) {
            state.SkipWithError(switched.message().c_str());
            return;
        }
        switch_ms += ms_since(t0);
        restore_system_proxy_at_startup(w.app->context());

        const auto start = Clock::now();
        auto connected = w.call("connect", connect_args);
        const double took = ms_since(start);
        if (!connected || !(*connected)["ok"].get<bool>()) {
            state.SkipWithError(connected ? dump_compact(*connected).c_str() : connected.message().c_str());
            return;
        }
        state.SetIterationTime(took / 1000.0);
        if (auto done = w.call("disconnect"); !done) {
            state.SkipWithError(done.message().c_str());
            return;
        }

        connect_ms += took;
        check_ms += engine->check_ms;
        listen_ms += engine->listen_ms;
        probe_ms += engine->probe_ms;
    }
    const double n = static_cast<double>(state.iterations());
    const double engine_and_waits = (check_ms + listen_ms + probe_ms) / n;
    const double own = connect_ms / n - engine_and_waits;
    state.counters["connect_ms"] = connect_ms / n;
    state.counters["engine_check_ms"] = check_ms / n;
    state.counters["engine_listen_ms"] = listen_ms / n;
    state.counters["public_check_ms"] = probe_ms / n;
    state.counters["own_ms"] = own;
    state.counters["of_it_digest_ms"] = digest_ms / n;
    state.counters["of_it_proxy_switch_ms"] = switch_ms / n;
    state.counters["own_ratio"] = own / engine_and_waits;
    state.counters["own_share"] = own / (connect_ms / n);
}
BENCHMARK(BM_ConnectBesideEngineStart)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
