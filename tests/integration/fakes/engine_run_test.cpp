// `sing-box run` of the stand-in engine, with real traffic to the fake endpoints through each of
// the mixed inbound's handshakes, routed by the document's rules, and the engine's log lines.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

#include "documents.h"
#include "support/fakes.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace kavro::fakes;

namespace {

const Environment kLoopbackNames = {{"KAVRO_FAKE_ENGINE_HOSTS", "*.kavro.test=127.0.0.1"},
                                    {"KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1"}};

// Works on its own copy of `env`, so kLoopbackNames stays as it is for the other tests. Entries
// are appended without looking for duplicates: a name already in `env` would stand there twice, so
// callers add only names it lacks.
Environment with(Environment env, const Environment& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Reads the effective capability mask of the test process, a hexadecimal number, and picks bit 12,
// which is CAP_NET_ADMIN on Linux: a mask of 0x3000 shifted by 12 is 3, whose lowest bit is 1, so
// true. The tab after "CapEff:" does no harm, as stoull skips leading white space. Without the
// file or the line the answer is false.
bool has_net_admin() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
    }
    return false;
}

// A SOCKS5 CONNECT by hand to 127.0.0.1:`target` through the engine at `proxy`: the socket once the
// engine has answered (-1 when it could not be reached), and the answer's reply code.
struct SocksConnection {
    // Owned by this object and closed by its destructor; -1 means there is nothing to close.
    // Copying is deleted because two copies would close the same descriptor twice.
    int fd = -1;
    // Stays -1 until a whole answer has been read, so any value from 0 up says that the engine did
    // answer, and 0 that it reported success.
    int reply = -1;
    SocksConnection() = default;
    SocksConnection(const SocksConnection&) = delete;
    SocksConnection& operator=(const SocksConnection&) = delete;
    ~SocksConnection() {
        if (fd >= 0) ::close(fd);
    }

    // MSG_NOSIGNAL turns a write to a connection the engine has closed into a false result;
    // without it SIGPIPE would end the whole test program. A partial write counts as a failure
    // too, since there is no loop to send the rest.
    bool send_text(const std::string& text) const {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to `n` bytes, fewer at the end of the stream or after the socket's read time-out.
    std::string receive(std::size_t n) const {
        std::string out;
        char chunk[4096];
        while (out.size() < n) {
            // Asks for no more than is still missing, so bytes beyond `n` stay in the socket for
            // the next call. The handshake depends on it: it reads 2 bytes, then 10, and what
            // follows belongs to the test.
            const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
            // Zero is the end of the stream, a negative value an error or the read time-out.
            // Either way the caller gets what had arrived and tells the difference by its length.
            if (got <= 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }
};

// Speaks the handshake itself instead of using curl, so that a test decides when the first bytes
// after the answer are sent, or whether any are. Every early return hands back the connection with
// `reply` still -1, and the descriptor is closed with it.
std::unique_ptr<SocksConnection> socks_connect_loopback(std::uint16_t proxy, std::uint16_t target) {
    auto c = std::make_unique<SocksConnection>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A bound on every read, so that a stand-in that never answers fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(proxy);
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return c;
    // The greeting: version 5, one method offered, no authentication. The length is given because
    // the text holds a zero byte, at which a string built from the bare literal would end.
    std::string request("\x05\x01\x00", 3);
    request += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes in network order, high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    request += static_cast<char>(target >> 8);
    request += static_cast<char>(target & 0xFF);
    // The operands run from left to right: the request is sent first, then the two bytes of the
    // method choice are read. Anything but version 5 with no authentication leaves `reply` at -1.
    if (!c->send_text(request) || c->receive(2) != std::string("\x05\x00", 2)) return c;
    // An answer carrying an IPv4 address has 10 bytes: version, reply code, reserved, address
    // type, 4 of address and 2 of port.
    const std::string answer = c->receive(10);
    // The cast through unsigned char keeps codes from 0x80 up positive, so none of them can be
    // taken for the -1 of a missing answer.
    if (answer.size() == 10) c->reply = static_cast<unsigned char>(answer[1]);
    return c;
}

// How often the log holds `line`.
std::size_t count_of(const std::string& log, const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

// The fake endpoints are started once and shared by all tests of the suite, while each test starts
// engines of its own in scratch directories of its own. What the endpoints log therefore adds up
// across tests, whereas an engine's log belongs to the one run.
class StandInRun : public ::testing::Test {
  protected:
    // The directory comes first, as the endpoints are started in it. When they do not start, the
    // fatal assertion returns from here with `server_` still null.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("run-endpoints");
        auto started = FakeEndpoints::start(dir_->path());
        ASSERT_TRUE(started) << started.message();
        // Ownership passes to the static pointer, which has to outlive this function;
        // TearDownTestSuite deletes it.
        server_ = started->release();
    }
    // The reverse of the set-up: the endpoints go before the directory they were started in. If
    // the set-up ended early, `server_` is null and deleting it does nothing.
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }

    // Starts the engine and waits until `port` accepts connections.
    EngineRun start(const ScratchDir& dir, const Json& doc, std::uint16_t port,
                    const Environment& env = kLoopbackNames) {
        auto run = EngineRun::start(dir.path(), doc, {env});
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has to return one.
        EXPECT_TRUE(run) << run.message();
        auto end = std::chrono::steady_clock::now() + 30s;
        // Every round waits up to 100 ms for the port and then looks at the process, so an engine
        // that ends during start-up is reported at once with its log, not after the full 30
        // seconds.
        while (!wait_for_port(port, 100ms)) {
            if (run->process().try_wait() || std::chrono::steady_clock::now() > end) {
                // Records a failure without ending the test: the engine is still returned, and the
                // caller's own assertions run after it.
                ADD_FAILURE() << "the engine does not listen on " << port << "\n" << run->log();
                break;
            }
        }
        // The engine is held inside the local result, so it is not moved out implicitly; the
        // explicit move hands it over.
        return std::move(*run);
    }

    // Carries the endpoints' CA file, so that curl can verify their certificates for https
    // addresses. Callers change the returned request where a case needs a CONNECT tunnel, a
    // shorter time-out or local names.
    CurlRequest through(const std::string& proxy, const std::string& url) {
        CurlRequest r;
        r.proxy = proxy;
        r.url = url;
        r.ca_file = server_->ca_file();
        return r;
    }

    static std::string http_proxy(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
    // The "h" in curl's socks5h scheme leaves the name to the proxy, so the engine receives the
    // host name and its domain rules can match. With plain socks5 curl resolves the name first and
    // the engine sees an address.
    static std::string socks_proxy(std::uint16_t port) {
        return "socks5h://127.0.0.1:" + std::to_string(port);
    }

    // Static because GoogleTest makes a new fixture object for each test, while these have to last
    // for the suite. Both are null outside the time between set-up and tear-down.
    static inline ScratchDir* dir_ = nullptr;
    static inline FakeEndpoints* server_ = nullptr;
};

}  // namespace

// One engine serves all the cases, which differ in how the client names its target. A case passes
// when the answer came from the right endpoint and the log shows the outbound that the rules call
// for.
TEST_F(StandInRun, ForwardsEachHandshakeThroughTheRoutedOutbound) {
    ScratchDir dir("run-forward");
    std::uint16_t port = free_port();
    Json doc = connection_document(Json::array({vless("proxy", "fast.kavro.test")}), port);
    // Takes cn.kavro.test out directly; www, trace and sub match no such suffix and are expected
    // at the proxy outbound.
    doc["route"]["rules"].push_back(
        {{"action", "route"}, {"domain_suffix", {"cn.kavro.test"}}, {"outbound", "direct"}});
    EngineRun engine = start(dir, doc, port,
                             with(kLoopbackNames, {{"KAVRO_FAKE_ENGINE_RECORD", (dir / "record").string()}}));
    std::string https_port = std::to_string(server_->https_port());
    std::string http_port = std::to_string(server_->http_port());

    // One request and what it must lead to. `tunnel` asks curl for CONNECT even with plain HTTP,
    // which it would otherwise send to an HTTP proxy in absolute form; that is the one difference
    // in kind between the second and the third case.
    struct Case {
        const char* name;
        std::string proxy;
        bool tunnel;
        std::string url;
        long status;
        std::string body_has;
        std::string log_line;
    } cases[] = {
        {"HTTP CONNECT", http_proxy(port), false, server_->https_url("/generate_204", "www.kavro.test"), 204,
         "", "outbound/vless[proxy]: outbound connection to www.kavro.test:" + https_port},
        {"absolute form", http_proxy(port), false, server_->http_url("/cdn-cgi/trace", "trace.kavro.test"),
         200, "ip=127.0.0.1", "outbound/vless[proxy]: outbound connection to trace.kavro.test:" + http_port},
        {"CONNECT for plain HTTP", http_proxy(port), true, server_->http_url("/sub", "sub.kavro.test"), 200,
         "vless://", "outbound/vless[proxy]: outbound connection to sub.kavro.test:" + http_port},
        {"SOCKS5 by name", socks_proxy(port), false,
         server_->https_url("/__down?bytes=12345", "cn.kavro.test"), 200, std::string(16, 'a'),
         "outbound/direct[direct]: outbound connection to cn.kavro.test:" + https_port},
        {"SOCKS5 by address", "socks5://127.0.0.1:" + std::to_string(port), false,
         server_->http_url("/?format=json", "127.0.0.1"), 200, "{\"ip\":\"127.0.0.1\"}",
         "outbound/direct[direct]: outbound connection to 127.0.0.1:" + http_port},
    };
    for (const auto& c : cases) {
        CurlRequest r = through(c.proxy, c.url);
        r.tunnel = c.tunnel;
        auto answer = curl_request(r);
        // Fatal, since the lines below read the answer.
        ASSERT_TRUE(answer) << c.name << ": " << answer.message() << "\n" << engine.log();
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_NE(answer->body.find(c.body_has), std::string::npos)
            << c.name << ": " << answer->body.substr(0, 200);
        // The log is written by another process and may lag behind the answer, so the line is
        // waited for, not looked up once.
        EXPECT_TRUE(wait_for_text(engine.log_file(), c.log_line, 10s)) << c.name << "\n" << engine.log();
    }

    // Read after the loop has seen all its outbound lines, so the checks below can work on one
    // snapshot without waiting again.
    std::string log = engine.log();
    EXPECT_NE(log.find("INFO[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:" +
                       std::to_string(port)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sing-box started"), std::string::npos);
    EXPECT_NE(log.find("inbound/mixed[mixed-in]: inbound connection to www.kavro.test:" + https_port),
              std::string::npos);
    // Names the engine resolves itself appear as DNS exchanges, before the outbound line.
    auto dns = log.find("dns: exchanged A cn.kavro.test. 60 IN A 127.0.0.1");
    ASSERT_NE(dns, std::string::npos) << log;
    // Compares positions in the text. The loop has already waited for this outbound line, so the
    // second find has a real position to give and not npos, which would be greater than anything.
    EXPECT_LT(dns, log.find("outbound/direct[direct]: outbound connection to cn.kavro.test"));
    // A connection through the vless outbound passes the name on, so a lookup of www here would
    // mean that the engine resolved a name it should leave to the server.
    EXPECT_EQ(log.find("dns: exchanged A www.kavro.test"), std::string::npos)
        << "the proxy server resolves it";

    // The requests reached the endpoints with the names the client used.
    auto seen = server_->request_log("/sub");
    ASSERT_TRUE(seen) << seen.message();
    // Must hold before `back()` is used, which has no meaning on an empty list.
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ(json_at(seen->back(), {"host"}), "sub.kavro.test:" + http_port);

    // The record names the command line, the working directory and the document as written.
    const auto records = engine_records(dir / "record");
    ASSERT_FALSE(records.empty());
    const Json& record = records.front();
    // The recorded arguments begin after the program's own name.
    EXPECT_EQ(json_at(record, {"args"}), Json({"run", "-c", (dir / "config.json").string()}));
    EXPECT_EQ(json_at(record, {"cwd"}), dir.path().string());
    // Compared as text, not as parsed JSON, so a change in spacing or in the order of keys would
    // show as well.
    EXPECT_EQ(json_at(record, {"config"}), read_file(dir / "config.json"));
}

// The first rule that decides a connection wins, so the order of the list is part of what is
// tested. Hosts are chosen so that each points to one rule, and a second inbound gives one of the
// hosts another way in.
TEST_F(StandInRun, RoutesByTheDocumentsRules) {
    ScratchDir dir("run-rules");
    std::uint16_t port = free_port();
    std::uint16_t second = free_port();
    // Has to be on disk before the engine starts, as the document refers to it by path.
    write_file(dir / "source-set.json", R"({"version": 2, "rules": [{"domain": ["src.kavro.test"]}]})");
    Json doc = connection_document(Json::array({vless("proxy", "fast.kavro.test"),
                                                {{"tag", "alt"},
                                                 {"type", "trojan"},
                                                 {"server", "fast2.kavro.test"},
                                                 {"server_port", 443},
                                                 {"password", "p"}},
                                                {{"tag", "block"}, {"type", "block"}}}),
                                   port);
    doc["inbounds"].push_back(
        {{"listen", "127.0.0.1"}, {"listen_port", second}, {"tag", "second-in"}, {"type", "mixed"}});
    doc["route"]["rule_set"] = {
        {{"tag", "inline-set"}, {"type", "inline"}, {"rules", {{{"domain_suffix", {"ruleset.kavro.test"}}}}}},
        {{"tag", "source-set"},
         {"type", "local"},
         {"format", "source"},
         {"path", (dir / "source-set.json").string()}}};
    Json& rules = doc["route"]["rules"];
    Json by_address = {{"action", "route"}, {"ip_cidr", {"127.0.0.1/32"}}, {"outbound", "alt"}};
    rules.insert(rules.begin() + 2, by_address);
    // The inbound rule stands first, so exact.kavro.test arriving at the second port goes to alt
    // although a later rule names it for direct. The leading dot in ".sub.kavro.test" takes
    // deep.sub.kavro.test but not sub.kavro.test. In the logical rule y.and.kavro.test has the
    // suffix and no "x", which the inversion makes a match, so it goes direct; x.and.kavro.test
    // fails the second half and falls through to the proxy.
    for (Json rule : Json::array({
             {{"inbound", {"second-in"}}, {"outbound", "alt"}},
             {{"domain", {"exact.kavro.test"}}, {"outbound", "direct"}},
             {{"domain_keyword", {"video"}}, {"outbound", "alt"}},
             {{"domain_suffix", {".sub.kavro.test"}}, {"outbound", "direct"}},
             {{"rule_set", {"inline-set"}}, {"outbound", "alt"}},
             {{"rule_set", "source-set"}, {"outbound", "direct"}},
             {{"action", "reject"}, {"domain", {"ads.kavro.test"}}},
             {{"domain", {"blocked.kavro.test"}}, {"outbound", "block"}},
             {{"domain", {"lost.kavro.test"}}, {"outbound", "nowhere"}},
             {{"process_name", {"curl"}}, {"outbound", "block"}},
             {{"type", "logical"},
              {"mode", "and"},
              {"rules",
               {{{"domain_suffix", {"and.kavro.test"}}}, {{"domain_keyword", {"x"}}, {"invert", true}}}},
              {"outbound", "direct"}},
         })) {
        // The rules above leave out the action where it is "route"; the reject rule brings its own
        // and keeps it. The loop variable is a copy, so it can be completed here.
        if (!rule.contains("action")) rule["action"] = "route";
        rules.push_back(rule);
    }
    EngineRun engine = start(dir, doc, port);
    // `start` has waited for the first port only.
    ASSERT_TRUE(wait_for_port(second, 30s));

    // A served connection is known by its outbound, from which the expected log line is put
    // together below. `log_line` is filled in just for the refused ones, whose reasons are worded
    // differently. That other.kavro.test reaches the proxy also shows that the process_name rule
    // before the end of the list did not catch these requests.
    struct Case {
        std::string host;
        std::uint16_t via;
        std::string outbound;  // empty: refused
        std::string log_line;
    } cases[] = {
        {"exact.kavro.test", port, "outbound/direct[direct]", ""},
        {"exact.kavro.test", second, "outbound/trojan[alt]", ""},
        {"a.video.kavro.test", port, "outbound/trojan[alt]", ""},
        {"deep.sub.kavro.test", port, "outbound/direct[direct]", ""},
        {"sub.kavro.test", port, "outbound/vless[proxy]", ""},
        {"www.ruleset.kavro.test", port, "outbound/trojan[alt]", ""},
        {"src.kavro.test", port, "outbound/direct[direct]", ""},
        {"y.and.kavro.test", port, "outbound/direct[direct]", ""},
        {"x.and.kavro.test", port, "outbound/vless[proxy]", ""},
        {"other.kavro.test", port, "outbound/vless[proxy]", ""},
        {"127.0.0.1", port, "outbound/trojan[alt]", ""},
        {"ads.kavro.test", port, "", "router: rejected connection to ads.kavro.test"},
        {"blocked.kavro.test", port, "", "outbound/block[block]: blocked connection to blocked.kavro.test"},
        // The engine accepts a rule naming an outbound it does not have; each such connection fails.
        {"lost.kavro.test", port, "", "outbound not found: nowhere"},
    };
    // Plain HTTP through a CONNECT tunnel: the names need no certificate.
    for (const auto& c : cases) {
        // `via` picks the inbound, the URL the host: the same host through two ports may take two
        // outbounds.
        CurlRequest r = through(http_proxy(c.via), server_->http_url("/generate_204", c.host));
        r.tunnel = true;
        auto answer = curl_request(r);
        std::string target = c.host + ":" + std::to_string(server_->http_port());
        // To the client the refusals look alike, a request that fails. The log line tells whether
        // a reject rule, a block outbound or an unknown outbound was the cause.
        if (c.outbound.empty()) {
            EXPECT_FALSE(answer) << c.host;
            EXPECT_TRUE(wait_for_text(engine.log_file(), c.log_line, 10s)) << c.host << "\n" << engine.log();
            continue;
        }
        ASSERT_TRUE(answer) << c.host << ": " << answer.message() << "\n" << engine.log();
        EXPECT_EQ(answer->status, 204) << c.host;
        // The outbound and the target are looked for in one piece, so a line left by an earlier
        // host cannot satisfy this one.
        EXPECT_TRUE(wait_for_text(engine.log_file(), c.outbound + ": outbound connection to " + target, 10s))
            << c.host << " via " << c.via << " should take " << c.outbound << "\n"
            << engine.log();
    }
}

// Two engines in a row: the second sends its connections to the first over SOCKS, over HTTP, or
// through an outbound that itself detours over SOCKS. The client's answer shows that the chain
// carries data, and the two logs show that it took the intended way.
TEST_F(StandInRun, SocksAndHttpOutboundsGoThroughTheirProxies) {
    ScratchDir upstream_dir("run-upstream");
    std::uint16_t upstream_port = free_port();
    // Has no servers of its own and sends what it receives out directly, so an arrival in its log
    // can be followed to the endpoint.
    Json upstream_doc = connection_document(Json::array(), upstream_port, "direct");
    EngineRun upstream = start(upstream_dir, upstream_doc, upstream_port);

    ScratchDir dir("run-chained");
    std::uint16_t port = free_port();
    Json socks = {{"tag", "via-socks"},
                  {"type", "socks"},
                  {"server", "127.0.0.1"},
                  {"server_port", upstream_port},
                  {"version", "5"}};
    Json http = {
        {"tag", "via-http"}, {"type", "http"}, {"server", "127.0.0.1"}, {"server_port", upstream_port}};
    // The same proxy again under a tag of its own, so that the detour names an outbound that no
    // rule chooses.
    Json entry = socks;
    entry["tag"] = "chain-entry";
    Json exit = vless("chain-exit", "fast.kavro.test");
    // chain-exit reaches its server through chain-entry and so through the upstream engine. The
    // upstream log is still expected to name the final target, chain.kavro.test, not the server
    // fast.kavro.test.
    exit["detour"] = "chain-entry";
    Json doc = connection_document(Json::array({socks, http, entry, exit}), port, "chain-exit");
    // Two of the three hosts get a rule. chain.kavro.test gets none and takes the outbound named
    // as the document's default, chain-exit.
    for (auto [suffix, outbound] :
         {std::pair{"socks.kavro.test", "via-socks"}, std::pair{"http.kavro.test", "via-http"}}) {
        doc["route"]["rules"].push_back(
            {{"action", "route"}, {"domain_suffix", {suffix}}, {"outbound", outbound}});
    }
    EngineRun engine = start(dir, doc, port);

    std::string https_port = std::to_string(server_->https_port());
    for (auto [host, outbound] : {std::pair{"socks.kavro.test", "outbound/socks[via-socks]"},
                                  std::pair{"http.kavro.test", "outbound/http[via-http]"},
                                  std::pair{"chain.kavro.test", "outbound/vless[chain-exit]"}}) {
        auto answer =
            curl_request(through(socks_proxy(port), server_->https_url("/__down?bytes=70000", host)));
        ASSERT_TRUE(answer) << host << ": " << answer.message() << "\n"
                            << engine.log() << "\n"
                            << upstream.log();
        EXPECT_EQ(answer->status, 200);
        // The exact size shows that nothing was lost or doubled on the way through both engines,
        // which the status alone would not.
        EXPECT_EQ(answer->body.size(), 70000u);
        std::string target = std::string(host) + ":" + https_port;
        EXPECT_TRUE(wait_for_text(engine.log_file(),
                                  std::string(outbound) + ": outbound connection to " + target, 10s))
            << engine.log();
        // The upstream engine saw the connection arrive and sent it on directly.
        EXPECT_TRUE(wait_for_text(upstream.log_file(),
                                  "inbound/mixed[mixed-in]: inbound connection to " + target, 10s))
            << upstream.log();
        EXPECT_TRUE(wait_for_text(upstream.log_file(),
                                  "outbound/direct[direct]: outbound connection to " + target, 10s))
            << upstream.log();
    }
}

// One engine with an inbound for each simulated server, so choosing a port chooses the server. The
// order of the names matters: `ports[i]` belongs to the i-th of them, and the requests below use
// the numbers 0 to 4.
TEST_F(StandInRun, SimulatedServersBehaveAsTheirNamesSay) {
    ScratchDir dir("run-batch");
    std::vector<std::uint16_t> ports;
    std::vector<std::pair<Json, std::uint16_t>> servers;
    for (const char* server : {"fast.kavro.test", "dead.kavro.test", "slow-300.kavro.test", "drop.kavro.test",
                               "hang.kavro.test"}) {
        ports.push_back(free_port());
        servers.push_back({{{"tag", "proxy"},
                            {"type", "hysteria2"},
                            {"server", server},
                            {"server_port", 443},
                            {"password", "p"}},
                           ports.back()});
    }
    EngineRun engine = start(dir, batch_document(servers), ports[0]);
    // `start` waited for the first port; the others may open a moment later, and a request sent
    // too early would fail for the wrong reason.
    for (auto p : ports) ASSERT_TRUE(wait_for_port(p, 30s));
    std::string url = server_->https_url("/generate_204", "www.kavro.test");

    auto fast = curl_request(through(http_proxy(ports[0]), url));
    ASSERT_TRUE(fast) << fast.message();
    EXPECT_EQ(fast->status, 204);

    auto dead = curl_request(through(http_proxy(ports[1]), url));
    EXPECT_FALSE(dead);

    // Only the lower bound is checked: a busy machine can make the answer later than 300 ms but
    // not earlier. The steady clock is not moved by changes of the system time.
    auto before = std::chrono::steady_clock::now();
    auto slow = curl_request(through(http_proxy(ports[2]), url));
    ASSERT_TRUE(slow) << slow.message();
    EXPECT_EQ(slow->status, 204);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    auto dropped = curl_request(through(socks_proxy(ports[3]), url));
    EXPECT_FALSE(dropped);

    CurlRequest hang = through(http_proxy(ports[4]), url);
    // This request is expected to end by running out of time, so the limit is what the test spends
    // waiting here.
    hang.timeout = 1s;
    EXPECT_FALSE(curl_request(hang));

    // The batch document asks for warnings only: errors are logged, connections are not.
    EXPECT_TRUE(
        wait_for_text(engine.log_file(), "dial tcp dead.kavro.test:443: connect: connection refused", 10s))
        << engine.log();
    // Comes last, when answered requests have given the engine connections it could have logged.
    EXPECT_EQ(engine.log().find("INFO["), std::string::npos) << engine.log();
}

// Three starts with a tun inbound: the privilege really missing, its absence simulated, and the
// privilege present or simulated. The simulated ones let the test cover both outcomes whether or
// not it runs as root.
TEST_F(StandInRun, TunWithoutNetAdminFailsAsTheEngineDoes) {
    Json outbounds = Json::array({vless("proxy", "fast.kavro.test")});
    {
        // Running with the capability (as root), the test takes it away with capsh; without it,
        // the engine lacks it as well.
        ScratchDir dir("run-tun-unprivileged");
        bool drop = has_net_admin();
        // Stops here when the capability would have to be dropped but the tool is not there; the
        // engine would otherwise start with the privilege and the failure expected below would not
        // come.
        ASSERT_TRUE(!drop || !capsh_path().empty()) << "capsh is needed to drop CAP_NET_ADMIN";
        auto run = EngineRun::start(dir.path(), tun_document(outbounds, free_port()), {kLoopbackNames, drop});
        ASSERT_TRUE(run) << run.message();
        auto status = run->process().wait_for(30s);
        ASSERT_TRUE(status) << run->log();
        // Any failing code will do here; the simulated refusal below is held to code 1 and to the
        // whole fatal line.
        EXPECT_NE(status->code, 0);
        EXPECT_NE(run->log().find("operation not permitted"), std::string::npos) << run->log();
    }
    {
        ScratchDir dir("run-tun-deny");
        // "deny" makes the start fail even where the test holds the capability, so nothing has to
        // be dropped.
        auto run = EngineRun::start(dir.path(), tun_document(outbounds, free_port()),
                                    {with(kLoopbackNames, {{"KAVRO_FAKE_ENGINE_TUN", "deny"}})});
        ASSERT_TRUE(run) << run.message();
        auto status = run->process().wait_for(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        EXPECT_NE(
            run->log().find("FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
                            "operation not permitted"),
            std::string::npos)
            << run->log();
    }
    // With the privilege the probe inbound is served.
    Environment env =
        has_net_admin() ? kLoopbackNames : with(kLoopbackNames, {{"KAVRO_FAKE_ENGINE_TUN", "allow"}});
    // Declared before the engine, so it is destroyed after it and the engine does not lose its
    // directory while running.
    ScratchDir dir("run-tun-allowed");
    std::uint16_t port = free_port();
    EngineRun engine = start(dir, tun_document(outbounds, port), port, env);
    auto answer =
        curl_request(through(http_proxy(port), server_->https_url("/generate_204", "www.kavro.test")));
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->status, 204);
    EXPECT_TRUE(wait_for_text(engine.log_file(),
                              "inbound/mixed[mixed-probe-in]: inbound connection to www.kavro.test", 10s));
}

// Start-ups that end by themselves go through `run_to_end`, which gives back the exit code and the
// log. The last two blocks keep the engine running and so start it by other means.
TEST_F(StandInRun, StartUpSwitchesAndFailures) {
    Json doc = connection_document(Json::array({vless("proxy", "fast.kavro.test")}), 0);
    // Uses a new directory for every run, so no log or document is left over from the one before.
    // The log is copied into the result before the directory is removed.
    auto run_to_end = [&](const Json& d, const Environment& env) {
        ScratchDir dir("run-switch");
        auto run = EngineRun::start(dir.path(), d, {env});
        EXPECT_TRUE(run) << run.message();
        auto status = run->process().wait_for(30s);
        EXPECT_TRUE(status);
        // -1 stands for an engine still running after 30 seconds; it equals none of the codes
        // expected below.
        return std::pair{status ? status->code : -1, run->log()};
    };
    // Changes a copy, so `doc` keeps its port 0 for the check of ports chosen by the system.
    auto with_port = [&](std::uint16_t port) {
        Json d = doc;
        d["inbounds"][0]["listen_port"] = port;
        return d;
    };

    std::string tail = "FATAL[0000] start service: initialize cache-file: open cache.db: permission denied\n";
    // Compares the whole log, so the engine must write the given text and nothing besides, then
    // end with code 1.
    EXPECT_EQ(run_to_end(with_port(free_port()), {{"KAVRO_FAKE_ENGINE_RUN_LOG", tail}}), std::pair(1, tail));
    EXPECT_EQ(run_to_end(with_port(free_port()), {{"KAVRO_FAKE_ENGINE_RUN_EXIT", "7"}}),
              std::pair(7, std::string()));

    auto died = run_to_end(with_port(free_port()), {{"KAVRO_FAKE_ENGINE_DIE_AFTER_MS", "200"}});
    // This engine comes up first and ends afterwards, so both the started line and the stopping
    // line must be there.
    EXPECT_EQ(died.first, 1);
    EXPECT_NE(died.second.find("sing-box started"), std::string::npos) << died.second;
    EXPECT_NE(died.second.find("stopping as asked"), std::string::npos) << died.second;

    // Without listen_port, or with 0, the system chooses the port.
    Json no_port = doc;
    no_port["inbounds"][0].erase("listen_port");
    // The engine is told to end after 300 ms, which leaves it time to log the address it listens
    // on before the log is read.
    for (const Json& d : {doc, no_port}) {
        auto chosen = run_to_end(d, {{"KAVRO_FAKE_ENGINE_DIE_AFTER_MS", "300"}});
        const std::string started = "tcp server started at 127.0.0.1:";
        const auto at = chosen.second.find(started);
        ASSERT_NE(at, std::string::npos) << chosen.second;
        // Looks at the two characters after the colon: a port logged as 0 would give "0" and the
        // end of the line, while a chosen one such as 40123 gives "40".
        EXPECT_NE(chosen.second.substr(at + started.size(), 2), "0\n") << chosen.second;
    }

    // A port that is taken: the engine ends at once.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // `sin_port` is still 0, so the system picks a free port, which getsockname then writes into
    // `addr`.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening, not just bound: on Linux a listening socket keeps the port taken even from a
    // program that sets SO_REUSEADDR.
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The port comes back in network order, hence ntohs. The socket stays open until this run is
    // over, as closing it earlier would free the port.
    auto busy = run_to_end(with_port(ntohs(addr.sin_port)), {});
    ::close(taken);
    EXPECT_EQ(busy.first, 1);
    EXPECT_NE(busy.second.find("bind: address already in use"), std::string::npos) << busy.second;

    // Never listening, yet running; a delayed start listens later.
    {
        ScratchDir dir("run-never");
        std::uint16_t port = free_port();
        auto run = EngineRun::start(dir.path(), with_port(port), {{{"KAVRO_FAKE_ENGINE_NEVER_LISTEN", "1"}}});
        ASSERT_TRUE(run);
        // An empty result means that the process has not ended within the 300 ms. Without this,
        // the closed port checked next could simply mean that the engine had died.
        EXPECT_FALSE(run->process().wait_for(300ms));
        EXPECT_FALSE(wait_for_port(port, 100ms));
    }
    {
        ScratchDir dir("run-delayed");
        std::uint16_t port = free_port();
        // `start` keeps trying the port while the process lives, so the delay of 200 ms is waited
        // out like a slow start.
        EngineRun engine =
            start(dir, with_port(port), port,
                  {{"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "200"}, {"KAVRO_FAKE_ENGINE_COLOR", "1"}});
        // The line follows the listener by a moment; its seconds count from the start, which a busy
        // machine can take past the first.
        EXPECT_TRUE(wait_for_text(engine.log_file(), "sing-box started", 30s)) << engine.log();
        // The colour codes enclose the level word alone, and the four digits are left open, so
        // both INFO[0000] and INFO[0012] match once the codes are in place.
        EXPECT_TRUE(std::regex_search(engine.log(),
                                      std::regex(R"(\x1b\[36mINFO\x1b\[0m\[\d{4}\] sing-box started \()")))
            << engine.log();
    }
}

// A connection to an address whose client names a host in its first bytes: a sniff action reads the
// name, and the rules after it match it, while the destination stays the address (so a rule for
// private addresses still sees a private one).
TEST_F(StandInRun, SniffedNamesRouteConnectionsToAddresses) {
    const std::uint16_t http = server_->http_port();
    const std::uint16_t https = server_->https_port();
    // Builds the document with the given sniff action as the first rule, or with that rule removed
    // when there is none. It has to be first, because a name it reads is known only to the rules
    // after it.
    auto document = [&](std::uint16_t port, std::optional<Json> sniff) {
        Json doc = connection_document(Json::array({vless("proxy", "fast.kavro.test"),
                                                    {{"tag", "alt"},
                                                     {"type", "trojan"},
                                                     {"server", "fast2.kavro.test"},
                                                     {"server_port", 443},
                                                     {"password", "p"}}}),
                                       port);
        Json& rules = doc["route"]["rules"];
        if (sniff)
            rules[0] = *sniff;
        else
            rules.erase(rules.begin());
        // Added at the end, behind the rule for private addresses: a connection to an address that
        // counts as private has gone out directly before this suffix is tried.
        rules.push_back(
            {{"action", "route"}, {"domain_suffix", {"sniffed.kavro.test"}}, {"outbound", "alt"}});
        return doc;
    };
    const Json sniff_all = {{"action", "sniff"}};
    // The stand-in servers on 127.0.0.1 play public ones for the rule for private addresses.
    const Environment loopback_public = with(kLoopbackNames, {{"KAVRO_FAKE_ENGINE_PUBLIC", "127.0.0.0/8"}});
    // These prefixes hold the address and not the name, so finding one shows both the outbound
    // taken and that the destination was left unchanged. The port is added where one is expected.
    const std::string alt = "outbound/trojan[alt]: outbound connection to 127.0.0.1:";
    const std::string proxy = "outbound/vless[proxy]: outbound connection to 127.0.0.1:";
    const std::string direct = "outbound/direct[direct]: outbound connection to 127.0.0.1:";

    // The client resolves the name and hands the engine the address (SOCKS5 without remote names).
    auto fetch_by_address = [&](std::uint16_t port, const std::string& url) {
        CurlRequest r = through("socks5://127.0.0.1:" + std::to_string(port), url);
        // The client has to resolve the name here, and the host names in kLoopbackNames are given
        // to the engine, not to curl.
        r.loopback_name = true;
        return curl_request(r);
    };
    struct Case {
        const char* name;
        std::optional<Json> sniff;
        Environment env;
        std::string url;
        std::string line;
    } cases[] = {
        {"the Host of an HTTP request", sniff_all, loopback_public,
         server_->http_url("/generate_204", "www.sniffed.kavro.test"), alt + std::to_string(http)},
        {"the server name of a TLS hello", sniff_all, loopback_public,
         server_->https_url("/generate_204", "sniffed.kavro.test"), alt + std::to_string(https)},
        {"a name no rule knows", sniff_all, loopback_public,
         server_->http_url("/generate_204", "other.kavro.test"), proxy + std::to_string(http)},
        {"without a sniff action", std::nullopt, loopback_public,
         server_->http_url("/generate_204", "www.sniffed.kavro.test"), proxy + std::to_string(http)},
        {"with a sniffer for another protocol", Json{{"action", "sniff"}, {"sniffer", {"tls"}}},
         loopback_public, server_->http_url("/generate_204", "www.sniffed.kavro.test"),
         proxy + std::to_string(http)},
        {"the address is private", sniff_all, kLoopbackNames,
         server_->http_url("/generate_204", "www.sniffed.kavro.test"), direct + std::to_string(http)},
    };
    // The document and the environment change from case to case, so each gets its own engine, and
    // with it a log in which no line of another case can be found.
    for (const auto& c : cases) {
        ScratchDir dir("run-sniff");
        const std::uint16_t port = free_port();
        EngineRun engine = start(dir, document(port, c.sniff), port, c.env);
        auto answer = fetch_by_address(port, c.url);
        ASSERT_TRUE(answer) << c.name << ": " << answer.message() << "\n" << engine.log();
        EXPECT_EQ(answer->status, 204) << c.name;
        EXPECT_TRUE(wait_for_text(engine.log_file(), c.line, 10s)) << c.name << "\n" << engine.log();
        // The colon makes this a search for the name as a destination with a port, which would
        // mean that the sniffed name had replaced the address.
        EXPECT_EQ(engine.log().find("sniffed.kavro.test:"), std::string::npos)
            << c.name << ": the destination stays the address\n"
            << engine.log();
    }

    // Sniffing waits for the client's first bytes: the SOCKS5 success comes first (the client sends
    // nothing before it), and a client that sends nothing within the action's time is routed
    // without a name. Its request, sent later, goes where that decision sent it.
    {
        ScratchDir dir("run-sniff-timeout");
        const std::uint16_t port = free_port();
        EngineRun engine =
            start(dir, document(port, Json{{"action", "sniff"}, {"timeout", "50ms"}}), port, loopback_public);
        auto silent = socks_connect_loopback(port, http);
        // Nothing has been sent after the CONNECT so far, so a success here shows that the engine
        // does not hold back its answer until it has sniffed.
        ASSERT_EQ(silent->reply, 0) << engine.log();
        // The request may go out only after the routing line is in the log. Sent sooner, it could
        // arrive within the 50 ms, be read for its name and go to alt.
        ASSERT_TRUE(wait_for_text(engine.log_file(), proxy + std::to_string(http), 10s)) << engine.log();
        ASSERT_TRUE(
            silent->send_text("GET /generate_204 HTTP/1.1\r\nHost: www.sniffed.kavro.test\r\n"
                              "Connection: close\r\n\r\n"));
        // Twelve characters are just the protocol and the status, "HTTP/1.1 204"; the rest of the
        // answer is left unread.
        EXPECT_EQ(silent->receive(12), "HTTP/1.1 204") << engine.log();
        EXPECT_EQ(count_of(engine.log(), alt), 0u) << engine.log();
    }

    // The ports of protocols whose server speaks first are not sniffed: the engine routes without a
    // name and dials before it answers (refused or not, whatever listens there), so a request sent
    // after the answer is never read for a name, however long the action would have waited.
    {
        ScratchDir dir("run-sniff-smtp");
        const std::uint16_t port = free_port();
        // 60 seconds is longer than both the 30 second limit on reads and the 10 second wait for
        // the log line, so waiting out the sniff time cannot pass for not sniffing.
        EngineRun engine =
            start(dir, document(port, Json{{"action", "sniff"}, {"timeout", "60s"}}), port, loopback_public);
        auto smtp = socks_connect_loopback(port, 25);
        // Any reply code will do, since it depends on whether something listens on port 25 of this
        // machine; only a missing answer fails.
        ASSERT_GE(smtp->reply, 0) << engine.log();
        // The result of the send is dropped on purpose: whatever listens there may close the
        // connection first. What counts is that the name in the request does not bring the
        // connection to alt.
        if (smtp->reply == 0) (void)smtp->send_text("GET / HTTP/1.1\r\nHost: www.sniffed.kavro.test\r\n\r\n");
        EXPECT_TRUE(wait_for_text(engine.log_file(), proxy + "25", 10s)) << engine.log();
        EXPECT_EQ(count_of(engine.log(), alt), 0u) << engine.log();
    }
}
