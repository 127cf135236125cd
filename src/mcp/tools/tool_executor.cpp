/*
 * Keeps the table of agent tools and takes each call through a fixed series of steps: service
 * switch, lookup by name, scope test, tool body, then audit entry and announcement. A step that
 * fails ends the call with an error text, and nothing is audited or announced here. Tools marked
 * `stop` run under a stopper entered in the store's exit gate, while the others are awaited
 * directly and so run to their end.
 */
#include "mcp/tools/tool_executor.h"

#include <array>

#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "mcp/tools/apply_routing.h"
#include "mcp/tools/capabilities.h"
#include "mcp/tools/connect_vpn.h"
#include "mcp/tools/diagnose_connection.h"
#include "mcp/tools/disconnect_vpn.h"
#include "mcp/tools/preview_routing.h"
#include "mcp/tools/rollback_routing.h"
#include "mcp/tools/tool_support.h"
#include "mcp/tools/vpn_status.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kDisabled = "MCP_DISABLED: 本地 MCP 服务已在客户端设置中关闭。";
constexpr std::string_view kUnknownTool = "UNKNOWN_TOOL: 未知的 MCP 工具 '{}'。";
constexpr std::string_view kNoRead = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'read' 权限。";
constexpr std::string_view kNoModifyConnect =
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法连接或切换 VPN。";
constexpr std::string_view kNoModify = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限。";
constexpr std::string_view kNoDiagnose = "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'diagnose' 权限。";
constexpr std::string_view kNoPreview = "INSUFFICIENT_SCOPE: 当前 Agent 缺少预览权限。";
constexpr std::string_view kNoModifyApply =
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法应用分流规则。";
constexpr std::string_view kNoModifyRollback =
    "INSUFFICIENT_SCOPE: 当前 Agent 缺少 'modify' 权限，无法回滚分流配置。";
}  // namespace messages

using ToolBody = awaitable<Result<ToolAnswer>> (*)(McpContext, McpAgent, Json);

// What the program's exit does with a call under way: reads and measurements, which may wait on
// the network, are stopped and answered `kMcpExiting`; changes run to their end (a connect ends by
// itself, as cancelled, once the exit has closed connecting).
enum class ToolAtExit { stop, finish };

// One row of `kTools`. An agent gets in with `scope` or, where it is not empty, with
// `alternative_scope`; `refusal` is the whole error text for an agent that holds neither. The
// views point at string literals, which lets the table be constexpr.
struct ToolEntry {
    std::string_view name;
    std::string_view scope;
    std::string_view alternative_scope;  // empty: none
    std::string_view refusal;
    ToolBody body;
    ToolAtExit at_exit;
};

// Drops the arguments so that a tool with two parameters fits the `ToolBody` pointer.
awaitable<Result<ToolAnswer>> capabilities_body(McpContext context, McpAgent agent, Json) {
    return get_capabilities_tool(std::move(context), std::move(agent));
}
awaitable<Result<ToolAnswer>> servers_body(McpContext context, McpAgent agent, Json) {
    return list_servers_tool(std::move(context), std::move(agent));
}

// The array size must equal the number of rows: a size too large would add rows with an empty name
// and a null body, and an empty tool name would then find one. `preview_routing_rules` is let run
// to its end at exit, although the scope "read" is enough to call it.
constexpr std::array<ToolEntry, 9> kTools{{
    {"get_capabilities", "read", "", messages::kNoRead, &capabilities_body, ToolAtExit::stop},
    {"get_vpn_status", "read", "", messages::kNoRead, &get_vpn_status_tool, ToolAtExit::stop},
    {"list_servers", "read", "", messages::kNoRead, &servers_body, ToolAtExit::stop},
    {"connect_vpn", "modify", "", messages::kNoModifyConnect, &connect_vpn_tool, ToolAtExit::finish},
    {"disconnect_vpn", "modify", "", messages::kNoModify, &disconnect_vpn_tool, ToolAtExit::finish},
    {"diagnose_connection", "diagnose", "read", messages::kNoDiagnose, &diagnose_connection_tool,
     ToolAtExit::stop},
    {"preview_routing_rules", "read", "modify", messages::kNoPreview, &preview_routing_rules_tool,
     ToolAtExit::finish},
    {"apply_routing_rules", "modify", "", messages::kNoModifyApply, &apply_routing_rules_tool,
     ToolAtExit::finish},
    {"rollback_routing_rules", "modify", "", messages::kNoModifyRollback, &rollback_routing_rules_tool,
     ToolAtExit::finish},
}};

// The run time hands a spawned coroutine's value back through a default value: an optional.
awaitable<std::optional<Result<ToolAnswer>>> as_optional(awaitable<Result<ToolAnswer>> op) {
    co_return co_await std::move(op);
}

// Runs a tool that the exit stops under a stop of its own, which the exit reaches through the
// store's gate.
awaitable<Result<ToolAnswer>> run_stoppable(const ToolEntry& entry, McpStore& store, McpContext context,
                                            McpAgent agent, Json arguments) {
    auto stopper = Stopper::create(context.executor);
    // Stays a local until the coroutine ends, so the call remains entered in the gate for as long
    // as the tool runs. When the gate refuses entry, the tool is never started.
    auto counted = store.calls_at_exit.enter(stopper);
    if (!counted) co_return fail(std::string(kMcpExiting));
    // An exception is kept here instead of passing straight through, so that the test for a stop
    // comes first: an exception that arrives after a stop is answered as `kMcpExiting`, and other
    // ones are thrown on below.
    std::exception_ptr failure;
    std::optional<Result<ToolAnswer>> answer;
    try {
        answer = co_await stopper->run(
            as_optional(entry.body(std::move(context), std::move(agent), std::move(arguments))));
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever the tool made of its stop, it did not do what it was asked.
    if (stopper->stopped()) co_return fail(std::string(kMcpExiting));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*answer);
}

// Compares names exactly, upper and lower case included. The pointer stays valid, since the table
// lives as long as the program.
const ToolEntry* find_tool(std::string_view name) {
    for (const auto& entry : kTools)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace

bool agent_has_scope(const McpAgent& agent, std::string_view scope) {
    for (const auto& held : agent.scopes)
        if (held == scope) return true;
    return false;
}

awaitable<Result<Json>> mcp_call_tool(McpContext context, McpAgent agent, std::string tool, Json arguments) {
    const auto store = mcp_store(context);
    {
        // The block releases the settings lock before the first `co_await`, so no tool runs while
        // holding it. The switch is read once: turning the service off later does not end a call
        // already past this point.
        auto settings = store->settings.lock();
        if (settings.poisoned()) co_return fail(std::string(kMcpSettingsStateUnavailable));
        if (!settings->enabled) co_return fail(std::string(messages::kDisabled));
    }
    const ToolEntry* entry = find_tool(tool);
    if (entry == nullptr) co_return fail(fill_text(messages::kUnknownTool, {tool}));
    // With only "read", `diagnose_connection` passes through its alternative scope, while
    // `connect_vpn` is refused, having none.
    if (!agent_has_scope(agent, entry->scope) &&
        (entry->alternative_scope.empty() || !agent_has_scope(agent, entry->alternative_scope)))
        co_return fail(std::string(entry->refusal));

    // Only a starting value, since a `Result` must hold something; both branches below overwrite
    // it.
    Result<ToolAnswer> answer = fail("");
    // `context` and `agent` are passed as copies because the announcement and the audit entry
    // still need them afterwards; `arguments` is not used again and is moved.
    if (entry->at_exit == ToolAtExit::stop)
        answer = co_await run_stoppable(*entry, *store, context, agent, std::move(arguments));
    else
        answer = co_await entry->body(context, agent, std::move(arguments));
    // An error leaves here, ahead of the audit entry and the announcement.
    if (!answer) co_return std::move(answer).error();
    if (answer->audit)
        append_audit_entry(*store, agent.name, tool, answer->audit->status, answer->audit->summary,
                           answer->audit->policy_version);
    // Comes after the append, so the event does not run ahead of the audit entry.
    if (answer->announce) emit_mcp_state_changed(context);
    co_return std::move(answer->value);
}

}  // namespace kavro
