/*
 * Supplies the network addresses the program uses from one table per process, chosen at the first
 * request for it. The table is the built-in one, or that table overlaid with a JSON file named by
 * an environment variable. An override is accepted whole or not at all: the first bad value
 * refuses the file, and the process then gets a table without endpoints instead of the built-in
 * one, with the reason kept for `endpoints_override_error`. The small `_value` readers each check
 * one kind of setting and return an error text that names the key.
 */
#include "net/endpoints.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "net/http_client.h"
#include "util/json.h"

namespace kavro {

namespace {

constexpr const char* kEnvironmentVariable = "KAVRO_ENDPOINTS";

// Binary mode keeps the bytes as they are in the file. Reaching the end of the file is normal and
// does not set `bad()`, so the second test catches only a real read error.
Result<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read the file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read the file");
    return text;
}

// Error texts built inside loops, without a temporary per "+".
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

bool is_http_url(const std::string& s) {
    auto rest = [&](std::string_view prefix) {
        return s.size() > prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
    };
    if (!rest("http://") && !rest("https://")) return false;
    for (char c : s) {
        // The cast matters where `char` is signed: bytes from 0x80 up would otherwise be negative
        // and be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// `inet_pton` accepts just the full form of four decimal parts, so a short form such as "10.1" is
// refused.
bool is_ipv4_literal(const std::string& s) {
    in_addr addr{};
    return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

// `key` serves only the error text; callers pass a path such as "geositeCnSources.primary" or an
// indexed name for values inside a list or object.
Result<std::string> url_value(const OrderedJson& v, const std::string& key) {
    if (!v.is_string()) return fail("\"" + key + "\" must be a string");
    auto s = v.get<std::string>();
    if (!is_http_url(s)) return fail("\"" + key + "\" is not an http or https URL: " + s);
    return s;
}

// Starts from `base`, so an object with only "fallback" keeps the primary address it had, and an
// empty object changes nothing. An unknown member is an error, which brings a misspelt name to
// light.
Result<MirroredSource> mirrored_value(const OrderedJson& v, const std::string& key,
                                      const MirroredSource& base) {
    if (!v.is_object()) return fail("\"" + key + "\" must be an object with \"primary\" and \"fallback\"");
    MirroredSource out = base;
    for (const auto& [k, item] : v.items()) {
        if (k != "primary" && k != "fallback") return fail(joined({"unknown key \"", key, ".", k, "\""}));
        auto url = url_value(item, joined({key, ".", k}));
        if (!url) return url.error();
        (k == "primary" ? out.primary : out.fallback) = *url;
    }
    return out;
}

// Overlays the members that are present on `base`, as `mirrored_value` does. `ipv4_server` demands
// an address literal for "server"; without it, any non-empty text is taken.
Result<DohResolver> doh_value(const OrderedJson& v, const std::string& key, const DohResolver& base,
                              bool ipv4_server) {
    if (!v.is_object())
        return fail("\"" + key + "\" must be an object with \"server\", \"serverName\" and \"path\"");
    DohResolver out = base;
    for (const auto& [k, item] : v.items()) {
        if (!item.is_string()) return fail(joined({"\"", key, ".", k, "\" must be a string"}));
        auto s = item.get<std::string>();
        if (k == "server") {
            if (s.empty()) return fail(joined({"\"", key, ".server\" is empty"}));
            if (ipv4_server && !is_ipv4_literal(s))
                return fail(joined({"\"", key, ".server\" must be an IPv4 address: ", s}));
            out.server = s;
        } else if (k == "serverName") {
            if (s.empty()) return fail(joined({"\"", key, ".serverName\" is empty"}));
            out.server_name = s;
        } else if (k == "path") {
            // `DohResolver::url` joins server and path with nothing between them, so the path has
            // to bring its own slash.
            if (s.empty() || s[0] != '/') return fail(joined({"\"", key, ".path\" must begin with \"/\""}));
            out.path = s;
        } else {
            return fail(joined({"unknown key \"", key, ".", k, "\""}));
        }
    }
    return out;
}

// Checks the file while the override is loaded, so a wrong path or an unsuitable file refuses the
// override at once and does not first show up in a later connection.
Result<std::filesystem::path> ca_file_value(const OrderedJson& v,
                                            const std::filesystem::path& override_file) {
    if (!v.is_string() || v.get<std::string>().empty())
        return fail("\"extraCaFile\" must be a non-empty string");
    std::filesystem::path p = v.get<std::string>();
    // A relative name is resolved against the folder of the override file, not the working
    // directory: "ca.pem" named in "/etc/kavro/e.json" means "/etc/kavro/ca.pem".
    if (p.is_relative()) p = override_file.parent_path() / p;
    std::error_code ec;
    // The overload with an error code does not throw for a path that cannot be examined; it
    // answers false, and such a path is reported as not a file.
    if (!std::filesystem::is_regular_file(p, ec)) return fail("\"extraCaFile\" is not a file: " + p.string());
    auto text = read_text(p);
    if (!text) return fail("\"extraCaFile\" cannot be read: " + p.string());
    // Looks only for the opening marker of a certificate; the content after it is not parsed here.
    if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return fail("\"extraCaFile\" holds no PEM certificate: " + p.string());
    }
    return p;
}

// What a refused override leaves: nothing that reaches anywhere.
Endpoints refused_endpoints() {
    Endpoints none;
    // Not the built-in feed either.
    none.updater_endpoints = std::vector<std::string>{};
    return none;
}

// `error` is set only when an override was refused, and `table` then comes from
// `refused_endpoints`.
struct ProcessTable {
    Endpoints table;
    std::optional<std::string> error;
};

const ProcessTable& process_table() {
    // The language runs this initialiser once, even when several threads arrive together, and the
    // others wait for it. Later changes to the variable or the file therefore have no effect in
    // this process, and references into the table stay good until the program ends.
    static const ProcessTable t = [] {
        ProcessTable out;
        const char* file = std::getenv(kEnvironmentVariable);
        // A variable that is set but empty counts as not set and gives the built-in table.
        if (!file || !*file) {
            out.table = default_endpoints();
            return out;
        }
        auto loaded = load_endpoints_override(file, default_endpoints());
        if (loaded) {
            out.table = std::move(*loaded);
            return out;
        }
        out.table = refused_endpoints();
        // The same text is kept for later callers and printed on stderr.
        out.error = std::string(kEnvironmentVariable) + "=" + file + " refused: " + loaded.message();
        std::fprintf(stderr, "kavro: %s; no endpoint is used\n", out.error->c_str());
        return out;
    }();
    return t;
}

}  // namespace

// Holds the server as given, an address or a name; `server_name` does not appear in the URL.
std::string DohResolver::url() const {
    return "https://" + server + path;
}

// Also the base for an override, so a key left out of the file keeps the value given here. Members
// not assigned here, such as `updater_pubkey` and `extra_ca_file`, stay at their initial state.
Endpoints default_endpoints() {
    Endpoints e;
    // An override must list exactly as many URLs as there are here, and the error text in
    // `load_endpoints_override` names that number, so a change in length has to reach both.
    e.connectivity_probe_urls = {
        "https://www.gstatic.com/generate_204",
        "https://cp.cloudflare.com/generate_204",
        "https://connectivitycheck.gstatic.com/generate_204",
    };
    e.latency_probe_http_url = "http://cp.cloudflare.com/generate_204";
    e.latency_probe_https_url = "https://www.gstatic.com/generate_204";
    e.download_url = "https://speed.cloudflare.com/__down?bytes=1000000";
    e.trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
    e.ip_echo_url = "https://api.ipify.org/?format=json";
    e.domestic_doh = {"dns.alidns.com", "dns.alidns.com", "/dns-query"};
    e.global_doh = {"1.1.1.1", "cloudflare-dns.com", "/dns-query"};
    e.batch_dns_server = "223.5.5.5";
    e.geosite_cn = {"https://cdn.jsdelivr.net/gh/SagerNet/sing-geosite@rule-set/geosite-cn.srs",
                    "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs"};
    e.chnroutes = {"https://cdn.jsdelivr.net/gh/misakaio/chnroutes2@master/chnroutes.txt",
                   "https://raw.githubusercontent.com/misakaio/chnroutes2/master/chnroutes.txt"};
    e.hosts_list_urls = {"https://raw.githubusercontent.com/StevenBlack/hosts/master/data/StevenBlack/hosts",
                         "https://cdn.jsdelivr.net/gh/StevenBlack/hosts@master/data/StevenBlack/hosts"};
    return e;
}

// Works on a copy of `base` and returns it only after the last key has passed, so an error half
// way through leaves nothing partly applied.
Result<Endpoints> load_endpoints_override(const std::filesystem::path& file, const Endpoints& base) {
    auto text = read_text(file);
    if (!text) return text.error();
    auto parsed = parse_json_strict(*text);
    if (!parsed) return fail("not valid JSON: " + parsed.message());
    const OrderedJson& doc = *parsed;
    if (!doc.is_object()) return fail("the file must hold a JSON object");

    Endpoints out = base;
    for (const auto& [key, value] : doc.items()) {
        if (key == "connectivityProbeUrls") {
            if (!value.is_array() || value.size() != out.connectivity_probe_urls.size()) {
                return fail("\"connectivityProbeUrls\" must be a list of exactly 3 URLs");
            }
            // The list is replaced as a whole, position by position; an error names the position,
            // as in "connectivityProbeUrls[1]" for the second URL.
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto url = url_value(value[i], joined({key, "[", std::to_string(i), "]"}));
                if (!url) return url.error();
                out.connectivity_probe_urls[i] = *url;
            }
        } else if (key == "latencyProbeHttpUrl" || key == "latencyProbeHttpsUrl" || key == "downloadUrl" ||
                   key == "traceUrl" || key == "ipEchoUrl") {
            auto url = url_value(value, key);
            if (!url) return url.error();
            // Five keys share the same check and differ only in where the value goes. The last
            // branch stands for "ipEchoUrl", so a key added to the condition above without a
            // branch of its own would overwrite `ip_echo_url`.
            std::string& slot = key == "latencyProbeHttpUrl"    ? out.latency_probe_http_url
                                : key == "latencyProbeHttpsUrl" ? out.latency_probe_https_url
                                : key == "downloadUrl"          ? out.download_url
                                : key == "traceUrl"             ? out.trace_url
                                                                : out.ip_echo_url;
            slot = *url;
        } else if (key == "domesticDoh" || key == "globalDoh") {
            bool global = key == "globalDoh";
            // `global` is passed a second time as `ipv4_server`: the global resolver must be given
            // as an IPv4 address, while the domestic one may be a host name, as it is in the
            // built-in table.
            auto doh = doh_value(value, key, global ? out.global_doh : out.domestic_doh, global);
            if (!doh) return doh.error();
            (global ? out.global_doh : out.domestic_doh) = *doh;
        } else if (key == "batchDnsServer") {
            if (!value.is_string() || !is_ipv4_literal(value.get<std::string>())) {
                return fail("\"batchDnsServer\" must be an IPv4 address");
            }
            out.batch_dns_server = value.get<std::string>();
        } else if (key == "geositeCnSources" || key == "chnroutesSources") {
            bool geo = key == "geositeCnSources";
            // The current value goes in as the base, so the two members can be overridden one at a
            // time.
            auto sources = mirrored_value(value, key, geo ? out.geosite_cn : out.chnroutes);
            if (!sources) return sources.error();
            (geo ? out.geosite_cn : out.chnroutes) = *sources;
        } else if (key == "hostsListUrls") {
            // Takes a list of any length but zero, which replaces the built-in list and is not
            // appended to it.
            if (!value.is_array() || value.empty())
                return fail("\"hostsListUrls\" must be a non-empty list of URLs");
            std::vector<std::string> urls;
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto url = url_value(value[i], joined({key, "[", std::to_string(i), "]"}));
                if (!url) return url.error();
                urls.push_back(*url);
            }
            out.hosts_list_urls = std::move(urls);
        } else if (key == "updaterEndpoints") {
            // Both URLs have to be given together; unlike the mirrored sources, one alone is
            // refused.
            if (!value.is_array() || value.size() != 2)
                return fail("\"updaterEndpoints\" must be a list of exactly 2 URLs");
            std::vector<std::string> urls;
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto url = url_value(value[i], joined({key, "[", std::to_string(i), "]"}));
                if (!url) return url.error();
                urls.push_back(*url);
            }
            out.updater_endpoints = std::move(urls);
        } else if (key == "updaterPubkey") {
            // Taken as plain text; whether it is a usable key is not tested here.
            if (!value.is_string() || value.get<std::string>().empty())
                return fail("\"updaterPubkey\" must be a non-empty string");
            out.updater_pubkey = value.get<std::string>();
        } else if (key == "extraCaFile") {
            // The override file's own path goes along so that a relative name can be resolved
            // against its folder.
            auto ca = ca_file_value(value, file);
            if (!ca) return ca.error();
            out.extra_ca_file = *ca;
        } else {
            // An unknown key refuses the whole file, so a misspelt setting cannot leave a built-in
            // address in use unnoticed.
            return fail("unknown key \"" + key + "\"");
        }
    }
    return out;
}

// The first call may read the environment and the files; later calls only return the reference.
const Endpoints& endpoints() {
    return process_table().table;
}

// Builds the table if that has not happened yet, so it may be called before `endpoints`. It is
// empty both without an override and after an accepted one.
const std::optional<std::string>& endpoints_override_error() {
    return process_table().error;
}

// Does nothing unless the table names an extra certificate file. Asking for the table here also
// loads the override if this is the first use.
void apply_endpoints_extra_ca() {
    if (const auto& ca = endpoints().extra_ca_file) HttpClient::set_default_extra_ca(ca->string());
}

}  // namespace kavro
