// The tool catalogue as agents receive it, compared byte for byte with the text written out here
// from the tool tables (keys ascending at every level, arrays in their fixed order).
#include <gtest/gtest.h>

#include "mcp/tool_catalog.h"
#include "net/endpoints.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;

namespace {

// With the public endpoints of the exit-IP probe in the diagnosis target's description.
const std::string kExpected =
    R"([{"description":"Return the current OS platform, sing-box kernel version, active/preferred tunnel mode (tun vs)"
    R"( proxy), genuinely supported routing rule types, verified service domain presets, and the calling Agent's gran)"
    R"(ted scopes and pre-authorized boundaries.","inputSchema":{"additionalProperties":false,"properties":{},"type":)"
    R"("object"},"name":"get_capabilities"},{"description":"Read the real VPN connection state, tunnel mode, current )"
    R"(node metadata, public exit IP/country info, smart split status, active custom routing rules, and current polic)"
    R"(yVersion.","inputSchema":{"additionalProperties":false,"properties":{"probeExitIp":{"description":"Whether to )"
    R"(actively probe the current VPN exit IP and direct exit IP (default true when connected).","type":"boolean"}},")"
    R"(type":"object"},"name":"get_vpn_status"},{"description":"List the VPN server nodes that the current paid user )"
    R"(is genuinely authorized to use (redacting private keys, UUIDs, and raw subscription credentials).","inputSchem)"
    R"(a":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_servers"},{"description":"Conne)"
    R"(ct to the VPN or switch the active VPN exit node using the real sing-box kernel, constrained by the user's aut)"
    R"(horized scope.","inputSchema":{"additionalProperties":false,"properties":{"nodeId":{"description":"Target serv)"
    R"(er node ID from list_servers. If omitted, connects using the current or default authorized node.","type":"stri)"
    R"(ng"},"smartSplit":{"description":"Optional smart split-tunneling toggle (domestic direct, international via VP)"
    R"(N).","type":"boolean"}},"type":"object"},"name":"connect_vpn"},{"description":"Disconnect the active VPN tunne)"
    R"(l. If disconnecting is outside the Agent's pre-authorized scope, creates a confirmation request in the KAVRO A)"
    R"(pp for the user to approve.","inputSchema":{"additionalProperties":false,"properties":{"confirmationId":{"desc)"
    R"(ription":"Optional confirmationId after the user approves the disconnect request in the KAVRO App.","type":"st)"
    R"(ring"}},"type":"object"},"name":"disconnect_vpn"},{"description":"Diagnose a specified public domain, URL, or )"
    R"(IP: evaluates routing rule match (proxy vs direct), resolves DNS A/AAAA (IPv6) records, probes direct vs VPN t)"
    R"(unnel connectivity/latency, and inspects sing-box kernel route logs.","inputSchema":{"additionalProperties":fa)"
    R"(lse,"properties":{"target":{"description":"Public domain name, HTTPS URL, or public IP to diagnose (e.g. 'api.)"
    R"(ipify.org' or 'https://www.cloudflare.com/cdn-cgi/trace').","type":"string"}},"required":["target"],"type":"ob)"
    R"(ject"},"name":"diagnose_connection"},{"description":"Validate proposed routing rules (domain, domain_suffix, d)"
    R"(omain_keyword, ip_cidr, process_name, or verified service_preset), detect conflicts, and generate a dry-run pl)"
    R"(anId without modifying network state.","inputSchema":{"additionalProperties":false,"properties":{"operation":{)"
    R"("description":"How to apply the proposed rules against existing custom rules (default: 'add').","enum":["add",)"
    R"("remove","replace"],"type":"string"},"rules":{"description":"List of routing rules to preview.","items":{"prop)"
    R"(erties":{"note":{"type":"string"},"outbound":{"description":"'proxy' routes via the current VPN exit; 'direct')"
    R"( routes directly via local ISP.","enum":["proxy","direct"],"type":"string"},"ruleType":{"enum":["domain","doma)"
    R"(in_suffix","domain_keyword","ip_cidr","process_name","service_preset"],"type":"string"},"value":{"description")"
    R"(:"Domain, domain suffix, keyword, public CIDR, executable name, or verified service preset ID.","type":"string)"
    R"("}},"required":["ruleType","value","outbound"],"type":"object"},"type":"array"},"smartSplit":{"description":"O)"
    R"(ptional change to the base smart split-tunneling switch.","type":"boolean"}},"required":["rules"],"type":"obje)"
    R"(ct"},"name":"preview_routing_rules"},{"description":"Apply a previewed routing planId: checks basePolicyVersio)"
    R"(n and idempotency, saves a safe snapshot, reloads the real sing-box kernel, verifies actual network path, and )"
    R"(automatically rolls back locally if verification fails.","inputSchema":{"additionalProperties":false,"properti)"
    R"(es":{"confirmationId":{"description":"Optional confirmationId if the plan required explicit user confirmation )"
    R"(in the KAVRO App.","type":"string"},"expectedPolicyVersion":{"description":"Optional optimistic concurrency ch)"
    R"(eck against current policyVersion.","type":"integer"},"idempotencyKey":{"description":"Optional unique key to )"
    R"(guarantee idempotent execution across retries.","type":"string"},"planId":{"description":"The planId returned )"
    R"(by preview_routing_rules.","type":"string"},"verifyTarget":{"description":"Optional target domain/URL to activ)"
    R"(ely probe after applying to verify the real routing path.","type":"string"}},"required":["planId"],"type":"obj)"
    R"(ect"},"name":"apply_routing_rules"},{"description":"Restore the previous safe routing snapshot (or a specified)"
    R"( snapshotId), reload the real sing-box kernel, and verify path recovery.","inputSchema":{"additionalProperties)"
    R"(":false,"properties":{"snapshotId":{"description":"Optional snapshotId to restore. Defaults to the most recent)"
    R"( safe snapshot.","type":"string"},"verifyTarget":{"description":"Optional domain/URL to probe after rollback t)"
    R"(o prove path restoration.","type":"string"}},"type":"object"},"name":"rollback_routing_rules"}])";

}  // namespace

// The expected text is cut into raw string pieces at a fixed width, often inside a word, and the
// compiler joins them with nothing in between. A space at a cut must therefore stand inside one of
// the two pieces, as in "tun vs" and " proxy". When editing, no piece may contain a closing
// parenthesis directly followed by a quote, because that pair ends the raw string; move the cut
// between the two characters instead.
TEST(McpToolCatalog, SerialisedByteForByte) {
    // The diagnosis target's description quotes this address, so with other endpoints the long
    // text could not match. Stopping here gives a short message that names the environment
    // variable, in place of a failed comparison of two texts of several thousand characters.
    ASSERT_EQ(endpoints().trace_url, "https://www.cloudflare.com/cdn-cgi/trace")
        << "run without KAVRO_ENDPOINTS";
    // The compact form has no white space between tokens, so each space in the expected text
    // belongs to a description. A reworded description, a new argument or a reordered enum in the
    // tool tables fails here until the expected text is changed in the same way.
    EXPECT_EQ(dump_compact(mcp_tool_catalog()), kExpected);
}

// These checks overlap with the comparison above on purpose of use: they name the tool that breaks
// a rule, and they hold whatever the endpoints are, since no description is looked at.
TEST(McpToolCatalog, ShapeThatAgentsRelyOn) {
    // Kept in a local because the loop's references point into it, and because it is compared with
    // a second catalogue at the end.
    const Json catalog = mcp_tool_catalog();
    // Must stop the test on a mismatch: front() and back() need an array that is not empty.
    ASSERT_EQ(catalog.size(), 9u);
    // The order of the tools is part of what is checked: the first and the last are pinned here,
    // those between them only by the full text.
    EXPECT_EQ(json_at(catalog.front(), {"name"}), "get_capabilities");
    EXPECT_EQ(json_at(catalog.back(), {"name"}), "rollback_routing_rules");
    for (const auto& tool : catalog) {
        // False means that a call with an argument the schema does not list is invalid, also for
        // tools such as list_servers whose properties are empty. Only the top level is checked;
        // the objects inside the rules array of preview_routing_rules carry no such member.
        EXPECT_EQ(json_at(tool, {"inputSchema", "additionalProperties"}), false) << json_at(tool, {"name"});
        // Only the presence of the key is tested, not the names in it. Those are target for the
        // diagnosis, rules for the preview and planId for applying, and the full text alone pins
        // them.
        const bool has_required = json_at(tool, {"inputSchema"}).contains("required");
        const std::string name = json_at(tool, {"name"});
        // The comparison works both ways: one of these three tools without the key fails, and so
        // does any other tool with it. A tool whose arguments are all optional, such as
        // connect_vpn with nodeId and smartSplit, has to leave the key out and may not send an
        // empty list. A new tool with a mandatory argument must be added to this condition.
        EXPECT_EQ(has_required, name == "diagnose_connection" || name == "preview_routing_rules" ||
                                    name == "apply_routing_rules")
            << name;
    }
    // Built anew for every call, identical every time.
    EXPECT_EQ(dump_compact(mcp_tool_catalog()), dump_compact(catalog));
}
