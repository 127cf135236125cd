/*
 * Runs HttpClient against local servers and proxies and checks both what the caller gets back and
 * what the other side recorded. Most tests script a route, start from the fixture's `get`, change
 * a few fields and block in `send`; those about cancelling, shutdown and concurrency spawn the
 * coroutine themselves. A failure before the response head makes the whole result an error, while
 * one during the body leaves a result with its status, the bytes so far and `body_error`. Server
 * delays are chosen longer than the allowed waits, so a client that merely sat out the delay would
 * fail.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "hanging_lookup.h"
#include "support/test_http_server.h"
#include "util/async.h"

using namespace kavro;
using namespace kavro::test;
using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so the client goes first and the runtime that runs its
// coroutines outlives it.
struct HttpClientTest : ::testing::Test {
    Runtime rt{4};
    HttpClient client;

    // Blocks the test thread until the coroutine has finished on the runtime, so the calling test
    // can read the result straight away.
    HttpResult send(HttpRequest req) { return run_sync(rt.executor(), client.send(std::move(req))); }

    // The 20 s limit keeps a stuck transfer from hanging a test; tests about time-outs replace it.
    static HttpRequest get(std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        r.timeout = 20s;
        return r;
    }
};

std::string causes_text(const Error& e) {
    return e.chain_text(10, " | ");
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes when the function
    // returns, after which a connection to that port is refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Sets environment variables for one test and puts the old values back.
struct ScopedEnv {
    // An empty optional records that the variable was not set at all, which differs from being set
    // to an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& name, const std::string& value) {
        const char* old = ::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        // Undoing in reverse order matters when one name was set twice: the oldest saved value is
        // written last and so remains.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
};

// GCC 12 warns about designated initialisers that leave members out, so responses are built here.
ScriptedResponse answer(std::string body, int status = 200) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ScriptedResponse delayed(std::string body, std::chrono::milliseconds delay) {
    auto r = answer(std::move(body));
    r.delay = delay;
    return r;
}

// Sends the body `piece` bytes at a time with a pause between, which gives a test time to
// interrupt a transfer whose head has already arrived.
ScriptedResponse in_pieces(std::string body, std::size_t piece, std::chrono::milliseconds pause,
                           bool chunked = false) {
    auto r = answer(std::move(body));
    r.piece_size = piece;
    r.piece_delay = pause;
    r.chunked = chunked;
    return r;
}

}  // namespace

TEST_F(HttpClientTest, GetSendsUserAgentAndHeadersAndKeepsResponseHeaders) {
    TestHttpServer server;
    ScriptedResponse hello;
    // The repeated name and the spaces around "b" are deliberate: the client must keep both values
    // as separate entries, in order, and trim them.
    hello.headers = {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", " b "}};
    hello.body = "hello";
    server.route("/hello", hello);

    auto req = get(server.url("/hello?x=1"));
    req.user_agent = "KAVRO/1.0 test";
    req.headers = {{"X-Extra", "yes"}, {"Accept", "text/plain"}};
    auto r = send(req);
    ASSERT_TRUE(r) << causes_text(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->is_success());
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->body_bytes, 5u);
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->header("content-type"), "text/plain");
    std::vector<std::string> multi;
    // The stored names are lower-case although the server sent "X-Multi", so the comparison uses
    // the lower-case form.
    for (const auto& [name, value] : r->headers)
        if (name == "x-multi") multi.push_back(value);
    EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
    EXPECT_GT(r->head_time.count(), 0);
    EXPECT_LE(r->head_time, r->total_time);

    // A second request without a user agent shows that the client adds none of its own; the check
    // on `seen[1]` below relies on this order.
    auto plain = send(get(server.url("/hello")));
    ASSERT_TRUE(plain);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[0].header("user-agent"), "KAVRO/1.0 test");
    EXPECT_EQ(seen[0].header("x-extra"), "yes");
    EXPECT_EQ(seen[0].header("accept"), "text/plain");
    EXPECT_EQ(seen[1].header("user-agent"), std::nullopt);
}

TEST_F(HttpClientTest, PostSendsJsonBody) {
    TestHttpServer server;
    server.route("/login", answer(R"({"ok":true})", 201));
    auto req = get(server.url("/login"));
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"user":"a","password":"b"})";
    auto r = send(req);
    ASSERT_TRUE(r) << causes_text(r.error());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, req.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // An Expect header would ask the server for an interim 100 response before the body is sent.
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
    TestHttpServer server;
    auto redirect = answer("", 302);
    redirect.headers = {{"Location", "/new?a=b"}};
    server.route("/old", redirect);
    server.route("/new", answer("new"));
    auto r = send(get(server.url("/old")));
    ASSERT_TRUE(r) << causes_text(r.error());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/new?a=b");
    auto seen = server.requests();
    // A single recorded request proves that "/new" was never fetched, even though it has a route
    // that would answer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/old");
}

TEST_F(HttpClientTest, TimeOutsBeforeAndDuringTheBody) {
    TestHttpServer server;
    server.route("/slow-head", delayed("late", 10s));
    std::string body(100'000, 'x');
    // 100,000 bytes in pieces of 1,000 make 100 pieces, so at 100 ms each the body takes about 10
    // s.
    server.route("/slow-body", in_pieces(body, 1000, 100ms));

    struct Case {
        const char* name;
        const char* path;
        // Zero switches the head limit off: the last case has a zero `head_timeout` and still
        // expects a head.
        std::chrono::milliseconds timeout, head_timeout;
        bool head_expected;
    };
    const Case cases[] = {
        {"whole request, no head yet", "/slow-head", 300ms, 0ms, false},
        {"head time-out only", "/slow-head", 0ms, 300ms, false},
        {"whole request, during the body", "/slow-body", 500ms, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = get(server.url(c.path));
        req.timeout = c.timeout;
        req.head_timeout = c.head_timeout;
        auto started = std::chrono::steady_clock::now();
        auto r = send(req);
        // The slow routes need about 10 s, so finishing within 8 s shows that the client's own
        // limit ended the request.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        // Without a head there is no status to report and the result itself is the error. Once the
        // head is in, the same kind of time-out is reported beside the partial response.
        if (!c.head_expected) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, HttpErrorKind::timeout);
            EXPECT_EQ(r.error().message, "error sending request for url (" + req.url + ")");
            EXPECT_FALSE(r.error().causes.empty());
        } else {
            ASSERT_TRUE(r) << causes_text(r.error());
            EXPECT_EQ(r->status, 200);
            ASSERT_TRUE(r->body_error);
            EXPECT_EQ(r->body_error->kind, HttpErrorKind::timeout);
            EXPECT_EQ(r->body_error->message, "error reading response body for url (" + req.url + ")");
            // After 500 ms only some five pieces, about 5,000 of the 100,000 bytes, can have
            // arrived.
            EXPECT_LT(r->body.size(), body.size());
        }
    }
}

TEST_F(HttpClientTest, BodyCapStopsTheTransfer) {
    TestHttpServer server;
    const std::size_t cap = 1'200'000;
    // A body of exactly the cap must pass, so the limit is inclusive.
    server.route("/exact", answer(std::string(cap, 'a')));
    // Slow enough that the whole body cannot have arrived when the cap is passed.
    server.route("/big", in_pieces(std::string(2'000'000, 'b'), std::size_t{64} * 1024, 20ms));

    auto req = get(server.url("/exact"));
    req.max_body_bytes = cap;
    auto exact = send(req);
    ASSERT_TRUE(exact) << causes_text(exact.error());
    EXPECT_FALSE(exact->body_error);
    EXPECT_EQ(exact->body.size(), cap);

    req.url = server.url("/big");
    auto big = send(req);
    ASSERT_TRUE(big) << causes_text(big.error());
    EXPECT_EQ(big->status, 200);
    ASSERT_TRUE(big->body_error);
    EXPECT_EQ(big->body_error->kind, HttpErrorKind::body_too_large);
    // `body` never grows past the cap, while `body_bytes` also counts the data that crossed it.
    // With 64 KiB pieces the cap falls in the 19th: 18 pieces are 1,179,648 bytes and 19 are
    // 1,245,184. Staying below 2,000,000 shows that the rest was not read.
    EXPECT_LE(big->body.size(), cap);
    EXPECT_GT(big->body_bytes, cap);
    EXPECT_LT(big->body_bytes, 2'000'000u);
    // The connection was dropped rather than drained.
    EXPECT_TRUE(server.wait_until_no_connections(5s));
}

TEST_F(HttpClientTest, ChunkCallbackCountsAndMayStop) {
    TestHttpServer server;
    const std::size_t total = 500'000;
    server.route("/data", in_pieces(std::string(total, 'c'), std::size_t{16} * 1024, 5ms, true));

    // Atomic because the callback runs with the transfer on the runtime, while the test thread
    // resets and reads the counter.
    std::atomic<std::size_t> counted{0};
    auto req = get(server.url("/data"));
    req.on_chunk = [&](std::string_view chunk) {
        counted += chunk.size();
        return true;
    };
    auto all = send(req);
    ASSERT_TRUE(all) << causes_text(all.error());
    EXPECT_FALSE(all->body_error);
    EXPECT_EQ(counted.load(), total);
    EXPECT_EQ(all->body_bytes, total);
    // With a chunk callback the data goes to the callback alone; `body` stays empty, but
    // `body_bytes` still counts it.
    EXPECT_TRUE(all->body.empty());

    counted = 0;
    req.on_chunk = [&](std::string_view chunk) {
        counted += chunk.size();
        // The chunk is counted before the decision, so the one that reaches 100,000 is included
        // and the final count may lie somewhat above that figure.
        return counted < 100'000;
    };
    auto stopped = send(req);
    // Stopping from the callback is not a failed request: the head had arrived, so the stop shows
    // up in `body_error`.
    ASSERT_TRUE(stopped) << causes_text(stopped.error());
    ASSERT_TRUE(stopped->body_error);
    EXPECT_EQ(stopped->body_error->kind, HttpErrorKind::stopped);
    EXPECT_GE(counted.load(), 100'000u);
    EXPECT_LT(counted.load(), total);
}

TEST_F(HttpClientTest, LosingARaceCancelsAtOnce) {
    TestHttpServer server;
    server.route("/slow", delayed("late", 10s));

    auto started = std::chrono::steady_clock::now();
    // The request's own limit is 20 s and the server answers after 10 s, so only the 200 ms timer
    // can win this race. The empty outer result stands for that.
    auto r = run_sync(rt.executor(), with_timeout(client.send(get(server.url("/slow"))), 200ms));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The client closed its connection instead of leaving it to the server's delay.
    EXPECT_TRUE(server.wait_until_no_connections(5s));
}

TEST_F(HttpClientTest, CancelledRequestResumesWithCancelledOutcome) {
    TestHttpServer server;
    server.route("/slow", delayed("late", 10s));

    boost::asio::cancellation_signal signal;
    std::promise<HttpResult> done;
    auto ex = rt.executor();
    // The slot bound to the completion handler is what connects `signal` to the spawned coroutine.
    // The handler hands the outcome to the test thread through the promise.
    boost::asio::co_spawn(
        ex, client.send(get(server.url("/slow"))),
        boost::asio::bind_cancellation_slot(
            signal.slot(), [&](const std::exception_ptr&, HttpResult r) { done.set_value(std::move(r)); }));
    // Cancel once the request has reached the server.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         server.requests().empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    boost::asio::post(ex, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // Taking the future this late loses nothing, because the promise keeps a value that was set
    // earlier.
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    // Cancelling must still produce an ordinary result with a kind and message, so that a caller
    // handles it like other failures.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::cancelled);
    EXPECT_EQ(r.error().message, "error sending request for url (" + server.url("/slow") + ")");
}

TEST_F(HttpClientTest, ShutdownCancelsTransfersUnderWay) {
    TestHttpServer server;
    server.route("/slow", delayed("late", 10s));
    // A client of its own can be destroyed in the middle of the test while the fixture's stays
    // usable.
    auto own = std::make_unique<HttpClient>();
    auto fut =
        boost::asio::co_spawn(rt.executor(), own->send(get(server.url("/slow"))), boost::asio::use_future);
    // Waits until the server has seen the request, so that the shutdown meets a transfer under way
    // and not one still to be started. The 30 s bound keeps a request that never arrives from
    // looping forever.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         server.requests().empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    // Destroying the client must complete the pending coroutine; if it were dropped instead, the
    // future would not become ready.
    own.reset();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::cancelled);
}

TEST_F(HttpClientTest, NoProxyModeIgnoresProxyVariables) {
    TestHttpServer server;
    server.route("/direct", answer("direct"));
    // A refusing proxy makes a mistake visible twice: the request would fail, and the proxy would
    // have recorded it.
    TestHttpProxy proxy(TestHttpProxy::Options{.refuse = true});
    ScopedEnv env;
    // Both spellings are set, so the result does not depend on which of them the HTTP library
    // looks at.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, proxy.url());

    auto r = send(get(server.url("/direct")));
    ASSERT_TRUE(r) << causes_text(r.error());
    EXPECT_EQ(r->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, HttpProxyCarriesPlainAndTlsRequests) {
    TestHttpServer plain;
    plain.route("/p", answer("plain"));
    TestHttpServer secure(TestHttpServer::Options{.tls = &TestCertificates::shared()});
    secure.route("/s", answer("secure"));
    TestHttpProxy proxy;
    ScopedEnv env;
    env.set("no_proxy", "*");  // must not take the request around the proxy
    env.set("NO_PROXY", "*");

    auto req = get(plain.url("/p"));
    req.proxy = proxy.url();
    auto r1 = send(req);
    ASSERT_TRUE(r1) << causes_text(r1.error());
    EXPECT_EQ(r1->body, "plain");

    req = get(secure.url("/s"));
    req.proxy = proxy.url();
    // The proxy only tunnels the TLS connection, so the client still checks the server's own
    // certificate and needs the test CA.
    req.extra_ca_file = TestCertificates::shared().ca_file.string();
    auto r2 = send(req);
    ASSERT_TRUE(r2) << causes_text(r2.error());
    EXPECT_EQ(r2->body, "secure");
    // The tunnel's own "200 Connection established" is not taken for the answer's head.
    EXPECT_EQ(r2->header("content-length"), "6");

    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    // A plain request reaches the proxy with its full URL. For https the proxy sees only the host
    // and port to connect to, and the path travels inside the tunnel.
    EXPECT_EQ(seen[0], "GET " + plain.url("/p"));
    EXPECT_EQ(seen[1], "CONNECT 127.0.0.1:" + std::to_string(secure.port()));
}

TEST_F(HttpClientTest, ProxyFailuresAreProxyErrors) {
    TestHttpServer secure(TestHttpServer::Options{.tls = &TestCertificates::shared()});
    TestHttpProxy refusing(TestHttpProxy::Options{.refuse = true});
    // One proxy answers but refuses, the other cannot be reached at all. Both must be told apart
    // from trouble with the target server, so the second is not reported as `connect`.
    const std::string proxies[] = {refusing.url(), "http://127.0.0.1:" + std::to_string(closed_port())};
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy);
        auto req = get(secure.url("/"));
        req.proxy = proxy;
        req.extra_ca_file = TestCertificates::shared().ca_file.string();
        auto r = send(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpErrorKind::proxy) << causes_text(r.error());
    }
}

TEST_F(HttpClientTest, PinnedNameReachesOnlyTheGivenAddress) {
    TestHttpServer plain;
    plain.route("/pinned", answer("pinned"));
    TestHttpServer secure(TestHttpServer::Options{.tls = &TestCertificates::shared()});
    secure.route("/pinned", answer("pinned over tls"));

    // The name is invented, so the request can only arrive by way of the pin. The Host header
    // checked below must still carry the name and not the address.
    auto req = get("http://made-up.kavro.test:" + std::to_string(plain.port()) + "/pinned");
    req.pins = {{"made-up.kavro.test", plain.port(), {"127.0.0.1"}}};
    auto r = send(req);
    ASSERT_TRUE(r) << causes_text(r.error());
    EXPECT_EQ(r->body, "pinned");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].header("host"), "made-up.kavro.test:" + std::to_string(plain.port()));

    // TLS verifies the certificate for the pinned name, not for the address.
    req = get("https://sub.kavro.test:" + std::to_string(secure.port()) + "/pinned");
    // Several addresses may be pinned; if the first does not answer, the client has to go on to
    // the next.
    req.pins = {{"sub.kavro.test", secure.port(), {"::1", "127.0.0.1"}}};
    req.extra_ca_file = TestCertificates::shared().ca_file.string();
    auto tls = send(req);
    ASSERT_TRUE(tls) << causes_text(tls.error());
    EXPECT_EQ(tls->body, "pinned over tls");
}

TEST_F(HttpClientTest, ExtraCaIsNeededForTheTestCertificate) {
    TestHttpServer secure(TestHttpServer::Options{.tls = &TestCertificates::shared()});
    secure.route("/", answer("tls"));
    const std::string ca = TestCertificates::shared().ca_file.string();

    // Without the test CA the certificate cannot be verified, and the request must fail as `tls`,
    // not as a general connection error.
    auto without = send(get(secure.url("/")));
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind, HttpErrorKind::tls) << causes_text(without.error());

    auto req = get(secure.url("/"));
    req.extra_ca_file = ca;
    auto with = send(req);
    ASSERT_TRUE(with) << causes_text(with.error());
    EXPECT_EQ(with->body, "tls");

    // The default is static and not tied to one client, so the fixture's existing client picks it
    // up for a request that names no CA file.
    HttpClient::set_default_extra_ca(ca);
    auto by_default = send(get(secure.url("/")));
    // Reset ahead of the assertion: a failing ASSERT returns from the test at once and would leave
    // the default in place for later tests.
    HttpClient::set_default_extra_ca("");
    ASSERT_TRUE(by_default) << causes_text(by_default.error());
    EXPECT_EQ(by_default->body, "tls");
}

TEST_F(HttpClientTest, FailuresCarryKindMessageAndCauses) {
    auto port = closed_port();
    auto refused = send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
    EXPECT_EQ(refused.error().message,
              "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/)");
    // The message names only the step and the URL; the system's reason is found further down the
    // chain of causes.
    EXPECT_NE(causes_text(refused.error()).find("Connection refused"), std::string::npos)
        << causes_text(refused.error());

    struct Case {
        const char* name;
        HttpRequest req;
    };
    // Nothing listens on this port, so a request that was really attempted would end as `connect`.
    // Getting `invalid_request` shows that the variants built from this base were rejected before
    // connecting.
    auto base = get("http://127.0.0.1:" + std::to_string(port) + "/");
    std::vector<Case> cases;
    cases.push_back({"empty URL", get("")});
    cases.push_back({"ftp URL", get("ftp://127.0.0.1/")});
    auto bad_proxy = base;
    bad_proxy.proxy = "ftp://127.0.0.1:21";
    cases.push_back({"proxy scheme", bad_proxy});
    auto header_injection = base;
    // Sent as it stands, this value would end its line early and add a second header, "X-B: 2".
    header_injection.headers = {{"X-A", "1\r\nX-B: 2"}};
    cases.push_back({"line break in a header", header_injection});
    auto bad_method = base;
    // The space would split the request line in the wrong place.
    bad_method.method = "GE T";
    cases.push_back({"method", bad_method});
    auto bad_pin = base;
    // The pin is for another host than the one in the URL, yet it must be rejected: pins are
    // checked even when the request would not use them.
    bad_pin.pins = {{"example.test", 80, {"not-an-address"}}};
    cases.push_back({"pin address", bad_pin});
    auto missing_ca = base;
    // The URL is plain http, so the CA file would not be needed, but a missing one is still an
    // error.
    missing_ca.extra_ca_file = "/nonexistent/ca.pem";
    cases.push_back({"CA file", missing_ca});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `send` takes the request by value, so `c.req` keeps its URL for the message check below.
        auto r = send(c.req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpErrorKind::invalid_request) << causes_text(r.error());
        EXPECT_EQ(r.error().message, "error building request for url (" + c.req.url + ")");
        EXPECT_FALSE(r.error().causes.empty());
    }
}

TEST_F(HttpClientTest, ConnectionLostMidBodyIsABodyError) {
    TestHttpServer server;
    auto short_body = answer("only ten..");
    // The head promises 1,000 bytes, but the server closes after the 10 of "only ten..". The
    // client must report the shortfall and keep what it received.
    short_body.headers = {{"Content-Length", "1000"}};
    short_body.close = true;
    server.route("/short", short_body);
    auto r = send(get(server.url("/short")));
    ASSERT_TRUE(r) << causes_text(r.error());
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error->kind, HttpErrorKind::transfer);
    EXPECT_EQ(r->body, "only ten..");
}

TEST_F(HttpClientTest, ThirtyTwoRequestsAtOnce) {
    TestHttpServer server;
    // The answer repeats the text after "=", so "/n?i=7" yields "7". The 200 ms delay keeps the
    // requests open side by side.
    server.route("/n", [](const RecordedRequest& req) {
        return delayed(req.target.substr(req.target.find('=') + 1), 200ms);
    });
    // The requests are spawned before the first result is awaited; waiting inside the first loop
    // would run them one after another.
    std::vector<std::future<HttpResult>> futures;
    for (int i = 0; i < 32; ++i)
        futures.push_back(boost::asio::co_spawn(rt.executor(),
                                                client.send(get(server.url("/n?i=" + std::to_string(i)))),
                                                boost::asio::use_future));
    for (int i = 0; i < 32; ++i) {
        auto r = futures[i].get();
        ASSERT_TRUE(r) << causes_text(r.error());
        // Matching each body to its index shows that concurrent transfers do not receive one
        // another's data.
        EXPECT_EQ(r->body, std::to_string(i));
    }
    EXPECT_EQ(server.requests().size(), 32u);
}

// A transfer stopped while its host is being looked up answers at once, however it is stopped, and
// the client serves the next request, while the lookup still hangs (a resolver that never answers).
TEST_F(HttpClientTest, AStoppedTransferDoesNotWaitForTheLookupOfItsHost) {
    TestHttpServer server;
    server.route("/here", answer("here"));
    // Whatever happens, no lookup is left holding the worker or this test.
    struct LetGo {
        // Being a destructor, this also runs when a failing ASSERT leaves the test early.
        ~LetGo() { release_hanging_lookups(); }
    } let_go;
    enum class Stop { cancelled, timed_out, shut_down };
    for (const Stop stop : {Stop::cancelled, Stop::timed_out, Stop::shut_down}) {
        SCOPED_TRACE(static_cast<int>(stop));
        auto own = std::make_unique<HttpClient>();
        HttpRequest request = get("http://stopped.hangs.test/");
        // The other two ways keep the 20 s limit, which lies beyond the 5 s wait below, so a
        // time-out cannot be mistaken for the stop under test.
        if (stop == Stop::timed_out) request.timeout = 300ms;
        boost::asio::cancellation_signal signal;
        std::promise<HttpResult> done;
        auto ex = rt.executor();
        boost::asio::co_spawn(
            ex, own->send(std::move(request)),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](const std::exception_ptr&, HttpResult r) {
                done.set_value(std::move(r));
            }));
        // The stop has to come while the lookup is hanging; without this wait it could strike
        // before the lookup began and prove nothing.
        ASSERT_TRUE(wait_for_hanging_lookups(1, 10s));
        // Declared outside the `if` because the destructor of a future from std::async waits for
        // its task; a temporary would block right there.
        std::future<void> shut;
        if (stop == Stop::cancelled)
            boost::asio::post(ex, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
        // The client is destroyed on another thread, so that this one stays free to notice a
        // destructor that waits for the lookup.
        if (stop == Stop::shut_down) shut = std::async(std::launch::async, [&] { own.reset(); });

        auto answered = done.get_future();
        const bool in_time = answered.wait_for(5s) == std::future_status::ready;
        // The count is still 1, so the answer came while the lookup hung and not because it had
        // ended.
        EXPECT_EQ(hanging_lookups(), 1);
        // Must come before the ASSERT: on an early return the loop's locals, among them `shut`,
        // are destroyed before `let_go` and could wait for the hanging lookup.
        if (!in_time) release_hanging_lookups();
        ASSERT_TRUE(in_time);
        auto r = answered.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind,
                  stop == Stop::timed_out ? HttpErrorKind::timeout : HttpErrorKind::cancelled);
        if (shut.valid()) {
            // The destructor too must return while the lookup hangs, since the release comes only
            // further down.
            ASSERT_EQ(shut.wait_for(5s), std::future_status::ready);
        } else {
            auto next = run_sync(rt.executor(), with_timeout(own->send(get(server.url("/here"))), 5s));
            ASSERT_TRUE(next);
            // There are two layers here: the outer one is empty if the 5 s ran out, the inner one
            // is the request's own result.
            ASSERT_TRUE(*next) << causes_text(next->error());
            EXPECT_EQ((*next)->body, "here");
        }
        release_hanging_lookups();
        // The count must be back at zero before the next round, or its wait for one hanging lookup
        // could be met by this round's.
        ASSERT_TRUE(wait_for_hanging_lookups(0, 10s));
    }
}
