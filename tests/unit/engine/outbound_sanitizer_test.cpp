/*
 * Checks how a proxy outbound given as JSON is reduced to the members its protocol may keep. Most
 * tests are tables of Case rows: outbound() wraps a row's input in the base server fields,
 * sanitize_outbound filters it, and expected() builds the complete document that must come out, so
 * a member left in by mistake fails just like a lost one. There are two kinds of outcome: a bad
 * shape, protocol, server or port refuses the whole outbound, while an unsuitable optional member
 * is dropped or replaced. The second argument of sanitize_outbound decides whether a detour may
 * stay.
 */
#include "engine/outbound_sanitizer.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

#include <string>

using kavro::testing::json_at;

using namespace kavro;

namespace {

// Parses `members` (object members without braces) around the base server fields.
Json outbound(const std::string& members, const std::string& type = "vless") {
    // The type is pasted in unescaped, so it has to be a plain word without quotes or backslashes.
    const std::string base = R"("type":")" + type + R"(","server":"example.com","server_port":443)";
    // The comma is added only when there are members, since JSON allows none before the closing
    // brace.
    const std::string text = members.empty() ? "{" + base + "}" : "{" + base + "," + members + "}";
    auto parsed = parse_json(text);
    // Reports a mistyped row with its full text. The null value returned after that is refused by
    // the sanitiser, so run_cases stops at the row instead of comparing nonsense.
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// Builds the complete result and not just the changed members. It differs from outbound() by the
// tag "proxy", which the sanitiser gives to an outbound that came without one. With no members the
// result is type, tag, server and port alone.
Json expected(const std::string& members, const std::string& type = "vless") {
    const std::string base =
        R"("type":")" + type + R"(","tag":"proxy","server":"example.com","server_port":443)";
    // The parse result is dereferenced at once, so the output column of each row must be valid
    // JSON.
    return *parse_json(members.empty() ? "{" + base + "}" : "{" + base + "," + members + "}");
}

// A row that leaves out the last field is a vless row. The same type goes into the input and the
// expected output, so a row cannot describe a change of protocol.
struct Case {
    const char* name;
    std::string input;           // members added to the base outbound
    std::string output;          // members expected besides the base output
    const char* type = "vless";  // the protocol decides which members it keeps
};

// Takes a pointer pair so that tables of different lengths can share it. Detours are not allowed
// in these runs, which does not matter to the rows, as none has one.
void run_cases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        auto r = sanitize_outbound(outbound(c->input, c->type), false);
        // A refused row ends the run, because there is no value to compare; a row with a wrong
        // value is only reported and the next one still runs.
        ASSERT_TRUE(r) << c->name << ": " << r.message();
        EXPECT_EQ(*r, expected(c->output, c->type)) << c->name << "\n got " << r->dump();
    }
}

// One byte per character, so the count is exact for limits in bytes; the tests use it to stand
// just on or just past a limit.
std::string str(std::size_t bytes) {
    return std::string(bytes, 'x');
}

}  // namespace

TEST(SanitizeOutbound, Refusals) {
    struct Refusal {
        std::string input;
        const char* message;
    };
    // The rows keep pointers into this string, so it must be declared before the table and live as
    // long.
    const std::string bad_server = "线路包含无效或非公网服务器地址。";
    // The type is trimmed and lower-cased before it is judged, and the message shows that form: "
    // Direct " is reported as direct, a missing or non-text type as nothing. The protocol is
    // judged before the server, as the wireguard row without a server shows. Server and port share
    // one text: private, loopback, link-local and documentation addresses, names without a dot or
    // under .local, a port written into the name, and port numbers that are not integers from 1 to
    // 65535. Both 443.0 and "443" fail for their JSON type.
    const Refusal cases[] = {
        {"[]", "线路出站配置格式无效。"},
        {R"("vless")", "线路出站配置格式无效。"},
        {"null", "线路出站配置格式无效。"},
        {R"({"type":"direct","server":"example.com","server_port":1})",
         "不支持或不允许的代理出站协议：direct"},
        {R"({"type":" Direct ","server":"example.com","server_port":1})",
         "不支持或不允许的代理出站协议：direct"},
        {R"({"server":"example.com","server_port":1})", "不支持或不允许的代理出站协议："},
        {R"({"type":7,"server":"example.com","server_port":1})", "不支持或不允许的代理出站协议："},
        {R"({"type":"wireguard"})", "不支持或不允许的代理出站协议：wireguard"},
        {R"({"type":"vless","server":"fe80::1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"fd00::1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"::1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"::ffff:10.0.0.1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"169.254.1.1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"192.0.2.1","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"printer.local","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"host","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"a.b:443","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server_port":1})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com"})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com","server_port":0})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com","server_port":65536})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com","server_port":-1})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com","server_port":443.0})", bad_server.c_str()},
        {R"({"type":"vless","server":"example.com","server_port":"443"})", bad_server.c_str()},
    };
    for (const auto& c : cases) {
        // Runs with detours allowed, which shows that this permission loosens none of the other
        // checks.
        auto r = sanitize_outbound(*parse_json(c.input), true);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.message(), c.message) << c.input;
    }
}

TEST(SanitizeOutbound, ProtocolServerAndPort) {
    // Nothing but type, server and port is given, so credentials such as a uuid or password are
    // not required here. Port 1 is the lowest one accepted.
    for (const char* type : {"shadowsocks", "vmess", "vless", "trojan", "anytls", "hysteria", "hysteria2",
                             "tuic", "socks", "http"}) {
        auto r = sanitize_outbound(Json{{"type", type}, {"server", "1.2.3.4"}, {"server_port", 1}}, false);
        ASSERT_TRUE(r) << type;
        EXPECT_EQ(json_at(*r, {"type"}), type);
    }
    // Blanks around type and server go, the type becomes lower case, and the brackets around the
    // IPv6 address are removed. Port 65535 is the highest one accepted.
    auto r = sanitize_outbound(
        *parse_json(R"({"type":" VLESS\t","server":" [2001:db8::1] ","server_port":65535})"), false);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(*r,
              *parse_json(R"({"type":"vless","tag":"proxy","server":"2001:db8::1","server_port":65535})"));
    // Unlike the type, the server keeps its letter case.
    r = sanitize_outbound(*parse_json(R"({"type":"trojan","server":"Example.COM","server_port":1})"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(json_at(*r, {"server"}), "Example.COM");
    for (const char* server : {"[[2001:db8::1]]", "::ffff:1.2.3.4", "ff02::1", "192.1.0.1", "203.1.0.1",
                               "1.2.3", "01.2.3.4", "192.0.5.1", "198.51.7.7", "203.0.200.1"}) {
        EXPECT_TRUE(
            sanitize_outbound(Json{{"type", "vless"}, {"server", server}, {"server_port", 8443}}, false))
            << server;
    }
}

TEST(SanitizeOutbound, TagAndDetour) {
    struct TagCase {
        const char* input;
        bool allow;
        const char* tag;
        bool detour;
    };
    // Three tags survive, in exact letter case: proxy, chain-entry and chain-exit; other values
    // become proxy. A detour stays only if it is allowed, the resulting tag is chain-exit and the
    // detour is exactly chain-entry. So "Chain-Exit" first turns into proxy and then loses its
    // detour as well, and chain-entry cannot be sent through itself.
    const TagCase cases[] = {
        {R"("tag":"chain-exit","detour":"chain-entry")", true, "chain-exit", true},
        {R"("tag":"chain-exit","detour":"chain-entry")", false, "chain-exit", false},
        {R"("tag":"proxy","detour":"chain-entry")", true, "proxy", false},
        {R"("tag":"chain-entry","detour":"chain-entry")", true, "chain-entry", false},
        {R"("tag":"chain-exit","detour":"proxy")", true, "chain-exit", false},
        {R"("tag":"chain-exit","detour":"Chain-Entry")", true, "chain-exit", false},
        {R"("tag":"Chain-Exit","detour":"chain-entry")", true, "proxy", false},
        {R"("tag":"other")", true, "proxy", false},
        {R"("tag":5)", true, "proxy", false},
        {R"("detour":"chain-entry")", true, "proxy", false},
    };
    for (const auto& c : cases) {
        auto r = sanitize_outbound(outbound(c.input), c.allow);
        ASSERT_TRUE(r) << c.input;
        EXPECT_EQ(json_at(*r, {"tag"}), c.tag) << c.input;
        // Presence is checked apart from the value, so a detour that should be gone is caught even
        // if its text is right.
        EXPECT_EQ(r->contains("detour"), c.detour) << c.input;
        if (c.detour) {
            EXPECT_EQ(json_at(*r, {"detour"}), "chain-entry");
        }
    }
}

TEST(SanitizeOutbound, TopLevelMembers) {
    // The two lengths on either side of the limit: 512 bytes are kept, and 513 drop the member
    // instead of cutting it short.
    const std::string s512 = str(512);
    const std::string s513 = str(513);
    // The same seventeen members are offered to each of the ten protocols. Their values are all
    // acceptable in themselves, so whatever is missing from a result was dropped because of the
    // protocol. The line breaks inside the literal are plain white space to JSON.
    const std::string every_string = R"("uuid":"u","password":"p","method":"m","username":"n","flow":"f",
        "security":"s","network":"tcp","packet_encoding":"xudp","auth_str":"a","congestion_control":"bbr",
        "udp_relay_mode":"quic","idle_session_check_interval":"30s","idle_session_timeout":"30s",
        "heartbeat":"10s","hop_interval":"30s","version":"5","plugin_opts":"o")";
    // A member can go for its protocol or for its value, so a row has to be read with its type. In
    // "durations", hop_interval goes because tuic has none, not because of 1.5s. A duration needs
    // a unit: "500ms" stays, "10" and "0" do not. In server_ports unfit entries are removed one by
    // one, ranges use a colon, at most eight entries stay, and a list left with none is dropped.
    // For hysteria2 obfs is an object whose missing or mistyped password becomes empty, but an
    // overlong one drops the whole object; for hysteria it is a text.
    const Case cases[] = {
        // Each protocol keeps the strings its engine options have.
        {"vless strings", every_string, R"("uuid":"u","flow":"f","network":"tcp","packet_encoding":"xudp")"},
        {"vmess strings", every_string,
         R"("uuid":"u","security":"s","network":"tcp","packet_encoding":"xudp")", "vmess"},
        {"trojan strings", every_string, R"("password":"p","network":"tcp")", "trojan"},
        {"shadowsocks strings", every_string,
         R"("password":"p","method":"m","network":"tcp","plugin_opts":"o")", "shadowsocks"},
        {"anytls strings", every_string,
         R"("password":"p","idle_session_check_interval":"30s","idle_session_timeout":"30s")", "anytls"},
        {"hysteria strings", every_string, R"("auth_str":"a","network":"tcp","hop_interval":"30s")",
         "hysteria"},
        {"hysteria2 strings", every_string, R"("password":"p","network":"tcp","hop_interval":"30s")",
         "hysteria2"},
        {"tuic strings", every_string,
         R"("uuid":"u","password":"p","network":"tcp","congestion_control":"bbr","udp_relay_mode":"quic",
          "heartbeat":"10s")",
         "tuic"},
        {"socks strings", every_string, R"("username":"n","password":"p","network":"tcp","version":"5")",
         "socks"},
        {"http strings", every_string, R"("username":"n","password":"p")", "http"},
        {"512-byte password kept", R"("password":")" + s512 + "\"", R"("password":")" + s512 + "\"",
         "trojan"},
        {"513-byte password dropped", R"("password":")" + s513 + "\"", "", "trojan"},
        {"non-string strings dropped", R"("uuid":1,"password":null,"method":["a"])", "", "tuic"},
        // Texts the engine reads as a duration or a network must be one.
        {"durations", R"("heartbeat":"1h30m","hop_interval":"1.5s")", R"("heartbeat":"1h30m")", "tuic"},
        {"not durations", R"("heartbeat":"10","idle_session_timeout":"5 s","idle_session_check_interval":"")",
         "", "anytls"},
        {"more durations", R"("hop_interval":"500ms","idle_session_timeout":"0")",
         R"("hop_interval":"500ms")", "hysteria2"},
        {"networks", R"("network":"udp")", R"("network":"udp")", "socks"},
        {"not networks", R"("network":"tcp,udp")", "", "socks"},
        {"plugin values", R"("plugin":"v2ray-plugin")", R"("plugin":"v2ray-plugin")", "shadowsocks"},
        {"plugin other", R"("plugin":"simple-obfs")", "", "shadowsocks"},
        {"plugin on another protocol", R"("plugin":"obfs-local","plugin_opts":"obfs=http")", "", "trojan"},
        {"counts", R"("alter_id":100000,"up_mbps":0,"down_mbps":50,"min_idle_session":3)",
         R"("alter_id":100000)", "vmess"},
        {"hysteria counts", R"("alter_id":1,"up_mbps":0,"down_mbps":50,"min_idle_session":3)",
         R"("up_mbps":0,"down_mbps":50)", "hysteria"},
        {"anytls counts", R"("alter_id":1,"up_mbps":0,"min_idle_session":3)", R"("min_idle_session":3)",
         "anytls"},
        {"counts out of range", R"("up_mbps":-1,"down_mbps":1.5)", "", "hysteria2"},
        {"alter_id out of range", R"("alter_id":100001)", "", "vmess"},
        {"min_idle_session mistyped", R"("min_idle_session":"3")", "", "anytls"},
        {"flags", R"("udp_over_stream":false,"zero_rtt_handshake":true)",
         R"("udp_over_stream":false,"zero_rtt_handshake":true)", "tuic"},
        {"flags mistyped", R"("udp_over_stream":1,"zero_rtt_handshake":"true")", "", "tuic"},
        {"flags on another protocol", R"("udp_over_stream":false,"zero_rtt_handshake":true)", ""},
        {"unknown members",
         R"("dial_fields":{"a":1},"bind_interface":"eth0","routing_mark":1,"domain_strategy":"x")", ""},
        {"server_ports first eight", R"("server_ports":["1","2","3","4","5","6","7","8","9","10"])",
         R"("server_ports":["1","2","3","4","5","6","7","8"])", "hysteria2"},
        {"server_ports ranges", R"("server_ports":["2000:3000","2000-3000",5,"443"])",
         R"("server_ports":["2000:3000","443"])", "hysteria"},
        {"server_ports only dashes", R"("server_ports":["1-2","3-4"])", "", "hysteria2"},
        {"server_ports one empty", R"("server_ports":[""])", R"("server_ports":[""])", "hysteria2"},
        {"server_ports too long", R"("server_ports":[")" + std::string(33, '1') + R"("])", "", "hysteria2"},
        {"server_ports not a list", R"("server_ports":"443")", "", "hysteria2"},
        {"server_ports on another protocol", R"("server_ports":["443"])", "", "tuic"},
        {"obfs", R"("obfs":{"type":"salamander","password":"pw","x":1})",
         R"("obfs":{"type":"salamander","password":"pw"})", "hysteria2"},
        {"obfs type only", R"("obfs":{"type":"salamander"})", R"("obfs":{"type":"salamander","password":""})",
         "hysteria2"},
        {"obfs password mistyped", R"("obfs":{"type":"t","password":5})",
         R"("obfs":{"type":"t","password":""})", "hysteria2"},
        {"obfs long password", R"("obfs":{"type":"t","password":")" + str(257) + "\"}", "", "hysteria2"},
        {"obfs long type", R"("obfs":{"type":")" + str(33) + "\"}", "", "hysteria2"},
        {"obfs without type", R"("obfs":{"password":"p"})", "", "hysteria2"},
        {"obfs as text", R"("obfs":"salamander")", "", "hysteria2"},
        // Hysteria's obfuscation is a password text.
        {"hysteria obfs", R"("obfs":"xplus")", R"("obfs":"xplus")", "hysteria"},
        {"hysteria obfs at its limit", R"("obfs":")" + str(256) + "\"", R"("obfs":")" + str(256) + "\"",
         "hysteria"},
        {"hysteria obfs too long", R"("obfs":")" + str(257) + "\"", "", "hysteria"},
        {"hysteria obfs object", R"("obfs":{"type":"xplus","password":"p"})", "", "hysteria"},
        {"obfs on another protocol", R"("obfs":{"type":"salamander","password":"p"})", "", "tuic"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(SanitizeOutbound, Tls) {
    // A tls object always yields "enabled", and only the boolean false turns it off; the text "no"
    // counts as on. An insecure of false is left out. An active reality block needs uTLS, so it is
    // added with the chrome fingerprint, or switched on with the fingerprint given, such as ios.
    // With reality disabled nothing is added. A mistyped short_id becomes empty, while one of 33
    // bytes drops the whole reality block, and the uTLS it would have brought.
    const Case cases[] = {
        {"empty", R"("tls":{})", R"("tls":{"enabled":true})"},
        {"enabled as text", R"("tls":{"enabled":"no"})", R"("tls":{"enabled":true})"},
        {"disabled", R"("tls":{"enabled":false,"insecure":false})", R"("tls":{"enabled":false})"},
        {"insecure", R"("tls":{"insecure":true})", R"("tls":{"enabled":true,"insecure":true})"},
        {"not an object", R"("tls":true)", ""},
        {"server_name", R"("tls":{"server_name":"sni.example"})",
         R"("tls":{"enabled":true,"server_name":"sni.example"})"},
        {"server_name empty", R"("tls":{"server_name":""})", R"("tls":{"enabled":true,"server_name":""})"},
        {"server_name 253", R"("tls":{"server_name":")" + str(253) + "\"}",
         R"("tls":{"enabled":true,"server_name":")" + str(253) + "\"}"},
        {"server_name 254", R"("tls":{"server_name":")" + str(254) + "\"}", R"("tls":{"enabled":true})"},
        {"server_name blank", R"("tls":{"server_name":"a b"})", R"("tls":{"enabled":true})"},
        {"server_name slash", R"("tls":{"server_name":"a/b"})", R"("tls":{"enabled":true})"},
        {"server_name backslash", R"("tls":{"server_name":"a\\b"})", R"("tls":{"enabled":true})"},
        {"alpn", R"("tls":{"alpn":["h2","",3,")" + str(33) + R"("]})",
         R"("tls":{"enabled":true,"alpn":["h2"]})"},
        {"alpn none pass", R"("tls":{"alpn":[""]})", R"("tls":{"enabled":true})"},
        {"utls", R"("tls":{"utls":{"fingerprint":"chrome","x":1}})",
         R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}})"},
        {"utls disabled", R"("tls":{"utls":{"enabled":false,"fingerprint":"chrome"}})",
         R"("tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"chrome"}})"},
        {"utls long fingerprint", R"("tls":{"utls":{"fingerprint":")" + str(49) + "\"}}",
         R"("tls":{"enabled":true})"},
        {"utls without fingerprint", R"("tls":{"utls":{"enabled":true}})", R"("tls":{"enabled":true})"},
        // The engine refuses reality without uTLS.
        {"reality", R"("tls":{"reality":{"public_key":"pk","short_id":"ab"}})",
         R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},
          "reality":{"enabled":true,"public_key":"pk","short_id":"ab"}})"},
        {"reality with uTLS", R"("tls":{"utls":{"fingerprint":"ios"},"reality":{"public_key":"pk"}})",
         R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"ios"},
          "reality":{"enabled":true,"public_key":"pk","short_id":""}})"},
        {"reality with uTLS off",
         R"("tls":{"utls":{"enabled":false,"fingerprint":"ios"},"reality":{"public_key":"pk"}})",
         R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"ios"},
          "reality":{"enabled":true,"public_key":"pk","short_id":""}})"},
        {"reality without short_id", R"("tls":{"reality":{"enabled":false,"public_key":"pk"}})",
         R"("tls":{"enabled":true,"reality":{"enabled":false,"public_key":"pk","short_id":""}})"},
        {"reality short_id mistyped", R"("tls":{"reality":{"public_key":"pk","short_id":7}})",
         R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},
          "reality":{"enabled":true,"public_key":"pk","short_id":""}})"},
        {"reality long short_id", R"("tls":{"reality":{"public_key":"pk","short_id":")" + str(33) + "\"}}",
         R"("tls":{"enabled":true})"},
        {"reality long key", R"("tls":{"reality":{"public_key":")" + str(129) + "\"}}",
         R"("tls":{"enabled":true})"},
        {"unknown tls member", R"("tls":{"certificate":"x","ech":{"enabled":true}})",
         R"("tls":{"enabled":true})"},
        {"tls on a protocol without", R"("tls":{"enabled":true})", "", "shadowsocks"},
        {"tls on socks", R"("tls":{"enabled":true})", "", "socks"},
        {"tls on http", R"("tls":{"enabled":true})", R"("tls":{"enabled":true})", "http"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(SanitizeOutbound, Transport) {
    // The transport type is lower-cased but not trimmed, unlike the outbound's own type: "WS"
    // becomes ws, while " ws" drops the transport. Each type keeps its own members, so a host is
    // lost on ws and grpc but kept on http and httpupgrade. On http it may be a list, filtered
    // entry by entry; httpupgrade takes a text only. Of the headers only Host stays, in exactly
    // that spelling, and if it is absent the headers member goes too.
    const Case cases[] = {
        {"ws", R"("transport":{"type":"WS","path":"/p","headers":{"Host":"h.example","X-A":"b"},
          "max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})",
         R"("transport":{"type":"ws","path":"/p","headers":{"Host":"h.example"},"max_early_data":2048,
          "early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {"grpc",
         R"("transport":{"type":"grpc","service_name":"svc","path":"/svc","host":"h","headers":{"Host":"h"}})",
         R"("transport":{"type":"grpc","service_name":"svc"})"},
        {"ws without host", R"("transport":{"type":"ws","host":"h.example","service_name":"s"})",
         R"("transport":{"type":"ws"})"},
        {"httpupgrade",
         R"("transport":{"type":"httpupgrade","host":"h.example","path":"/u","max_early_data":1})",
         R"("transport":{"type":"httpupgrade","host":"h.example","path":"/u"})"},
        {"httpupgrade host list", R"("transport":{"type":"httpupgrade","host":["h.example"]})",
         R"("transport":{"type":"httpupgrade"})"},
        {"transport on a protocol without", R"("transport":{"type":"ws"})", "", "hysteria2"},
        {"leading blank in type", R"("transport":{"type":" ws"})", ""},
        {"unknown type", R"("transport":{"type":"tcp"})", ""},
        {"type missing", R"("transport":{"path":"/"})", ""},
        {"host long string", R"("transport":{"type":"http","host":")" + str(300) + "\"}",
         R"("transport":{"type":"http"})"},
        {"host list", R"("transport":{"type":"http","host":["a.example",1,")" + str(254) + R"("]})",
         R"("transport":{"type":"http","host":["a.example"]})"},
        {"host list none pass", R"("transport":{"type":"http","host":[1]})",
         R"("transport":{"type":"http"})"},
        {"headers without Host", R"("transport":{"type":"ws","headers":{"host":"lower"}})",
         R"("transport":{"type":"ws"})"},
        {"limits",
         R"("transport":{"type":"httpupgrade","path":")" + str(513) + R"(","service_name":")" + str(257) +
             R"(","max_early_data":65537,"early_data_header_name":")" + str(65) + "\"}",
         R"("transport":{"type":"httpupgrade"})"},
        {"ws at limits", R"("transport":{"type":"ws","max_early_data":65536})",
         R"("transport":{"type":"ws","max_early_data":65536})"},
        {"quic has no members", R"("transport":{"type":"quic","max_early_data":1,"path":"/","host":"h"})",
         R"("transport":{"type":"quic"})"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(SanitizeOutbound, Multiplex) {
    // The block stays only if at least one acceptable member is left. An empty one therefore
    // disappears, where an empty tls object would become enabled, and an explicit enabled of false
    // is kept because it is a value of its own. Counts run from 0 to 1024 inclusive, so 1025 is
    // dropped, and with the mistyped padding gone as well nothing remains. The last rows show that
    // the protocol is decisive: shadowsocks keeps the block that hysteria2, tuic, anytls and http
    // lose.
    const Case cases[] = {
        {"disabled kept", R"("multiplex":{"enabled":false})", R"("multiplex":{"enabled":false})"},
        {"empty", R"("multiplex":{})", ""},
        {"unknown protocol only", R"("multiplex":{"protocol":"mux.cool"})", ""},
        {"full", R"("multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4,"min_streams":0,
          "max_streams":1024,"padding":true,"brutal":{}})",
         R"("multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4,"min_streams":0,
          "max_streams":1024,"padding":true})"},
        {"over limits", R"("multiplex":{"max_connections":1025,"padding":"yes"})", ""},
        {"not an object", R"("multiplex":true)", ""},
        {"shadowsocks", R"("multiplex":{"enabled":true})", R"("multiplex":{"enabled":true})", "shadowsocks"},
        {"hysteria2 has none", R"("multiplex":{"enabled":true})", "", "hysteria2"},
        {"tuic has none", R"("multiplex":{"enabled":true})", "", "tuic"},
        {"anytls has none", R"("multiplex":{"enabled":true})", "", "anytls"},
        {"http has none", R"("multiplex":{"enabled":true})", "", "http"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(SanitizeOutbound, InputIsNotModified) {
    // The input holds members that the sanitiser has to drop, x and the number in alpn, as well as
    // a tag and a detour that stay. Filtering in place would therefore show up as a difference
    // from the copy.
    const Json input = outbound(R"("tag":"chain-exit","detour":"chain-entry","x":1,"tls":{"alpn":[1]})");
    const Json copy = input;
    // The call must succeed for the comparison to mean anything, since a refusal could return
    // before any member is touched.
    ASSERT_TRUE(sanitize_outbound(input, true));
    EXPECT_EQ(input, copy);
}
