// URLs as browsers read them: the WHATWG basic URL parser (with an optional base URL) and its
// serialisation, for every scheme. Special schemes (http, https, ws, wss, ftp, file) get their host
// rules (percent-decoding, IDNA, IPv4 number forms, IPv6), default-port removal and path
// normalisation; other schemes ("vless://", "mailto:") keep opaque hosts and paths.
//
// Input is a byte string read as UTF-8. Bytes that are not valid UTF-8 become U+FFFD, one per
// maximal invalid subsequence, as a browser decoding the page would: in a path, query, fragment or
// credentials they come out as "%EF%BF%BD", in a domain they make the parse fail.
//
// Domains go to ASCII through libidn2 (UTS #46, non-transitional). The checks libidn2 adds from
// IDNA2008 (hyphen rules, DNS lengths, no symbols such as emoji, CONTEXTO) are undone label by label,
// so the result is a browser's. Where that cannot be vouched for, the parse fails rather than give
// another host; this happens only in a domain that libidn2 refused for one of those reasons, and only
// for a label with a joiner (U+200C, U+200D) or with a combining mark behind a symbol or punctuation,
// or for right-to-left text anywhere in the domain. An internationalised label is limited to 63 bytes
// once encoded; ASCII labels and whole domains have no limit.
//
// parse_url never throws; every failure is an error value whose text says what was wrong. The
// text never repeats the input, which may carry credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

enum class HostKind {
    none,    // no host at all ("mailto:x", "foo:/x")
    empty,   // an empty host ("file:///x", "foo:///x")
    domain,  // an ASCII domain after IDNA ("example.com", "xn--fa-hia.de")
    ipv4,    // "1.2.3.4"
    ipv6,    // "[::1]"
    opaque,  // the host of a non-special scheme, percent-encoded as written ("vless://Host")
};

class Url {
  public:
    // An empty value (href ""); only parse_url makes real URLs.
    Url() = default;

    // The whole serialised URL.
    const std::string& href() const { return href_; }
    // Lower-case, without the ':' ("https").
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    // Percent-encoded as they appear in href; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    HostKind host_kind() const { return host_kind_; }
    // The serialised host without the port ("example.com", "1.2.3.4", "[::1]"); empty when none.
    const std::string& host() const { return host_; }
    // The standard's `hostname`: the same text as host(), an IPv6 address keeps its brackets.
    const std::string& hostname() const { return host_; }
    // The host for address checks: an IPv6 address without its brackets ("::1"), else host().
    std::string_view bare_hostname() const;
    // The standard's `host`: the host followed by ":port" when the URL has a port.
    std::string host_and_port() const;

    // None when the URL names no port or names its scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, else the scheme's default port, else 0 (file and non-special schemes).
    std::uint16_t port_or_default() const;

    // The path as serialised ("/a/b", an opaque path as written, "" for "foo://host").
    const std::string& pathname() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    // "?query" / "#fragment"; empty when absent or empty, as the standard's getters give them.
    std::string_view search() const;
    std::string_view hash() const;

    // "scheme://host[:port]" for http, https, ws, wss and ftp (and for a blob: URL wrapping an
    // http(s) URL); "null" for every other URL, whose origin is opaque.
    std::string origin() const;

    bool operator==(const Url& other) const { return href_ == other.href_; }

  private:
    friend Result<Url> parse_url(std::string_view input, const Url* base);

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    HostKind host_kind_ = HostKind::none;
    std::optional<std::uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::string query_;     // with its '?'; empty when the URL has no query
    std::string fragment_;  // with its '#'; empty when the URL has no fragment
};

// Parses `input` (UTF-8) by the WHATWG basic URL parser, relative to `base` when one is given.
// A default-constructed `base` counts as none.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (80, 443, 21); none for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace kavro
