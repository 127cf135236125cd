#include "mcp/tools/connect_vpn.h"

#include "connection/connection.h"
#include "core/desktop_state.h"
#include "engine/config_builder.h"
#include "engine/engine_file.h"
#include "engine/engine_start.h"
#include "engine/tunnel_mode.h"
#include "mcp/tools/vpn_status.h"
#include "platform/engine_firewall.h"
#include "routing/policy_store.h"
#include "util/fill_text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view kConnectDenied = "PERMISSION_DENIED: 用户未授权此 Agent 自动发起 VPN 连接。";
constexpr std::string_view kSwitchDenied =
    "PERMISSION_DENIED: 用户未授权此 Agent 切换当前正在使用的 VPN 节点。";
constexpr std::string_view kNoNodes = "NO_AUTHORIZED_NODES: 当前账号没有已授权的可用节点。";
constexpr std::string_view kUnknownNode = "NODE_NOT_AUTHORIZED: 节点 '{}' 不存在或不在当前用户授权范围内。";
constexpr std::string_view kAudit = "连接 VPN 节点 {}";
constexpr std::string_view kSmartSplitKept =
    "SMART_SPLIT_UNCHANGED: 当前 Agent 未获授权更改智能分流开关（需用户开启“允许添加直连规则”），"
    "本次连接沿用当前设置：智能分流{}。";
constexpr std::string_view kOn = "开启";
constexpr std::string_view kOff = "关闭";
}  // namespace messages

// The privilege code without its space: an engine's refusal counts however its tail begins.
constexpr std::string_view kPrivilegeCode = "PRIVILEGE_REQUIRED:";

std::string node_id_text(const Json& node) {
    const Json* id = argument(node, "id");
    return id != nullptr && id->is_string() ? id->get<std::string>() : std::string("default");
}

// A listed server as a connection of its own, without a chained exit.
ActiveConnection connection_to(const Json& server) {
    ActiveConnection made;
    made.node_id = node_id_text(server);
    made.server = server;
    made.node_config = server;
    return made;
}

Result<ActiveConnection> choose_node(DesktopState& state, const std::vector<Json>& servers,
                                     const std::optional<std::string>& node_id) {
    if (node_id) {
        for (const auto& server : servers) {
            const Json* id = argument(server, "id");
            if (id != nullptr && id->is_string() && id->get<std::string>() == *node_id)
                return connection_to(server);
        }
        return fail(fill_text(messages::kUnknownNode, {*node_id}));
    }
    // The last connection, whoever made it, even when the list no longer holds its server: its
    // server and its chained exit as they were.
    if (auto last = state.active_connection.copy(); last && *last) return std::move(**last);
    return connection_to(servers.front());
}

// The switch given by the agent is stored in the policy; without one the policy's switch holds.
bool effective_smart_split(McpStore& store, std::optional<bool> wanted) {
    auto policy = store.routing_policy.lock();
    if (wanted) {
        if (!policy.poisoned()) {
            policy->smartSplit = *wanted;
            (void)store.save_policy(*policy);
        }
        return *wanted;
    }
    return policy.poisoned() ? true : policy->smartSplit;
}

// Steps under `connect_lock`, up to the status report.
awaitable<Result<Json>> connect_locked(const McpContext& context, std::uint64_t attempt,
                                       const std::optional<std::string>& node_id,
                                       std::optional<bool> smart_split) {
    DesktopState& state = *context.state;
    // A connect superseded while it waited (by a newer one, a disconnect or the exit) touches
    // nothing, the running connection included.
    const auto cancelled = [] { return fail(std::string(kConnectCancelled)); };
    // The account's list may have to be downloaded: a disconnect, a newer connect or the exit ends
    // that download at once instead of waiting for a service (or a name server) that does not answer.
    auto superseded = state.cancel_signal.waiter();
    if (state.is_superseded(attempt)) co_return cancelled();
    const std::optional<std::vector<Json>> listed =
        co_await unless_signalled(tool_server_list(context), superseded);
    if (!listed || state.is_superseded(attempt)) co_return cancelled();
    const std::vector<Json>& servers = *listed;
    if (servers.empty()) co_return fail(std::string(messages::kNoNodes));
    auto made = choose_node(state, servers, node_id);
    if (!made) co_return std::move(made).error();
    made->smart_split = effective_smart_split(*mcp_store(context), smart_split);
    made->made_by = attempt;

    if (auto stopped = disconnect_and_cleanup(context.app, context.data_dir, state); !stopped)
        co_return std::move(stopped).error();
    auto config = build_engine_config(context.app, context.data_dir, made->node_config, made->smart_split);
    if (!config) co_return std::move(config).error();
    auto engine =
        co_await tool_blocking(context, [&] { return locate_engine_in_dir(context.data_dir, context.app); });
    if (!engine) co_return std::move(engine).error();
    (void)install_engine_firewall_rule(*engine);
    const bool proxy_mode = preferred_tunnel_mode_in_dir(context.data_dir) == "proxy";

    auto started = co_await start_vpn_core(context.app, context.data_dir, *engine, context.state, attempt,
                                           *config, proxy_mode);
    if (!started && !proxy_mode && started.message().starts_with(kPrivilegeCode))
        started = co_await start_vpn_core(context.app, context.data_dir, *engine, context.state, attempt,
                                          *config, true);
    if (!started) co_return std::move(started).error();

    if (auto recorded = record_connection(context.app, context.data_dir, context.state, std::move(*started),
                                          std::move(*made), context.executor);
        !recorded)
        co_return std::move(recorded).error();
    co_return co_await report_vpn_status(context, true);
}

// The key a connect to the last connection records.
std::optional<std::string> last_connection_key(DesktopState& state) {
    auto last = state.active_connection.copy();
    if (!last || !*last) return std::nullopt;
    return (*last)->key();
}

// How a connect that the call followed ended when nothing runs after it: its failure, or cancelled.
Error followed_failure(DesktopState& state) {
    const ConnectionChange change = state.connection_change();
    if (!change.under_way && change.failure) return fail(*change.failure);
    return fail(std::string(kConnectCancelled));
}

ToolAnswer connected_answer(Json report, const std::optional<std::string>& smart_split_notice) {
    if (smart_split_notice && report.is_object()) report["smartSplitNotice"] = *smart_split_notice;
    const Json* current = argument(report, "currentNode");
    const Json* current_id = current != nullptr ? argument(*current, "id") : nullptr;
    const std::string summary_id = current_id != nullptr && current_id->is_string()
                                       ? current_id->get<std::string>()
                                       : std::string("default");
    ToolAudit audit{"ok", fill_text(messages::kAudit, {summary_id}),
                    unsigned_member(report, "policyVersion")};
    return ToolAnswer{std::move(report), std::move(audit), true};
}

}  // namespace

awaitable<Result<ToolAnswer>> connect_vpn_tool(McpContext context, McpAgent agent, Json arguments) {
    if (!agent.permissions.allowConnect) co_return fail(std::string(messages::kConnectDenied));
    const std::optional<std::string> node_id = text_argument(arguments, "nodeId");
    std::optional<bool> smart_split = bool_argument(arguments, "smartSplit");
    // The switch widens or narrows what goes direct, past the proxy, for every connection to come:
    // the same change a routing plan may make only with allowAddDirectRules.
    std::optional<std::string> smart_split_notice;
    if (smart_split && !agent.permissions.allowAddDirectRules) {
        std::optional<bool> current;
        {
            auto policy = mcp_store(context)->routing_policy.lock();
            if (!policy.poisoned()) current = policy->smartSplit;
        }
        if (current != smart_split)
            smart_split_notice = fill_text(messages::kSmartSplitKept,
                                           {current.value_or(true) ? messages::kOn : messages::kOff});
        smart_split.reset();
    }

    DesktopState& state = *context.state;
    std::optional<std::uint64_t> attempt;
    if (node_id) {
        // The number before the lock: this connect supersedes every earlier one while it waits.
        // Another server than the one the connection runs on, or that a connect under way makes, is
        // a switch; the check and the number are one step, so that no connect can come between them.
        const auto switches = [&](const std::optional<std::string>& current) {
            return current && current->substr(0, current->find('|')) != *node_id &&
                   !agent.permissions.allowSwitchNode;
        };
        attempt = state.take_connect_number_unless(connection_key(*node_id, std::nullopt), switches);
        if (!attempt) co_return fail(std::string(messages::kSwitchDenied));
    } else {
        // Without a server the call means the connection as it stands when it takes its turn: a
        // connect under way (the user's, another agent's, a routing reload) is that connection, and
        // the call follows it to its end instead of taking the connection back to the server it
        // leaves; else the running connection, else the last one. Each is the server the connection
        // has or is getting, so no switch is ever asked for. A connection that a followed connect
        // made is answered as it runs, unless the agent asked for another split, which then rebuilds
        // it as a connect on the running connection does.
        const auto last_key = [&state] { return last_connection_key(state); };
        bool followed = false;
        for (;;) {
            auto ended = state.change_ended_signal.waiter();
            if (followed && !state.connecting()) {
                if (!state.engine_running()) co_return followed_failure(state);
                const auto running = state.running_connection();
                if (!smart_split || !running || *smart_split == running->smart_split) {
                    auto report = co_await report_vpn_status(context, true);
                    if (!report) co_return std::move(report).error();
                    co_return connected_answer(std::move(*report), smart_split_notice);
                }
            }
            attempt = state.take_connect_number_unless_connecting(last_key);
            if (attempt) break;
            followed = true;
            co_await ended.wait();
        }
    }
    Result<Json> report = fail("");
    {
        ConnectionChangeScope change(state, *attempt);
        auto connecting = co_await state.connect_lock.lock();
        report = co_await connect_locked(context, *attempt, node_id, smart_split);
        if (!report && report.message() != kConnectCancelled) change.failed(report.message());
        // Ended before the lock is let go, as every change of the connection ends.
        change.end();
    }
    if (!report) co_return std::move(report).error();
    co_return connected_answer(std::move(*report), smart_split_notice);
}

}  // namespace kavro
