#include "policy/routing_plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/file_helpers.h"
#include "routing/rule_validation.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kInvalidOperation =
    "INVALID_OPERATION: 不支持的操作类型 '{}'，仅支持 'add'、'remove' 或 'replace'。";
constexpr std::string_view kCustomRuleConflict = "现有自定义规则将 {} ({}) 路由至 {}，新方案将其改为 {}。";
constexpr std::string_view kDomesticConflict =
    "域名 {} 原本命中内置智能分流国内直连规则（.{} -> direct），本规则优先级更高，将强制改为走 VPN "
    "代理（proxy）。";
constexpr std::string_view kDirectScopeNeedsConfirmation =
    "该方案包含新增直连规则、移除代理保护规则或更改智能分流开关，超出当前 Agent 预授权范围，需在 KAVRO "
    "客户端内点击确认后方可执行。";
constexpr std::string_view kProxyRulesNeedConfirmation =
    "当前 Agent 未开启自动添加代理分流规则权限，需在 KAVRO 客户端内确认后执行。";
}  // namespace messages

constexpr std::string_view kProxy = "proxy";
constexpr std::string_view kDirect = "direct";

using Rules = std::vector<CustomRouteRule>;

Rules::const_iterator find_match(const Rules& rules, const CustomRouteRule& wanted) {
    return std::find_if(rules.begin(), rules.end(),
                        [&](const CustomRouteRule& r) { return rules_match(r, wanted); });
}

bool has_outbound(const Rules& rules, std::string_view outbound) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const CustomRouteRule& r) { return r.outbound == outbound; });
}

// The first domestic suffix that the proxied name lies under, as listed.
std::optional<std::string> domestic_suffix_of(std::string_view value,
                                              const std::vector<std::string>& suffixes) {
    const std::string lower = ascii_lower(value);
    for (const auto& s : suffixes) {
        const std::string tail = "." + ascii_lower(s);
        if (ascii_iequals(value, s) || (lower.size() >= tail.size() && lower.ends_with(tail))) return s;
    }
    return std::nullopt;
}

std::optional<RuleConflict> conflict_of(const CustomRouteRule& p, const RoutingPolicyState& policy,
                                        bool target_smart_split, const std::vector<std::string>& suffixes) {
    if (auto e = find_match(policy.customRules, p); e != policy.customRules.end()) {
        if (e->outbound == p.outbound) return std::nullopt;
        return RuleConflict{
            p.ruleType,
            p.value,
            e->outbound,
            p.outbound,
            "custom_rule",
            fill_text(messages::kCustomRuleConflict, {p.value, p.ruleType, e->outbound, p.outbound})};
    }
    const bool domain_rule = p.ruleType == "domain" || p.ruleType == "domain_suffix";
    if (!target_smart_split || !domain_rule || p.outbound != kProxy) return std::nullopt;
    const auto suffix = domestic_suffix_of(p.value, suffixes);
    if (!suffix) return std::nullopt;
    return RuleConflict{p.ruleType,
                        p.value,
                        std::string(kDirect),
                        std::string(kProxy),
                        "smart_split_domestic",
                        fill_text(messages::kDomesticConflict, {p.value, *suffix})};
}

// A rendering of the rule list with every member of every rule, for the plan id.
std::string render_rules(const Rules& rules) {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : rules) list.push_back(record_json(r));
    return dump_compact(list);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

bool rules_match(const CustomRouteRule& a, const CustomRouteRule& b) {
    return a.ruleType == b.ruleType && ascii_iequals(a.value, b.value);
}

Result<RoutingPlan> build_routing_plan(const RoutingPolicyState& policy,
                                       const std::vector<std::string>& domestic_suffixes,
                                       const std::vector<ProposedRuleInput>& proposals,
                                       const PlanRequest& request,
                                       const std::vector<ServicePreset>& presets) {
    return build_routing_plan_at(policy, domestic_suffixes, proposals, request, presets, unix_now_seconds());
}

Result<RoutingPlan> build_routing_plan_at(const RoutingPolicyState& policy,
                                          const std::vector<std::string>& domestic_suffixes,
                                          const std::vector<ProposedRuleInput>& proposals,
                                          const PlanRequest& request,
                                          const std::vector<ServicePreset>& presets, std::uint64_t now) {
    const std::string operation = ascii_lower(trim_unicode_whitespace(request.operation));
    if (operation != "add" && operation != "remove" && operation != "replace")
        return fail(fill_text(messages::kInvalidOperation, {request.operation}));

    auto validated = validate_proposed_rules(proposals, request.tunnel_mode, request.platform,
                                             request.agent_name, presets);
    if (!validated) return std::move(validated).error();
    const Rules& proposed = *validated;

    const bool target_smart_split = request.smart_split.value_or(policy.smartSplit);
    Rules working = operation == "replace" ? Rules{} : policy.customRules;
    Rules added, removed;
    std::vector<RuleConflict> conflicts;

    if (operation == "remove") {
        for (const auto& p : proposed) {
            if (auto w = find_match(working, p); w != working.end()) {
                removed.push_back(*w);
                working.erase(w);
            }
        }
    } else {
        if (operation == "replace") {
            for (const auto& e : policy.customRules) {
                if (find_match(proposed, e) == proposed.end()) removed.push_back(e);
            }
        }
        for (const auto& p : proposed) {
            if (auto c = conflict_of(p, policy, target_smart_split, domestic_suffixes))
                conflicts.push_back(*c);
            auto w = find_match(working, p);
            if (w == working.end()) {
                added.push_back(p);
                working.push_back(p);
            } else if (w->outbound != p.outbound || w->note != p.note) {
                added.push_back(p);
                working[static_cast<std::size_t>(w - working.begin())] = p;
            }
        }
    }

    RoutingPlan plan;
    const bool touches_direct = has_outbound(added, kDirect) || has_outbound(removed, kProxy) ||
                                target_smart_split != policy.smartSplit;
    if (touches_direct && !request.permissions.allowAddDirectRules) {
        plan.requiresUserConfirmation = true;
        plan.confirmationReason = std::string(messages::kDirectScopeNeedsConfirmation);
    } else if (has_outbound(added, kProxy) && !request.permissions.allowAddProxyRules) {
        plan.requiresUserConfirmation = true;
        plan.confirmationReason = std::string(messages::kProxyRulesNeedConfirmation);
    }

    // The id covers the operation and the target switch too, and whether the plan names the
    // switch: two different plans built by one agent in one second from the same rule list never
    // share an id.
    const std::string seed = request.agent_id + ":" + std::to_string(policy.policyVersion) + ":" +
                             std::to_string(now) + ":" + render_rules(working) + ":" + operation + ":" +
                             (target_smart_split ? "smart-split" : "no-smart-split") +
                             (request.smart_split ? ":named" : "");
    plan.planId = "plan_" + sha256_hex(seed).substr(0, 12);
    plan.agentId = request.agent_id;
    plan.agentName = request.agent_name;
    plan.basePolicyVersion = policy.policyVersion;
    plan.operation = operation;
    plan.targetSmartSplit = target_smart_split;
    plan.namesSmartSplit = request.smart_split.has_value();
    plan.unchangedCount = working.size() > added.size() ? working.size() - added.size() : 0;
    plan.proposedRules = std::move(working);
    plan.addedRules = std::move(added);
    plan.removedRules = std::move(removed);
    plan.conflicts = std::move(conflicts);
    plan.reconnectRequired = true;
    plan.userApproved = !plan.requiresUserConfirmation;
    plan.simulateFailure = false;
    plan.createdAt = now;
    plan.expiresAt = now + kPlanLifetimeSeconds;
    return plan;
}

}  // namespace kavro
