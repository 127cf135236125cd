/*
 * Builds the tool list as nested JSON: `tool` wraps a set of argument properties in an object
 * schema, `argument` makes a plain property, and rule_schema describes one routing rule.
 * mcp_tool_catalog joins them, and the order of its push_back calls is the order of the list. The
 * diagnosis target's description is put together from endpoints() on each call. Nothing here
 * checks or runs anything, so tool and argument names must stay equal to those the tools
 * themselves read, such as "planId" in apply_routing_rules_tool.
 */
#include "mcp/tool_catalog.h"

#include <string>

#include "net/endpoints.h"
#include "net/url.h"

namespace kavro {

namespace {

// The schema admits no argument beyond `properties`. When `required` is left null the member is
// omitted altogether, which makes every argument optional.
Json tool(const char* name, const char* description, Json properties, Json required = nullptr) {
    Json schema = {
        {"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
    if (!required.is_null()) schema["required"] = std::move(required);
    return Json{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// For properties that need only a type and a description; one with an "enum" or "items" is written
// out in place.
Json argument(const char* type, const char* description) {
    return Json{{"description", description}, {"type", type}};
}

// The example endpoints of the diagnosis target: the exit-IP probe's echo host and trace URL.
std::string target_description() {
    const Endpoints& e = endpoints();
    // If the echo URL does not parse, its whole text stands in for the host, so the description
    // still has an example.
    const auto echo = parse_url(e.ip_echo_url);
    const std::string echo_host = echo ? echo->hostname() : e.ip_echo_url;
    return "Public domain name, HTTPS URL, or public IP to diagnose (e.g. '" + echo_host + "' or '" +
           e.trace_url + "').";
}

// The braces decide the JSON type: a list of name and value pairs such as {{"type", "string"}}
// becomes an object, while {"proxy", "direct"} becomes an array of two strings. Dropping one pair
// of braces would turn a property into an array. "note" is the one member that is not required.
// Unlike the schemas from `tool`, this one does not forbid further members.
Json rule_schema() {
    return Json{
        {"properties",
         {{"note", {{"type", "string"}}},
          {"outbound",
           {{"description",
             "'proxy' routes via the current VPN exit; 'direct' routes directly via local ISP."},
            {"enum", {"proxy", "direct"}},
            {"type", "string"}}},
          {"ruleType",
           {{"enum",
             {"domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name", "service_preset"}},
            {"type", "string"}}},
          {"value",
           {{"description",
             "Domain, domain suffix, keyword, public CIDR, executable name, or verified service preset ID."},
            {"type", "string"}}}}},
        {"required", {"ruleType", "value", "outbound"}},
        {"type", "object"}};
}

}  // namespace

Json mcp_tool_catalog() {
    Json tools = Json::array();
    // Json::object() gives an empty "properties" object, where bare braces would give null. With
    // no further properties admitted, the tool takes no arguments.
    tools.push_back(
        tool("get_capabilities",
             "Return the current OS platform, sing-box kernel version, active/preferred tunnel mode (tun "
             "vs proxy), genuinely supported routing rule types, verified service domain presets, and the "
             "calling Agent's granted scopes and pre-authorized boundaries.",
             Json::object()));
    tools.push_back(
        tool("get_vpn_status",
             "Read the real VPN connection state, tunnel mode, current node metadata, public exit "
             "IP/country info, smart split status, active custom routing rules, and current policyVersion.",
             {{"probeExitIp", argument("boolean",
                                       "Whether to actively probe the current VPN exit IP and direct exit IP "
                                       "(default true when connected).")}}));
    tools.push_back(
        tool("list_servers",
             "List the VPN server nodes that the current paid user is genuinely authorized to use "
             "(redacting private keys, UUIDs, and raw subscription credentials).",
             Json::object()));
    tools.push_back(
        tool("connect_vpn",
             "Connect to the VPN or switch the active VPN exit node using the real sing-box kernel, "
             "constrained by the user's authorized scope.",
             {{"nodeId", argument("string",
                                  "Target server node ID from list_servers. If omitted, "
                                  "connects using the current or default authorized node.")},
              {"smartSplit", argument("boolean",
                                      "Optional smart split-tunneling toggle (domestic direct, "
                                      "international via VPN).")}}));
    // The id is optional because a first call has none to give; it belongs to the repeated call
    // after the user's approval.
    tools.push_back(
        tool("disconnect_vpn",
             "Disconnect the active VPN tunnel. If disconnecting is outside the Agent's pre-authorized "
             "scope, creates a confirmation request in the KAVRO App for the user to approve.",
             {{"confirmationId", argument("string",
                                          "Optional confirmationId after the user approves the "
                                          "disconnect request in the KAVRO App.")}}));
    // The target is written out because `argument` takes a const char*, while this description is
    // a std::string built at run time.
    tools.push_back(
        tool("diagnose_connection",
             "Diagnose a specified public domain, URL, or IP: evaluates routing rule match (proxy vs "
             "direct), resolves DNS A/AAAA (IPv6) records, probes direct vs VPN tunnel "
             "connectivity/latency, and inspects sing-box kernel route logs.",
             {{"target", Json{{"description", target_description()}, {"type", "string"}}}},
             Json::array({"target"})));
    // The default "add" is stated only in the description, not as a schema member, so the text
    // must change together with the tool's behaviour. The planId this tool generates is what
    // apply_routing_rules requires.
    tools.push_back(tool(
        "preview_routing_rules",
        "Validate proposed routing rules (domain, domain_suffix, domain_keyword, ip_cidr, process_name, or "
        "verified "
        "service_preset), detect conflicts, and generate a dry-run planId without modifying network state.",
        {{"operation", Json{{"description",
                             "How to apply the proposed rules against existing custom rules (default: "
                             "'add')."},
                            {"enum", {"add", "remove", "replace"}},
                            {"type", "string"}}},
         {"rules", Json{{"description", "List of routing rules to preview."},
                        {"items", rule_schema()},
                        {"type", "array"}}},
         {"smartSplit", argument("boolean", "Optional change to the base smart split-tunneling switch.")}},
        Json::array({"rules"})));
    // Only the plan is required; the apply tool copes without the rest. Without an idempotencyKey,
    // a plan the same agent applied within the last day is still answered as a replay. An
    // expectedPolicyVersion of 7 against a current 8 is refused before anything changes. The
    // confirmationId grants nothing by itself: approval is looked up by agent and plan, and the id
    // is only echoed when approval is still needed. Without a verifyTarget, the value of the first
    // added domain or domain_suffix rule is used, if there is one.
    tools.push_back(tool(
        "apply_routing_rules",
        "Apply a previewed routing planId: checks basePolicyVersion and idempotency, saves a safe snapshot, "
        "reloads "
        "the real sing-box kernel, verifies actual network path, and automatically rolls back locally if "
        "verification fails.",
        {{"confirmationId",
          argument("string",
                   "Optional confirmationId if the plan required explicit user confirmation in the KAVRO "
                   "App.")},
         {"expectedPolicyVersion",
          argument("integer", "Optional optimistic concurrency check against current policyVersion.")},
         {"idempotencyKey",
          argument("string", "Optional unique key to guarantee idempotent execution across retries.")},
         {"planId", argument("string", "The planId returned by preview_routing_rules.")},
         {"verifyTarget", argument("string",
                                   "Optional target domain/URL to actively probe after applying to verify "
                                   "the real routing path.")}},
        Json::array({"planId"})));
    // Both arguments are optional, so an empty call is valid. An apply reports the id of the
    // snapshot it took as "safeSnapshotId".
    tools.push_back(tool(
        "rollback_routing_rules",
        "Restore the previous safe routing snapshot (or a specified snapshotId), reload the real sing-box "
        "kernel, and "
        "verify path recovery.",
        {{"snapshotId",
          argument("string", "Optional snapshotId to restore. Defaults to the most recent safe snapshot.")},
         {"verifyTarget",
          argument("string", "Optional domain/URL to probe after rollback to prove path restoration.")}}));
    return tools;
}

}  // namespace kavro
