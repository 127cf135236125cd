#include "policy/routing_verify.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "agents/mcp_store.h"
#include "connection/connection.h"
#include "core/app_context.h"
#include "core/desktop_state.h"
#include "core/paths.h"
#include "engine/config_builder.h"
#include "engine/engine_file.h"
#include "engine/engine_start.h"
#include "engine/tunnel_mode.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "policy/diagnose_target.h"
#include "policy/route_evidence.h"
#include "servers/server_list.h"
#include "util/fill_text.h"

// GCC 12 inlines the coroutine frame's own operator delete into some coroutines and then wrongly
// reports it as mismatched with the frame's operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view kSimulatedFailure =
    "SIMULATED_KERNEL_VERIFICATION_FAILURE: 模拟内核重载后目标路径校验失败，触发本地自动回滚保护。";
constexpr std::string_view kNotConnectedNote =
    "sing-box 配置语法校验已通过；当前 VPN 处于未连接状态，下次连接时将直接应用新分流配置。";
constexpr std::string_view kNoNodeContext = "当前连接缺少活动节点上下文。";
constexpr std::string_view kPathMismatch = "PATH_MISMATCH: 目标 {} 期望走 '{}'，但内核实际观测出站为 '{}'。";
// Why the connection is down after a failed change's restore.
constexpr std::string_view kBringBackFailed = "恢复原连接失败：{}";
constexpr std::string_view kConnectFailed = "之后的连接失败：{}";
constexpr std::string_view kConnecting = "新的连接尚在建立中";
constexpr std::string_view kUserDisconnected = "用户已断开连接";
constexpr std::string_view kAgentDisconnected = "Agent 已断开连接";
}  // namespace messages

constexpr std::chrono::seconds kProbeTimeout{4};
constexpr std::chrono::milliseconds kLogSettlePause{90};

// Blocking work runs on the run time's blocking pool when there is an application, else here.
// (The pool hands results over through a default value: they travel in an optional.)
template <class F>
awaitable<std::invoke_result_t<F>> blocking(const McpContext& context, F fn) {
    if (context.app == nullptr) co_return fn();
    auto done = co_await context.app->runtime().offload(
        [&fn] { return std::optional<std::invoke_result_t<F>>(fn()); });
    co_return std::move(*done);
}

awaitable<std::vector<Json>> server_list(const McpContext& context) {
    if (context.app != nullptr)
        co_return co_await fetch_server_list(*context.app, context.data_dir, *context.state);
    co_return context.state->last_nodes.copy().value_or(std::vector<Json>{});
}

// Which connection to check and restart: the last one made (the running one, when one runs), else
// one to the first listed server.
std::optional<ActiveConnection> choose_node(DesktopState& state, const std::vector<Json>& servers) {
    if (auto held = state.active_connection.copy(); held && *held) return std::move(*held);
    if (servers.empty()) return std::nullopt;
    ActiveConnection first;
    const auto id = servers.front().find("id");
    first.node_id = id != servers.front().end() && id->is_string() ? id->get<std::string>() : "default";
    first.server = servers.front();
    first.node_config = servers.front();
    return first;
}

awaitable<Result<void>> check_document(const McpContext& context, const fs::path& engine, const Json& node,
                                       bool smart_split) {
    auto config = build_engine_config(context.app, context.data_dir, node, smart_split);
    if (!config) co_return std::move(config).error();
    const fs::path file = runtime_dir_or(context.data_dir) / kVerifyCheckFile;
    if (auto written = write_file_durably(file, dump_pretty(*config)); !written)
        co_return std::move(written).error();
    // Deleted whatever the check said, also when the exit cut it short.
    struct Remover {
        fs::path file;
        ~Remover() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } remover{file};
    co_return co_await check_engine_config(engine, file);
}

// Runs `op` unless the exit cuts routing changes short first: no value then, and `op` was stopped
// where it waited (an engine check is killed).
template <class T>
awaitable<std::optional<T>> unless_cut(DesktopState& state, awaitable<T> op) {
    auto waiter = state.routing_cut_signal.waiter();
    if (state.routing_changes_cut()) co_return std::nullopt;
    co_return co_await unless_signalled(std::move(op), waiter);
}

awaitable<bool> unless_cut(DesktopState& state, awaitable<void> op) {
    auto waiter = state.routing_cut_signal.waiter();
    if (state.routing_changes_cut()) co_return false;
    co_return co_await unless_signalled(std::move(op), waiter);
}

// Runs a lookup or a probe of a routing change unless the quit comes first: no value then, and `op`
// was stopped where it waited (a name server that never answers holds nobody's quit).
template <class T>
awaitable<std::optional<T>> unless_quitting(DesktopState& state, awaitable<T> op) {
    auto waiter = state.quit_signal.waiter();
    if (state.quitting()) co_return std::nullopt;
    co_return co_await unless_signalled(std::move(op), waiter);
}

// Runs `op` of the reload `attempt` unless the attempt is superseded first (by a newer connect, a
// disconnect or the exit's cut): no value then, and `op` was stopped where it waited.
template <class T>
awaitable<std::optional<T>> unless_superseded(DesktopState& state, std::uint64_t attempt, awaitable<T> op) {
    auto waiter = state.cancel_signal.waiter();
    if (state.is_superseded(attempt)) co_return std::nullopt;
    co_return co_await unless_signalled(std::move(op), waiter);
}

Error cut_by_exit() {
    return fail(std::string(kVerifyCutByExit));
}

// The probe through the new engine, pinned to the addresses the target check accepted, and what
// its log then says; null when the target is refused. A name the program's resolver does not know
// is not probed (the engine would look it up on its own): no status, no evidence.
awaitable<Result<Json>> verify_target(const McpContext& context, const std::string& target,
                                      const std::optional<std::string>& expected, std::uint16_t port) {
    auto normalized = normalize_diagnose_target(target);
    if (!normalized) co_return Json(nullptr);
    // The name's lookup counts within the probe's time: a resolver that does not answer holds the
    // verification no longer than a target that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
    auto looked_up = co_await with_timeout(
        check_diagnose_target_addresses(*normalized, diagnose_address_rules(context.app)), kProbeTimeout);
    if (looked_up && !*looked_up) co_return Json(nullptr);
    Json report{{"httpStatus", nullptr},
                {"kernelLogEvidence", nullptr},
                {"latencyMs", 0},
                {"probeUrl", normalized->probeUrl},
                {"target", normalized->host}};
    if (!looked_up || (*looked_up)->addresses.empty()) co_return report;
    const AcceptedAddresses& accepted = **looked_up;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto request =
        pinned_probe_request(*normalized, accepted, port, std::max(left, std::chrono::milliseconds(1)));
    if (!request) co_return std::move(request).error();

    std::unique_ptr<HttpClient> own_client;
    HttpClient* client = context.app != nullptr ? &context.app->http() : nullptr;
    if (client == nullptr) {
        own_client = std::make_unique<HttpClient>();
        client = own_client.get();
    }
    const fs::path log = runtime_dir_or(context.data_dir) / kEngineLog;
    const std::uint64_t mark = engine_log_end(log);
    const auto sent = std::chrono::steady_clock::now();
    auto response = co_await client->send(std::move(*request));
    if (!response && response.error().kind == HttpErrorKind::invalid_request)
        co_return Error(response.error());
    co_await sleep_for(kLogSettlePause);
    const auto evidence = pinned_route_evidence(log, *normalized, accepted, mark);
    if (expected && evidence && evidence->observedOutbound && *evidence->observedOutbound != *expected)
        co_return fail(
            fill_text(messages::kPathMismatch, {normalized->host, *expected, *evidence->observedOutbound}));
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    report["httpStatus"] = response ? Json(response->status) : Json(nullptr);
    report["kernelLogEvidence"] = evidence ? to_json(*evidence) : Json(nullptr);
    report["latencyMs"] = latency.count();
    co_return report;
}

}  // namespace

RestoredConnection restored_connection(DesktopState& state, const ReloadedConnection& failed_change,
                                       const ReloadedConnection& restore, const Result<Json>& verified) {
    using State = RestoredConnection::State;
    if (state.engine_running()) return {verified ? State::protected_ : State::unverified, {}};
    // Neither the change nor its restore reached a connection: none ran.
    if (!failed_change.reload && !restore.reload)
        return {verified ? State::not_connected : State::unverified, {}};
    if (!verified && verified.message() != kConnectCancelled)
        return {State::down, fill_text(messages::kBringBackFailed, {verified.message()})};
    // Someone else's change came since and stands.
    const ConnectionChange change = state.connection_change();
    if (change.failure) return {State::down, fill_text(messages::kConnectFailed, {*change.failure})};
    if (change.under_way == ConnectionChange::Kind::connect)
        return {State::down, std::string(messages::kConnecting)};
    return {State::down, std::string(change.agent_disconnect ? messages::kAgentDisconnected
                                                             : messages::kUserDisconnected)};
}

bool cut_by_exit(const DesktopState& state, const Error& failure) {
    return failure.message == kVerifyCutByExit || state.routing_changes_cut();
}

awaitable<Result<Json>> verify_routing_apply(McpContext context, std::optional<std::string> target,
                                             std::optional<std::string> expected_outbound,
                                             RoutingSmartSplit split, bool simulate_failure,
                                             ReloadedConnection* reload) {
    if (simulate_failure) co_return fail(std::string(messages::kSimulatedFailure));
    DesktopState& state = *context.state;
    if (state.routing_changes_cut()) co_return cut_by_exit();

    auto engine =
        co_await blocking(context, [&] { return locate_engine_in_dir(context.data_dir, context.app); });
    if (!engine) co_return std::move(engine).error();

    // The steps that wait (the server list, the engine's check, the connection lock, the probe) end
    // as soon as the exit cuts the change short; the engine's restart ends then as a superseded
    // connect does.
    // The account's list may have to be downloaded: the quit ends that download at once.
    const std::optional<std::vector<Json>> servers = co_await unless_quitting(state, server_list(context));
    if (!servers) co_return cut_by_exit();
    // The split of the connection that runs (or that a change under way makes) is read again when
    // the reload has its turn.
    const auto smart_split_for = [&](const std::optional<ActiveConnection>& running) {
        if (split.switched || !running) return split.value;
        if (split.put_back && running->made_by == split.put_back->reload) return split.put_back->split;
        return running->smart_split;
    };
    std::optional<Json> checked;
    bool checked_split = split.value;
    if (const auto first = choose_node(state, *servers)) {
        checked_split = smart_split_for(state.engine_running() ? state.running_connection() : std::nullopt);
        auto result =
            co_await unless_cut(state, check_document(context, *engine, first->node_config, checked_split));
        if (!result) co_return cut_by_exit();
        if (!*result) co_return std::move(*result).error();
        checked = first->node_config;
    }

    // Whether a connection runs, and on which server, is read under the lock once no connect or
    // disconnect is under way: one that was under way made the connection there is now (the newest
    // choice of server, or none), and it was built before this change was saved. A reload never
    // supersedes it; a connect or a disconnect that comes once the reload has its number supersedes
    // the reload. A restore finds nothing running and no change under way: it brings back the
    // connection that the failed change's reload took down, unless someone else's change came since.
    const auto& put_back = split.put_back;
    const bool may_bring_back = put_back && put_back->connection;
    AsyncMutex::Guard connecting;
    std::uint64_t attempt = 0;
    std::optional<ActiveConnection> choice;
    bool bring_back = false;
    for (;;) {
        auto change_ended = state.change_ended_signal.waiter();
        auto held = co_await unless_cut(state, state.connect_lock.lock());
        if (!held || state.routing_changes_cut()) co_return cut_by_exit();
        const bool running = state.engine_running();
        if (!running && !state.connection_change().under_way) {
            if (may_bring_back) {
                if (auto number =
                        state.take_number_to_bring_back(put_back->reload, put_back->connection->key())) {
                    attempt = *number;
                    choice = put_back->connection;
                    bring_back = true;
                    connecting = std::move(*held);
                    break;
                }
                // The quit stops the engine: nothing is started now.
                if (state.quitting() && !state.is_superseded(put_back->reload)) co_return cut_by_exit();
            }
            co_return Json{{"note", messages::kNotConnectedNote},
                           {"singBoxConfigCheck", "passed"},
                           {"tunnelReloaded", false}};
        }
        if (running) {
            // The running connection as it was made; the first listed server stands in for one whose
            // record cannot be read.
            choice = state.running_connection();
            if (!choice) choice = choose_node(state, *servers);
            if (!choice && !state.connection_change().under_way)
                co_return fail(std::string(messages::kNoNodeContext));
            if (choice) {
                if (auto number =
                        state.take_routing_reload_number(clone_guarded_text(state.active_connection_key))) {
                    attempt = *number;
                    connecting = std::move(*held);
                    break;
                }
            }
        }
        held->release();
        if (!co_await unless_cut(state, change_ended.wait())) co_return cut_by_exit();
    }

    // The reload.
    if (reload != nullptr) reload->reload = attempt;
    ConnectionChangeScope change(state, attempt);
    const auto failed = [&change](Error error) {
        change.failed(error.message);
        return error;
    };
    // The quit supersedes a connection brought back at once: the engine would be stopped anyway.
    const auto cut = [&] { return state.routing_changes_cut() || (bring_back && state.quitting()); };
    const auto superseded = [&cut] { return cut() ? cut_by_exit() : fail(std::string(kConnectCancelled)); };
    // The document of the server that runs now was not checked yet when a connect under way put it
    // there, or made it with another split. A connection that is not brought back stays down with
    // the failure.
    const bool replaced_split = choice->smart_split;
    const bool smart_split = smart_split_for(choice);
    if (choice->node_config != checked || smart_split != checked_split) {
        auto result = co_await unless_superseded(
            state, attempt, check_document(context, *engine, choice->node_config, smart_split));
        if (!result) co_return superseded();
        if (!*result) co_return bring_back ? failed(std::move(*result).error()) : std::move(*result).error();
    }
    std::string mode = bring_back ? put_back->mode : clone_guarded_text(state.active_mode).value_or("");
    if (mode.empty()) mode = preferred_tunnel_mode_in_dir(context.data_dir);
    if (!bring_back) {
        if (auto stopped = disconnect_and_cleanup(context.app, context.data_dir, state); !stopped)
            co_return failed(std::move(stopped).error());
        if (reload != nullptr)
            reload->replaced = RoutingSmartSplit::PutBack{attempt, replaced_split, choice, mode};
    }
    auto config = build_engine_config(context.app, context.data_dir, choice->node_config, smart_split);
    if (!config) co_return failed(std::move(config).error());
    auto started = co_await start_vpn_core(context.app, context.data_dir, *engine, context.state, attempt,
                                           std::move(*config), mode == "proxy");
    if (!started) co_return cut() ? cut_by_exit() : failed(std::move(started).error());
    const std::string active_mode = started->mode;
    const std::optional<std::uint16_t> port = started->local_proxy_port;
    choice->smart_split = smart_split;
    choice->made_by = attempt;
    if (auto recorded = record_connection(context.app, context.data_dir, context.state, std::move(*started),
                                          std::move(*choice), context.executor);
        !recorded)
        co_return failed(std::move(recorded).error());
    change.end();

    // A disconnect or a newer connect ends the verification at once: the reload is done, and what
    // the target would have shown is not known. The quit ends it as the exit's cut does.
    Json verification = nullptr;
    if (target && port) {
        auto quit_first = co_await unless_quitting(
            state,
            unless_superseded(state, attempt, verify_target(context, *target, expected_outbound, *port)));
        if (!quit_first || state.routing_changes_cut()) co_return cut_by_exit();
        if (auto& verified = *quit_first) {
            if (!*verified) co_return std::move(*verified).error();
            verification = std::move(**verified);
        }
    }
    co_return Json{{"activeTunnelMode", active_mode},
                   {"probePort", port ? Json(*port) : Json(nullptr)},
                   {"singBoxConfigCheck", "passed"},
                   {"targetVerification", std::move(verification)},
                   {"tunnelReloaded", true}};
}

}  // namespace kavro
