// The window's five routing commands: preview a change as a plan, apply a previewed plan, roll back
// to a snapshot, remove one custom rule, and approve or reject an agent's pending confirmation.
//
// Every change of the rules runs as: the store's apply lock, a snapshot where the change keeps one,
// the change, `policyVersion` + 1, "custom-routing.json" saved, then the verification against the
// engine (which reloads a running connection) while the apply lock is still held. The policy lock
// is held only for the short sections that read and write the in-memory policy, never across the
// verification. Only apply undoes its change when the verification fails.
//
// The window's user acts as the pseudo-agent "user_ui" named "KAVRO App 用户" (every permission)
// in plans, as "KAVRO App 用户" in snapshots and summaries, and as "user" in the audit log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "policy/routing_verify.h"
#include "routing/policy_records.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class CommandArgs;
struct McpContext;

inline constexpr std::string_view kWindowAgentId = "user_ui";
inline constexpr std::string_view kWindowAgentName = "KAVRO App 用户";
inline constexpr std::string_view kWindowAgentClientType = "desktop-ui";
inline constexpr std::string_view kWindowPlatform = "linux";
inline constexpr std::string_view kMcpSettingsUnavailable = "MCP 配置不可用。";

// What the commands need beyond the policy and the settings; the program passes
// `default_routing_services()`.
struct RoutingServices {
    // Checks the saved policy against the engine and reloads a running connection, building the
    // engine document with the given smart split; tells what the reload replaced to the
    // `ReloadedConnection` when one is given.
    std::function<awaitable<Result<Json>>(const McpContext&, RoutingSmartSplit, ReloadedConnection*)> verify;
    // Ends the running connection for an approved "disconnect_vpn" confirmation; its outcome is
    // not used.
    std::function<awaitable<void>(const McpContext&)> disconnect;
};
RoutingServices default_routing_services();

// The window's user as the author of a plan, made afresh for every preview and never stored.
McpAgent window_pseudo_agent();

// The "rules" argument of the preview as proposals; an element that does not read fails with the
// reader's message inside the shell's argument text.
Result<std::vector<ProposedRuleInput>> read_proposed_rules(const CommandArgs& args);

// The commands. Each answers its text of failure, or: the new plan (preview), the MCP state view
// (the others).
Result<Json> preview_custom_routing(const McpContext& context, std::string_view operation,
                                    const std::vector<ProposedRuleInput>& rules,
                                    std::optional<bool> smart_split);
awaitable<Result<Json>> apply_custom_routing(McpContext context, std::string plan_id,
                                             RoutingServices services);
awaitable<Result<Json>> rollback_custom_routing(McpContext context, std::optional<std::string> snapshot_id,
                                                RoutingServices services);
awaitable<Result<Json>> remove_custom_rule(McpContext context, std::string rule_id, RoutingServices services);
awaitable<Result<Json>> resolve_mcp_confirmation(McpContext context, std::string confirmation_id,
                                                 bool approve, RoutingServices services);

}  // namespace kavro
