/*
 * Explains how one destination would be routed and measures whether it answers. The tool entry
 * spends a slot of the agent's rate window, then hands the target to the diagnosis, which
 * normalizes it, checks its addresses, predicts the route from a copy of the policy and sends one
 * request through the local proxy and one without it. The end of the engine log is noted before
 * the first request and the log is searched after the second. A destination that does not answer
 * is a result in the report, while a refused target or a request that cannot be built is an error.
 */
#include "mcp/tools/diagnose_connection.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <memory>

#include "core/desktop_state.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "engine/engine_start.h"
#include "mcp/tools/route_decision.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/url.h"
#include "policy/diagnose_target.h"
#include "policy/route_evidence.h"
#include "routing/rule_sets.h"
#include "servers/subscription_download.h"
#include "util/fill_text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr std::string_view kRateLimited =
    "RATE_LIMIT_EXCEEDED: 诊断请求过于频繁（单 Agent 每分钟最多 {} 次），请稍后再试。";
constexpr std::string_view kLimiterUnavailable = "速率限制器不可用。";
constexpr std::string_view kMissingTarget = "MISSING_TARGET: 请提供要诊断的 target 域名或 URL。";
constexpr std::string_view kNotConnected = "VPN 当前未连接，未执行隧道内探测。";
constexpr std::string_view kIpv6Path = "sing-box TUN 双栈 (172.19.0.1/30 + fdfe:dcba:9876::1/126) 已启用";
constexpr std::string_view kUdpPath =
    "TUN 模式下支持 UDP 转发；系统代理（mixed HTTP/SOCKS5）模式下优先使用 TCP/HTTPS";
constexpr std::string_view kAudit = "诊断目标 {}（匹配出站：{}）";
}  // namespace messages

// The probes run one after the other, so two timeouts cost the caller about 9 s (5 + 4), plus the
// lookups and the pause for the log.
constexpr std::chrono::seconds kTunnelProbeTimeout{5};
constexpr std::chrono::seconds kDirectProbeTimeout{4};
constexpr std::chrono::milliseconds kLogSettlePause{80};

using Clock = std::chrono::steady_clock;

std::string address_text(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return asio::ip::address_v4(*v4).to_string();
    return asio::ip::address_v6(std::get<Ipv6Address>(address)).to_string();
}

// `skipped` tells a probe that never ran from one that failed: both have `reachable` false, but a
// failed one carries `error` and `latencyMs` instead.
Json skipped(std::string_view reason) {
    return Json{{"reachable", false}, {"reason", reason}, {"skipped", true}};
}

// One GET whose response head (any status) counts as an answer. Only a request the client
// refuses to build ends the diagnosis.
awaitable<Result<Json>> probe(HttpClient& client, HttpRequest request) {
    const Clock::time_point start = Clock::now();
    auto response = co_await client.send(std::move(request));
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (response)
        co_return Json{{"httpStatus", response->status}, {"latencyMs", latency}, {"reachable", true}};
    if (response.error().kind == HttpErrorKind::invalid_request) co_return Error(response.error());
    co_return Json{
        {"error", error_chain_text(response.error())}, {"latencyMs", latency}, {"reachable", false}};
}

// Passed on by reference through coroutines that suspend, so the rules object has to outlive the
// whole diagnosis.
const SubscriptionAddressRules& address_rules(const McpContext& context) {
    return diagnose_address_rules(context.app);
}

// The request through the tunnel, pinned to the addresses the target check accepted; a name the
// program's resolver does not know is not probed there at all (the engine would look it up on its
// own).
awaitable<Result<Json>> tunnel_probe(HttpClient& client, const DiagnoseTarget& target,
                                     const AcceptedAddresses& accepted, std::uint16_t proxy_port) {
    if (accepted.addresses.empty())
        co_return Json{{"error", accepted.lookup_error.value_or("")}, {"latencyMs", 0}, {"reachable", false}};
    auto request = pinned_probe_request(target, accepted, proxy_port, kTunnelProbeTimeout);
    if (!request) co_return std::move(request).error();
    co_return co_await probe(client, std::move(*request));
}

// What the engine's log says about the probe it was just handed, else about the host at all.
std::optional<KernelRouteEvidence> route_evidence(const fs::path& log, const DiagnoseTarget& target,
                                                  const AcceptedAddresses& accepted, std::uint64_t mark) {
    if (auto seen = pinned_route_evidence(log, target, accepted, mark)) return seen;
    return collect_kernel_route_evidence(log, target.host);
}

}  // namespace

void prune_rate_window(std::vector<SteadyTime>& calls, SteadyTime now) {
    // An instant exactly 60 s old is out: a call made at 10 s still counts at 69 s and no longer
    // at 70 s.
    std::erase_if(calls, [now](SteadyTime t) { return now - t >= kDiagnoseWindow; });
}

Result<void> check_diagnose_rate_limit(Guarded<DiagnoseRateLimiter>& limiter, std::string_view agent_id,
                                       SteadyTime now) {
    // Held over pruning, counting and recording, so that two calls at once cannot both take the
    // last slot.
    auto held = limiter.lock();
    if (held.poisoned()) return fail(std::string(messages::kLimiterUnavailable));
    auto found = held->calls.find(agent_id);
    if (found == held->calls.end())
        found = held->calls.emplace(std::string(agent_id), std::vector<SteadyTime>{}).first;
    // Pruning has to come before the count. With 15 calls at seconds 0 to 14, one at 30 s finds 15
    // and is refused; one at 60 s drops the call of second 0, finds 14 and is recorded.
    prune_rate_window(found->second, now);
    if (found->second.size() >= kDiagnoseCallsPerWindow)
        return fail(fill_text(messages::kRateLimited, {decimal_text(kDiagnoseCallsPerWindow)}));
    found->second.push_back(now);
    return ok();
}

awaitable<HostAddresses> resolve_host_addresses(std::string host, const SubscriptionAddressRules& rules) {
    HostAddresses out;
    std::vector<IpAddress> addresses;
    if (const auto literal = parse_ip_literal(host)) {
        addresses.push_back(*literal);
    } else {
        auto resolved = co_await rules.resolve(host, 443);
        if (!resolved) {
            out.error = resolved.message();
            co_return out;
        }
        addresses = std::move(*resolved);
    }
    for (const auto& address : addresses) {
        // Index 0 is the IPv4 alternative of the variant; another order of its types would swap
        // the two lists.
        auto& list = address.index() == 0 ? out.ipv4 : out.ipv6;
        const std::string text = address_text(address);
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
    co_return out;
}

awaitable<Result<Json>> diagnose_target_route(std::string target, McpContext context) {
    auto normalized = normalize_diagnose_target(target);
    if (!normalized) co_return std::move(normalized).error();
    const DiagnoseTarget checked = std::move(*normalized);
    // Comes before any probe: refused addresses end the diagnosis here, and the accepted ones are
    // reused to pin the tunnel probe and to find it in the log.
    auto accepted = co_await check_diagnose_target_addresses(checked, address_rules(context));
    if (!accepted) co_return std::move(accepted).error();
    const std::vector<std::string> suffixes =
        domestic_domain_suffixes(context.app).value_or(std::vector<std::string>{});

    std::uint64_t version = 0;
    bool smart_split = true;
    std::vector<CustomRouteRule> rules;
    {
        // Version, switch and rules are copied under one lock, so the reported `policyVersion` is
        // the one whose rules were explained. The block releases the lock before the next
        // suspension; lookups and probes would otherwise run with the policy locked.
        auto policy = mcp_store(context)->routing_policy.lock();
        if (policy.poisoned()) co_return fail(std::string(kPolicyStoreUnavailable));
        version = policy->policyVersion;
        smart_split = policy->smartSplit;
        rules = policy->customRules;
    }
    auto [expected, explanation] = explain_route_decision(checked.host, rules, smart_split, suffixes);

    // A separate lookup for the report: its failure only fills `dns.error`, and the probes do not
    // use its addresses.
    const HostAddresses dns = co_await resolve_host_addresses(checked.host, address_rules(context));
    DesktopState& state = *context.state;
    const bool connected = state.engine_running();

    // Handed over as storage for a client, so it must live until both probes are done; `client`
    // may refer into it.
    std::unique_ptr<HttpClient> own;
    HttpClient& client = tool_http_client(context, own);
    const fs::path engine_log = runtime_dir_or(context.data_dir) / kEngineLog;
    // Must be taken before the tunnel probe, or the log lines that probe causes could lie before
    // the mark.
    const std::uint64_t mark = engine_log_end(engine_log);
    Json tunnel = skipped(messages::kNotConnected);
    if (connected) {
        // A copy that fails and a port that is not set both come out as no port; `tunnel` then
        // keeps its skipped record.
        if (const auto port = state.local_proxy_port.copy().value_or(std::nullopt)) {
            auto probed = co_await tunnel_probe(client, checked, *accepted, *port);
            if (!probed) co_return std::move(probed).error();
            tunnel = std::move(*probed);
        }
    }

    Json direct;
    // The probe URL is vetted on its own for the direct request. A refusal here only skips that
    // probe, with the refusal's text as the reason, whereas the earlier check ends the whole call.
    auto vetted = co_await check_subscription_url(checked.probeUrl, address_rules(context));
    if (!vetted) {
        direct = skipped(vetted.message());
    } else {
        HttpRequest request;
        request.url = vetted->url.href();
        request.timeout = kDirectProbeTimeout;
        // Pinning ties the request to the addresses just vetted, as a second lookup could yield
        // others. A literal host has nothing to look up.
        if (!vetted->host_is_ip) {
            HttpPin pin{vetted->url.host(), vetted->port, {}};
            for (const auto& address : vetted->addresses) pin.addresses.push_back(address_text(address));
            request.pins.push_back(std::move(pin));
        }
        auto probed = co_await probe(client, std::move(request));
        if (!probed) co_return std::move(probed).error();
        direct = std::move(*probed);
    }

    Json evidence = nullptr;
    if (connected) {
        // Gives the engine time to write its lines about the tunnel probe; reading at once could
        // miss them.
        co_await sleep_for(kLogSettlePause);
        if (const auto seen = route_evidence(engine_log, checked, *accepted, mark)) evidence = to_json(*seen);
    }

    // Derived from the predicted route, not measured: `direct` gives the domestic resolver, any
    // other value the global one.
    const std::string dns_path = expected == "direct"
                                     ? "cn-dns (" + endpoints().domestic_doh.url() + " via direct)"
                                     : "proxy-dns (" + endpoints().global_doh.url() + " via VPN tunnel)";
    co_return Json{
        {"directProbe", std::move(direct)},
        {"dns",
         {{"error", dns.error ? Json(*dns.error) : Json(nullptr)},
          {"ipv4Records", dns.ipv4},
          {"ipv6Available", !dns.ipv6.empty()},
          {"ipv6Records", dns.ipv6}}},
        {"expectedRoute", expected},
        {"host", checked.host},
        {"kernelRouteEvidence", std::move(evidence)},
        {"matchedRule", std::move(explanation)},
        {"policyVersion", version},
        {"probeUrl", checked.probeUrl},
        {"protocolPaths", {{"dns", dns_path}, {"ipv6", messages::kIpv6Path}, {"udp", messages::kUdpPath}}},
        {"target", target},
        {"tunnelProbe", std::move(tunnel)},
        {"vpnConnected", connected}};
}

awaitable<Result<ToolAnswer>> diagnose_connection_tool(McpContext context, McpAgent agent, Json arguments) {
    // The slot is spent before the argument is read, so calls without a `target` count towards the
    // 15 as well.
    if (auto allowed = check_diagnose_rate_limit(mcp_store(context)->diagnose_rate_limiter, agent.id);
        !allowed)
        co_return std::move(allowed).error();
    const std::optional<std::string> target = text_argument(arguments, "target");
    if (!target) co_return fail(std::string(messages::kMissingTarget));
    auto diagnosis = co_await diagnose_target_route(*target, context);
    if (!diagnosis) co_return std::move(diagnosis).error();
    const Json* route = argument(*diagnosis, "expectedRoute");
    const std::string route_text =
        route != nullptr && route->is_string() ? route->get<std::string>() : "unknown";
    // Built before the return moves `diagnosis` away, since the version is read from it; `route`
    // points into it too.
    ToolAudit audit{"ok", fill_text(messages::kAudit, {*target, route_text}),
                    unsigned_member(*diagnosis, "policyVersion")};
    co_return ToolAnswer{std::move(*diagnosis), std::move(audit), false};
}

}  // namespace kavro
