// What the stand-in engine reads of a connection's first bytes for a route rule's "sniff" action,
// case by case: the HTTP/1 request head and the TLS ClientHello as the engine's readers take them
// (a request or a hello cut short asks for more bytes, anything else is not the protocol), and the
// durations of its options as the engine parses them.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/engine/duration.h"
#include "fakes/engine/sniff.h"

using namespace std::chrono_literals;

namespace {

using standin::Sniffed;
using standin::SniffResult;

std::string u8(std::size_t v) {
    return std::string(1, static_cast<char>(v & 0xFF));
}
std::string u16(std::size_t v) {
    return u8(v >> 8) + u8(v);
}
std::string u24(std::size_t v) {
    return u8(v >> 16) + u16(v);
}

// A ClientHello handshake message (type, length, body) with a server_name extension holding each
// of `names` (none: no extension), and a supported_versions extension as clients send it.
std::string client_hello_message(const std::vector<std::string>& names) {
    std::string body = "\x03\x03" + std::string(32, 'r') + u8(0) + u16(2) + "\x13\x01" + u8(1) + u8(0);
    std::string extensions;
    if (!names.empty()) {
        std::string list;
        for (const auto& name : names) list += u8(0) + u16(name.size()) + name;
        const std::string data = u16(list.size()) + list;
        extensions += u16(0) + u16(data.size()) + data;
    }
    extensions += u16(0x2b) + u16(3) + u8(2) + "\x03\x04";
    body += u16(extensions.size()) + extensions;
    return u8(1) + u24(body.size()) + body;
}

// The message in handshake records, cut before each offset of `cuts`.
std::string in_records(const std::string& message, std::vector<std::size_t> cuts = {}) {
    cuts.push_back(message.size());
    std::string out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        const std::string piece = message.substr(from, cut - from);
        out += u8(22) + "\x03\x01" + u16(piece.size()) + piece;
        from = cut;
    }
    return out;
}

// The first flight of a real TLS client (OpenSSL, every version it speaks), naming `server_name`.
std::string openssl_client_hello(const std::string& server_name) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
    (void)SSL_connect(ssl.get());  // wants to read the server's answer: the hello is written
    std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    return hello;
}

struct Case {
    const char* name;
    std::string data;
    SniffResult result;
    std::string domain;  // when found
};

void expect_cases(standin::StreamSniffer sniffer, const char* protocol, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Sniffed found;
        const SniffResult result = sniffer(c.data, found);
        EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << c.name;
        if (result != SniffResult::Found || c.result != SniffResult::Found) continue;
        EXPECT_EQ(found.protocol, protocol) << c.name;
        EXPECT_EQ(found.domain, c.domain) << c.name;
    }
}

}  // namespace

TEST(StandInSniff, HttpRequestHeads) {
    const auto more = SniffResult::NeedMoreData;
    const auto no = SniffResult::NotThis;
    const auto found = SniffResult::Found;
    expect_cases(
        standin::sniff_http_host, "http",
        {
            {"Host with a port", "GET / HTTP/1.1\r\nHost: Www.Kavro.TEST:8080\r\nAccept: */*\r\n\r\n", found,
             "Www.Kavro.TEST"},
            {"Host without a port", "HEAD /x?y HTTP/1.0\r\nhost: a.kavro.test\r\n\r\n", found,
             "a.kavro.test"},
            {"bracketed IPv6 with a port", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n", found,
             "2001:db8::1"},
            {"bracketed IPv6 alone", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", found, "::1"},
            {"IPv4 with a port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n", found, "127.0.0.1"},
            {"absolute form: its host, not the header",
             "GET http://abs.kavro.test:81/p HTTP/1.1\r\nHost: other.kavro.test\r\n\r\n", found,
             "abs.kavro.test"},
            {"absolute form with user info", "GET http://u:p@ui.kavro.test/ HTTP/1.1\r\n\r\n", found,
             "ui.kavro.test"},
            {"CONNECT authority", "CONNECT c.kavro.test:443 HTTP/1.1\r\nHost: x.kavro.test\r\n\r\n", found,
             "c.kavro.test"},
            {"no Host at all", "GET / HTTP/1.0\r\n\r\n", found, ""},
            {"bare line feeds", "GET / HTTP/1.1\nHost: lf.kavro.test\n\n", found, "lf.kavro.test"},
            {"a folded header", "GET / HTTP/1.1\r\nHost: f.kavro.test\r\nX-A: 1\r\n 2\r\n\r\n", found,
             "f.kavro.test"},
            {"a body follows the head",
             "POST / HTTP/1.1\r\nHost: b.kavro.test\r\nContent-Length: 3\r\n\r\nabc", found, "b.kavro.test"},
            {"chunked body", "POST / HTTP/1.1\r\nHost: c.kavro.test\r\nTransfer-Encoding: chunked\r\n\r\n",
             found, "c.kavro.test"},

            // Cut short: the head may still come.
            {"request line only", "GET / HTTP/1.1", more, ""},
            {"request line and its end", "GET / HTTP/1.1\r\n", more, ""},
            {"a header cut short", "GET / HTTP/1.1\r\nHost: a.kav", more, ""},
            {"no blank line yet", "GET / HTTP/1.1\r\nHost: a.kavro.test\r\n", more, ""},

            // Not a request the engine's reader takes.
            {"nothing", "", no, ""},
            {"a request line cut in its first word", "GE", no, ""},
            {"a request line cut inside its line end", "GET / HTTP/1.1\r", no, ""},
            {"garbage", "hello there\r\n\r\n", no, ""},
            {"binary", std::string("\x16\x03\x01\x00\x05hello", 10), no, ""},
            {"no version", "GET /\r\n\r\n", no, ""},
            {"version not HTTP", "GET / SPDY/3\r\n\r\n", no, ""},
            {"method with a space before it", " GET / HTTP/1.1\r\n\r\n", no, ""},
            {"origin form without a slash", "GET index.html HTTP/1.1\r\n\r\n", no, ""},
            {"control byte in the target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), no, ""},
            {"first header folded", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", no, ""},
            {"header without a colon", "GET / HTTP/1.1\r\nHost a.kavro.test\r\n\r\n", no, ""},
            {"space before the colon", "GET / HTTP/1.1\r\nHost : a.kavro.test\r\n\r\n", no, ""},
            {"two Host headers", "GET / HTTP/1.1\r\nHost: a.kavro.test\r\nHost: b.kavro.test\r\n\r\n", no,
             ""},
            {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", no, ""},
            {"Content-Lengths that differ",
             "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", no, ""},
            {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", no, ""},
        });
}

TEST(StandInSniff, TlsClientHellos) {
    const auto more = SniffResult::NeedMoreData;
    const auto no = SniffResult::NotThis;
    const auto found = SniffResult::Found;
    const std::string message = client_hello_message({"tls.kavro.test"});
    const std::string one_record = in_records(message);
    const std::string two_records = in_records(message, {40});
    const std::string real = openssl_client_hello("Real.Kavro.Test");
    ASSERT_GT(real.size(), 5u);
    std::string wrong_version = one_record;
    wrong_version[1] = '\x10';
    std::string second_record_wrong_version = two_records;
    second_record_wrong_version[5 + 40 + 1] = '\x10';
    std::string server_hello = message;
    server_hello[0] = '\x02';

    expect_cases(
        standin::sniff_tls_client_hello, "tls",
        {
            {"one record", one_record, found, "tls.kavro.test"},
            {"a real client's hello", real, found, "Real.Kavro.Test"},
            {"no server name", in_records(client_hello_message({})), found, ""},
            {"the hello over two records", two_records, found, "tls.kavro.test"},
            {"the hello over three records, cut in its header", in_records(message, {2, 50}), found,
             "tls.kavro.test"},
            {"bytes after the hello", one_record + "\x17\x03\x03", found, "tls.kavro.test"},

            // Cut short inside a record: more may come.
            {"a record header cut short", one_record.substr(0, 3), more, ""},
            {"a record cut short", one_record.substr(0, one_record.size() - 1), more, ""},
            {"a real hello cut short", real.substr(0, real.size() / 2), more, ""},
            {"the second record cut short", two_records.substr(0, two_records.size() - 7), more, ""},

            // The engine's reader sees the end of its stream where a record would begin: a
            // hello whose first record came alone is not read.
            {"only the first of two records", two_records.substr(0, 5 + 40), no, ""},
            {"nothing", "", no, ""},
            {"an HTTP request", "GET / HTTP/1.1\r\nHost: a.kavro.test\r\n\r\n", no, ""},
            {"not a TLS version", wrong_version, no, ""},
            {"a later record not of a TLS version", second_record_wrong_version, no, ""},
            {"an oversized record", u8(22) + "\x03\x01" + u16(16384 + 2049) + "x", no, ""},
            {"an empty handshake record", u8(22) + "\x03\x01" + u16(0) + one_record, no, ""},
            {"an alert", u8(21) + "\x03\x01" + u16(2) + "\x02\x28", no, ""},
            {"not a ClientHello", in_records(server_hello), no, ""},
            {"two host names", in_records(client_hello_message({"a.kavro.test", "b.kavro.test"})), no, ""},
            {"a host name with its final dot", in_records(client_hello_message({"dot.kavro.test."})), no, ""},
            {"an empty host name", in_records(client_hello_message({""})), no, ""},
        });
}

TEST(StandInSniff, SnifferNamesPortsAndTimeouts) {
    for (const char* name : {"http", "tls", "quic", "stun", "dns", "bittorrent", "dtls", "ssh", "rdp", "ntp"})
        EXPECT_TRUE(standin::is_sniffer_name(name)) << name;
    for (const char* name : {"", "HTTP", "https", "h2", "ssl"})
        EXPECT_FALSE(standin::is_sniffer_name(name)) << name;

    // The default set reads both; packet sniffers alone read nothing of a stream.
    EXPECT_EQ(standin::stream_sniffers({})->size(), 2u);
    EXPECT_EQ(standin::stream_sniffers({"http"})->size(), 1u);
    EXPECT_EQ(standin::stream_sniffers({"quic", "ssh"})->size(), 1u);
    EXPECT_FALSE(standin::stream_sniffers({"quic", "stun", "dtls", "ntp"}));

    for (std::uint16_t port : {25, 465, 587, 143, 993, 110, 995})
        EXPECT_TRUE(standin::sniff_skipped_for_port(port)) << port;
    for (std::uint16_t port : {0, 80, 443, 26, 8080})
        EXPECT_FALSE(standin::sniff_skipped_for_port(port)) << port;

    EXPECT_EQ(standin::sniff_timeout(0ns), 300ms);
    EXPECT_EQ(standin::sniff_timeout(1s), 1s);
    EXPECT_EQ(standin::sniff_timeout(-1s), -1s);
}

TEST(StandInSniff, DurationsParseAsTheEngineParsesThem) {
    using std::chrono::nanoseconds;
    struct Case {
        const char* text;
        std::optional<nanoseconds> value;
    } cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"300ms", 300ms},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"1h2m3s", 1h + 2min + 3s},
        {"2d", 48h},
        {"+1us", 1us},
        {"1\xC2\xB5s", 1us},
        {"1\xCE\xBCs", 1us},
        {"-1.5h", -90min},
        {"9223372036854775807ns", nanoseconds(INT64_MAX)},
        {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
        {"106751d", nanoseconds(106751LL * 86400 * 1'000'000'000)},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1", std::nullopt},
        {"300", std::nullopt},
        {"s", std::nullopt},
        {".s", std::nullopt},
        {"1x", std::nullopt},
        {"1 s", std::nullopt},
        {"1sm", std::nullopt},
        {"1s2", std::nullopt},
        {"9223372036854775808ns", std::nullopt},
        {"106752d", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        {"5000000h", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(standin::parse_duration(c.text), c.value) << c.text;
}
