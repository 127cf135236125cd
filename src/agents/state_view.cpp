/*
 * Builds the JSON picture of the local MCP service for the agent page and finds the path of the
 * stdio script named in it. Settings, listener status and policy are copied under their own locks,
 * one after another, and the answer is put together once the settings and policy locks are
 * released. Unreadable settings or policy end the view with an error, while a missing listener
 * status does not.
 */
#include "agents/state_view.h"

#include <string>

#include <filesystem>

#include "agents/agent_tokens.h"
#include "agents/mcp_store.h"
#include "core/app_context.h"
#include "core/paths.h"
#include "core/shell_host.h"
#include "routing/service_presets.h"
#include "util/utf8.h"

namespace kavro {

namespace {

// Keeps the order of the items; to_sorted is applied to each record, not to the array around them.
template <class T>
Json sorted_records(const T& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_sorted(record_json(item)));
    return out;
}

template <class T>
Json json_values(const T& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

Result<Json> mcp_state_view(const McpContext& context) {
    const auto store = mcp_store(context);

    McpSettings settings;
    {
        auto locked = store->settings.lock();
        // Checked before the settings are used, and the unread check below also runs under this
        // lock, so both verdicts belong to the copy taken here.
        if (locked.poisoned()) return fail(std::string(kMcpSettingsStateUnavailable));
        // The defaults held while the file could not be read are not the user's settings.
        if (store->settings_unread) return fail(*store->settings_unread);
        settings = *locked;
    }
    // Without a copy the default status stands and the view still succeeds.
    McpServerStatus status;
    if (auto copy = store->server_status.copy()) status = *copy;
    Json policy;
    {
        auto locked = store->routing_policy.lock();
        if (locked.poisoned()) return fail(std::string(kPolicyStoreUnavailable));
        if (store->policy_unread) return fail(*store->policy_unread);
        policy = Json{{"customRules", sorted_records(locked->customRules)},
                      {"lastDiffSummary", locked->lastDiffSummary},
                      {"policyVersion", locked->policyVersion},
                      {"smartSplit", locked->smartSplit},
                      {"snapshots", sorted_records(locked->snapshots)}};
    }

    // While listening, the listener's port wins over the stored one: stored 7000 and listening on
    // 7001 shows 7001 in the endpoint and client snippets.
    const std::uint16_t port = status.listening ? status.port : settings.port;
    std::string token_text(kNoAgentTokenHint);
    // The first agent in list order without revokedAt supplies the preview; with only revoked
    // agents, or none, the hint stays.
    for (const auto& agent : settings.agents) {
        if (!agent.revokedAt) {
            token_text = agent.tokenPreview;
            break;
        }
    }
    return Json{
        {"agents", json_values(settings.agents)},
        {"auditLog", json_values(settings.auditLog)},
        {"clientConfigs", build_agent_client_configs(port, token_text, mcp_stdio_script_path(context.app))},
        {"enabled", settings.enabled},
        {"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
        {"listening", status.listening},
        {"pendingConfirmations", json_values(settings.pendingConfirmations)},
        {"policy", std::move(policy)},
        {"port", port},
        {"servicePresets", sorted_records(list_service_presets(service_preset_manifest()))}};
}

std::string mcp_stdio_script_path(const AppContext* app) {
    if (auto found = find_config_file(app, kMcpStdioScript)) return utf8_lossy(found->string());
    // The development fallback: the resources of the source tree this program was built from.
    // The directory is fixed at build time and need not exist where the program runs.
    const std::filesystem::path sources = std::filesystem::path(__FILE__).parent_path().parent_path();
    // From root/src/agents/state_view.cpp the two parents above give root/src, and this third one
    // gives root, where resources lies beside src.
    const std::filesystem::path fallback = sources.parent_path() / "resources" / kMcpStdioScript;
    return utf8_lossy(fallback.string());
}

void emit_mcp_state_changed(const McpContext& context) {
    if (context.app == nullptr) return;
    context.app->host().emit_event(kMcpStateChangedEvent, Json(nullptr));
}

}  // namespace kavro
