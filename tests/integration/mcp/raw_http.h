// A plain blocking client for the MCP endpoint: sends exactly the bytes a test gives, from a
// chosen loopback address, and reads the whole reply until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/unicode_text.h"

namespace kavro::testing {

struct RawReply {
    std::string raw;  // every byte received
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
    Json json() const { return Json::parse(body); }
};

inline RawReply parse_reply(std::string raw) {
    RawReply r;
    r.raw = std::move(raw);
    const auto end = r.raw.find("\r\n\r\n");
    if (r.raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(r.raw.substr(9, 3));
    std::size_t pos = r.raw.find("\r\n") + 2;
    while (pos < end) {
        const auto eol = r.raw.find("\r\n", pos);
        const std::string line = r.raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            r.headers[ascii_lower(line.substr(0, colon))] =
                std::string(trim_unicode_whitespace(line.substr(colon + 1)));
        pos = eol + 2;
    }
    r.body = r.raw.substr(end + 4);
    return r;
}

// Connects from `from` (a loopback address) to 127.0.0.1:`port`; -1 when refused.
inline int connect_from(std::uint16_t port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `bytes` to the connection (as far as the peer takes them).
inline void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the server closes (or 30 s pass without a byte), then closes the connection.
inline RawReply read_reply(int fd) {
    std::string raw;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_reply(std::move(raw));
}

// Sends `bytes` and reads until the server closes (or 30 s pass without a byte).
inline std::optional<RawReply> send_raw(std::uint16_t port, const std::string& bytes,
                                        const char* from = "127.0.0.1", bool end_sending = false) {
    const int fd = connect_from(port, from);
    if (fd < 0) return std::nullopt;
    send_all(fd, bytes);
    if (end_sending) ::shutdown(fd, SHUT_WR);
    return read_reply(fd);
}

// A request with the usual head; `extra` lines end with CR LF.
inline std::string http_request(const std::string& method, const std::string& path, const std::string& extra,
                                const std::string& body = {}) {
    std::string out = method + " " + path + " HTTP/1.1\r\n" + extra;
    if (!body.empty())
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

}  // namespace kavro::testing
