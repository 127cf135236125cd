/*
 * Measures whether public targets can be reached and how fast, by one of two routes.
 * test_connection takes connect_lock, then asks engine_running about the child kept in the shared
 * state, and that answer picks the route. With a live engine, through_running_engine probes
 * through the stored port. Without one, through_probe_engine resolves the server, builds a
 * configuration around a free local port, writes and checks it, starts an engine on it and probes
 * through that port. Its steps stop at the first failure, and clean-up is left to the destructors
 * of ProbeDocument and ProbeEngine.
 */
#include "servers/connection_test.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/paths.h"
#include "engine/config_builder.h"
#include "engine/engine_file.h"
#include "engine/engine_start.h"
#include "engine/public_probe.h"
#include "platform/engine_firewall.h"
#include "platform/files.h"
#include "platform/process.h"
#include "servers/chain_proxy.h"
#include "servers/probe_engine.h"
#include "servers/server_node.h"
#include "util/async.h"
#include "util/fill_text.h"

// GCC 12 inlines the coroutine frame's own operator delete into some coroutines and then wrongly
// reports it as mismatched with the frame's operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- messages ----
constexpr std::string_view kRunningOk = "VPN 公网连通正常，延迟 {} ms。";
constexpr std::string_view kRunningProbeFailed = "VPN 已启动，但所有公网探测地址都失败：";
constexpr std::string_view kServerOk = "{} 可访问公网，延迟 {} ms。";
constexpr std::string_view kSelectedServer = "所选线路";
constexpr std::string_view kStartFailed = "无法启动线路测试核心：";
constexpr std::string_view kEndedWithLog = "线路测试核心启动失败：";
constexpr std::string_view kEndedWithCode = "线路测试核心启动失败（退出码 {}）。";
constexpr std::string_view kServerProbeFailed = "线路公网探测失败：";

// With the two times below this bounds the wait for the engine: 20 attempts of at most 25 ms
// connecting and 45 ms pausing come to about 1.4 s.
constexpr int kReadinessAttempts = 20;
constexpr auto kReadinessConnectLimit = 25ms;
constexpr auto kReadinessPause = 45ms;

// Appends the text as it is, so braces in an error message or a log tail are not taken for
// placeholders, as they could be in a fill_text template.
std::string joined(std::string_view lead, std::string_view text) {
    std::string out(lead);
    out.append(text);
    return out;
}

Json success(std::uint64_t latency, std::string message) {
    return Json{{"latencyMs", latency}, {"message", std::move(message)}, {"ok", true}};
}

// Whether a connection's engine still runs; none when the field cannot be trusted. One that has
// ended takes its connection with it as a disconnect does: the desktop proxy must not stay pointed
// at a port where nothing listens. The test holds `connect_lock`, so no connection change is under way.
std::optional<bool> engine_running(const AppContext& app, DesktopState& state) {
    {
        // The guard lives only in this block, so it is released before tear_down_connection gets
        // to work on the same state.
        auto engine = state.engine_child.lock();
        if (engine.poisoned()) return std::nullopt;
        if (!engine->has_value()) return false;
        // try_wait has a value once the child has ended; an empty result means it still runs.
        if (!(*engine)->try_wait()) return true;
    }
    if (auto data_dir = app.data_dir()) {
        if (!tear_down_connection(&app, *data_dir, state)) return std::nullopt;
    } else {
        // Without a data directory tear_down_connection cannot be called, so just the ended child
        // is dropped. The next test then finds an empty slot and goes straight to a temporary
        // engine.
        auto engine = state.engine_child.lock();
        if (engine.poisoned()) return std::nullopt;
        engine->reset();
    }
    return false;
}

awaitable<Result<Json>> through_running_engine(DesktopState& state) {
    std::optional<std::uint16_t> port;
    {
        // The port is copied out under the lock and the guard ends with the block, so the lock is
        // not held while the coroutine is suspended in the probe.
        auto field = state.system_proxy_port.lock();
        if (field.poisoned()) co_return connection_state_unavailable();
        port = *field;
    }
    auto latency = co_await probe_public_targets(port);
    if (!latency) co_return fail(joined(kRunningProbeFailed, latency.message()));
    co_return success(*latency, fill_text(kRunningOk, {std::to_string(*latency)}));
}

// A free port of 127.0.0.1, released again at once for the engine to bind.
Result<std::uint16_t> free_local_port(const Executor& ex) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor acceptor(ex);
    // Port 0 makes the system choose an unused port; local_endpoint below tells which one it was.
    // The acceptor closes when the function returns.
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (ec) return fail(ec.message());
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return bound.port();
}

// "probe.json" from the moment it is written: it carries the server's credentials.
struct ProbeDocument {
    fs::path path;
    ~ProbeDocument() { remove_file_quietly(path); }
};

// The test's own engine, ended before the document goes.
struct ProbeEngine {
    ChildProcess child;
    ~ProbeEngine() { child.kill(); }
};

// The name is used just for the success message, so a missing or non-string one falls back to a
// general label instead of failing the test.
std::string server_name(const Json& node_config) {
    if (node_config.is_object()) {
        auto name = node_config.find("name");
        if (name != node_config.end() && name->is_string()) return name->get<std::string>();
    }
    return std::string(kSelectedServer);
}

awaitable<Result<Json>> through_probe_engine(AppContext& app, const ConnectionTestRequest& request) {
    auto node = resolve_node(app, request.node_id, request.token, request.nodes);
    if (!node) co_return std::move(node).error();
    auto node_config = build_chain_proxy(app, *node, request.node_id, request.chain_node_id);
    if (!node_config) co_return std::move(node_config).error();
    auto config = build_engine_config_for_app(app, *node_config, request.smart_split);
    if (!config) co_return std::move(config).error();

    auto port = free_local_port(co_await asio::this_coro::executor);
    if (!port) co_return std::move(port).error();
    // The same port is used three times: as the engine's inbound here, for the readiness knocks,
    // and as the proxy port of the final probe.
    use_connection_test_inbound(*config, *port);

    auto data_dir = app.data_dir();
    if (!data_dir) co_return std::move(data_dir).error();
    const fs::path dir = runtime_dir_or(*data_dir);
    const fs::path log_path = dir / kProbeLog;

    auto text = try_dump(*config, 2);
    if (!text) co_return std::move(text).error();
    // Declared before the write, so a partly written file is removed as well, and before the probe
    // engine, because locals are destroyed in reverse order and the engine must end first.
    ProbeDocument document{dir / kProbeDocument};
    if (auto written = write_file_durably(document.path, *text, 0600); !written)
        co_return std::move(written).error();
    auto engine = locate_engine(app);
    if (!engine) co_return std::move(engine).error();
    if (auto guarded = install_engine_firewall_rule(*engine); !guarded) co_return std::move(guarded).error();
    // The check reads the document from disk, so it has to follow the write; a configuration that
    // fails it is reported before any engine is started.
    auto checked = co_await check_engine_config(*engine, document.path);
    if (!checked) co_return std::move(checked).error();

    // Opened once, never through a link, and handed to the engine as it is.
    auto log = create_output_file(dir, kProbeLog);
    if (!log) co_return std::move(log).error();
    SpawnOptions options;
    options.program = *engine;
    options.args = {"run", "-c", document.path.string()};
    options.cwd = dir;
    options.output = OutputMode::Descriptor;
    options.output_fd = log->get();
    auto started = ChildProcess::spawn(options);
    *log = FileDescriptor();  // the engine holds its own copies
    if (!started) co_return fail(joined(kStartFailed, started.message()));
    ProbeEngine probe{std::move(*started)};

    // Leaves early when the port accepts or the engine has ended. Running out of attempts is not
    // an error in itself: a slow engine that is still alive goes on to the public probe, which
    // decides the result.
    for (int attempt = 0; attempt < kReadinessAttempts; ++attempt) {
        if (co_await local_port_accepts(*port, kReadinessConnectLimit)) break;
        if (probe.child.try_wait()) break;
        co_await sleep_for(kReadinessPause);
    }
    // Asked again even after a successful knock, since an accepted connection shows that something
    // listens on the port, not that this child is alive. The log tail is preferred as the reason,
    // with the exit code as fallback when the log is empty.
    if (auto ended = probe.child.try_wait()) {
        std::string tail = read_log_tail(log_path);
        if (!tail.empty()) co_return fail(joined(kEndedWithLog, tail));
        co_return fail(fill_text(kEndedWithCode, {std::to_string(engine_exit_code(*ended))}));
    }

    auto latency = co_await probe_public_targets(*port);
    if (!latency) co_return fail(joined(kServerProbeFailed, latency.message()));
    co_return success(*latency, fill_text(kServerOk, {server_name(*node_config), std::to_string(*latency)}));
}

}  // namespace

// The request is taken by value so that it lives in this coroutine's frame; through_probe_engine
// refers to it across its suspensions. The shared_ptr likewise keeps the state alive, and the held
// lock is released before it, being declared later.
awaitable<Result<Json>> test_connection(AppContext& app, ConnectionTestRequest request) {
    const std::shared_ptr<DesktopState> state = app.state();
    auto held = co_await state->connect_lock.lock();
    auto running = engine_running(app, *state);
    if (!running) co_return connection_state_unavailable();
    if (*running) co_return co_await through_running_engine(*state);
    co_return co_await through_probe_engine(app, request);
}

}  // namespace kavro
