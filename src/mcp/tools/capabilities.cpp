/*
 * Builds two JSON answers, each paired with an "ok" audit entry. The capability answer takes the
 * active tunnel mode, or the preference kept in the data directory when there is none, and lets
 * that one value decide whether process-name rules are offered. The server answer passes each
 * listed node through a summary before it leaves the program. Neither tool changes the connection;
 * the one thing kept between calls is the preset list.
 */
#include "mcp/tools/capabilities.h"

#include "core/desktop_state.h"
#include "engine/tunnel_mode.h"
#include "routing/service_presets.h"
#include "servers/server_node.h"
#include "util/fill_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kCapabilitiesAudit = "查询平台、内核与预授权能力边界";
// The placeholder is filled with the server count by `list_servers_tool`.
constexpr std::string_view kServersAudit = "列出已授权可用节点（共 {} 个）";
constexpr std::string_view kServersNote = "所有节点私钥、UUID 与订阅链接均已脱敏隐藏。";
constexpr std::string_view kDomain = "精确域名匹配（如 api.openai.com）";
constexpr std::string_view kDomainSuffix = "域名及子域名后缀匹配（如 github.com）";
constexpr std::string_view kDomainKeyword = "域名关键字匹配（至少 3 个字符）";
constexpr std::string_view kIpCidr = "公网 IPv4（/8~/32）或 IPv6（/16~/128）CIDR 网段匹配";
constexpr std::string_view kProcessTun =
    "当前处于桌面端 TUN 虚拟网卡模式，支持按可执行文件名（如 curl）分流。";
constexpr std::string_view kProcessProxy =
    "当前处于系统代理（proxy）模式或移动平台，内核无法获取套接字所属进程名；需切换到桌面端 TUN "
    "模式后方可使用。";
constexpr std::string_view kServicePreset = "引用内置已验证的服务域名集，防止模型凭空编造依赖域名。";
}  // namespace messages

// For rule types that work in either tunnel mode. `process_name` is written out by hand below,
// since its support varies and it carries a "reason" in place of a "description".
Json supported(std::string_view type, std::string_view description) {
    return Json{{"description", description}, {"ruleType", type}, {"supported", true}};
}

// The built-in presets never change while the program runs: read from the manifest once.
const Json& verified_service_presets() {
    // Built by the first call; the language makes concurrent first calls wait for it. Callers
    // share this one array by reference.
    static const Json presets = [] {
        Json out = Json::array();
        for (const auto& preset : list_service_presets(service_preset_manifest()))
            out.push_back(to_sorted(record_json(preset)));
        return out;
    }();
    return presets;
}

}  // namespace

awaitable<Result<ToolAnswer>> get_capabilities_tool(McpContext context, McpAgent agent) {
    // Copied once, so that the modes reported and the process rule agree even if the active mode
    // changes meanwhile.
    const std::optional<std::string> active = clone_guarded_text(context.state->active_mode);
    const std::string preferred = preferred_tunnel_mode_in_dir(context.data_dir);
    const std::string effective = active.value_or(preferred);
    // The active mode outranks the preference: active "proxy" with preferred "tun" gives false,
    // while no active mode with preferred "tun" gives true.
    const bool process_rules = effective == "tun";

    Json answer{
        {"agentAuthorization",
         {{"agentId", agent.id},
          {"agentName", agent.name},
          {"clientType", agent.clientType},
          {"permissions", to_json(agent.permissions)},
          {"scopes", agent.scopes}}},
        {"kernel",
         {{"architecture", "single_vpn_exit_plus_direct"},
          {"multiOutboundSupported", false},
          {"name", "sing-box"},
          {"version", "1.14.3"}}},
        {"platform", "linux"},
        {"supportedRuleTypes",
         Json::array(
             {supported("domain", messages::kDomain), supported("domain_suffix", messages::kDomainSuffix),
              supported("domain_keyword", messages::kDomainKeyword), supported("ip_cidr", messages::kIpCidr),
              Json{{"reason", process_rules ? messages::kProcessTun : messages::kProcessProxy},
                   {"ruleType", "process_name"},
                   {"supported", process_rules}},
              supported("service_preset", messages::kServicePreset)})},
        {"tunnelMode",
         {{"activeMode", active ? Json(*active) : Json(nullptr)},
          {"effectiveMode", effective},
          {"preferredMode", preferred}}},
        {"verifiedServicePresets", verified_service_presets()}};
    co_return ToolAnswer{std::move(answer),
                         ToolAudit{"ok", std::string(messages::kCapabilitiesAudit), std::nullopt}, false};
}

// An empty list is still an "ok" answer with count 0, whereas `connect_vpn_tool` fails on one.
awaitable<Result<ToolAnswer>> list_servers_tool(McpContext context, McpAgent) {
    Json servers = Json::array();
    for (const auto& server : co_await tool_server_list(context))
        servers.push_back(node_summary(server, "account"));
    // Taken before the list is moved into the answer, because the audit text needs it afterwards.
    const std::size_t count = servers.size();
    Json answer{{"count", count}, {"note", messages::kServersNote}, {"servers", std::move(servers)}};
    co_return ToolAnswer{
        std::move(answer),
        ToolAudit{"ok", fill_text(messages::kServersAudit, {decimal_text(count)}), std::nullopt}, false};
}

}  // namespace kavro
