#include "engine/engine_start.h"

#include "engine/config_builder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "core/storage.h"
#include "engine/engine_file.h"
#include "engine/public_probe.h"
#include "engine/system_proxy.h"
#include "platform/files.h"
#include "util/fill_text.h"

namespace kavro {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// ---- messages ----
constexpr std::string_view kCacheFileFailed =
    "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 sing-box.log。";
constexpr std::string_view kEngineEnded = "VPN 核心启动失败（退出码 {}）：{}";
constexpr std::string_view kPublicCheckFailed = "VPN 隧道已启动，但公网连通性检查失败：";

// What an engine's last log lines say about why it ended.
constexpr std::string_view kCacheFileMarker = "initialize cache-file";
constexpr std::array<std::string_view, 5> kPrivilegeMarkers{"Access is denied", "access is denied",
                                                            "operation not permitted", "permission denied",
                                                            "kavro-tun-helper:"};

constexpr int kReadinessRounds = 40;
constexpr auto kReadinessConnectTimeout = 25ms;
constexpr auto kReadinessPause = 45ms;
// The pause of a round looks at the port this often, so that an engine is seen within a few
// milliseconds of listening rather than at the next round.
constexpr auto kReadinessLook = 3ms;
constexpr int kTunPublicTries = 3;
constexpr int kProxyPublicTries = 2;
constexpr auto kPublicRetryPause = 450ms;
constexpr std::size_t kLogTailLines = 8;
// Starts of one connect, each on a newly reserved port, while another program takes the port
// before the engine binds it.
constexpr int kPortTries = 2;
// How the engine says that its port is held by another program.
constexpr std::string_view kPortTakenLine = "listen tcp 127.0.0.1:{}: bind: address already in use";
// How the engine says that it listens on its port, as it binds it.
constexpr std::string_view kListeningLine = "tcp server started at 127.0.0.1:{}";
// How long a running engine that has logged neither of the two may take to log one, once its port
// has passed the checks; past it, the engine is taken at its word of running.
constexpr auto kOwnListenerWait = 3s;
constexpr auto kOwnListenerLook = 5ms;

const char* const kLoopback = "127.0.0.1";

std::string joined(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove(p, ignored);
}

// The document never outlives the start, whichever way the start ends.
struct DocumentRemover {
    fs::path path;
    ~DocumentRemover() { remove_quietly(path); }
};

// A free TCP port of 127.0.0.1, chosen by the system and released again for the engine to bind.
Result<std::uint16_t> reserve_port(const Executor& ex) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    tcp::endpoint at(asio::ip::make_address_v4(kLoopback), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (ec) return fail(ec.message());
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    acceptor.close(ec);
    return bound.port();
}

// Pretty JSON, keys in ascending order, no line break at the end; readable by the running user only,
// since it carries the server's credentials.
Result<void> write_document(const fs::path& path, const Json& doc) {
    auto text = try_dump(doc, 2);
    if (!text) return std::move(text).error();
    return replace_file_atomically(path, *text);
}

awaitable<bool> accepts_connection(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4(kLoopback), port),
                                  asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

awaitable<bool> engine_listens(std::uint16_t port) {
    auto accepted = co_await with_timeout(accepts_connection(port), kReadinessConnectTimeout);
    co_return accepted.value_or(false);
}

int exit_code_of(const ExitStatus& status) {
    // An engine ended by a signal has no exit code; the shell's convention stands in for it.
    return status.exited() ? status.code : 128 + status.signal;
}

std::string early_exit_text(const ExitStatus& status, const fs::path& log_path) {
    std::string tail = read_log_tail(log_path);
    if (tail.find(kCacheFileMarker) != std::string::npos) return std::string(kCacheFileFailed);
    for (auto marker : kPrivilegeMarkers)
        if (tail.find(marker) != std::string::npos) return joined(kPrivilegeRequired, tail);
    return fill_text(kEngineEnded, {std::to_string(exit_code_of(status)), tail});
}

// Whether the engine's log says that it could not bind `port` because another program holds it.
bool port_was_taken(const fs::path& log_path, std::uint16_t port) {
    return read_log_tail(log_path).find(fill_text(kPortTakenLine, {std::to_string(port)})) !=
           std::string::npos;
}

// The engine stops, whatever it was doing, before its caller's answer.
void stop_engine(ChildProcess& child) {
    child.kill();
}

// Whether the listener that passed the readiness and public checks on the engine's port is the
// engine's own, or the engine has ended meanwhile.
enum class PortOwner { engine, engine_ended, cancelled };

// Another program that took the port between its reservation and the engine's bind answers the
// checks in the engine's place, a working proxy even passes them, while the engine fails to bind
// and ends, or is about to. The engine's log tells which: it says so as it binds, and it says so
// when it finds the port taken.
awaitable<PortOwner> port_owner(DesktopState& state, std::uint64_t attempt, ChildProcess& child,
                                const fs::path& log_path, std::uint16_t port) {
    const std::string listening = fill_text(kListeningLine, {std::to_string(port)});
    const std::string taken = fill_text(kPortTakenLine, {std::to_string(port)});
    const auto deadline = std::chrono::steady_clock::now() + kOwnListenerWait;
    for (;;) {
        if (child.try_wait()) co_return PortOwner::engine_ended;
        const auto log = read_file_no_follow(log_path);
        const auto says = [&](const std::string& line) {
            return log && log->find(line) != std::string::npos;
        };
        if (says(taken)) {
            // It ends at once after saying so; its words are read once it has.
            if (std::chrono::steady_clock::now() >= deadline) child.kill();
        } else if (says(listening) || std::chrono::steady_clock::now() >= deadline) {
            co_return PortOwner::engine;
        }
        auto waiter = state.cancel_signal.waiter();
        if (state.is_superseded(attempt)) co_return PortOwner::cancelled;
        if (!co_await sleep_unless_signalled(kOwnListenerLook, waiter)) co_return PortOwner::cancelled;
    }
}

}  // namespace

std::string read_log_tail(const fs::path& path) {
    auto text = read_file_no_follow(path);
    if (!text || !is_valid_utf8(*text)) return {};
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail.append(lines[i]);
    }
    return tail;
}

Result<void> record_connection(const AppContext* app, const fs::path& dir,
                               const std::shared_ptr<DesktopState>& owner, CoreStartResult started,
                               ActiveConnection made, const Executor& ex) {
    DesktopState& state = *owner;
    if (!record_engine(app, dir, owner, started.engine_child, ex)) {
        started.engine_child.kill();
        restore_system_proxy(app, dir);
        return connection_state_unavailable();
    }
    std::string key = made.key();
    // The record before the key: a status that finds the key finds what it names.
    if (!state.active_connection.store(std::move(made))) return connection_state_unavailable();
    if (!state.active_connection_key.store(std::move(key))) return connection_state_unavailable();
    if (!state.system_proxy_port.store(started.system_proxy_port)) return connection_state_unavailable();
    if (!state.local_proxy_port.store(started.local_proxy_port)) return connection_state_unavailable();
    if (!state.active_mode.store(started.mode)) return connection_state_unavailable();
    return ok();
}

Result<void> tear_down_connection(const AppContext* app, const fs::path& dir, DesktopState& state) {
    // The proxy goes back before the engine it points at stops.
    restore_system_proxy(app, dir);

    std::optional<ChildProcess> engine;
    {
        auto recorded = state.engine_child.lock();
        if (recorded.poisoned()) return connection_state_unavailable();
        engine = std::exchange(*recorded, std::nullopt);
    }
    if (engine) {
        engine->kill();  // kills and waits for the end
        engine.reset();
    }

    if (!state.active_connection_key.store(std::nullopt)) return connection_state_unavailable();
    if (!state.system_proxy_port.store(std::nullopt)) return connection_state_unavailable();
    if (!state.local_proxy_port.store(std::nullopt)) return connection_state_unavailable();
    if (!state.active_mode.store(std::nullopt)) return connection_state_unavailable();

    remove_quietly(dir / kConnectionDocument);
    remove_quietly(runtime_dir_or(dir) / kConnectionDocument);
    return ok();
}

namespace {

// Whether the recorded engine is none, or the one of `pid` (reaped as it is looked at); false
// while a newer engine runs or when the field cannot be trusted.
bool recorded_engine_is_gone_or(DesktopState& state, int pid) {
    auto engine = state.engine_child.lock();
    if (engine.poisoned()) return false;
    if (!engine->has_value()) return true;
    if ((*engine)->pid() != pid) return false;
    (void)(*engine)->try_wait();
    return true;
}

awaitable<void> watch_engine(const AppContext* app, fs::path dir, std::weak_ptr<DesktopState> owner, int pid,
                             awaitable<void> ended) {
    co_await std::move(ended);
    {
        const auto state = owner.lock();
        if (!state) co_return;
        // Waited for at once; a disconnect or a newer connect may have taken it already.
        (void)recorded_engine_is_gone_or(*state, pid);
    }
    // The desktop proxy must not stay pointed at a port where nothing listens. Connection changes
    // under way finish first; one that recorded a newer engine meanwhile owns the connection, and
    // after one that tore it down this clean-up finds nothing left to do.
    auto lock_owner = owner.lock();
    if (!lock_owner) co_return;
    auto held = co_await lock_owner->connect_lock.lock();
    if (!recorded_engine_is_gone_or(*lock_owner, pid)) co_return;
    if (app != nullptr) {
        auto data_dir = app->data_dir();
        if (!data_dir) co_return;
        dir = std::move(*data_dir);
    }
    (void)tear_down_connection(app, dir, *lock_owner);
}

}  // namespace

bool record_engine(const AppContext* app, const fs::path& dir, const std::shared_ptr<DesktopState>& state,
                   ChildProcess& engine, const Executor& ex) {
    const int pid = engine.pid();
    auto ended = engine.ended();
    {
        auto recorded = state->engine_child.lock();
        if (recorded.poisoned()) return false;
        *recorded = std::move(engine);
    }
    asio::co_spawn(ex, watch_engine(app, dir, state, pid, std::move(ended)), asio::detached);
    return true;
}

Error cancel_connect_cleanup(ChildProcess& child, const fs::path& config_path) {
    stop_engine(child);
    remove_quietly(config_path);
    return fail(std::string(kConnectCancelled));
}

awaitable<bool> wait_or_cancel(WakeSignal::Waiter& waiter, std::chrono::steady_clock::duration pause) {
    return sleep_unless_signalled(pause, waiter);
}

// A round's pause, ended early when the engine starts listening or ends meanwhile. False when the
// cancel signal fired.
awaitable<bool> pause_while_not_listening(WakeSignal::Waiter& waiter, ChildProcess& child,
                                          std::uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + kReadinessPause;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (!co_await wait_or_cancel(
                waiter, std::min<std::chrono::steady_clock::duration>(kReadinessLook, end - now)))
            co_return false;
        if (co_await engine_listens(port) || child.try_wait()) break;
    }
    co_return true;
}

awaitable<std::optional<Result<std::uint64_t>>> probe_or_cancel(WakeSignal::Waiter& waiter,
                                                                std::uint16_t port) {
    return unless_signalled(probe_public_targets(port), waiter);
}

namespace {

// One start on one reserved port. `port_taken` says that the engine ended because another program
// bound the port between its reservation and the engine's own bind.
struct StartOnPort {
    Result<CoreStartResult> result;
    bool port_taken = false;
};

awaitable<StartOnPort> start_on_new_port(const AppContext* app, fs::path dir, fs::path engine,
                                         std::shared_ptr<DesktopState> state, std::uint64_t attempt,
                                         Json config, bool proxy_mode) {
    auto superseded = [&] { return state->is_superseded(attempt); };
    const auto cancelled = [] { return StartOnPort{fail(std::string(kConnectCancelled))}; };
    const auto cleanup = [](ChildProcess& child, const fs::path& path) {
        return StartOnPort{cancel_connect_cleanup(child, path)};
    };

    // `config` is this start's own copy: the caller's value stays as it was.
    const fs::path runtime = runtime_dir_or(dir);
    const fs::path config_path = runtime / kConnectionDocument;
    const fs::path log_path = runtime / kEngineLog;

    // The port, and the inbounds for the mode.
    auto port = reserve_port(co_await asio::this_coro::executor);
    if (!port) co_return StartOnPort{std::move(port).error()};
    if (proxy_mode)
        use_system_proxy_inbound(config, *port);
    else
        add_tun_probe_inbound(config, *port);

    // The document, written and checked.
    DocumentRemover document{config_path};
    if (auto written = write_document(config_path, config); !written)
        co_return StartOnPort{std::move(written).error()};
    {
        // The check may take long on a loaded machine: a superseded attempt stops it.
        auto waiter = state->cancel_signal.waiter();
        if (superseded()) co_return cancelled();
        auto checked = co_await unless_signalled(check_engine_config(engine, config_path), waiter);
        if (!checked || superseded()) co_return cancelled();
        if (!*checked) co_return StartOnPort{std::move(*checked).error()};
    }

    // A fresh log, opened once and never through a link, handed to the engine as it is; the engine
    // proved once more just before it runs (without reading it again while it is the file that
    // matched when it was located), then started.
    auto log = create_output_file(runtime, kEngineLog);
    if (!log) co_return StartOnPort{std::move(log).error()};
    if (auto intact = verify_engine_file(engine); !intact) co_return StartOnPort{std::move(intact).error()};
    SpawnOptions options;
    options.program = engine;
    options.args = {"run", "-c", config_path.string()};
    options.cwd = runtime;
    options.output = OutputMode::Descriptor;
    options.output_fd = log->get();
    auto started = ChildProcess::spawn(options);
    *log = FileDescriptor();  // the engine holds its own copies
    if (!started) co_return StartOnPort{std::move(started).error()};
    ChildProcess child = std::move(*started);

    // Readiness: the engine listens, or has ended, or 40 rounds have passed (the public check then
    // decides).
    for (int round = 1; round <= kReadinessRounds; ++round) {
        if (superseded()) co_return cleanup(child, config_path);
        if (co_await engine_listens(*port)) break;
        if (child.try_wait()) break;
        auto waiter = state->cancel_signal.waiter();
        if (superseded()) co_return cleanup(child, config_path);
        if (!co_await pause_while_not_listening(waiter, child, *port)) co_return cleanup(child, config_path);
    }

    // An engine that ended never became usable: its log says why.
    if (superseded()) co_return cleanup(child, config_path);
    if (auto ended = child.try_wait()) {
        remove_quietly(config_path);
        co_return StartOnPort{fail(early_exit_text(*ended, log_path)), port_was_taken(log_path, *port)};
    }

    // The public internet through the engine, through the reserved port in both modes.
    const int tries = proxy_mode ? kProxyPublicTries : kTunPublicTries;
    bool reachable = false;
    std::string last_error;
    for (int attempt_no = 1; attempt_no <= tries && !reachable; ++attempt_no) {
        auto waiter = state->cancel_signal.waiter();
        if (superseded()) co_return cleanup(child, config_path);
        auto probed = co_await probe_or_cancel(waiter, *port);
        if (!probed) co_return cleanup(child, config_path);
        if (*probed) {
            reachable = true;
            break;
        }
        last_error = probed->message();
        if (attempt_no < tries) {
            auto pause_waiter = state->cancel_signal.waiter();
            if (superseded()) co_return cleanup(child, config_path);
            if (!co_await wait_or_cancel(pause_waiter, kPublicRetryPause))
                co_return cleanup(child, config_path);
        }
    }

    // The engine answers success only with its own listener on the port; an engine that lost the
    // port to another program is started again as when it ends before the checks.
    if (reachable) {
        switch (co_await port_owner(*state, attempt, child, log_path, *port)) {
            case PortOwner::cancelled:
                co_return cleanup(child, config_path);
            case PortOwner::engine_ended: {
                const auto ended = child.try_wait();
                remove_quietly(config_path);
                co_return StartOnPort{fail(early_exit_text(ended.value_or(ExitStatus{}), log_path)),
                                      port_was_taken(log_path, *port)};
            }
            case PortOwner::engine:
                break;
        }
    }

    // Nothing cancels after this point, so no cancellation ever meets a switched proxy.
    if (superseded()) co_return cleanup(child, config_path);
    if (!reachable) {
        stop_engine(child);
        remove_quietly(config_path);
        // A program that listens on the port answers the readiness connection in the engine's
        // place; the probes then went to it while the engine ended.
        co_return StartOnPort{fail(joined(kPublicCheckFailed, last_error)), port_was_taken(log_path, *port)};
    }
    if (proxy_mode) {
        if (auto switched = enable_system_proxy(app, dir, *port); !switched) {
            stop_engine(child);
            remove_quietly(config_path);
            co_return StartOnPort{std::move(switched).error()};
        }
    }

    // The hand-over: the engine runs on, owned by the caller.
    remove_quietly(config_path);
    CoreStartResult result{std::move(child), proxy_mode ? std::optional<std::uint16_t>(*port) : std::nullopt,
                           *port, proxy_mode ? "proxy" : "tun"};
    co_return StartOnPort{std::move(result)};
}

}  // namespace

awaitable<Result<CoreStartResult>> start_vpn_core(const AppContext* app, fs::path dir, fs::path engine,
                                                  std::shared_ptr<DesktopState> state, std::uint64_t attempt,
                                                  Json config, bool proxy_mode) {
    // The reserved port is free until the engine binds it, and another program can take it
    // meanwhile: the start is made once more on a port reserved anew.
    for (int port_try = 1;; ++port_try) {
        auto once = co_await start_on_new_port(app, dir, engine, state, attempt, config, proxy_mode);
        if (!once.port_taken || port_try == kPortTries) co_return std::move(once.result);
    }
}

awaitable<Result<CoreStartResult>> start_vpn_core_in_app_dir(const AppContext& app, fs::path engine,
                                                             std::shared_ptr<DesktopState> state,
                                                             std::uint64_t attempt, Json config,
                                                             bool proxy_mode) {
    auto dir = app.data_dir();
    if (!dir) co_return std::move(dir).error();
    co_return co_await start_vpn_core(&app, std::move(*dir), std::move(engine), std::move(state), attempt,
                                      std::move(config), proxy_mode);
}

}  // namespace kavro
