/*
 * Rebuilds an outbound from a server record as a new object holding only checked members, so
 * anything unknown in the input stays behind. The protocol is looked up first and decides which
 * members may be copied; server and port are checked next, then the tag and detour are settled,
 * and the remaining members follow by kind of value. A wrong shape, protocol, server or port fails
 * the whole outbound, while any other unacceptable value is left out without an error. Nested
 * objects go through their own functions, which return nothing when the object has to be omitted.
 * The tables are constant and no state is kept between calls.
 */
#include "engine/outbound_sanitizer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/public_address.h"
#include "util/unicode_text.h"

namespace kavro {

namespace {

namespace messages {
constexpr const char* kNotAnObject = "线路出站配置格式无效。";
constexpr const char* kProtocolRefused = "不支持或不允许的代理出站协议：";  // followed by the protocol
constexpr const char* kServerRefused = "线路包含无效或非公网服务器地址。";
}  // namespace messages

// The whitelisted members each protocol's engine options have: the engine refuses a document
// whose outbound carries a member its protocol does not know, so no other member is ever copied.
struct Protocol {
    std::string_view type;
    // The blanks at both ends matter as much as those between: `has_member` looks for a name with
    // a blank on each side, so a first or last name without one would never be found.
    std::string_view members;  // separated and enclosed by blanks
};
// Listing a member here only permits it. It reaches the document when `sanitize_outbound` also has
// a step for it: an entry in `kPlainStrings`, `kSmallCounts` or `kFlags`, or a branch of its own.
// Types are written in lower case because the input is lowered before the comparison.
constexpr std::array<Protocol, 10> kProtocols = {{
    {"shadowsocks", " method password network plugin plugin_opts multiplex "},
    {"vmess", " uuid security network packet_encoding alter_id tls transport multiplex "},
    {"vless", " uuid flow network packet_encoding tls transport multiplex "},
    {"trojan", " password network tls transport multiplex "},
    {"anytls", " password idle_session_check_interval idle_session_timeout min_idle_session tls "},
    {"hysteria", " auth_str network hop_interval up_mbps down_mbps server_ports obfs tls "},
    {"hysteria2", " password network hop_interval up_mbps down_mbps server_ports obfs tls "},
    {"tuic",
     " uuid password network congestion_control udp_relay_mode heartbeat udp_over_stream "
     "zero_rtt_handshake tls "},
    {"socks", " username password network version "},
    {"http", " username password tls "},
}};

// The same for each transport type.
constexpr std::array<Protocol, 5> kTransports = {{
    {"ws", " path headers max_early_data early_data_header_name "},
    {"grpc", " service_name "},
    {"http", " host path headers "},
    {"httpupgrade", " host path headers "},
    {"quic", " "},
}};

// The result points into the table itself, so `table` must outlive it; the two tables used here
// are constants that last as long as the program.
const Protocol* find_protocol(std::string_view type, const auto& table) {
    for (const Protocol& p : table) {
        if (p.type == type) return &p;
    }
    return nullptr;
}

bool has_member(const Protocol& protocol, std::string_view key) {
    // The blanks make this a whole-word match: " plugin " is not found inside " plugin_opts ", so
    // permitting the longer name does not permit the shorter one.
    const std::string needle = " " + std::string(key) + " ";
    return protocol.members.find(needle) != std::string_view::npos;
}

// Copied only when they are JSON strings, so a "version" given as the number 5 is left out rather
// than converted. The durations and "network" are in this list too and get a second check after
// the copy.
constexpr std::array<std::string_view, 17> kPlainStrings = {"uuid",
                                                            "password",
                                                            "method",
                                                            "username",
                                                            "flow",
                                                            "security",
                                                            "network",
                                                            "packet_encoding",
                                                            "auth_str",
                                                            "congestion_control",
                                                            "udp_relay_mode",
                                                            "idle_session_check_interval",
                                                            "idle_session_timeout",
                                                            "heartbeat",
                                                            "hop_interval",
                                                            "version",
                                                            "plugin_opts"};
constexpr std::array<std::string_view, 4> kSmallCounts = {"alter_id", "up_mbps", "down_mbps",
                                                          "min_idle_session"};
constexpr std::array<std::string_view, 2> kFlags = {"udp_over_stream", "zero_rtt_handshake"};
// Members the engine reads as durations: a text it cannot parse as one refuses the document.
constexpr std::array<std::string_view, 4> kDurations = {"idle_session_check_interval", "idle_session_timeout",
                                                        "heartbeat", "hop_interval"};

// Counted in bytes, not characters. A longer text is dropped whole, since a shortened password or
// identifier would be a different one.
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kMaxListEntries = 8;

// Go's duration text, with the engine's extra unit "d": "30s", "1h30m", "1.5h", "0".
bool is_duration(std::string_view text) {
    // One sign may stand before the whole text, not before each part: "-1h30m" passes and "1h-30m"
    // does not. Bare "0" is the one number accepted without a unit.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text == "0") return true;
    if (text.empty()) return false;
    // Each round takes one number and its unit. "1h30m" loses "1h", then "30m", and ends empty, so
    // it passes; "1.5.2s" stops at the second dot, where no unit follows, and is refused. ".5s"
    // passes, because one digit on either side of the dot is enough.
    while (!text.empty()) {
        std::size_t digits = 0;
        bool dot = false;
        std::size_t i = 0;
        for (; i < text.size(); ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                ++digits;
            } else if (text[i] == '.' && !dot) {
                dot = true;
            } else {
                break;
            }
        }
        if (digits == 0) return false;
        text.remove_prefix(i);
        bool unit = false;
        // "ms" is tried before "m".
        for (std::string_view u : {"ns", "us", "\xc2\xb5s", "\xce\xbcs", "ms", "s", "h", "d", "m"}) {
            // The first match wins, so the order counts: were "m" tried first, "5ms" would leave
            // "s", which has no digits and would be refused.
            if (text.starts_with(u)) {
                text.remove_prefix(u.size());
                unit = true;
                break;
            }
        }
        if (!unit) return false;
    }
    return true;
}

// The pointer borrows from `object` and must not outlive it. Null means that the key is absent; a
// member holding JSON null still gives a pointer, which is why callers test the type as well.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key, std::size_t max_bytes) {
    const Json* v = member(object, key);
    // Absent, of another type and too long all look the same to the caller. Code that must treat
    // an oversized text differently from a missing one has to look at the member itself first, as
    // `sanitize_obfs` and the "short_id" step do.
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > max_bytes) return std::nullopt;
    return s;
}

// A JSON number without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A non-negative number can also be stored as signed, for example when it was set from a C++
    // int instead of parsed, so the sign has to be tested by value. 443.0 is a floating-point
    // number and gives nothing.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> count_member(const Json& object, std::string_view key, std::uint64_t max) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    const auto n = unsigned_value(*v);
    if (!n || *n > max) return std::nullopt;
    return n;
}

void copy_flag(const Json& from, Json& to, std::string_view key) {
    const Json* v = member(from, key);
    if (v && v->is_boolean()) to[std::string(key)] = *v;
}

// A count above `max` is omitted, not lowered to it: with a limit of 1024, 1024 is copied and 1025
// leaves no member. Zero is a valid count.
void copy_count(const Json& from, Json& to, std::string_view key, std::uint64_t max) {
    if (auto n = count_member(from, key, max)) to[std::string(key)] = *n;
}

void copy_string(const Json& from, Json& to, std::string_view key, std::size_t max_bytes) {
    if (auto s = string_member(from, key, max_bytes)) to[std::string(key)] = std::move(*s);
}

// The first eight strings of `list` that pass `accept`; none when no element passes.
std::optional<Json> filtered_strings(const Json& list,
                                     const std::function<bool(const std::string&)>& accept) {
    Json out = Json::array();
    for (const auto& e : list) {
        // The limit counts accepted entries, not inspected ones, so refused entries at the front
        // don't use up the eight places.
        if (out.size() == kMaxListEntries) break;
        if (e.is_string() && accept(e.get_ref<const std::string&>())) out.push_back(e);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// "enabled" of a nested switch: only an explicit false turns it off.
bool enabled_unless_false(const Json& object) {
    const Json* v = member(object, "enabled");
    return !(v && v->is_boolean() && !v->get<bool>());
}

std::optional<Json> sanitize_obfs(const Json& obfs) {
    if (!obfs.is_object()) return std::nullopt;
    const auto type = string_member(obfs, "type", 32);
    if (!type) return std::nullopt;
    std::string password;
    if (const Json* p = member(obfs, "password"); p && p->is_string()) {
        password = p->get<std::string>();
        if (password.size() > 256) return std::nullopt;
    }
    return Json{{"type", *type}, {"password", password}};
}

bool acceptable_server_name(const std::string& name) {
    // At most 253 bytes pass. A refused name costs only the "server_name" member; the rest of the
    // TLS settings stay.
    return name.size() < 254 && !contains_unicode_whitespace(name) &&
           name.find_first_of("/\\") == std::string::npos;
}

Json sanitize_tls(const Json& tls) {
    Json out = Json::object();
    // Always written, so TLS settings that don't mention "enabled" come out with an explicit true.
    // The caller must pass an object: unlike the transport and multiplex functions, this one has
    // no type check of its own.
    out["enabled"] = enabled_unless_false(tls);
    if (const Json* v = member(tls, "server_name"); v && v->is_string()) {
        const auto& name = v->get_ref<const std::string&>();
        if (acceptable_server_name(name)) out["server_name"] = name;
    }
    if (const Json* v = member(tls, "insecure"); v && v->is_boolean() && v->get<bool>())
        out["insecure"] = true;
    if (const Json* v = member(tls, "alpn"); v && v->is_array()) {
        auto alpn = filtered_strings(*v, [](const std::string& s) { return !s.empty() && s.size() <= 32; });
        if (alpn) out["alpn"] = std::move(*alpn);
    }
    if (const Json* v = member(tls, "utls"); v && v->is_object()) {
        // Without a usable fingerprint the whole "utls" member is left out, even if it was
        // enabled; the reality step below may still add one.
        if (auto fingerprint = string_member(*v, "fingerprint", 48)) {
            out["utls"] = Json{{"enabled", enabled_unless_false(*v)}, {"fingerprint", *fingerprint}};
        }
    }
    if (const Json* v = member(tls, "reality"); v && v->is_object()) {
        auto public_key = string_member(*v, "public_key", 128);
        // Starts as an empty text so that a missing "short_id" is kept apart from a bad one.
        // Missing gives "", up to 32 bytes gives the text itself, and a longer text gives nothing,
        // which then drops reality altogether.
        std::optional<std::string> short_id = std::string();
        if (const Json* s = member(*v, "short_id"); s && s->is_string())
            short_id = string_member(*v, "short_id", 32);
        if (public_key && short_id) {
            const bool enabled = enabled_unless_false(*v);
            out["reality"] = Json{{"enabled", enabled}, {"public_key", *public_key}, {"short_id", *short_id}};
            // The engine refuses reality without uTLS; a share link without a fingerprint means
            // the default one.
            if (enabled) {
                // Indexing creates a null member when no "utls" was written above, and only then
                // is the default fingerprint filled in. An existing fingerprint is kept, but its
                // switch is forced on: "firefox" with enabled false comes out as "firefox" with
                // enabled true.
                Json& utls = out["utls"];
                if (utls.is_null()) utls = Json{{"fingerprint", "chrome"}};
                utls["enabled"] = true;
            }
        }
    }
    return out;
}

std::optional<Json> sanitize_transport(const Json& transport) {
    if (!transport.is_object()) return std::nullopt;
    const Json* t = member(transport, "type");
    if (!t || !t->is_string()) return std::nullopt;
    const std::string type = ascii_lower(t->get_ref<const std::string&>());
    const Protocol* kind = find_protocol(type, kTransports);
    // No transport is not an error: with a type such as "tcp", which the table lacks, the caller
    // writes the outbound without a "transport" member.
    if (!kind) return std::nullopt;
    Json out = Json::object();
    out["type"] = type;
    if (has_member(*kind, "path")) copy_string(transport, out, "path", 512);
    if (has_member(*kind, "service_name")) copy_string(transport, out, "service_name", 256);
    if (const Json* host = member(transport, "host"); host && has_member(*kind, "host")) {
        if (host->is_string()) {
            copy_string(transport, out, "host", 253);
        } else if (host->is_array() && type == "http") {
            // Only the http transport takes a list of hosts; httpupgrade takes one.
            auto hosts = filtered_strings(*host, [](const std::string& s) { return s.size() <= 253; });
            if (hosts) out["host"] = std::move(*hosts);
        }
    }
    if (const Json* headers = member(transport, "headers");
        headers && headers->is_object() && has_member(*kind, "headers")) {
        // "Host" is the one header carried over, matched in exactly this spelling and only as a
        // single string; other headers are dropped.
        if (auto host = string_member(*headers, "Host", 253)) out["headers"] = Json{{"Host", *host}};
    }
    if (has_member(*kind, "max_early_data")) copy_count(transport, out, "max_early_data", 65536);
    if (has_member(*kind, "early_data_header_name"))
        copy_string(transport, out, "early_data_header_name", 64);
    return out;
}

std::optional<Json> sanitize_multiplex(const Json& multiplex) {
    if (!multiplex.is_object()) return std::nullopt;
    Json out = Json::object();
    // Copied only when given, with no default, unlike the switch in TLS. An object left with no
    // accepted member, such as one holding just an unknown protocol, is therefore omitted as a
    // whole.
    copy_flag(multiplex, out, "enabled");
    if (const Json* p = member(multiplex, "protocol"); p && p->is_string()) {
        const auto& protocol = p->get_ref<const std::string&>();
        if (protocol == "smux" || protocol == "yamux" || protocol == "h2mux") out["protocol"] = protocol;
    }
    for (std::string_view key : {"max_connections", "min_streams", "max_streams"})
        copy_count(multiplex, out, key, 1024);
    copy_flag(multiplex, out, "padding");
    if (out.empty()) return std::nullopt;
    return out;
}

bool acceptable_port_range(const std::string& s) {
    // Checks the characters, not the numbers: "443" and "20000:30000" pass, "443-500" does not.
    return s.size() <= 32 && s.find_first_not_of("0123456789:") == std::string::npos;
}

// Turns "[2001:db8::1]" into "2001:db8::1". The result is a view into `text`, so the caller copies
// it into a string of its own.
std::string_view strip_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<Json> sanitize_outbound(const Json& outbound, bool allow_detour) {
    if (!outbound.is_object()) return fail(messages::kNotAnObject);

    const Json* type_value = member(outbound, "type");
    // A missing or non-string type becomes an empty text, which no protocol matches, so it ends in
    // the refusal below. " VLESS " is accepted and written as "vless".
    const std::string type = ascii_lower(trim_unicode_whitespace(
        type_value && type_value->is_string() ? type_value->get_ref<const std::string&>()
                                              : std::string_view()));
    const Protocol* protocol = find_protocol(type, kProtocols);
    if (!protocol) return fail(messages::kProtocolRefused + type);

    const Json* server_value = member(outbound, "server");
    const std::string server(strip_brackets(trim_unicode_whitespace(
        server_value && server_value->is_string() ? server_value->get_ref<const std::string&>()
                                                  : std::string_view())));
    const Json* port_value = member(outbound, "server_port");
    // Zero stands for every unusable port, including the text "443" and negative numbers, so the
    // range test below refuses them all at once.
    const std::uint64_t port = port_value ? unsigned_value(*port_value).value_or(0) : 0;
    // The test sees the trimmed text without brackets, and that same text is written to the
    // result. Keep it so: writing the original value would let an address through that was never
    // tested.
    if (!is_public_server_host(server) || port < 1 || port > 65535) return fail(messages::kServerRefused);

    // Any tag other than the two chain tags is replaced by "proxy", so several outbounds of one
    // server can come out with equal tags. `unique_outbound_tags` separates them, given which ones
    // came with that tag.
    std::string tag = "proxy";
    if (const Json* t = member(outbound, "tag"); t && t->is_string()) {
        const auto& s = t->get_ref<const std::string&>();
        if (s == "chain-entry" || s == "chain-exit") tag = s;
    }
    // A detour needs the caller's permission, the tag "chain-exit" and the exact target
    // "chain-entry". An outbound can thus never name itself or an arbitrary other outbound as its
    // detour.
    const bool detour_allowed = allow_detour && tag == "chain-exit";

    Json out = Json::object();
    out["type"] = type;
    out["tag"] = tag;
    out["server"] = server;
    out["server_port"] = port;
    if (const Json* d = member(outbound, "detour");
        detour_allowed && d && d->is_string() && *d == "chain-entry") {
        out["detour"] = "chain-entry";
    }

    auto allowed = [&](std::string_view key) { return has_member(*protocol, key); };
    for (std::string_view key : kPlainStrings) {
        if (allowed(key)) copy_string(outbound, out, key, kMaxText);
    }
    // The engine reads these as durations and "network" as "tcp" or "udp"; any other text would
    // refuse the whole document.
    for (std::string_view key : kDurations) {
        // Erasing after the generic copy keeps these members under the same type and length rules
        // as other texts. "30s" stays, while "30" has no unit and is removed.
        auto it = out.find(key);
        if (it != out.end() && !is_duration(it->get_ref<const std::string&>())) out.erase(it);
    }
    if (auto it = out.find("network"); it != out.end() && *it != "tcp" && *it != "udp") out.erase(it);
    if (const Json* p = member(outbound, "plugin"); p && p->is_string() && allowed("plugin")) {
        const auto& plugin = p->get_ref<const std::string&>();
        // The name must match one of these two exactly; options or a path appended to it make it
        // fail.
        if (plugin == "v2ray-plugin" || plugin == "obfs-local") out["plugin"] = plugin;
    }
    for (std::string_view key : kSmallCounts) {
        if (allowed(key)) copy_count(outbound, out, key, 100000);
    }
    for (std::string_view key : kFlags) {
        if (allowed(key)) copy_flag(outbound, out, key);
    }
    if (const Json* v = member(outbound, "server_ports"); v && v->is_array() && allowed("server_ports")) {
        if (auto ports = filtered_strings(*v, acceptable_port_range)) out["server_ports"] = std::move(*ports);
    }
    if (const Json* v = member(outbound, "obfs"); v && allowed("obfs")) {
        // Hysteria's obfuscation is a password text; hysteria2's an object.
        if (type == "hysteria") {
            // The types are not converted into each other: an object given for "hysteria", or a
            // plain text for "hysteria2", leaves the outbound without "obfs".
            if (v->is_string() && v->get_ref<const std::string&>().size() <= 256) out["obfs"] = *v;
        } else if (auto obfs = sanitize_obfs(*v)) {
            out["obfs"] = std::move(*obfs);
        }
    }
    if (const Json* v = member(outbound, "tls"); v && v->is_object() && allowed("tls"))
        out["tls"] = sanitize_tls(*v);
    if (const Json* v = member(outbound, "transport"); v && allowed("transport")) {
        if (auto transport = sanitize_transport(*v)) out["transport"] = std::move(*transport);
    }
    if (const Json* v = member(outbound, "multiplex"); v && allowed("multiplex")) {
        if (auto multiplex = sanitize_multiplex(*v)) out["multiplex"] = std::move(*multiplex);
    }
    return out;
}

}  // namespace kavro
