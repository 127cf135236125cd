#include "connection/connection.h"

#include <utility>

#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/paths.h"
#include "engine/config_builder.h"
#include "engine/engine_file.h"
#include "engine/engine_start.h"
#include "engine/system_proxy.h"
#include "engine/tunnel_mode.h"
#include "platform/engine_firewall.h"
#include "routing/rule_sets.h"
#include "servers/chain_proxy.h"
#include "servers/server_node.h"
#include "util/async.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

// ---- messages ----
constexpr std::string_view kConnected = "VPN 已连接。";
constexpr std::string_view kCancelled = "已取消连接。";

// The privilege code without its space: an engine's refusal counts however its tail begins.
constexpr std::string_view kPrivilegeCode = "PRIVILEGE_REQUIRED:";

Json connected_answer(const std::string& mode) {
    return Json{{"message", kConnected}, {"mode", mode}, {"ok", true}};
}

Json cancelled_answer() {
    return Json{{"cancelled", true}, {"message", kCancelled}, {"ok", false}};
}

bool is_cancelled(const Error& error) {
    return error.message == kConnectCancelled;
}

// What a connect finds of the connection before it: the key recorded and whether its engine
// still runs. An engine that has ended is dropped from the record, which closes its handles.
struct RunningConnection {
    std::optional<std::string> key;
    bool engine_alive = false;
};

Result<RunningConnection> running_connection(DesktopState& state) {
    RunningConnection running;
    {
        auto key = state.active_connection_key.lock();
        if (key.poisoned()) return connection_state_unavailable();
        running.key = *key;
    }
    auto engine = state.engine_child.lock();
    if (engine.poisoned()) return connection_state_unavailable();
    if (engine->has_value()) {
        if ((*engine)->try_wait())
            engine->reset();
        else
            running.engine_alive = true;
    }
    return running;
}

// The connection the request names: its server, and the chained pair when it has an exit, that the
// engine document is built from.
Result<ActiveConnection> connection_for(const AppContext& app, const ConnectRequest& request) {
    auto node = resolve_node(app, request.node_id, request.token, request.nodes);
    if (!node) return std::move(node).error();
    auto node_config = build_chain_proxy(app, *node, request.node_id, request.chain_node_id);
    if (!node_config) return std::move(node_config).error();
    ActiveConnection made;
    made.node_id = request.node_id;
    made.chain_node_id = request.chain_node_id;
    made.server = std::move(*node);
    made.node_config = std::move(*node_config);
    made.smart_split = request.smart_split;
    return made;
}

// Smart split's rule sets. With a usable pair present the connect goes on with it and a refresh
// the once-a-day rule calls for runs beside it; only without one does the connect wait for the
// refresh. Whatever the refresh answers does not matter: the document uses the rule files there
// are. False: the attempt was cancelled (the refresh is abandoned).
awaitable<bool> refresh_rule_sets(AppContext& app, DesktopState& state, std::uint64_t attempt) {
    if (refresh_rule_sets_for_connection(app) != RuleSetRefresh::wait) co_return true;
    auto waiter = state.cancel_signal.waiter();
    if (state.is_superseded(attempt)) co_return false;
    auto updated = co_await update_rule_sets_or_cancel(waiter, refresh_rule_sets_remembered(app));
    co_return updated.has_value();
}

// The document to run and the verified engine to run it, the engine unreachable from outside.
struct EngineToRun {
    Json config;
    fs::path engine;
};

Result<EngineToRun> engine_for(const AppContext& app, const Json& node_config, bool smart_split) {
    auto config = build_engine_config_for_app(app, node_config, smart_split);
    if (!config) return std::move(config).error();
    auto engine = locate_engine(app);
    if (!engine) return std::move(engine).error();
    if (auto guarded = install_engine_firewall_rule(*engine); !guarded) return std::move(guarded).error();
    return EngineToRun{std::move(*config), std::move(*engine)};
}

// The engine started in the preferred mode; a TUN start refused for lack of privilege is tried
// once more as a system proxy, the preferred mode left as it is. An engine that cannot open a TUN
// device for this user starts as a system proxy at once. A cancelled start ends with
// "CONNECT_CANCELLED".
awaitable<Result<CoreStartResult>> start_engine(const AppContext& app, std::shared_ptr<DesktopState> state,
                                                std::uint64_t attempt, EngineToRun run) {
    const bool proxy_mode = preferred_tunnel_mode(app) == "proxy" || !engine_can_open_tun(run.engine);
    auto started =
        co_await start_vpn_core_in_app_dir(app, run.engine, state, attempt, run.config, proxy_mode);
    if (started || proxy_mode || is_cancelled(started.error()) ||
        !started.message().starts_with(kPrivilegeCode))
        co_return started;
    co_return co_await start_vpn_core_in_app_dir(app, run.engine, state, attempt, run.config, true);
}

}  // namespace

Result<void> disconnect_and_cleanup(const AppContext* app, const fs::path& dir, DesktopState& state) {
    return tear_down_connection(app, dir, state);
}

Result<void> disconnect_and_cleanup_app(const AppContext& app, DesktopState& state) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    return disconnect_and_cleanup(&app, *dir, state);
}

namespace {

// The steps under `connect_lock`.
awaitable<Result<Json>> connect_as(AppContext& app, ConnectRequest request, std::uint64_t attempt) {
    const std::shared_ptr<DesktopState> state = app.state();
    const Executor ex = co_await asio::this_coro::executor;
    if (state->is_superseded(attempt)) co_return cancelled_answer();

    // Kept even when this attempt fails or is cancelled later; an unusable field is skipped.
    if (!request.nodes.empty()) state->last_nodes.store(request.nodes);

    const std::string key = connection_key(request.node_id, request.chain_node_id);
    auto running = running_connection(*state);
    if (!running) co_return std::move(running).error();
    // That very connection already runs: nothing is touched, whatever else differs.
    if (running->engine_alive && running->key == key) {
        co_return connected_answer(clone_guarded_text(state->active_mode).value_or("tun"));
    }
    // Someone else's connection came up before this connect had its number: it stays.
    if (request.only_while_down && running->engine_alive) co_return cancelled_answer();
    // Another connection, or the fields of one whose engine ended on its own.
    if (running->engine_alive || running->key) {
        if (auto cleaned = disconnect_and_cleanup_app(app, *state); !cleaned)
            co_return std::move(cleaned).error();
    }

    auto made = connection_for(app, request);
    if (!made) co_return std::move(made).error();
    made->made_by = attempt;
    if (request.smart_split && !co_await refresh_rule_sets(app, *state, attempt))
        co_return cancelled_answer();

    if (state->is_superseded(attempt)) co_return cancelled_answer();
    auto engine = engine_for(app, made->node_config, request.smart_split);
    if (!engine) co_return std::move(engine).error();

    if (state->is_superseded(attempt)) co_return cancelled_answer();
    auto started = co_await start_engine(app, state, attempt, std::move(*engine));
    if (!started) {
        if (is_cancelled(started.error())) co_return cancelled_answer();
        co_return std::move(started).error();
    }

    const std::string mode = started->mode;
    if (auto recorded = record_connection(&app, {}, state, std::move(*started), std::move(*made), ex);
        !recorded) {
        co_return std::move(recorded).error();
    }
    co_return connected_answer(mode);
}

}  // namespace

boost::asio::awaitable<Result<Json>> connect(AppContext& app, ConnectRequest request) {
    const std::shared_ptr<DesktopState> state = app.state();
    // The number comes before the lock: a newer connect supersedes this one even while this one
    // holds the lock, and wakes it wherever it waits.
    std::optional<std::string> key = connection_key(request.node_id, request.chain_node_id);
    const std::optional<std::uint64_t> attempt =
        request.only_while_down ? state->take_connect_number_while_down(std::move(key))
                                : state->take_connect_number(ConnectAttemptKind::connect, std::move(key));
    if (!attempt) co_return cancelled_answer();
    ConnectionChangeScope change(*state, *attempt);
    auto held = co_await state->connect_lock.lock();
    auto answer = co_await connect_as(app, std::move(request), *attempt);
    if (!answer) change.failed(answer.message());
    // Ended while the lock is held: a routing change that waits for this connect finds it ended,
    // and the connection it made recorded, once it has the lock.
    change.end();
    co_return answer;
}

boost::asio::awaitable<Result<Json>> disconnect(AppContext& app, DisconnectRequest request) {
    const std::shared_ptr<DesktopState> state = app.state();
    // Before the lock: a connect that holds it is woken where it waits and lets go.
    const std::optional<std::uint64_t> number =
        request.only_while_running ? state->supersede_connect_attempts_while_running(
                                         connection_key(request.only_while_running->node_id,
                                                        request.only_while_running->chain_node_id),
                                         request.only_while_running->smart_split)
                                   : state->supersede_connect_attempts();
    if (!number) co_return Json{{"cancelled", true}, {"ok", false}};
    ConnectionChangeScope change(*state, *number);
    auto held = co_await state->connect_lock.lock();
    // Nothing recorded and no engine: an agent's disconnect before this one stays what took the
    // connection down, for a page that took its own disconnect for the first step of a rebuild.
    if (auto running = running_connection(*state); running && !running->key && !running->engine_alive)
        change.found_nothing();
    auto cleaned = disconnect_and_cleanup_app(app, *state);
    if (!cleaned) change.failed(cleaned.message());
    change.end();
    if (!cleaned) co_return std::move(cleaned).error();
    co_return Json{{"ok", true}};
}

Result<Json> get_vpn_status(AppContext& app) {
    DesktopState& state = *app.state();
    bool connected = false;
    bool ended = false;
    {
        auto engine = state.engine_child.lock();
        if (engine.poisoned()) return connection_state_unavailable();
        if (engine->has_value()) {
            if ((*engine)->try_wait()) {
                engine->reset();
                ended = true;
            } else {
                connected = true;
            }
        }
    }
    // An engine gone by itself leaves its connection to the same tear-down as a disconnect. A
    // connection change under way owns the connection and finishes with it; the watch on the
    // engine cleans up after it.
    if (ended) {
        if (auto idle = state.connect_lock.try_lock()) (void)disconnect_and_cleanup_app(app, state);
    }
    // Without a running engine there is no mode, whatever a clean-up still to come leaves behind.
    const auto mode = connected ? clone_guarded_text(state.active_mode) : std::nullopt;
    Json status{{"connected", connected}, {"mode", mode ? Json(*mode) : Json(nullptr)}};
    // The connection the engine runs, whoever made it: its server, its chained exit and its smart
    // split. Recorded just after the engine, so a connect that is at that step may show none yet.
    if (const auto running = connected ? state.running_connection() : std::nullopt) {
        status["nodeId"] = running->node_id;
        if (running->chain_node_id && !running->chain_node_id->empty())
            status["chainNodeId"] = *running->chain_node_id;
        status["smartSplit"] = running->smart_split;
    }
    const ConnectionChange change = state.connection_change();
    if (change.under_way)
        status["changing"] = *change.under_way == ConnectionChange::Kind::connect ? "connect" : "disconnect";
    else if (change.failure)
        status["lastFailure"] = *change.failure;
    else if (change.agent_disconnect && !connected)
        status["disconnectedBy"] = "agent";
    return status;
}

}  // namespace kavro
