/*
 * Stops the tunnel for an agent, or turns its request into a confirmation the user has to approve.
 * For an agent without the permission, a `confirmationId` is looked up among the approved records
 * and consumed; failing that, a new pending record is filed and its id answered. Both steps work
 * on the confirmation list under the settings lock and tie the approval to the connection read at
 * the start of the call. Only the path that ends in mcp_disconnect_vpn touches the tunnel.
 */
#include "mcp/tools/disconnect_vpn.h"

#include <array>
#include <atomic>

#include "agents/disconnect.h"
#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "platform/random.h"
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
constexpr std::string_view kAlreadyUsed =
    "该确认已经生效过一次（用户批准时已断开当时的 VPN 连接），不会再次执行。如需再次断开，请不带 "
    "confirmationId 重新发起请求。";
constexpr std::string_view kAlreadyUsedAudit = "确认 {} 已生效过，未再次断开 VPN";
}  // namespace messages

constexpr std::string_view kAlreadyUsedStatus = "confirmation_already_used";

// Eight random hexadecimal digits: ids of requests made in the same second, by any agents, differ.
std::string random_suffix() {
    std::array<unsigned char, 4> bytes{};
    if (fill_system_random(bytes) != 0) {
        // Without system randomness a process-wide counter supplies the bytes, lowest first: the
        // first fallback has n = 1 and gives 01000000, the next 02000000.
        static std::atomic<std::uint32_t> fallback{0};
        const std::uint32_t n = fallback.fetch_add(1) + 1;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// `used_before` answers a repeated call without filing anything; `none` leads to a new request.
enum class Approval { used_now, used_before, none };

// Uses an approval of this agent when `confirmation_id` names one for the running connection.
Approval consume_approval(McpStore& store, const std::string& confirmation_id, const McpAgent& agent,
                          std::uint64_t connection) {
    const std::uint64_t now = unix_now_seconds();
    // One lock covers the search and the change of status, so two calls with the same id cannot
    // both get `used_now`.
    auto settings = store.settings.lock();
    if (settings.poisoned()) return Approval::none;
    auto& list = settings->pendingConfirmations;
    if (PendingConfirmation* approved =
            find_approved_disconnect_confirmation(list, confirmation_id, agent, now, connection)) {
        // Spent before the tunnel is stopped: if the disconnect then fails, the same id answers
        // `used_before`.
        approved->status = std::string(kConfirmationConsumed);
        approved->resolvedAt = now;
        store.save_settings_soon();
        return Approval::used_now;
    }
    // Neither expiry nor connection is tested here, so an id consumed long ago still gets the
    // notice that it was used instead of opening another request.
    for (const auto& c : list) {
        if (c.confirmationId == confirmation_id && c.agentId == agent.id && c.action == kDisconnectAction &&
            c.status == kConfirmationConsumed)
            return Approval::used_before;
    }
    return Approval::none;
}

// Files a new request for the user; its id even when the settings could not take it, the
// per-agent limit's refusal when the agent has too many waiting.
Result<std::string> request_confirmation(McpStore& store, const McpAgent& agent, std::uint64_t connection) {
    const std::uint64_t now = unix_now_seconds();
    PendingConfirmation request;
    request.confirmationId = "confirm_disc_" + decimal_text(now) + "_" + random_suffix();
    request.agentId = agent.id;
    request.agentName = agent.name;
    request.action = std::string(kDisconnectAction);
    request.summary = fill_text(messages::kSummary, {agent.name});
    request.status = std::string(kConfirmationPending);
    request.createdAt = now;
    // With the strict comparison in the search, a request made at second 1000 can be used up to
    // second 1599 and has lapsed at 1600.
    request.expiresAt = now + kConfirmationLifetimeSeconds;
    request.connection = connection;
    // Copied first, since `request` is moved into the list below.
    std::string id = request.confirmationId;
    auto settings = store.settings.lock();
    if (!settings.poisoned()) {
        auto filed = file_pending_confirmation(settings->pendingConfirmations, std::move(request), now);
        // A refusal costs no write of its own: a flood of them must not keep the disk busy.
        if (!filed) {
            store.note_unsaved_change();
            return std::move(filed).error();
        }
        store.save_settings_soon();
    }
    return id;
}

}  // namespace

// The result points into `list`: use it under the lock that guards the list and before anything is
// added or removed.
PendingConfirmation* find_approved_disconnect_confirmation(std::vector<PendingConfirmation>& list,
                                                           std::string_view confirmation_id,
                                                           const McpAgent& agent, std::uint64_t now,
                                                           std::uint64_t connection) {
    for (auto& c : list) {
        if (c.confirmationId == confirmation_id && c.agentId == agent.id && c.action == kDisconnectAction &&
            c.status == kConfirmationApproved && c.expiresAt > now && c.connection == connection)
            return &c;
    }
    return nullptr;
}

awaitable<Result<ToolAnswer>> disconnect_vpn_tool(McpContext context, McpAgent agent, Json arguments) {
    const auto store = mcp_store(context);
    // Read once, so that the search and a new request name the same connection; an approval given
    // for an earlier one does not match.
    const std::uint64_t connection = current_connection(*context.state);
    bool allowed = agent.permissions.allowDisconnect;
    if (!allowed) {
        // An agent with the permission never gets here, so an id it sends is ignored and stays
        // unconsumed.
        if (const auto id = text_argument(arguments, "confirmationId")) {
            const Approval approval = consume_approval(*store, *id, agent, connection);
            if (approval == Approval::used_before)
                co_return ToolAnswer{
                    Json{{"confirmationId", *id},
                         {"connected", clone_guarded_text(context.state->active_connection_key).has_value()},
                         {"message", messages::kAlreadyUsed},
                         {"status", kAlreadyUsedStatus}},
                    ToolAudit{"ok", fill_text(messages::kAlreadyUsedAudit, {*id}), std::nullopt}, true};
            allowed = approval == Approval::used_now;
        }
    }
    if (!allowed) {
        // An id that is unknown, expired, not yet approved or bound to another connection also
        // ends up here and gets a new request with a new id.
        auto id = request_confirmation(*store, agent, connection);
        if (!id) co_return std::move(id).error();
        co_return ToolAnswer{
            Json{{"confirmationId", *id},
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
