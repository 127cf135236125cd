#include "mcp/agent_auth.h"

#include <string_view>

#include "agents/agent_tokens.h"
#include "agents/mcp_store.h"
#include "core/file_helpers.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"

namespace kavro {

namespace {

constexpr std::string_view kMissingToken = "MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。";
constexpr std::string_view kEmptyToken = "EMPTY_TOKEN: 访问凭证不能为空。";
constexpr std::string_view kSettingsUnavailable = "MCP 配置状态不可用。";
constexpr std::string_view kDisabled = "MCP_DISABLED: 本地 MCP 服务未开启。";
constexpr std::string_view kInvalidToken = "INVALID_TOKEN: 未知的 Agent 访问凭证。";
constexpr std::uint64_t kLastUseSaveSeconds = 60;
constexpr std::string_view kRevokedToken = "REVOKED_TOKEN: Agent '{}' 的访问凭证已被用户撤销。";

}  // namespace

Result<McpAgent> authenticate_mcp_request(McpStore& store,
                                          const std::unordered_map<std::string, std::string>& headers) {
    auto found = headers.find("authorization");
    if (found == headers.end()) found = headers.find("x-kavro-mcp-token");
    if (found == headers.end()) return fail(std::string(kMissingToken));

    std::string_view value = found->second;
    if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer ")))
        value.remove_prefix(7);
    const std::string_view token = trim_unicode_whitespace(value);
    if (token.empty()) return fail(std::string(kEmptyToken));
    const std::string digest = sha256_hex(token);

    McpAgent copy;
    bool save_due = false;
    {
        auto settings = store.settings.lock();
        if (settings.poisoned()) return fail(std::string(kSettingsUnavailable));
        if (!settings->enabled) return fail(std::string(kDisabled));

        // Every stored digest is compared in full, so the time taken says nothing about which
        // agent, if any, shares a prefix with the presented token's digest.
        McpAgent* match = nullptr;
        for (auto& agent : settings->agents) {
            const bool equal = digests_equal(agent.tokenHash, digest);
            if (equal && match == nullptr) match = &agent;
        }
        if (match == nullptr) return fail(std::string(kInvalidToken));
        if (match->revokedAt) return fail(fill_text(kRevokedToken, {match->name}));

        const std::uint64_t now = unix_now_seconds();
        match->lastUsedAt = now;
        copy = *match;
        // The last use is kept in memory for the window and saved at most once a minute per agent:
        // a busy agent must not turn every request into a write of the whole file.
        auto& saved_at = store.last_use_saved_at[copy.id];
        save_due = saved_at == 0 || now < saved_at || now - saved_at >= kLastUseSaveSeconds;
        if (save_due)
            saved_at = now;
        else
            store.note_unsaved_change();
    }
    if (save_due) store.save_settings_soon();
    return copy;
}

}  // namespace kavro
