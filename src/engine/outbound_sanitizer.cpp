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

constexpr std::array<std::string_view, 10> kProtocols = {
    "shadowsocks", "vmess", "vless", "trojan", "anytls", "hysteria", "hysteria2", "tuic", "socks", "http"};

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
constexpr std::array<std::string_view, 5> kTransports = {"ws", "grpc", "http", "httpupgrade", "quic"};

constexpr std::size_t kMaxText = 512;
constexpr std::size_t kMaxListEntries = 8;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    for (std::string_view s : set) {
        if (s == value) return true;
    }
    return false;
}

const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key, std::size_t max_bytes) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > max_bytes) return std::nullopt;
    return s;
}

// A JSON number without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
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
    return name.size() < 254 && !contains_unicode_whitespace(name) &&
           name.find_first_of("/\\") == std::string::npos;
}

Json sanitize_tls(const Json& tls) {
    Json out = Json::object();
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
        if (auto fingerprint = string_member(*v, "fingerprint", 48)) {
            out["utls"] = Json{{"enabled", enabled_unless_false(*v)}, {"fingerprint", *fingerprint}};
        }
    }
    if (const Json* v = member(tls, "reality"); v && v->is_object()) {
        auto public_key = string_member(*v, "public_key", 128);
        std::optional<std::string> short_id = std::string();
        if (const Json* s = member(*v, "short_id"); s && s->is_string())
            short_id = string_member(*v, "short_id", 32);
        if (public_key && short_id) {
            out["reality"] = Json{
                {"enabled", enabled_unless_false(*v)}, {"public_key", *public_key}, {"short_id", *short_id}};
        }
    }
    return out;
}

std::optional<Json> sanitize_transport(const Json& transport) {
    if (!transport.is_object()) return std::nullopt;
    const Json* t = member(transport, "type");
    if (!t || !t->is_string()) return std::nullopt;
    const std::string type = ascii_lower(t->get_ref<const std::string&>());
    if (!one_of(type, kTransports)) return std::nullopt;
    Json out = Json::object();
    out["type"] = type;
    copy_string(transport, out, "path", 512);
    copy_string(transport, out, "service_name", 256);
    if (const Json* host = member(transport, "host")) {
        if (host->is_string()) {
            copy_string(transport, out, "host", 253);
        } else if (host->is_array()) {
            auto hosts = filtered_strings(*host, [](const std::string& s) { return s.size() <= 253; });
            if (hosts) out["host"] = std::move(*hosts);
        }
    }
    if (const Json* headers = member(transport, "headers"); headers && headers->is_object()) {
        if (auto host = string_member(*headers, "Host", 253)) out["headers"] = Json{{"Host", *host}};
    }
    copy_count(transport, out, "max_early_data", 65536);
    copy_string(transport, out, "early_data_header_name", 64);
    return out;
}

std::optional<Json> sanitize_multiplex(const Json& multiplex) {
    if (!multiplex.is_object()) return std::nullopt;
    Json out = Json::object();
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
    return s.size() <= 32 && s.find_first_not_of("0123456789:") == std::string::npos;
}

std::string_view strip_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<Json> sanitize_outbound(const Json& outbound, bool allow_detour) {
    if (!outbound.is_object()) return fail(messages::kNotAnObject);

    const Json* type_value = member(outbound, "type");
    const std::string type = ascii_lower(trim_unicode_whitespace(
        type_value && type_value->is_string() ? type_value->get_ref<const std::string&>()
                                              : std::string_view()));
    if (!one_of(type, kProtocols)) return fail(messages::kProtocolRefused + type);

    const Json* server_value = member(outbound, "server");
    const std::string server(strip_brackets(trim_unicode_whitespace(
        server_value && server_value->is_string() ? server_value->get_ref<const std::string&>()
                                                  : std::string_view())));
    const Json* port_value = member(outbound, "server_port");
    const std::uint64_t port = port_value ? unsigned_value(*port_value).value_or(0) : 0;
    if (!is_public_server_host(server) || port < 1 || port > 65535) return fail(messages::kServerRefused);

    std::string tag = "proxy";
    if (const Json* t = member(outbound, "tag"); t && t->is_string()) {
        const auto& s = t->get_ref<const std::string&>();
        if (s == "chain-entry" || s == "chain-exit") tag = s;
    }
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

    for (std::string_view key : kPlainStrings) copy_string(outbound, out, key, kMaxText);
    if (const Json* p = member(outbound, "plugin"); p && p->is_string()) {
        const auto& plugin = p->get_ref<const std::string&>();
        if (plugin == "v2ray-plugin" || plugin == "obfs-local") out["plugin"] = plugin;
    }
    for (std::string_view key : kSmallCounts) copy_count(outbound, out, key, 100000);
    for (std::string_view key : kFlags) copy_flag(outbound, out, key);
    if (const Json* v = member(outbound, "server_ports"); v && v->is_array()) {
        if (auto ports = filtered_strings(*v, acceptable_port_range)) out["server_ports"] = std::move(*ports);
    }
    if (const Json* v = member(outbound, "obfs")) {
        if (auto obfs = sanitize_obfs(*v)) out["obfs"] = std::move(*obfs);
    }
    if (const Json* v = member(outbound, "tls"); v && v->is_object()) out["tls"] = sanitize_tls(*v);
    if (const Json* v = member(outbound, "transport")) {
        if (auto transport = sanitize_transport(*v)) out["transport"] = std::move(*transport);
    }
    if (const Json* v = member(outbound, "multiplex")) {
        if (auto multiplex = sanitize_multiplex(*v)) out["multiplex"] = std::move(*multiplex);
    }
    return out;
}

}  // namespace kavro
