#include "sniff.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace standin {

namespace {

// ---- HTTP/1 ----

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool is_value_byte(unsigned char c) {
    return c >= 0x80 || (c >= 0x20 && c != 0x7f) || c == '\t';
}

bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "HTTP/1.1", "HTTP/1.0", or "HTTP/" with one digit, a dot and one digit.
bool is_http_version(std::string_view v) {
    if (v == "HTTP/1.1" || v == "HTTP/1.0") return true;
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
           v[7] >= '0' && v[7] <= '9';
}

// The host (with its port) of a request target, and whether the target is one the reader accepts:
// "*", a path, an absolute URI (only that has a host), or a CONNECT authority.
bool request_target_host(std::string_view method, std::string_view target, std::string& host) {
    host.clear();
    if (has_control_byte(target)) return false;
    if (method == "CONNECT" && !target.starts_with('/')) {
        host = std::string(target);
        return true;
    }
    if (target == "*" || target.starts_with('/')) return true;
    // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
    std::size_t colon = 0;
    while (colon < target.size() && target[colon] != ':') {
        const char c = target[colon];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (colon > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return false;
        ++colon;
    }
    if (colon == 0 || colon == target.size()) return false;
    std::string_view rest = target.substr(colon + 1);
    rest = rest.substr(0, rest.find('?'));
    if (!rest.starts_with("//")) return true;  // opaque: no host
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = std::string(authority);
    return true;
}

// The name of "host[:port]" as the engine keeps it: without the port, an address in its standard
// form without brackets, anything else as written.
std::string name_of(std::string_view hostport) {
    std::string_view host = hostport;
    if (hostport.starts_with('[')) {
        const auto close = hostport.find(']');
        if (close != std::string_view::npos && (close + 1 == hostport.size() || hostport[close + 1] == ':'))
            host = hostport.substr(1, close - 1);
    } else if (const auto colon = hostport.find(':');
               colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
        host = hostport.substr(0, colon);
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) return address.to_string();
    return std::string(host);
}

// ---- TLS ----

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kAlertRecord = 21;
constexpr unsigned char kClientHello = 1;
constexpr std::size_t kMaxRecord = 16384 + 2048;
constexpr std::size_t kMaxHandshake = 65536;

// A reader over bytes in network order that fails once anything is missing.
struct Bytes {
    std::string_view s;
    bool ok = true;

    bool empty() const { return s.empty(); }
    std::uint32_t number(std::size_t n) {
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
        s.remove_prefix(n);
        return v;
    }
    std::string_view take(std::size_t n) {
        if (!ok || s.size() < n) {
            ok = false;
            return {};
        }
        auto out = s.substr(0, n);
        s.remove_prefix(n);
        return out;
    }
    Bytes prefixed(std::size_t length_bytes) {
        const std::uint32_t n = number(length_bytes);
        return Bytes{take(n), ok};
    }
};

// The body of a ClientHello handshake message, read as the engine's TLS library reads it.
SniffResult parse_client_hello(std::string_view body, Sniffed& out) {
    Bytes b{body};
    (void)b.number(2);  // legacy version
    (void)b.take(32);   // random
    (void)b.prefixed(1);
    Bytes suites = b.prefixed(2);
    if (!b.ok || suites.s.size() % 2 != 0) return SniffResult::NotThis;
    (void)b.prefixed(1);  // compression methods
    if (!b.ok) return SniffResult::NotThis;
    std::string server_name;
    if (!b.empty()) {
        Bytes extensions = b.prefixed(2);
        if (!b.ok || !b.empty()) return SniffResult::NotThis;
        std::set<std::uint32_t> seen;
        while (!extensions.empty()) {
            const std::uint32_t type = extensions.number(2);
            Bytes data = extensions.prefixed(2);
            if (!extensions.ok || !seen.insert(type).second) return SniffResult::NotThis;
            if (type != 0) continue;  // only server_name matters here
            Bytes names = data.prefixed(2);
            if (!data.ok || names.empty() || !data.empty()) return SniffResult::NotThis;
            while (!names.empty()) {
                const std::uint32_t name_type = names.number(1);
                std::string_view name = names.prefixed(2).s;
                if (!names.ok || name.empty()) return SniffResult::NotThis;
                if (name_type != 0) continue;
                // One host name at most, and never with a final dot.
                if (!server_name.empty() || name.back() == '.') return SniffResult::NotThis;
                server_name = std::string(name);
            }
        }
    }
    out.protocol = "tls";
    out.domain = std::move(server_name);
    return SniffResult::Found;
}

constexpr std::array<std::string_view, 10> kSnifferNames = {"http",       "tls",  "quic", "stun", "dns",
                                                            "bittorrent", "dtls", "ssh",  "rdp",  "ntp"};
constexpr std::array<std::string_view, 4> kPacketOnly = {"quic", "stun", "dtls", "ntp"};

SniffResult finds_nothing(std::string_view, Sniffed&) {
    return SniffResult::NotThis;
}

}  // namespace

SniffResult sniff_http_host(std::string_view data, Sniffed& out) {
    // No bytes at all: the request line's reader meets the end of the stream, which the engine
    // takes as a failure, not as a request cut short.
    if (data.empty()) return SniffResult::NotThis;
    std::size_t pos = 0;
    // The reader's lines: up to "\n" (a "\r" before it dropped); bytes at the end without one are
    // a last line as they stand.
    auto next_line = [&](std::string_view& line) {
        if (pos >= data.size()) return false;
        const auto nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            line = data.substr(pos);
            pos = data.size();
            return true;
        }
        line = data.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        pos = nl + 1;
        return true;
    };

    std::string_view request_line;
    (void)next_line(request_line);
    const auto sp1 = request_line.find(' ');
    if (sp1 == std::string_view::npos) return SniffResult::NotThis;
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view rest = request_line.substr(sp1 + 1);
    const auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return SniffResult::NotThis;
    const std::string_view target = rest.substr(0, sp2);
    const std::string_view version = rest.substr(sp2 + 1);
    if (!is_token(method) || !is_http_version(version)) return SniffResult::NotThis;
    std::string target_host;
    if (!request_target_host(method, target, target_host)) return SniffResult::NotThis;

    std::vector<std::string> hosts, lengths, encodings;
    std::string* last_value = nullptr;
    bool first_header = true;
    for (;;) {
        std::string_view line;
        if (!next_line(line)) return SniffResult::NeedMoreData;  // the head goes on
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the previous header's value; the first cannot be one.
            if (first_header) return SniffResult::NotThis;
            if (last_value != nullptr) {
                const auto more = trim(line);
                if (!more.empty()) *last_value += " " + std::string(more);
            }
            continue;
        }
        first_header = false;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return SniffResult::NotThis;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (!key.empty() && !is_token(key)) return SniffResult::NotThis;
        for (char c : value)
            if (!is_value_byte(static_cast<unsigned char>(c))) return SniffResult::NotThis;
        const std::string name = lower(key);
        std::vector<std::string>* list = name == "host"                ? &hosts
                                         : name == "content-length"    ? &lengths
                                         : name == "transfer-encoding" ? &encodings
                                                                       : nullptr;
        last_value = nullptr;
        if (list != nullptr) {
            list->emplace_back(trim(value));
            last_value = &list->back();
        }
    }

    if (hosts.size() > 1) return SniffResult::NotThis;
    // The body's framing must be one the reader understands.
    const int major = version[5] - '0';
    const int minor = version[7] - '0';
    const bool at_least_1_1 = major > 1 || (major == 1 && minor >= 1);
    bool chunked = false;
    if (at_least_1_1 && !encodings.empty()) {
        if (encodings.size() != 1 || lower(encodings.front()) != "chunked") return SniffResult::NotThis;
        chunked = true;
    }
    if (!chunked && !lengths.empty()) {
        for (const auto& l : lengths)
            if (l != lengths.front()) return SniffResult::NotThis;
        const std::string& l = lengths.front();
        if (l.empty() || !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return SniffResult::NotThis;
    }

    out.protocol = "http";
    const std::string host = !target_host.empty() ? target_host
                             : hosts.empty()      ? std::string()
                                                  : hosts.front();
    out.domain = host.empty() ? std::string() : name_of(host);
    return SniffResult::Found;
}

SniffResult sniff_tls_client_hello(std::string_view data, Sniffed& out) {
    std::string message;  // the handshake bytes of the records read so far
    std::size_t pos = 0;
    for (;;) {
        if (message.size() >= 4) {
            if (static_cast<unsigned char>(message[0]) != kClientHello) return SniffResult::NotThis;
            const std::size_t length = (std::size_t{static_cast<unsigned char>(message[1])} << 16) |
                                       (std::size_t{static_cast<unsigned char>(message[2])} << 8) |
                                       static_cast<unsigned char>(message[3]);
            if (length > kMaxHandshake) return SniffResult::NotThis;
            if (message.size() >= 4 + length)
                return parse_client_hello(std::string_view(message).substr(4, length), out);
        }
        const std::size_t left = data.size() - pos;
        // The library reads whole records: the end of the data where a record would begin is the
        // end of the stream to it (also before the first one), while a record cut short asks for
        // more.
        if (left == 0) return SniffResult::NotThis;
        if (left < 5) return SniffResult::NeedMoreData;
        const auto type = static_cast<unsigned char>(data[pos]);
        const std::size_t version = (std::size_t{static_cast<unsigned char>(data[pos + 1])} << 8) |
                                    static_cast<unsigned char>(data[pos + 2]);
        const std::size_t length = (std::size_t{static_cast<unsigned char>(data[pos + 3])} << 8) |
                                   static_cast<unsigned char>(data[pos + 4]);
        // Until the hello is read no version is agreed: every record is looked at as a first one.
        if ((type != kHandshakeRecord && type != kAlertRecord) || version >= 0x1000)
            return SniffResult::NotThis;
        if (type != kHandshakeRecord || length > kMaxRecord) return SniffResult::NotThis;
        if (left - 5 < length) return SniffResult::NeedMoreData;
        // An empty handshake record is a protocol fault of its own.
        if (length == 0) return SniffResult::NotThis;
        message.append(data.substr(pos + 5, length));
        pos += 5 + length;
    }
}

bool is_sniffer_name(const std::string& name) {
    return std::find(kSnifferNames.begin(), kSnifferNames.end(), name) != kSnifferNames.end();
}

std::optional<std::vector<StreamSniffer>> stream_sniffers(const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<StreamSniffer>{sniff_tls_client_hello, sniff_http_host};
    std::vector<StreamSniffer> out;
    for (const auto& name : names) {
        if (name == "tls")
            out.push_back(sniff_tls_client_hello);
        else if (name == "http")
            out.push_back(sniff_http_host);
        else if (std::find(kPacketOnly.begin(), kPacketOnly.end(), name) == kPacketOnly.end())
            out.push_back(finds_nothing);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool sniff_skipped_for_port(std::uint16_t port) {
    switch (port) {
        case 25:
        case 465:
        case 587:  // SMTP
        case 143:
        case 993:  // IMAP
        case 110:
        case 995:  // POP3
            return true;
        default:
            return false;
    }
}

std::chrono::nanoseconds sniff_timeout(std::chrono::nanoseconds configured) {
    return configured == std::chrono::nanoseconds::zero() ? std::chrono::milliseconds(300) : configured;
}

}  // namespace standin
