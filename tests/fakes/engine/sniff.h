// What the route action "sniff" reads from the first bytes a client sends through a connection: the
// protocol and the name it carries, as the engine's stream sniffers find them. The stand-in has the
// two that carry a name over TCP: the HTTP/1 request head (its Host) and the TLS ClientHello (its
// server name). Pure functions over the bytes seen so far; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

enum class SniffResult {
    Found,         // `Sniffed` is filled in
    NeedMoreData,  // a beginning of this protocol: more bytes may tell
    NotThis,       // not this protocol, whatever follows
};

struct Sniffed {
    std::string protocol;  // "http", "tls"
    std::string domain;    // as the client sent it; empty when it sent none
};

using StreamSniffer = SniffResult (*)(std::string_view data, Sniffed& out);

// The request head as the engine's HTTP reader takes it: a valid request line, header lines, the
// blank line. The name is the host of an absolute request target, else the Host header, without
// its port (an address in brackets without them).
SniffResult sniff_http_host(std::string_view data, Sniffed& out);

// A TLS handshake record (or several) holding a well-formed ClientHello; the name is its
// server_name extension's host name (none without the extension).
SniffResult sniff_tls_client_hello(std::string_view data, Sniffed& out);

// The engine's sniffer names: the ones a sniff action's "sniffer" list may hold.
bool is_sniffer_name(const std::string& name);

// The stream sniffers of a sniff action, in the order they are tried: the named ones, else the
// engine's default set. The engine's other stream sniffers (DNS over TCP, BitTorrent, SSH, RDP)
// find nothing here, and at once (the engine's may wait for more bytes first). None when the names are all of
// packet sniffers (QUIC, STUN, DTLS, NTP): the engine then reads nothing of a TCP connection.
std::optional<std::vector<StreamSniffer>> stream_sniffers(const std::vector<std::string>& names);

// The engine does not sniff connections to the ports of protocols in which the server speaks
// first (SMTP, IMAP, POP3): the client would send nothing to read.
bool sniff_skipped_for_port(std::uint16_t port);

// How long a sniff action waits for the first bytes: its "timeout", or the engine's 300 ms when it
// has none (or 0). A negative one has run out before the first read.
std::chrono::nanoseconds sniff_timeout(std::chrono::nanoseconds configured);

}  // namespace standin
