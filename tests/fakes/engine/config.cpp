#include "config.h"

#include "duration.h"
#include "schema.h"
#include "sniff.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace standin {

namespace {

namespace ip = boost::asio::ip;

// A refusal: the text is the one line `check` writes.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the load from any depth of helper calls; load_config catches the exception and turns it
// into its error text. Being [[noreturn]], it also lets a value-returning helper such as
// resolver_member end on a refusal without a return statement.
[[noreturn]] void refuse(const std::string& text) {
    throw Refusal(text);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

constexpr std::array<std::string_view, 7> kLevels = {"trace", "debug", "info", "warn",
                                                     "error", "fatal", "panic"};

std::string in_quotes(const std::string& s) {
    return "\"" + s + "\"";
}

// Member access with the type checks the engine's decoder makes.
const json* member(const json& object, const char* key) {
    // find gives end() for a value that is not an object, so such a value reads as having no
    // members. An explicit null is treated like an absent key, and the helpers below inherit both
    // rules. The pointer refers into the document and is good only while that document lives
    // unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// An absent or null member gives an empty string, so callers cannot tell it from a member written
// as "". `where` is the path put in front of the key in the refusal, as in "parse inbounds[0].tag:
// expected a string".
std::string string_member(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key);
    if (!v) return {};
    if (!v->is_string()) refuse(where + "." + key + ": expected a string");
    return v->get<std::string>();
}

// `present` separates a missing member from one written as 0, since both return 0. Callers use it
// to apply a port range only to a port that was really given. A number with a fraction is refused,
// not rounded.
long long int_member(const json& object, const char* key, const std::string& where, bool& present) {
    const json* v = member(object, key);
    present = v != nullptr;
    if (!v) return 0;
    if (!v->is_number_integer() && !v->is_number_unsigned())
        refuse(where + "." + key + ": expected an integer");
    // The parser stores non-negative integers as unsigned, so an ordinary port such as 443 takes
    // this branch and negative numbers take the return below.
    if (v->is_number_unsigned()) {
        auto u = v->get<unsigned long long>();
        // The cap keeps a value above the signed range from turning negative in the cast. It is
        // still far above 65535, so a port check refuses it: 5000000000 is reported as "out of
        // range: 1000000000".
        return u > 1'000'000'000ULL ? 1'000'000'000LL : static_cast<long long>(u);
    }
    return v->get<long long>();
}

// Absent, null and false all come back as false. Callers also use it for its type check alone and
// drop the result.
bool bool_member(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key);
    if (!v) return false;
    if (!v->is_boolean()) refuse(where + "." + key + ": expected a boolean");
    return v->get<bool>();
}

// A string or a list of strings, as the engine's "listable" fields accept.
std::vector<std::string> listable(const json& object, const char* key, const std::string& where) {
    // An absent member and an empty list both give an empty vector; a caller that needs at least
    // one entry has to check for that itself. One element that is not a string refuses the whole
    // list.
    const json* v = member(object, key);
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_string()) {
        out.push_back(v->get<std::string>());
        return out;
    }
    if (!v->is_array()) refuse(where + "." + key + ": expected a string or a list of strings");
    for (const auto& e : *v) {
        if (!e.is_string()) refuse(where + "." + key + ": expected a string or a list of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A resolver reference: a tag, or an object whose "server" is the tag.
std::string resolver_member(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    // The object form is looked up one level down, so a wrong type there is reported under
    // "<where>.<key>.server". An object without "server" gives an empty string, which callers take
    // as no resolver named.
    if (v->is_object()) return string_member(*v, "server", where + "." + key);
    refuse(where + "." + key + ": expected a string or an object");
}

// `ok` reports whether the file could be opened, which an empty result cannot tell: an existing
// empty file gives an empty string with `ok` true. Binary mode keeps the bytes as they are on
// platforms that translate line ends.
std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names that references are checked against while parse runs. Each set has to be complete
// before a reference into it is checked, otherwise an entry naming a later one would be refused.
// Outbounds and endpoints share one set, and entries without a tag are not added, so several of
// them may stand side by side.
struct Tags {
    std::set<std::string> outbounds;
    std::set<std::string> dns_servers;
    std::set<std::string> rule_sets;
};

// Rule checks shared by route, DNS and rule-set rules. `target_key` is "outbound" or "server".
void check_rule(const json& rule, const std::string& where, const Tags& tags, bool headless, bool dns,
                int depth) {
    // The top rule has depth 0, so sub rules down to depth 32 pass and the next level is refused.
    // This bounds the recursion on a document from outside, and match_rule uses the same limit.
    if (depth > 32) refuse(where + ": rules nested too deeply");
    if (!rule.is_object()) refuse(where + ": expected an object");
    std::string type = string_member(rule, "type", where);
    for (const auto& name : listable(rule, "rule_set", where)) {
        if (!tags.rule_sets.count(name)) refuse(where + ": rule-set not found: " + name);
    }
    // These calls are made for their type check alone; the values are read again from the JSON
    // when a connection is matched.
    for (const char* key : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr", "inbound",
                            "process_name", "protocol", "network"}) {
        (void)listable(rule, key, where);
    }
    for (const auto& pattern : listable(rule, "domain_regex", where)) {
        try {
            // Compiling is the test, with the same std::regex grammar that match_default uses
            // later, so a pattern accepted here also compiles there.
            std::regex re(pattern);
        } catch (const std::regex_error&) {
            refuse(where + ".domain_regex: invalid expression: " + pattern);
        }
    }
    for (const auto& cidr : listable(rule, "ip_cidr", where)) {
        boost::system::error_code ec4, ec6, eca;
        (void)ip::make_network_v4(cidr, ec4);
        if (ec4) (void)ip::make_network_v6(cidr, ec6);
        if (ec4 && ec6) (void)ip::make_address(cidr, eca);
        if (ec4 && ec6 && eca) refuse(where + ".ip_cidr: invalid prefix: " + cidr);
    }
    (void)bool_member(rule, "invert", where);
    (void)bool_member(rule, "ip_is_private", where);
    if (type == "logical") {
        std::string mode = string_member(rule, "mode", where);
        if (mode != "and" && mode != "or") refuse(where + ": unknown logical mode: " + in_quotes(mode));
        const json* subs = member(rule, "rules");
        if (!subs || !subs->is_array() || subs->empty()) refuse(where + ": missing sub rules");
        for (std::size_t i = 0; i < subs->size(); ++i) {
            // Sub rules are checked as headless whatever the outer rule is: they carry conditions
            // only, and the action and its target belong to the outermost rule. The path grows
            // with each level, for example "initialize DNS rule[0].rules[2]".
            check_rule((*subs)[i], where + ".rules[" + std::to_string(i) + "]", tags, true, dns, depth + 1);
        }
    }
    // What follows concerns the action, which rule-set rules and sub rules of a logical rule do
    // not need.
    if (headless) return;
    std::string action = string_member(rule, "action", where);
    // A rule without an action is a route rule, so it needs a target below. route applies the same
    // default when it picks the outbound.
    if (action.empty()) action = "route";
    if (action == "sniff") {
        for (const auto& name : listable(rule, "sniffer", where))
            if (!is_sniffer_name(name)) refuse(where + ": unknown sniffer: " + name);
        const std::string timeout = string_member(rule, "timeout", where);
        // The presence test keeps a missing timeout from being parsed as an empty duration. route
        // relies on this check when it reads the timeout again.
        if (member(rule, "timeout") && !parse_duration(timeout))
            refuse(where + ".timeout: time: invalid duration " + in_quotes(timeout));
    }
    // A rule naming an outbound or DNS server that does not exist is not refused here: the
    // engine accepts it and fails each connection (or query) that reaches it.
    if (dns) {
        if (action == "route" && string_member(rule, "server", where).empty())
            refuse(where + ": missing server");
    } else {
        if (action == "route" && string_member(rule, "outbound", where).empty())
            refuse(where + ": missing outbound");
    }
}

// Builds the Config or throws a Refusal. The order of the sections decides which fault is reported
// when a document has several: log, inbounds, outbounds and endpoints, then the references between
// outbounds, then DNS, and the route section last.
Config parse(const json& doc) {
    // Runs on the whole document before any section is read, so its finding takes precedence over
    // the checks below.
    if (auto fault = decode_strictly(doc)) refuse(*fault);
    Config config;
    Tags tags;

    if (const json* log = member(doc, "log")) {
        if (!log->is_object()) refuse("log: expected an object");
        std::string level = string_member(*log, "level", "log");
        // Without a level, config.log_level keeps the value that Config starts with.
        if (!level.empty()) {
            if (!one_of(level, kLevels)) refuse("parse log level: unknown level " + in_quotes(level));
            config.log_level = level;
        }
        config.log_disabled = bool_member(*log, "disabled", "log");
    }

    if (const json* inbounds = member(doc, "inbounds")) {
        if (!inbounds->is_array()) refuse("inbounds: expected a list");
        std::set<std::string> seen;
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& in = (*inbounds)[i];
            std::string where = "parse inbounds[" + std::to_string(i) + "]";
            if (!in.is_object()) refuse(where + ": expected an object");
            Inbound inbound;
            inbound.type = string_member(in, "type", where);
            inbound.tag = string_member(in, "tag", where);
            // insert reports false in `second` when the tag is already there. Empty tags skip the
            // test, so more than one inbound may go without a tag.
            if (!inbound.tag.empty() && !seen.insert(inbound.tag).second) {
                refuse("duplicate inbound tag: " + inbound.tag);
            }
            (void)string_member(in, "listen", where);
            bool has_port = false;
            // Without listen_port (or with 0) the engine listens on a port of the system's choice.
            long long port = int_member(in, "listen_port", where, has_port);
            inbound.listen_port = static_cast<int>(port);
            config.inbounds.push_back(std::move(inbound));
        }
    }

    // Reads one entry of either "outbounds" or "endpoints"; both end up in config.outbounds and
    // share one tag space, so an endpoint may not reuse an outbound's tag. References to other
    // entries are stored here without a lookup, because the entry they name may not have been read
    // yet.
    auto read_outbound = [&](const json& ob, const std::string& where) {
        if (!ob.is_object()) refuse(where + ": expected an object");
        Outbound out;
        out.type = string_member(ob, "type", where);
        out.tag = string_member(ob, "tag", where);
        if (!out.tag.empty() && !tags.outbounds.insert(out.tag).second)
            refuse("duplicate outbound tag: " + out.tag);
        out.server = string_member(ob, "server", where);
        bool has_port = false;
        long long port = int_member(ob, "server_port", where, has_port);
        // The range test must come before the cast to int below. An entry without a port passes
        // and keeps 0.
        if (has_port && (port < 0 || port > 65535))
            refuse(where + ".server_port: out of range: " + std::to_string(port));
        out.server_port = static_cast<int>(port);
        out.detour = string_member(ob, "detour", where);
        if (out.type == "socks" || out.type == "http") {
            out.username = string_member(ob, "username", where);
            out.password = string_member(ob, "password", where);
        }
        if (const json* tls = member(ob, "tls")) {
            out.tls = bool_member(*tls, "enabled", where + ".tls");
            const json* reality = member(*tls, "reality");
            const json* utls = member(*tls, "utls");
            // An enabled reality block needs an enabled utls block beside it, but only when TLS
            // itself is on: with tls.enabled false the combination is not looked at. A utls block
            // that is absent, null or not enabled leads to the refusal.
            if (out.tls && reality && bool_member(*reality, "enabled", where) &&
                !(utls && bool_member(*utls, "enabled", where))) {
                refuse("initialize outbound[" + (out.tag.empty() ? out.type : out.tag) +
                       "]: uTLS is required by reality client");
            }
        }
        // Only the two group types have members, and a group needs at least one. Whether the
        // members exist is checked after both lists have been read.
        if (out.type == "selector" || out.type == "urltest") {
            out.members = listable(ob, "outbounds", where);
            if (out.members.empty()) refuse(where + ": missing outbounds");
            out.default_member = string_member(ob, "default", where);
        }
        config.outbounds.push_back(std::move(out));
    };
    if (const json* outbounds = member(doc, "outbounds")) {
        if (!outbounds->is_array()) refuse("outbounds: expected a list");
        for (std::size_t i = 0; i < outbounds->size(); ++i) {
            read_outbound((*outbounds)[i], "parse outbounds[" + std::to_string(i) + "]");
        }
    }
    if (const json* endpoints = member(doc, "endpoints")) {
        if (!endpoints->is_array()) refuse("endpoints: expected a list");
        for (std::size_t i = 0; i < endpoints->size(); ++i) {
            read_outbound((*endpoints)[i], "parse endpoints[" + std::to_string(i) + "]");
        }
    }
    // Runs once the tags of outbounds and endpoints are all known, so a group may name a member
    // listed after it, or an endpoint. An entry without a tag is called by its type in the error
    // text.
    for (const auto& out : config.outbounds) {
        std::string name = out.tag.empty() ? out.type : out.tag;
        if (!out.detour.empty()) {
            // An outbound that names itself as detour is refused in the same words as one that
            // names an unknown tag.
            if (out.detour == out.tag || !tags.outbounds.count(out.detour)) {
                refuse("initialize outbound[" + name + "]: detour not found: " + out.detour);
            }
        }
        for (const auto& m : out.members) {
            if (!tags.outbounds.count(m))
                refuse("initialize outbound[" + name + "]: outbound not found: " + m);
        }
        // The default has to be one of the group's own members; an outbound that exists elsewhere
        // in the document is not enough.
        if (!out.default_member.empty() &&
            std::find(out.members.begin(), out.members.end(), out.default_member) == out.members.end()) {
            refuse("initialize outbound[" + name + "]: default outbound not found: " + out.default_member);
        }
    }

    // Tags of DNS servers and rule sets first: rules of either list may name them.
    const json* dns = member(doc, "dns");
    if (dns && !dns->is_object()) refuse("dns: expected an object");
    const json* dns_servers = dns ? member(*dns, "servers") : nullptr;
    if (dns_servers) {
        if (!dns_servers->is_array()) refuse("dns.servers: expected a list");
        // First pass over the DNS servers, for shape and tags only. Their detours and resolvers
        // wait for the second pass, since a server may be resolved through one that is listed
        // after it.
        for (std::size_t i = 0; i < dns_servers->size(); ++i) {
            const json& s = (*dns_servers)[i];
            std::string where = "parse dns.servers[" + std::to_string(i) + "]";
            if (!s.is_object()) refuse(where + ": expected an object");
            std::string type = string_member(s, "type", where);
            // No type: the legacy form, which the engine still reads.
            std::string tag = string_member(s, "tag", where);
            if (!tag.empty() && !tags.dns_servers.insert(tag).second)
                refuse("duplicate DNS server tag: " + tag);
        }
    }
    const json* route = member(doc, "route");
    if (route && !route->is_object()) refuse("route: expected an object");
    if (const json* sets = route ? member(*route, "rule_set") : nullptr) {
        if (!sets->is_array()) refuse("route.rule_set: expected a list");
        for (std::size_t i = 0; i < sets->size(); ++i) {
            const json& s = (*sets)[i];
            std::string where = "parse route.rule_set[" + std::to_string(i) + "]";
            if (!s.is_object()) refuse(where + ": expected an object");
            std::string tag = string_member(s, "tag", where);
            // Unlike outbounds and DNS servers, a rule set must have a tag: it is the key under
            // which config.rule_sets stores the set and the name by which rules refer to it.
            if (tag.empty()) refuse(where + ": missing tag");
            if (!tags.rule_sets.insert(tag).second) refuse("duplicate rule-set tag: " + tag);
        }
    }

    // Second pass over the DNS servers, now that the tags are known. The list and its elements
    // have already been checked for their shape. A server without a tag is named by its index in
    // the messages.
    if (dns_servers) {
        for (std::size_t i = 0; i < dns_servers->size(); ++i) {
            const json& s = (*dns_servers)[i];
            std::string where = "parse dns.servers[" + std::to_string(i) + "]";
            std::string tag = string_member(s, "tag", where);
            std::string name = tag.empty() ? std::to_string(i) : tag;
            std::string detour = string_member(s, "detour", where);
            if (!detour.empty() && !tags.outbounds.count(detour)) {
                refuse("initialize DNS server[" + name + "]: detour not found: " + detour);
            }
            std::string resolver = resolver_member(s, "domain_resolver", where);
            if (!resolver.empty() && !tags.dns_servers.count(resolver)) {
                refuse("initialize DNS server[" + name + "]: domain resolver not found: " + resolver);
            }
            if (const json* tls = member(s, "tls"); tls && !tls->is_object())
                refuse(where + ".tls: expected an object");
            bool has_port = false;
            long long port = int_member(s, "server_port", where, has_port);
            // Given ports must lie in 1 to 65535; a missing one passes, which is why `has_port` is
            // tested first and not the value 0.
            if (has_port && (port < 1 || port > 65535))
                refuse(where + ".server_port: out of range: " + std::to_string(port));
        }
    }
    if (dns) {
        // DNS rules are checked but not copied into Config, as are the DNS servers and the default
        // server: they can make a load fail but have no part in route.
        if (const json* rules = member(*dns, "rules")) {
            if (!rules->is_array()) refuse("dns.rules: expected a list");
            for (std::size_t i = 0; i < rules->size(); ++i) {
                check_rule((*rules)[i], "initialize DNS rule[" + std::to_string(i) + "]", tags, false, true,
                           0);
            }
        }
        std::string final_server = string_member(*dns, "final", "dns");
        if (!final_server.empty() && !tags.dns_servers.count(final_server)) {
            refuse("default DNS server not found: " + final_server);
        }
    }

    if (route) {
        if (const json* sets = member(*route, "rule_set")) {
            // Second pass over the rule sets. The first pass has refused anything but a list of
            // objects with unique, non-empty tags, so the list is indexed here without another
            // check. Tags are complete by now, so a set's rules may refer to a set that comes
            // later.
            for (std::size_t i = 0; i < sets->size(); ++i) {
                const json& s = (*sets)[i];
                std::string where = "parse route.rule_set[" + std::to_string(i) + "]";
                RuleSet set;
                set.tag = string_member(s, "tag", where);
                std::string type = string_member(s, "type", where);
                std::string format = string_member(s, "format", where);
                // The type is inferred when left out: a set that brings its own "rules" is inline,
                // any other is local and then needs a path.
                if (type.empty()) type = member(s, "rules") ? "inline" : "local";
                if (!format.empty() && format != "binary" && format != "source") {
                    refuse(where + ": unknown rule-set format: " + format);
                }
                if (type == "inline") {
                    const json* rules = member(s, "rules");
                    if (!rules || !rules->is_array()) refuse(where + ": missing rules");
                    for (const auto& r : *rules) set.rules.push_back(r);
                } else if (type == "local") {
                    std::string path = string_member(s, "path", where);
                    if (path.empty()) refuse(where + ": missing path");
                    bool ok = false;
                    std::string content = read_file(path, ok);
                    if (!ok)
                        refuse("initialize rule-set[" + set.tag + "]: open " + path +
                               ": no such file or directory");
                    // Only source files are read for their rules. A local set in another format,
                    // or with none given, merely has to exist as a file; it stays without rules,
                    // and so does a remote set, which is not fetched. A rule set without rules
                    // matches no connection.
                    if (format == "source") {
                        // With exceptions turned off, invalid JSON gives a discarded value that is
                        // not an object. A broken file and one without a "rules" list therefore
                        // end in the same refusal.
                        json source = json::parse(content, nullptr, false);
                        const json* rules = source.is_object() ? member(source, "rules") : nullptr;
                        if (!rules || !rules->is_array()) {
                            refuse("initialize rule-set[" + set.tag + "]: decode " + path +
                                   ": missing rules");
                        }
                        // Copied, because `rules` points into `source`, which is gone at the end
                        // of this block.
                        for (const auto& r : *rules) set.rules.push_back(r);
                    }
                } else if (type == "remote") {
                    if (string_member(s, "url", where).empty()) refuse(where + ": missing url");
                } else {
                    refuse(where + ": unknown rule-set type: " + type);
                }
                // One check for the rules of inline and source sets alike. Only the existence of a
                // named set is verified, so two sets that name each other pass; the depth limit in
                // match_rule ends that recursion when a connection is matched.
                for (std::size_t r = 0; r < set.rules.size(); ++r) {
                    check_rule(set.rules[r],
                               "initialize rule-set[" + set.tag + "].rules[" + std::to_string(r) + "]", tags,
                               true, false, 0);
                }
                config.rule_sets[set.tag] = std::move(set);
            }
        }
        if (const json* rules = member(*route, "rules")) {
            if (!rules->is_array()) refuse("route.rules: expected a list");
            for (std::size_t i = 0; i < rules->size(); ++i) {
                check_rule((*rules)[i], "initialize router: parse rule[" + std::to_string(i) + "]", tags,
                           false, false, 0);
                // Kept in document order, since the first matching rule decides. The index here is
                // the one route returns and accepts as its starting point.
                config.route_rules.push_back((*rules)[i]);
            }
        }
        config.final_outbound = string_member(*route, "final", "route");
        if (!config.final_outbound.empty() && !tags.outbounds.count(config.final_outbound)) {
            refuse("default outbound not found: " + config.final_outbound);
        }
        std::string resolver = resolver_member(*route, "default_domain_resolver", "route");
        // Checked only; the default resolver is not stored in Config.
        if (!resolver.empty() && !tags.dns_servers.count(resolver)) {
            refuse("default domain resolver not found: " + resolver);
        }
    }
    return config;
}

// ---- matching ----

std::string lower(std::string s) {
    // Changes ASCII letters only. match_default applies it to the rule's side of a comparison and
    // takes the destination's name as it is, so that name has to be in lower case already for a
    // match.
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The length test comes first because the subtraction is unsigned and would wrap around for a
    // suffix longer than the string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The lenient counterpart of listable for matching: a wrong type gives an empty list and elements
// that are not strings are skipped, so matching a connection does not throw a Refusal.
std::vector<std::string> list_of(const json& rule, const char* key) {
    std::vector<std::string> out;
    auto it = rule.find(key);
    if (it == rule.end()) return out;
    if (it->is_string()) out.push_back(it->get<std::string>());
    if (it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        }
    }
    return out;
}

// Whether `address` lies in `cidr`, which may be a prefix or a bare address. Text that does not
// parse and an IPv4 address held against an IPv6 prefix both give false.
bool in_cidr(const std::string& address, const std::string& cidr) {
    boost::system::error_code ec;
    auto addr = ip::make_address(address, ec);
    if (ec) return false;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        auto net = ip::make_network_v4(cidr, ec);
        if (ec) {
            auto single = ip::make_address_v4(cidr, ec);
            return !ec && single == addr.to_v4();
        }
        auto mask = net.netmask().to_uint();
        return (addr.to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
    }
    auto net = ip::make_network_v6(cidr, ec);
    if (ec) {
        auto single = ip::make_address_v6(cidr, ec);
        return !ec && single == addr.to_v6();
    }
    auto a = addr.to_v6().to_bytes();
    auto b = net.address().to_bytes();
    unsigned bits = net.prefix_length();
    // Compares the prefix byte by byte, with a partial mask for the last bits. For fc00::/7 `take`
    // is 7 and the mask 0xFE, so a first byte of 0xFD gives 0xFC on both sides and matches. A
    // prefix length of 0 skips the loop and covers every IPv6 address that gets here.
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// Keys that carry no condition.
constexpr std::array<std::string_view, 22> kNotConditions = {"action",
                                                             "outbound",
                                                             "server",
                                                             "invert",
                                                             "type",
                                                             "mode",
                                                             "rules",
                                                             "override_address",
                                                             "override_port",
                                                             "sniffer",
                                                             "timeout",
                                                             "strategy",
                                                             "disable_cache",
                                                             "rewrite_ttl",
                                                             "client_subnet",
                                                             "method",
                                                             "no_drop",
                                                             "rule_set_ip_cidr_match_source",
                                                             "rule_set_ip_cidr_accept_empty",
                                                             "tcp_fast_open",
                                                             "udp_timeout",
                                                             "network_strategy"};

bool match_rule(const json& rule, const Destination& d, const Config& config, int depth);

// The name domain fields look at: the sniffed one, else the destination's own; none for an address
// that nothing was sniffed from.
const std::string& domain_of(const Destination& d) {
    // Static, because the function returns a reference and the empty name has to outlive the call.
    static const std::string none;
    if (!d.domain.empty()) return d.domain;
    return d.is_ip ? none : d.host;
}

bool match_default(const json& rule, const Destination& d, const Config& config, int depth) {
    bool has_destination = false;
    bool destination_matched = false;
    // Records one destination condition without deciding the rule, since a later key may still
    // match. The other conditions return false at once when they fail.
    auto dest = [&](bool matched) {
        has_destination = true;
        destination_matched = destination_matched || matched;
    };
    const std::string& name = domain_of(d);
    for (const auto& [key, value] : rule.items()) {
        if (one_of(key, kNotConditions)) continue;
        if (key == "domain") {
            bool m = false;
            for (const auto& v : list_of(rule, "domain")) m = m || (!name.empty() && lower(v) == name);
            dest(m);
        } else if (key == "domain_suffix") {
            bool m = false;
            for (auto v : list_of(rule, "domain_suffix")) {
                v = lower(v);
                if (name.empty() || v.empty()) continue;
                // A leading dot asks for a real subdomain: ".example.com" matches "a.example.com"
                // but not "example.com". Without the dot the name itself matches too, and the dot
                // added before the comparison keeps "badexample.com" out.
                if (v[0] == '.')
                    m = m || ends_with(name, v);
                else
                    m = m || name == v || ends_with(name, "." + v);
            }
            dest(m);
        } else if (key == "domain_keyword") {
            bool m = false;
            for (const auto& v : list_of(rule, "domain_keyword")) {
                m = m || (!name.empty() && name.find(lower(v)) != std::string::npos);
            }
            dest(m);
        } else if (key == "domain_regex") {
            bool m = false;
            for (const auto& v : list_of(rule, "domain_regex")) {
                try {
                    // regex_search accepts a hit anywhere in the name, so a pattern needs its own
                    // anchors to cover the whole of it. The pattern is not lower-cased, as that
                    // would change escapes such as \D into \d. An expression that throws counts as
                    // not matching, and the remaining ones are still tried.
                    m = m || (!name.empty() && std::regex_search(name, std::regex(v)));
                } catch (const std::regex_error&) {
                }
            }
            dest(m);
        } else if (key == "ip_cidr") {
            bool m = false;
            // Looks at the address connected to, not at a sniffed name, so a sniffed connection
            // can match by name and by address. A destination given as a name is not resolved and
            // matches no prefix.
            for (const auto& v : list_of(rule, "ip_cidr")) m = m || (d.is_ip && in_cidr(d.host, v));
            dest(m);
        } else if (key == "ip_is_private") {
            // Only true makes this a condition. With false, dest is not called, so the key neither
            // restricts the rule nor counts as a destination condition.
            if (value.is_boolean() && value.get<bool>())
                dest(d.is_ip && is_private_address(d.host, config.public_ranges));
        } else if (key == "rule_set") {
            bool m = false;
            for (const auto& tag : list_of(rule, "rule_set")) {
                auto it = config.rule_sets.find(tag);
                if (it == config.rule_sets.end()) continue;
                // One matching rule in one of the named sets is enough. The depth is passed on and
                // raised because a set's rules may name further sets.
                for (const auto& r : it->second.rules) m = m || match_rule(r, d, config, depth + 1);
            }
            dest(m);
        } else if (key == "inbound") {
            auto names = list_of(rule, "inbound");
            if (std::find(names.begin(), names.end(), d.inbound) == names.end()) return false;
        } else if (key == "protocol") {
            // What a sniff action found; a connection nothing was sniffed from has no protocol.
            auto names = list_of(rule, "protocol");
            if (d.protocol.empty() || std::find(names.begin(), names.end(), d.protocol) == names.end())
                return false;
        } else if (key == "network") {
            auto names = list_of(rule, "network");
            // Connections count as TCP here, so a rule limited to "udp" does not match.
            if (std::find(names.begin(), names.end(), "tcp") == names.end()) return false;
        } else if (key == "port") {
            bool m = false;
            if (value.is_number_integer()) m = value.get<long long>() == d.port;
            if (value.is_array()) {
                for (const auto& p : value) m = m || (p.is_number_integer() && p.get<long long>() == d.port);
            }
            if (!m) return false;
        } else {
            // process_name, source addresses, ...: nothing the stand-in can observe.
            return false;
        }
    }
    // Without a destination condition the other conditions have decided, and a rule with no
    // conditions at all matches everything, as a bare sniff rule does.
    return !has_destination || destination_matched;
}

// Evaluates one rule of any kind, sub rules and rule-set rules included, and applies its "invert".
// Past the depth limit, or for something that is not an object, it returns false before "invert"
// is looked at.
bool match_rule(const json& rule, const Destination& d, const Config& config, int depth) {
    if (depth > 32 || !rule.is_object()) return false;
    bool matched = false;
    auto type = rule.find("type");
    if (type != rule.end() && type->is_string() && type->get<std::string>() == "logical") {
        auto mode = rule.find("mode");
        bool all = mode != rule.end() && mode->is_string() && mode->get<std::string>() == "and";
        auto subs = rule.find("rules");
        // "and" starts true and falls on the first sub rule that fails; otherwise the result
        // starts false and rises on the first that holds. Each sub rule has already applied its
        // own "invert" inside the recursive call.
        matched = all;
        if (subs != rule.end() && subs->is_array()) {
            for (const auto& sub : *subs) {
                bool m = match_rule(sub, d, config, depth + 1);
                if (all && !m) matched = false;
                if (!all && m) matched = true;
            }
        }
    } else {
        matched = match_default(rule, d, config, depth);
    }
    auto invert = rule.find("invert");
    if (invert != rule.end() && invert->is_boolean() && invert->get<bool>()) matched = !matched;
    return matched;
}

}  // namespace

// Returns the Config, or nothing with the reason in `error`, which is left untouched on success.
// Text that is not JSON and faults found in the document both arrive this way, not as exceptions.
std::optional<Config> load_config(const std::string& text, std::string& error) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        error = std::string("decode config: ") + e.what();
        return std::nullopt;
    }
    try {
        return parse(doc);
    } catch (const Refusal& r) {
        error = r.what();
    } catch (const std::exception& e) {
        error = std::string("decode config: ") + e.what();
    }
    return std::nullopt;
}

// Finds the first rule from index `from` on that matches and ends the search. A sniff rule returns
// its own index with an empty outbound, so that the caller can sniff and then call again from
// index + 1 with what it learned; starting at the same index could meet the same rule again.
// Decisions not made by a rule carry index -1.
RouteDecision route(const Config& config, const Destination& dest, std::size_t from) {
    for (std::size_t i = from; i < config.route_rules.size(); ++i) {
        const json& rule = config.route_rules[i];
        if (!match_rule(rule, dest, config, 0)) continue;
        auto a = rule.find("action");
        std::string action = a != rule.end() && a->is_string() ? a->get<std::string>() : "route";
        if (action == "route") {
            auto o = rule.find("outbound");
            if (o != rule.end() && o->is_string())
                return {false, o->get<std::string>(), static_cast<int>(i), {}};
        } else if (action == "reject" || action == "hijack-dns") {
            // Both actions give the same decision, the flag set and no outbound named.
            return {true, "", static_cast<int>(i), {}};
        } else if (action == "sniff") {
            SniffAction sniff;
            sniff.sniffers = list_of(rule, "sniffer");
            // The braces make this zero, so a rule without a timeout passes zero to sniff_timeout,
            // which settles the value to use.
            std::chrono::nanoseconds configured{};
            // The rule was checked when the document was loaded: a timeout that is there parses.
            if (auto t = rule.find("timeout"); t != rule.end() && t->is_string())
                configured = parse_duration(t->get<std::string>()).value_or(configured);
            sniff.timeout = sniff_timeout(configured);
            return {false, "", static_cast<int>(i), std::move(sniff)};
        }
        // resolve, route-options: nothing to do here, the next rule decides.
    }
    // No rule decided: the configured final outbound comes first, then the first entry in document
    // order, then the name "direct". Endpoints are stored behind the outbounds, so one of them is
    // the default only when there are no outbounds.
    if (!config.final_outbound.empty()) return {false, config.final_outbound, -1, {}};
    if (!config.outbounds.empty()) return {false, config.outbounds.front().tag, -1, {}};
    return {false, "direct", -1, {}};
}

// The pointer refers into config.outbounds and is valid only while that vector is unchanged.
// Callers have to expect null, for instance for the "direct" that route falls back to when the
// document lists no outbounds.
const Outbound* find_outbound(const Config& config, const std::string& tag) {
    for (const auto& o : config.outbounds) {
        if (o.tag == tag) return &o;
    }
    return nullptr;
}

bool is_private_address(const std::string& address, const std::vector<std::string>& public_ranges) {
    for (const auto& r : public_ranges) {
        if (in_cidr(address, r)) return false;
    }
    static const char* const ranges[] = {"0.0.0.0/8",      "10.0.0.0/8",    "100.64.0.0/10", "127.0.0.0/8",
                                         "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",  "192.168.0.0/16",
                                         "198.18.0.0/15",  "224.0.0.0/3",   "::/128",        "::1/128",
                                         "fc00::/7",       "fe80::/10",     "ff00::/8"};
    for (const char* r : ranges) {
        if (in_cidr(address, r)) return true;
    }
    return false;
}

}  // namespace standin
