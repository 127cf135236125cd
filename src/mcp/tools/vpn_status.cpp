/*
 * Builds the status report in stages: the engine's state under its lock, the system proxy when
 * nothing runs, the details of the connection, the routing policy under its own lock, and last the
 * exit probe. The probe is the one stage that waits on the network, and both of those locks are
 * released before it. The tool function adds the audit entry, taking its figures from the finished
 * report.
 */
#include "mcp/tools/vpn_status.h"

#include <memory>

#include "core/desktop_state.h"
#include "engine/system_proxy.h"
#include "engine/tunnel_mode.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "servers/server_node.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

namespace messages {
constexpr std::string_view kAudit = "读取 VPN 状态（connected={}）";
}  // namespace messages

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The echo address without its query, as "scheme://host".
std::string echo_endpoint(const std::string& url) {
    std::string out = url.substr(0, url.find('?'));
    const std::size_t scheme = out.find("://");
    const std::size_t path = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path != std::string::npos) out.erase(path);
    return out;
}

// The public exit address seen through the engine's local proxy (or directly without one); null
// when neither public service tells it.
awaitable<Json> probe_exit_info(const McpContext& context, std::optional<std::uint16_t> port) {
    // Declared ahead of `client`, which may refer to the object it holds, and kept until both
    // requests are done.
    std::unique_ptr<HttpClient> own;
    HttpClient& client = tool_http_client(context, own);
    HttpRequest base;
    base.timeout = kExitProbeTimeout;
    if (port) base.proxy = "http://127.0.0.1:" + std::to_string(*port);

    // One start time serves both requests, so the latency reported with an echo answer includes
    // the trace attempt before it. Each request carries the timeout of its own, so two silent
    // services can take about 6400 ms together.
    const Clock::time_point start = Clock::now();
    HttpRequest trace = base;
    trace.url = endpoints().trace_url;
    auto traced = co_await client.send(trace);
    // A success status is not enough: a body that broke off in transit also sends the probe on to
    // the echo service.
    if (traced && traced->is_success() && !traced->body_error) {
        const TraceFields fields = parse_trace_body(utf8_lossy(traced->body));
        // A trace without an address counts as no answer, while a missing country or `colo` only
        // becomes an empty text.
        if (fields.ip && !fields.ip->empty()) {
            co_return Json{{"colo", fields.colo.value_or("")},
                           {"country", fields.loc.value_or("")},
                           {"exitIp", *fields.ip},
                           {"latencyMs", elapsed_ms(start)},
                           {"probeEndpoint", trace.url}};
        }
    }

    HttpRequest echo = base;
    echo.url = endpoints().ip_echo_url;
    auto echoed = co_await client.send(echo);
    // From here on there is no further service to ask, so each failure ends in null.
    if (!echoed || !echoed->is_success() || echoed->body_error) co_return Json(nullptr);
    auto body = parse_json(echoed->body);
    if (!body || !body->is_object()) co_return Json(nullptr);
    const auto ip = body->find("ip");
    if (ip == body->end() || !ip->is_string()) co_return Json(nullptr);
    co_return Json{{"country", nullptr},
                   {"exitIp", ip->get<std::string>()},
                   {"latencyMs", elapsed_ms(start)},
                   {"probeEndpoint", echo_endpoint(echo.url)}};
}

}  // namespace

TraceFields parse_trace_body(std::string_view body) {
    TraceFields fields;
    std::size_t pos = 0;
    // The loop condition admits `pos` equal to the size: for "loc=DE\r\n" the first round ends at
    // 7 and sets `pos` to 8, and a last round sees an empty line and breaks. An empty body takes
    // that single round as well.
    while (pos <= body.size()) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // `prefix` is the length of the key with its '=', so the numbers below must follow the key
        // texts.
        auto value = [&](std::size_t prefix) {
            return std::string(trim_unicode_whitespace(line.substr(prefix)));
        };
        if (line.starts_with("ip="))
            fields.ip = value(3);
        else if (line.starts_with("loc="))
            fields.loc = value(4);
        else if (line.starts_with("colo="))
            fields.colo = value(5);
        if (end == body.size()) break;
        pos = end + 1;
    }
    return fields;
}

awaitable<Result<Json>> report_vpn_status(McpContext context, bool probe_exit_ip) {
    DesktopState& state = *context.state;
    bool connected = false;
    {
        auto engine = state.engine_child.lock();
        if (engine.poisoned()) co_return connection_state_unavailable();
        if (engine->has_value()) {
            // The test and the reset happen under one hold of the lock, so a new engine cannot be
            // put in between them and be dropped by mistake.
            if ((*engine)->try_wait())
                engine->reset();  // ended on its own: its record (and handles) go
            else
                connected = true;
        }
    }
    // Whatever pointed the desktop at an engine that no longer runs is put back; but a connect or
    // disconnect under way owns the proxy it is switching, and finishes with it itself.
    if (!connected) {
        // `idle` lives until the end of the `if` statement, so the lock is held while the proxy is
        // restored and a connect cannot start switching it meanwhile. `try_lock` keeps the report
        // from waiting when the lock is taken.
        if (auto idle = state.connect_lock.try_lock()) restore_system_proxy(context.app, context.data_dir);
    }

    // These three stay empty without a running engine, which turns mode and server into null in
    // the report.
    std::optional<std::string> mode;
    Json current_node = nullptr;
    std::optional<std::uint16_t> port;
    if (connected) {
        mode = clone_guarded_text(state.active_mode);
        // The server of the connection that runs, a chained one's included; else that of the last
        // connection made, for a connect that is recording its own.
        auto made = state.running_connection();
        if (!made) made = state.active_connection.copy().value_or(std::nullopt);
        if (made) current_node = node_summary(made->server, "account");
        port = state.local_proxy_port.copy().value_or(std::nullopt);
    }
    const std::string preferred = preferred_tunnel_mode_in_dir(context.data_dir);

    Json policy_part;
    {
        // Count, rules, snapshot and version are copied under one hold of the lock, so they
        // describe the same state of the policy. The block ends the hold before the probe below.
        const auto store = mcp_store(context);
        auto policy = store->routing_policy.lock();
        if (policy.poisoned()) co_return fail(std::string(kPolicyStoreUnavailable));
        Json rules = Json::array();
        for (const auto& rule : policy->customRules) rules.push_back(to_sorted(record_json(rule)));
        policy_part =
            Json{{"activeCustomRuleCount", policy->customRules.size()},
                 {"customRules", std::move(rules)},
                 {"lastDiffSummary", policy->lastDiffSummary},
                 {"lastSnapshotId",
                  policy->snapshots.empty() ? Json(nullptr) : Json(policy->snapshots.back().snapshotId)},
                 {"policyVersion", policy->policyVersion},
                 {"smartSplit", policy->smartSplit}};
    }

    Json exit_info = nullptr;
    if (connected && probe_exit_ip) exit_info = co_await probe_exit_info(context, port);

    // The policy part already has six members; the five added here complete the report.
    Json report = std::move(policy_part);
    report["connected"] = connected;
    report["currentNode"] = std::move(current_node);
    report["exitInfo"] = std::move(exit_info);
    report["preferredTunnelMode"] = preferred;
    report["tunnelMode"] = mode ? Json(*mode) : Json(nullptr);
    co_return report;
}

awaitable<Result<ToolAnswer>> get_vpn_status_tool(McpContext context, McpAgent, Json arguments) {
    // An absent or non-boolean argument gives an empty optional, which differs from an optional
    // holding false, so the probe stays on by default.
    const bool probe = bool_argument(arguments, "probeExitIp") != std::optional<bool>(false);
    auto report = co_await report_vpn_status(context, probe);
    if (!report) co_return std::move(report).error();
    const Json* connected = argument(*report, "connected");
    const bool was_connected = connected != nullptr && connected->is_boolean() && connected->get<bool>();
    // Built before the report is moved into the answer, because it reads `policyVersion` from it.
    ToolAudit audit{"ok", fill_text(messages::kAudit, {was_connected ? "true" : "false"}),
                    unsigned_member(*report, "policyVersion")};
    co_return ToolAnswer{std::move(*report), std::move(audit), false};
}

}  // namespace kavro
