#include "mcp/tools/disconnect_vpn.h"

#include "agents/disconnect.h"
#include "core/file_helpers.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kSummary = "Agent '{}' 请求断开当前正在运行的 VPN 隧道连接";
constexpr std::string_view kAsk =
    "断开 VPN 连接属于高风险操作，超出当前 Agent 预授权范围。已在 KAVRO "
    "客户端生成确认请求，请用户在客户端点击『批准并执行』。";
constexpr std::string_view kPendingAudit = "请求断开 VPN（超出预授权，等待用户在客户端确认）";
constexpr std::string_view kDoneAudit = "已断开 VPN 连接";
}  // namespace messages

// Uses an approval of this agent when `confirmation_id` names one; true when it was consumed.
bool consume_approval(McpStore& store, const std::string& confirmation_id, const McpAgent& agent) {
    const std::uint64_t now = unix_now_seconds();
    auto settings = store.settings.lock();
    if (settings.poisoned()) return false;
    PendingConfirmation* approved =
        find_approved_disconnect_confirmation(settings->pendingConfirmations, confirmation_id, agent, now);
    if (approved == nullptr) return false;
    approved->status = std::string(kConfirmationConsumed);
    approved->resolvedAt = now;
    (void)save_mcp_config(store.data_dir, *settings);
    return true;
}

// Files a new request for the user; its id even when the settings could not take it.
std::string request_confirmation(McpStore& store, const McpAgent& agent) {
    const std::uint64_t now = unix_now_seconds();
    PendingConfirmation request;
    request.confirmationId = "confirm_disc_" + decimal_text(now);
    request.agentId = agent.id;
    request.agentName = agent.name;
    request.action = std::string(kDisconnectAction);
    request.summary = fill_text(messages::kSummary, {agent.name});
    request.status = std::string(kConfirmationPending);
    request.createdAt = now;
    request.expiresAt = now + kConfirmationLifetimeSeconds;
    auto settings = store.settings.lock();
    if (!settings.poisoned()) {
        auto& list = settings->pendingConfirmations;
        list.insert(list.begin(), request);
        (void)save_mcp_config(store.data_dir, *settings);
    }
    return request.confirmationId;
}

}  // namespace

PendingConfirmation* find_approved_disconnect_confirmation(std::vector<PendingConfirmation>& list,
                                                           std::string_view confirmation_id,
                                                           const McpAgent& agent, std::uint64_t now) {
    for (auto& c : list) {
        if (c.confirmationId == confirmation_id && c.agentId == agent.id && c.action == kDisconnectAction &&
            c.status == kConfirmationApproved && c.expiresAt > now)
            return &c;
    }
    return nullptr;
}

awaitable<Result<ToolAnswer>> disconnect_vpn_tool(McpContext context, McpAgent agent, Json arguments) {
    const auto store = mcp_store(context);
    bool allowed = agent.permissions.allowDisconnect;
    if (!allowed) {
        if (const auto id = text_argument(arguments, "confirmationId"))
            allowed = consume_approval(*store, *id, agent);
    }
    if (!allowed) {
        const std::string id = request_confirmation(*store, agent);
        co_return ToolAnswer{
            Json{{"confirmationId", id},
                 {"message", messages::kAsk},
                 {"status", "requires_user_confirmation"}},
            ToolAudit{"pending_confirmation", std::string(messages::kPendingAudit), std::nullopt}, true};
    }
    auto done = co_await mcp_disconnect_vpn(context);
    if (!done) co_return std::move(done).error();
    co_return ToolAnswer{std::move(*done), ToolAudit{"ok", std::string(messages::kDoneAudit), std::nullopt},
                         true};
}

}  // namespace kavro
