// The public services the client calls whose choice is ours: connectivity and latency probes, the
// download test, the trace and IP-echo services, the DNS resolvers written into engine documents,
// and the download sources of the rule sets and the hosts list. One table, with public defaults.
//
// For tests and development the environment variable KAVRO_ENDPOINTS names a JSON file with the
// same keys (each optional: a key present replaces its default) plus "extraCaFile", a CA
// certificate the HTTP client then trusts as well. A file that cannot be used is refused: the
// reason goes to standard error once, and every endpoint of the table reads as empty, so that a
// request fails at once rather than reaching a public service the test did not mean to call.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kavro {

// A DNS-over-HTTPS resolver as the engine document names it.
struct DohResolver {
    std::string server;       // the document's "server": a host name, or an IPv4 literal
    std::string server_name;  // the TLS server name
    std::string path;         // "/dns-query"

    // "https://" + server + path, as status texts show the resolver.
    std::string url() const;
};

// A file with a primary download address and one to fall back on.
struct MirroredSource {
    std::string primary;
    std::string fallback;
};

struct Endpoints {
    // HTTPS URLs answering 204 at "/generate_204", asked at the same time after an engine starts.
    std::array<std::string, 3> connectivity_probe_urls;
    // The batch latency test's two targets: plain HTTP first, HTTPS of another provider second.
    std::string latency_probe_http_url;
    std::string latency_probe_https_url;
    // HTTPS, answering exactly 1,000,000 bytes ("/__down?bytes=1000000").
    std::string download_url;
    // HTTPS "/cdn-cgi/trace": key=value lines with ip, loc and colo.
    std::string trace_url;
    // HTTPS root with "?format=json": {"ip": "..."}.
    std::string ip_echo_url;
    // "cn-dns": a domestic resolver by host name. "proxy-dns": a global one by IPv4 literal.
    DohResolver domestic_doh;
    DohResolver global_doh;
    // Plain-UDP resolver of the batch latency test's documents, an IPv4 literal.
    std::string batch_dns_server;
    // Rule sets: a CDN mirror first, the repository's raw-file host as fallback.
    MirroredSource geosite_cn;
    MirroredSource chnroutes;
    // The ad-block hosts list, in the order the sources are tried.
    std::vector<std::string> hosts_list_urls;
    // The update feed's two manifest addresses and its minisign public key (the key file's text
    // or its base64). No value: the built-in configuration's; only ever set by an override.
    std::optional<std::vector<std::string>> updater_endpoints;
    std::optional<std::string> updater_pubkey;
    // Trusted by the HTTP client in addition to the system's CAs; only ever set by an override.
    std::optional<std::filesystem::path> extra_ca_file;
};

// The public defaults.
Endpoints default_endpoints();

// `base` with the keys of the override file applied. Refuses unreadable files, invalid JSON,
// duplicate or unknown keys, values of the wrong type, addresses that are not http(s) URLs, a
// global resolver or batch resolver that is not an IPv4 literal, and a CA file that cannot be
// read or holds no PEM certificate. A relative "extraCaFile" is taken from the file's folder.
Result<Endpoints> load_endpoints_override(const std::filesystem::path& file, const Endpoints& base);

// The table of this process, loaded on first use (KAVRO_ENDPOINTS, else the defaults).
const Endpoints& endpoints();

// Why the KAVRO_ENDPOINTS file was refused; no value when there was none or it was used.
const std::optional<std::string>& endpoints_override_error();

// Makes the HTTP client trust the table's extra CA in every request, process-wide. Start-up calls
// it once; without "extraCaFile" the client's trust stays as it is.
void apply_endpoints_extra_ca();

}  // namespace kavro
