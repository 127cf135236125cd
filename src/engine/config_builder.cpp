/*
 * Builds the engine's JSON document for one connection from a node's outbounds, the saved settings
 * and the rule lists, and adapts its inbounds for other uses. Outbounds are cleaned and tagged
 * first, because the DNS and route sections refer to the proxy by its tag. Rules are then appended
 * in order of precedence: basic handling, ad blocking, custom rules, domestic split. Ad-block
 * settings, custom rules or domestic lists that fail to load end the build with their error. The
 * inbound functions work on a finished document and change it in place.
 */
#include "engine/config_builder.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "adblock/adblock_rules.h"
#include "adblock/adblock_store.h"
#include "core/app_context.h"
#include "engine/custom_route_rules.h"
#include "engine/node_config.h"
#include "engine/outbound_sanitizer.h"
#include "engine/tunnel_mode.h"
#include "net/endpoints.h"
#include "routing/policy_store.h"
#include "routing/rule_sets.h"
#include "util/unicode_text.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {

namespace messages {
constexpr const char* kNoProxyOutbound = "线路配置不完整，缺少代理出站。";
}  // namespace messages

// The rule-set file is a usable binary list only from this size on.
constexpr std::uintmax_t kGeositeMinBytes = 2048;
constexpr const char* kGeositeTag = "geosite-cn";

// The outbounds that survive the filter and the sanitiser, in input order, each under a tag of its
// own, "direct" last.
Result<Json> engine_outbounds(const Json& node_config, const std::string& proxy_tag) {
    // A detour is allowed only when the proxy tag is "chain-exit"; for other nodes the sanitiser
    // is told to disallow it.
    const bool allow_detour = proxy_tag == "chain-exit";
    Json outbounds = Json::array();
    std::vector<std::string> wanted;
    std::vector<bool> carried;
    // The result of find is used unchecked, so the caller must have made sure that the node has
    // outbounds; build_engine_config asks has_proxy_outbound first.
    for (const auto& outbound : *node_config.find("outbounds")) {
        if (is_document_owned_outbound(outbound)) continue;
        auto cleaned = sanitize_outbound(outbound, allow_detour);
        if (!cleaned) return std::move(cleaned).error();
        // The sanitiser renames every tag but "proxy", "chain-entry" and "chain-exit" to "proxy",
        // so any other proxy tag can no longer be found here, and a server with several proxy
        // outbounds would carry one tag twice.
        wanted.push_back(get_string(*cleaned, "tag").value_or("proxy"));
        // True when the outbound's own tag came through the sanitiser unchanged, false when it was
        // renamed or had none. This lets unique_outbound_tags tell an original "proxy" from one
        // that only became "proxy".
        carried.push_back(get_string(outbound, "tag") == wanted.back());
        outbounds.push_back(std::move(*cleaned));
    }
    // Both lists and the outbounds grow together, so index i means the same outbound in each.
    // "direct" is appended after the loop to keep that true.
    const std::vector<std::string> tags = unique_outbound_tags(wanted, carried);
    bool has_proxy = false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        outbounds[i]["tag"] = tags[i];
        if (tags[i] == proxy_tag) has_proxy = true;
    }
    // Checked again although the caller has looked at the node: filtering and renaming can leave
    // no outbound under the tag that the route section will name.
    if (!has_proxy) return fail(messages::kNoProxyOutbound);
    outbounds.push_back(Json{{"tag", "direct"}, {"type", "direct"}});
    return outbounds;
}

Json doh_server(const DohResolver& resolver, const char* tag) {
    return Json{{"path", resolver.path},
                {"server", resolver.server},
                {"server_port", 443},
                {"tag", tag},
                {"tls", Json{{"enabled", true}, {"server_name", resolver.server_name}}},
                {"type", "https"}};
}

// The domestic resolver's own host name is looked up through local-dns, so finding it depends on
// neither encrypted resolver. Queries to the global one travel through the proxy, which is why the
// tag is needed here. The three tags are referred to by the DNS rules, the route section and each
// other.
Json dns_servers(const std::string& proxy_tag) {
    const Endpoints& table = endpoints();
    Json local{{"tag", "local-dns"}, {"type", "local"}};
    Json domestic = doh_server(table.domestic_doh, "cn-dns");
    domestic["domain_resolver"] = "local-dns";
    Json global = doh_server(table.global_doh, "proxy-dns");
    global["detour"] = proxy_tag;
    return Json::array({std::move(local), std::move(domestic), std::move(global)});
}

Json tun_inbound() {
    return Json{{"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                {"auto_route", true},
                {"interface_name", "TikoVPN"},
                {"mtu", 1400},
                {"stack", "gvisor"},
                {"strict_route", true},
                {"tag", "tun-in"},
                {"type", "tun"}};
}

// Listens on the loopback address only, so other machines cannot reach it; a mixed inbound takes
// HTTP and SOCKS clients on the same port.
Json local_mixed_inbound(std::uint16_t port, const char* tag) {
    return Json{{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", tag}, {"type", "mixed"}};
}

// The ad-block DNS rule when ad blocking is on; none when it is off.
Result<std::optional<Json>> adblock_rule(const fs::path& data_dir) {
    // A settings file the system cannot read now is not taken for ad blocking switched off.
    auto loaded = load_adblock_settings_in(data_dir);
    if (!loaded) return std::move(loaded).error();
    const Json& settings = *loaded;
    // An empty optional is a success without a rule, which the caller must keep apart from an
    // error.
    if (!adblock_enabled(settings)) return std::optional<Json>();
    // Domain names know no letter case: an entry typed in capitals means the same name, and
    // refusing it would leave the whole connection without a document.
    std::vector<std::string> allowlist = adblock_allowlist(settings);
    for (auto& entry : allowlist) entry = ascii_lower(entry);
    auto rule = build_adblock_dns_rule_for(*load_adblock_domains_in(data_dir), allowlist);
    if (!rule) return std::move(rule).error();
    return std::optional<Json>(std::move(*rule));
}

// A list of texts as a JSON array, moving the texts rather than copying them: the domestic lists
// run to thousands of entries and are built for every connection.
Json text_array(std::vector<std::string>&& texts) {
    Json array = Json::array();
    // A reference to the array inside the JSON value, so that space is reserved once and each text
    // is moved in place.
    auto& elements = array.get_ref<Json::array_t&>();
    elements.reserve(texts.size());
    for (auto& text : texts) elements.emplace_back(std::move(text));
    return array;
}

bool geosite_qualifies(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    // The error test is needed beside the size: on failure file_size returns the largest possible
    // value, which would pass. A missing file or one of 2047 bytes is refused, 2048 is enough.
    return !ec && size >= kGeositeMinBytes;
}

}  // namespace

Result<Json> build_engine_config(const AppContext* app, const fs::path& data_dir, const Json& node_config,
                                 bool smart_split) {
    if (!has_proxy_outbound(node_config)) return fail(messages::kNoProxyOutbound);
    const std::string proxy_tag = node_proxy_tag(node_config);
    auto outbounds = engine_outbounds(node_config, proxy_tag);
    if (!outbounds) return std::move(outbounds).error();

    // Sniffing comes first because the next rule matches the protocol it detects. Private
    // addresses go direct before custom rules are tried.
    Json route_rules =
        Json::array({Json{{"action", "sniff"}}, Json{{"action", "hijack-dns"}, {"protocol", "dns"}},
                     Json{{"action", "route"}, {"ip_is_private", true}, {"outbound", "direct"}}});
    Json dns_rules = Json::array();
    Json rule_sets = Json::array();

    auto blocking = adblock_rule(data_dir);
    if (!blocking) return std::move(blocking).error();
    // First among the DNS rules, so a custom or domestic rule for the same name cannot answer
    // before the block.
    if (*blocking) dns_rules.push_back(std::move(**blocking));

    // Rules the system cannot read now are not taken for none: the connection would ignore them.
    auto custom = saved_custom_rules(data_dir);
    if (!custom) return std::move(custom).error();
    if (!(*custom)->empty()) {
        // Appended before the domestic split, so the user's choice for a domestic name or address
        // wins over the built-in lists.
        auto rules = build_custom_route_rules(**custom, proxy_tag, preferred_tunnel_mode_in_dir(data_dir));
        for (auto& r : rules.route_rules) route_rules.push_back(std::move(r));
        for (auto& r : rules.dns_rules) dns_rules.push_back(std::move(r));
    }

    if (smart_split) {
        auto suffixes = domestic_domain_suffixes(app);
        if (!suffixes) return std::move(suffixes).error();
        auto cidrs = load_chnroutes_cidrs(app, data_dir);
        if (!cidrs) return std::move(cidrs).error();
        // Kept as a value because both a route rule and a DNS rule copy it; the address list is
        // used once and can be moved.
        const Json suffix_list = text_array(std::move(*suffixes));
        route_rules.push_back(
            Json{{"action", "route"}, {"domain_suffix", suffix_list}, {"outbound", "direct"}});
        // Has no DNS counterpart: it matches addresses, which a query for a name does not have
        // yet.
        route_rules.push_back(
            Json{{"action", "route"}, {"ip_cidr", text_array(std::move(*cidrs))}, {"outbound", "direct"}});
        dns_rules.push_back(Json{{"action", "route"}, {"domain_suffix", suffix_list}, {"server", "cn-dns"}});

        const fs::path geosite = data_dir / kRulesFolder / kGeositeFile;
        // The geosite list is optional. Without a usable file the suffix and address rules still
        // split the traffic, and neither a rule nor a rule set mentions the tag, which must be
        // declared wherever it is used.
        if (geosite_qualifies(geosite)) {
            rule_sets.push_back(Json{
                {"format", "binary"}, {"path", geosite.string()}, {"tag", kGeositeTag}, {"type", "local"}});
            route_rules.push_back(
                Json{{"action", "route"}, {"outbound", "direct"}, {"rule_set", Json::array({kGeositeTag})}});
            dns_rules.push_back(
                Json{{"action", "route"}, {"rule_set", Json::array({kGeositeTag})}, {"server", "cn-dns"}});
        }
    }

    Json config = Json::object();
    config["dns"] =
        Json{{"final", "proxy-dns"}, {"rules", std::move(dns_rules)}, {"servers", dns_servers(proxy_tag)}};
    config["experimental"] = Json{{"cache_file", Json{{"enabled", true}}}};
    config["inbounds"] = Json::array({tun_inbound()});
    config["log"] = Json{{"level", "info"}};
    config["outbounds"] = std::move(*outbounds);
    // Whatever no rule matches goes to the proxy, just as unmatched names go to proxy-dns. Without
    // the split, only private addresses and custom rules can lead elsewhere.
    config["route"] = Json{{"auto_detect_interface", true},
                           {"default_domain_resolver", "local-dns"},
                           {"final", proxy_tag},
                           {"rule_set", std::move(rule_sets)},
                           {"rules", std::move(route_rules)}};
    return config;
}

Result<Json> build_engine_config_for_app(const AppContext& app, const Json& node_config, bool smart_split) {
    auto data_dir = app.data_dir();
    if (!data_dir) return std::move(data_dir).error();
    return build_engine_config(&app, *data_dir, node_config, smart_split);
}

// Replaces the whole inbound list, so the tunnel entry and any probe added earlier are gone. With
// set_system_proxy false the engine opens the port but leaves the system's proxy settings alone.
void use_system_proxy_inbound(Json& config, std::uint16_t port) {
    if (!config.is_object()) return;
    Json inbound = local_mixed_inbound(port, "mixed-in");
    inbound["set_system_proxy"] = false;
    config["inbounds"] = Json::array({std::move(inbound)});
}

// Keeps the existing inbounds and appends at the end, so the tunnel entry stays first. A document
// without an inbound array is left unchanged.
void add_tun_probe_inbound(Json& config, std::uint16_t port) {
    if (!config.is_object()) return;
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return;
    Json inbound = local_mixed_inbound(port, "mixed-probe-in");
    inbound["set_system_proxy"] = false;
    inbounds->push_back(std::move(inbound));
}

// Leaves only the loopback port, so a connection test creates no tunnel interface.
void use_connection_test_inbound(Json& config, std::uint16_t port) {
    if (!config.is_object()) return;
    config["inbounds"] = Json::array({local_mixed_inbound(port, "probe-in")});
}

// Touches the first inbound only, where the builder puts the tunnel entry. Erasing an absent key
// does nothing, so a second call or a mixed inbound in front is harmless.
void remove_desktop_only_inbound_keys(Json& config) {
    if (!config.is_object()) return;
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array() || inbounds->empty()) return;
    Json& first = inbounds->front();
    if (!first.is_object()) return;
    first.erase("interface_name");
    first.erase("strict_route");
}

}  // namespace kavro
