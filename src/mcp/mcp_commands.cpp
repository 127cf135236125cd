/*
 * Carries out the user's changes to the MCP settings: switching the service on or off, and
 * creating, updating or revoking agents. Each change edits the shared settings under their lock
 * and saves them before letting go; a poisoned lock or a failed save ends the command there. After
 * the lock come the audit entry, the state event and the answer. Switching the service also stops
 * or starts the listener between the save and the audit entry.
 */
#include "mcp/mcp_commands.h"

#include "agents/agent_tokens.h"
#include "agents/audit_log.h"
#include "agents/state_view.h"
#include "core/file_helpers.h"
#include "mcp/listener.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

constexpr std::string_view kSettingsUnavailable = "MCP 配置不可用。";
constexpr std::string_view kBadAgentName = "Agent 名称不能为空且不能超过 64 个字符。";
constexpr std::string_view kAgentNotFound = "未找到指定的 Agent。";
constexpr std::string_view kEnabledSummary = "用户在设置中开启本地 MCP 服务（127.0.0.1:{}）";
constexpr std::string_view kDisabledSummary = "用户在设置中关闭本地 MCP 服务（保持当前 VPN 隧道不断开）";
constexpr std::string_view kCreateSummary = "创建 Agent 授权凭证 '{}' ({})";
constexpr std::string_view kUpdateSummary = "更新 Agent ({}) 的权限范围";
constexpr std::string_view kRevokeSummary = "已撤销 Agent '{}' 的授权凭证（不影响当前 VPN 连接）";
constexpr std::uint16_t kLowestUserPort = 1024;
constexpr std::size_t kAgentNameLimit = 64;

// Counts every byte except UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9 does
// not, giving 1. So the name limit is in code points, and 64 three-byte characters (192 bytes)
// still fit.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The audit entry and the event of a change that has been saved, then the answer.
Result<Json> after_change(const McpContext& context, McpStore& store, std::string_view tool,
                          std::string_view summary) {
    // Callers come here once their settings lock is released. The entry is added before the event
    // goes out, and the view is read last.
    append_audit_entry(store, "user", tool, "ok", summary, std::nullopt);
    emit_mcp_state_changed(context);
    return mcp_state_view(context);
}

}  // namespace

Result<Json> get_mcp_state(const McpContext& context) {
    return mcp_state_view(context);
}

awaitable<Result<Json>> set_mcp_enabled(McpContext context, bool enabled, std::optional<std::uint16_t> port) {
    const auto store = mcp_store(context);
    std::uint16_t stored_port = 0;
    {
        // The lock lives in this block only, so it is not held across the `co_await` below, where
        // the coroutine may be suspended for seconds.
        auto settings = store->settings.lock();
        if (settings.poisoned()) co_return fail(std::string(kSettingsUnavailable));
        // A port below 1024 is ignored rather than refused: enabling with port 80 keeps the stored
        // port and still succeeds. A port passed while disabling is ignored too.
        if (enabled && port && *port >= kLowestUserPort) settings->port = *port;
        settings->enabled = enabled;
        if (auto saved = store->save_settings_now(*settings); !saved) co_return std::move(saved).error();
        stored_port = settings->port;
    }
    if (!enabled) {
        stop_mcp_server(*store);
        co_return after_change(context, *store, "set_mcp_enabled", kDisabledSummary);
    }
    // Starting stops a running listener first, so enabling an already enabled service restarts it,
    // on the new port if one was given.
    auto bound = co_await start_mcp_listener(context, stored_port);
    if (!bound) co_return std::move(bound).error();
    // Uses the port actually bound, which differs from the stored one when that is 0 and the
    // system chooses.
    co_return after_change(context, *store, "set_mcp_enabled",
                           fill_text(kEnabledSummary, {std::to_string(*bound)}));
}

Result<Json> create_mcp_agent(const McpContext& context, std::string_view name, std::string_view client_type,
                              std::vector<std::string> scopes, AgentPermissions permissions) {
    const auto store = mcp_store(context);
    // The trimmed name is both checked and stored, so a name of nothing but whitespace counts as
    // empty.
    const std::string_view trimmed_name = trim_unicode_whitespace(name);
    if (trimmed_name.empty() || code_points(trimmed_name) > kAgentNameLimit)
        return fail(std::string(kBadAgentName));
    auto token = generate_agent_token();
    if (!token) return std::move(token).error();

    McpAgent agent;
    // Taken from the hash, not the token, so the id does not show any of the token itself: a hash
    // starting "0123456789ab" gives "agent_0123456789".
    agent.id = "agent_" + token->hash.substr(0, 10);
    agent.name = std::string(trimmed_name);
    agent.clientType = std::string(trim_unicode_whitespace(client_type));
    agent.tokenHash = token->hash;
    agent.tokenPreview = token->preview;
    // An empty list means the three default scopes here, unlike in `update_mcp_agent`, which
    // stores an empty list as it is.
    agent.scopes =
        scopes.empty() ? std::vector<std::string>{"read", "diagnose", "modify"} : std::move(scopes);
    agent.permissions = permissions;
    agent.createdAt = unix_now_seconds();

    std::uint16_t port = 0;
    {
        auto settings = store->settings.lock();
        if (settings.poisoned()) return fail(std::string(kSettingsUnavailable));
        // Goes to the front, so the newest agent is listed first. It is a copy, as `agent` is
        // still needed for the summary and the answer.
        settings->agents.insert(settings->agents.begin(), agent);
        KAVRO_TRY_VOID(store->save_settings_now(*settings));
        port = settings->port;
    }
    append_audit_entry(*store, "user", "create_mcp_agent", "ok",
                       fill_text(kCreateSummary, {agent.name, utf8_lossy(client_type)}), std::nullopt);
    emit_mcp_state_changed(context);
    // The plain token goes into this answer, while the agent's record is given just its hash and
    // preview; this is why the command does not end in `after_change`.
    Json configs = build_agent_client_configs(port, token->token, mcp_stdio_script_path(context.app));
    return Json{
        {"agent", to_json(agent)}, {"clientConfigs", std::move(configs)}, {"plainToken", token->token}};
}

Result<Json> update_mcp_agent(const McpContext& context, std::string_view agent_id,
                              std::vector<std::string> scopes, AgentPermissions permissions) {
    const auto store = mcp_store(context);
    {
        auto settings = store->settings.lock();
        if (settings.poisoned()) return fail(std::string(kSettingsUnavailable));
        // Points into the settings' own list, so it may be used only while the lock is held and
        // the list is not resized.
        McpAgent* found = nullptr;
        for (auto& agent : settings->agents) {
            if (agent.id == agent_id) {
                found = &agent;
                break;
            }
        }
        if (found == nullptr) return fail(std::string(kAgentNotFound));
        found->scopes = std::move(scopes);
        found->permissions = permissions;
        KAVRO_TRY_VOID(store->save_settings_now(*settings));
    }
    return after_change(context, *store, "update_mcp_agent", fill_text(kUpdateSummary, {agent_id}));
}

Result<Json> revoke_mcp_agent(const McpContext& context, std::string_view agent_id) {
    const auto store = mcp_store(context);
    // Starts as the id and is replaced by the agent's name when one matches; with no match the
    // command still saves and answers, and the summary shows the id.
    std::string summary_name(agent_id);
    {
        auto settings = store->settings.lock();
        if (settings.poisoned()) return fail(std::string(kSettingsUnavailable));
        for (auto& agent : settings->agents) {
            if (agent.id == agent_id) {
                // The record stays in the list, marked with the time of revocation; revoking the
                // same agent again overwrites that time.
                agent.revokedAt = unix_now_seconds();
                summary_name = agent.name;
                break;
            }
        }
        KAVRO_TRY_VOID(store->save_settings_now(*settings));
    }
    return after_change(context, *store, "revoke_mcp_agent", fill_text(kRevokeSummary, {summary_name}));
}

}  // namespace kavro
