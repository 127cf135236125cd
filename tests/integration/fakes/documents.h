// Engine documents shaped like the ones the client writes: the connection document (with its
// system-proxy, TUN and connection-test inbound variants), the batch latency document and a
// document with every optional section the verification of routing changes can produce.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace kavro::fakes {

// The connection document around `outbounds` (the server's, "direct" is appended), routed to
// `proxy_tag` by default, with `mixed-in` on `port` in place of the TUN inbound.
inline Json connection_document(const Json& outbounds, std::uint16_t port,
                                const std::string& proxy_tag = "proxy") {
    // The caller's array is copied, so "direct" lands in the copy alone. It goes last, which
    // leaves the server's own outbounds at their indexes from 0; tests that edit outbounds[0] or
    // outbounds[1] count on that.
    Json out = outbounds;
    out.push_back({{"tag", "direct"}, {"type", "direct"}});
    // `proxy_tag` is used twice, as the detour of "proxy-dns" and as the final outbound, so it has
    // to be the tag of one of the given outbounds. The order of the lists matters to callers that
    // edit by index: DNS servers are 0 "local-dns", 1 "cn-dns", 2 "proxy-dns", and route rules 0
    // to 2 are sniff, hijack-dns and private addresses.
    return Json{{"dns",
                 {{"final", "proxy-dns"},
                  {"rules", Json::array()},
                  {"servers",
                   {{{"tag", "local-dns"}, {"type", "local"}},
                    {{"domain_resolver", "local-dns"},
                     {"path", "/dns-query"},
                     {"server", "doh-cn.kavro.test"},
                     {"server_port", 443},
                     {"tag", "cn-dns"},
                     {"tls", {{"enabled", true}, {"server_name", "doh-cn.kavro.test"}}},
                     {"type", "https"}},
                    {{"detour", proxy_tag},
                     {"path", "/dns-query"},
                     {"server", "127.0.0.1"},
                     {"server_port", 443},
                     {"tag", "proxy-dns"},
                     {"tls", {{"enabled", true}, {"server_name", "doh.kavro.test"}}},
                     {"type", "https"}}}}}},
                {"experimental", {{"cache_file", {{"enabled", true}}}}},
                {"inbounds",
                 {{{"listen", "127.0.0.1"},
                   {"listen_port", port},
                   {"set_system_proxy", false},
                   {"tag", "mixed-in"},
                   {"type", "mixed"}}}},
                {"log", {{"level", "info"}}},
                {"outbounds", out},
                {"route",
                 {{"auto_detect_interface", true},
                  {"default_domain_resolver", "local-dns"},
                  {"final", proxy_tag},
                  {"rule_set", Json::array()},
                  {"rules",
                   {{{"action", "sniff"}},
                    {{"action", "hijack-dns"}, {"protocol", "dns"}},
                    {{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}}}}}}};
}

// Unlike the mixed inbounds it has no listen_port. The IPv4 prefix comes first in "address", and
// the fault cases edit it as address[0].
inline Json tun_inbound() {
    return {{"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
            {"auto_route", true},
            {"interface_name", "TikoVPN"},
            {"mtu", 1400},
            {"stack", "gvisor"},
            {"strict_route", true},
            {"tag", "tun-in"},
            {"type", "tun"}};
}

// The TUN variant: "tun-in" first, the probe inbound after it.
inline Json tun_document(const Json& outbounds, std::uint16_t port) {
    // The default tag "proxy" is used here, so a caller whose outbounds carry other tags must
    // afterwards set route.final and the detour of dns.servers[2] itself.
    Json doc = connection_document(outbounds, port);
    // The assignment replaces the whole list, so "mixed-in" is gone and `port` belongs to the
    // probe inbound instead. Index 0 is then the TUN inbound and index 1 the mixed one.
    doc["inbounds"] = {tun_inbound(),
                       {{"listen", "127.0.0.1"},
                        {"listen_port", port},
                        {"set_system_proxy", false},
                        {"tag", "mixed-probe-in"},
                        {"type", "mixed"}}};
    return doc;
}

// `server` is both the address to dial and the TLS server name. No detour is set; a caller that
// chains outbounds adds it to the result.
inline Json vless(const std::string& tag, const std::string& server) {
    return {{"tag", tag},
            {"type", "vless"},
            {"server", server},
            {"server_port", 443},
            {"uuid", "6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001"},
            {"tls", {{"enabled", true}, {"server_name", server}}}};
}

// The batch latency document for servers (outbound, port) numbered from 0.
inline Json batch_document(const std::vector<std::pair<Json, std::uint16_t>>& servers) {
    // The three lists grow in step, so index i is server i in each of them. They start as explicit
    // arrays because a default Json is null, which is what an empty `servers` would otherwise
    // leave in "inbounds" and "rules".
    Json inbounds = Json::array(), outbounds = Json::array(), rules = Json::array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        std::string n = std::to_string(i);
        Json ob = servers[i].first;
        // The number keeps tags unique when several servers are all called "proxy": server 0
        // becomes "n0_proxy" and server 2 "n2_proxy". An outbound without a tag counts as "proxy".
        // A detour inside the outbound is not renamed, so it must already carry the prefix.
        std::string tag = "n" + n + "_" + ob.value("tag", std::string("proxy"));
        ob["tag"] = tag;
        outbounds.push_back(ob);
        inbounds.push_back({{"type", "mixed"},
                            {"tag", "in_" + n},
                            {"listen", "127.0.0.1"},
                            {"listen_port", servers[i].second}});
        // The rule ties one local port to one server: what enters through "in_1" leaves through
        // the outbound whose tag starts with "n1_".
        rules.push_back({{"inbound", {"in_" + n}}, {"action", "route"}, {"outbound", tag}});
    }
    // Added after the loop so that it doesn't shift the servers' indexes; route.final below names
    // it for traffic that no rule takes.
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {{"log", {{"level", "warn"}}},
            {"dns",
             {{"servers",
               {{{"type", "udp"}, {"tag", "direct-dns"}, {"server", "127.0.0.1"}},
                {{"type", "local"}, {"tag", "local-dns"}}}},
              {"final", "direct-dns"}}},
            {"inbounds", inbounds},
            {"outbounds", outbounds},
            {"route",
             {{"auto_detect_interface", true},
              {"default_domain_resolver", "direct-dns"},
              {"rules", rules},
              {"final", "direct"}}}};
}

}  // namespace kavro::fakes
