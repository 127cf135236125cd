// The fake public endpoints: every path over plain HTTP and HTTPS (test CA), fault injection per
// path, the request log, and an endpoints override that the client's table accepts.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "net/endpoints.h"
#include "support/fakes.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace kavro::fakes;

namespace {

// One server process is shared by the tests of the suite, since it is started once and kept in
// static members. State left in it is therefore seen by the next test: faults are cleared after
// each test, while the request log is cleared just by the test that reads it.
class FakeEndpointsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory comes first because the server is started on its path.
        dir_ = new ScratchDir("endpoints");
        auto started = FakeEndpoints::start(dir_->path());
        ASSERT_TRUE(started) << started.message();
        // The Result holds an owning pointer; release() hands the object to the static member, and
        // TearDownTestSuite deletes it.
        server_ = started->release();
    }
    static void TearDownTestSuite() {
        // The server goes before the scratch directory it was started with, the reverse of the
        // order of creation.
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    // A fault without "times" stays in force, so without this the short body set for "/sub" would
    // break a later test that fetches that path.
    void TearDown() override { ASSERT_TRUE(server_->clear_faults()); }

    // Redirects are not followed here, which lets the callers look at the status and the location
    // header of a 3xx answer itself. The test CA is passed for plain HTTP as well, so one helper
    // serves both schemes.
    static Result<CurlAnswer> get(const std::string& url) {
        CurlRequest r;
        r.url = url;
        r.ca_file = server_->ca_file();
        r.loopback_name = true;
        return curl_request(r);
    }
    // Three ways to the same path: HTTP, HTTPS under the default host, and HTTPS under a second
    // name, so the server's certificate has to hold for both names.
    static std::vector<std::string> urls(const std::string& path) {
        return {server_->http_url(path), server_->https_url(path),
                server_->https_url(path, "www.kavro.test")};
    }

    // Declared inline so that the static members are defined right here in the class.
    static inline ScratchDir* dir_ = nullptr;
    static inline FakeEndpoints* server_ = nullptr;
};

// A last line without a newline is still returned, and a newline at the end adds no empty line:
// "a\nb" and "a\nb\n" both give two lines. Empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Canonical dotted-decimal IPv4 with a prefix, as the rule-set check wants them.
bool canonical_block(const std::string& line) {
    // An address without a prefix is refused, even if it is otherwise well formed.
    auto slash = line.find('/');
    if (slash == std::string::npos) return false;
    std::istringstream in(line.substr(0, slash));
    int octets = 0;
    for (std::string part; std::getline(in, part, '.');) {
        // The length limit and the digit test both come before std::stoi, which would throw on
        // text that is no number or too large. "0" passes, while "01" is refused for its leading
        // zero and "256" for its value.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) return false;
        ++octets;
    }
    std::string prefix = line.substr(slash + 1);
    return octets == 4 && !prefix.empty() && prefix.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(prefix) <= 32;
}

}  // namespace

TEST_F(FakeEndpointsTest, ServesEveryPathOverHttpAndHttps) {
    // A case without a `check` is judged by its status alone. The path may carry a query, which is
    // how the cases steer size, encoding, status and redirect target.
    struct Case {
        std::string path;
        long status;
        std::function<void(const CurlAnswer&)> check;
    } cases[] = {
        {"/generate_204", 204, [](const CurlAnswer& a) { EXPECT_EQ(a.body, ""); }},
        {"/__down?bytes=1000000", 200, [](const CurlAnswer& a) { EXPECT_EQ(a.body.size(), 1000000u); }},
        {"/__down?bytes=3145729&chunked=1", 200,
         [](const CurlAnswer& a) {
             // 3145729 is 3 MiB plus one byte, so the body doesn't end on a round block size. A
             // chunked answer declares no length, hence no content-length header.
             EXPECT_EQ(a.body.size(), 3145729u);
             EXPECT_FALSE(a.header("content-length"));
         }},
        {"/cdn-cgi/trace", 200,
         [](const CurlAnswer& a) {
             auto lines = lines_of(a.body);
             for (const char* want : {"ip=127.0.0.1", "loc=ZZ", "colo=TST"}) {
                 EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                     << want << " in " << a.body;
             }
         }},
        {"/?format=json", 200, [](const CurlAnswer& a) { EXPECT_EQ(a.body, R"({"ip":"127.0.0.1"})"); }},
        {"/cdn/rule-set/geosite-cn.srs", 200,
         [](const CurlAnswer& a) {
             EXPECT_GE(a.body.size(), 2048u);
             EXPECT_EQ(a.body.substr(0, 3), "SRS");
         }},
        {"/raw/master/chnroutes.txt", 200,
         [](const CurlAnswer& a) {
             // Blank lines and "#" comments are skipped and not counted, so the minimum below
             // applies to real address blocks.
             int blocks = 0;
             for (const auto& line : lines_of(a.body)) {
                 if (line.empty() || line[0] == '#') continue;
                 EXPECT_TRUE(canonical_block(line)) << line;
                 ++blocks;
             }
             EXPECT_GE(blocks, 1000);
         }},
        {"/raw/data/hosts", 200,
         [](const CurlAnswer& a) {
             std::set<std::string> domains;
             for (const auto& line : lines_of(a.body)) {
                 if (line.rfind("0.0.0.0 ", 0) == 0 && line.find('.', 8) != std::string::npos)
                     domains.insert(line.substr(8));
             }
             EXPECT_GE(domains.size(), 100u);
         }},
        {"/sub", 200,
         [](const CurlAnswer& a) {
             EXPECT_EQ(a.header("subscription-userinfo"),
                       "upload=1024; download=2048; total=1073741824; expire=4102444800");
             EXPECT_NE(a.body.find("vless://"), std::string::npos);
         }},
        {"/sub/custom?userinfo=upload%3D1%3B%20download%3D2%3B%20total%3D10%3B%20expire%3D99&format=base64",
         200,
         [](const CurlAnswer& a) {
             // The query value is percent-encoded (%3D is "=", %3B is ";", %20 a space) and must
             // come back decoded in the header.
             EXPECT_EQ(a.header("subscription-userinfo"), "upload=1; download=2; total=10; expire=99");
             // The colon is not in the base64 alphabet, so a body in that form can't contain
             // "://"; finding it would mean that the links were sent as plain text.
             EXPECT_EQ(a.body.find("://"), std::string::npos);
         }},
        {"/sub?userinfo=", 200, [](const CurlAnswer& a) { EXPECT_FALSE(a.header("subscription-userinfo")); }},
        {"/redirect/1", 302, [](const CurlAnswer& a) { EXPECT_EQ(a.header("location"), "/sub"); }},
        {"/redirect/3?to=/generate_204&status=301", 301,
         [](const CurlAnswer& a) {
             // Each hop counts down by one and passes its options on, so 3 leads to 2 with the
             // target encoded again and the same status. If they were dropped, the chain would
             // fall back to the default target and status after the first hop.
             EXPECT_EQ(a.header("location"), "/redirect/2?to=%2Fgenerate_204&status=301");
         }},
        {"/redirect-to?url=http://10.0.0.1/x", 302,
         [](const CurlAnswer& a) { EXPECT_EQ(a.header("location"), "http://10.0.0.1/x"); }},
        {"/redirect-to?status=307", 307, [](const CurlAnswer& a) { EXPECT_FALSE(a.header("location")); }},
        {"/status/404", 404, nullptr},
        {"/status/503", 503, nullptr},
        {"/invalid-utf8", 200, [](const CurlAnswer& a) { EXPECT_EQ(a.body, "ok \xff\xfe\xc3\x28\n"); }},
        {"/slow?ms=50", 204, nullptr},
        {"/slow-body?ms=50&bytes=1000", 200, [](const CurlAnswer& a) { EXPECT_EQ(a.body.size(), 1000u); }},
        {"/nowhere", 404, nullptr},
    };
    for (const auto& c : cases) {
        for (const auto& url : urls(c.path)) {
            auto a = get(url);
            // A request that got no answer stops the test, because `a` is dereferenced next. A
            // wrong status is just recorded, so the remaining URLs are still tried.
            ASSERT_TRUE(a) << url << ": " << a.message();
            EXPECT_EQ(a->status, c.status) << url;
            if (c.check) c.check(*a);
        }
    }
}

TEST_F(FakeEndpointsTest, RedirectChainsEndWhereTheyShould) {
    // Chains of one to four hops, with relative and absolute locations, over the three URLs of
    // urls(): 4 x 2 x 3 = 24 requests.
    for (int n = 1; n <= 4; ++n) {
        for (bool absolute : {false, true}) {
            std::string path = "/redirect/" + std::to_string(n) + (absolute ? "?abs=1" : "");
            for (const auto& url : urls(path)) {
                CurlRequest r;
                r.url = url;
                r.ca_file = server_->ca_file();
                r.follow_redirects = true;
                r.loopback_name = true;
                auto a = curl_request(r);
                ASSERT_TRUE(a) << url << ": " << a.message();
                EXPECT_EQ(a->status, 200) << url;
                // The default target "/sub" sends this header, so its presence shows that the
                // client reached the end of the chain and not some other page that answers 200.
                EXPECT_TRUE(a->header("subscription-userinfo")) << url;
            }
        }
    }
    // Fetched without following, to see a single hop: an absolute location keeps scheme, host and
    // port, and repeats abs=1 so that the next hop is absolute too.
    auto abs = get(server_->https_url("/redirect/2?abs=1"));
    ASSERT_TRUE(abs);
    EXPECT_EQ(abs->header("location"), server_->https_url("/redirect/1?abs=1"));
}

TEST_F(FakeEndpointsTest, FaultsApplyPerPathSchemeAndCount) {
    // No scheme is given, so the two uses are shared by HTTP and HTTPS. The loop below spends both
    // over HTTP, and the third request, over HTTPS, gets the normal 204 again.
    ASSERT_TRUE(
        server_->add_fault({{"path", "/generate_204"}, {"status", 503}, {"body", "busy"}, {"times", 2}}));
    // Limited to HTTPS: the same path over plain HTTP must still give the normal trace, which the
    // requests below compare.
    ASSERT_TRUE(server_->add_fault({{"path", "/cdn-cgi/trace"},
                                    {"scheme", "https"},
                                    {"status", 200},
                                    {"body", "ip=\nloc=CN\n"},
                                    {"headers", {{"x-fault", "1"}}}}));
    // The fault names the path without a query, yet it applies to "/__down?bytes=1000000". Base64
    // carries the single byte 0xff, which is not valid UTF-8 and so could not stand in a JSON
    // string.
    ASSERT_TRUE(server_->add_fault({{"path", "/__down"}, {"bodyBase64", "/w=="}, {"status", 200}}));
    // The header promises 5000 bytes and the body has 5, so the client is left waiting for 4995
    // more and must report a failure instead of a short body.
    ASSERT_TRUE(server_->add_fault({{"path", "/sub"}, {"contentLength", 5000}, {"body", "short"}}));
    ASSERT_TRUE(server_->add_fault({{"path", "/raw/data/hosts"}, {"close", true}}));
    ASSERT_TRUE(server_->add_fault({{"path", "/cdn/data/hosts"}, {"delayMs", 30}}));

    for (int i = 0; i < 2; ++i) {
        auto a = get(server_->http_url("/generate_204"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 503);
        EXPECT_EQ(a->body, "busy");
    }
    auto healed = get(server_->https_url("/generate_204"));
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, 204);

    auto faulted_trace = get(server_->https_url("/cdn-cgi/trace"));
    ASSERT_TRUE(faulted_trace);
    EXPECT_EQ(faulted_trace->body, "ip=\nloc=CN\n");
    EXPECT_EQ(faulted_trace->header("x-fault"), "1");
    auto plain_trace = get(server_->http_url("/cdn-cgi/trace"));
    ASSERT_TRUE(plain_trace);
    EXPECT_NE(plain_trace->body.find("ip=127.0.0.1"), std::string::npos);

    auto bytes = get(server_->https_url("/__down?bytes=1000000"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->body, "\xff");

    EXPECT_FALSE(get(server_->https_url("/sub")));              // body ends before its declared length
    EXPECT_FALSE(get(server_->https_url("/raw/data/hosts")));   // connection closed without an answer
    auto delayed = get(server_->https_url("/cdn/data/hosts"));  // delay only: then the normal answer
    ASSERT_TRUE(delayed);
    EXPECT_NE(delayed->body.find("0.0.0.0 ads-001.adnet.kavro.test"), std::string::npos);

    // A hanging path never answers: the client's time-out ends it.
    ASSERT_TRUE(server_->add_fault({{"path", "/slow"}, {"hang", true}}));
    // Without the fault this URL would answer after about a millisecond, so a failure within the
    // 500 ms limit comes from the hang. No CA file is needed over plain HTTP.
    CurlRequest r;
    r.url = server_->http_url("/slow?ms=1");
    r.timeout = 500ms;
    EXPECT_FALSE(curl_request(r));

    // Bad control requests are refused.
    CurlRequest bad;
    bad.url = server_->http_url("/__control/faults");
    bad.method = "POST";
    // The fault has no "path", so the server can't tell what it should apply to. The refusal is an
    // ordinary HTTP answer: curl_request succeeds and the 400 is found in the status.
    bad.body = R"({"status": 500})";
    auto refused = curl_request(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

TEST_F(FakeEndpointsTest, RequestLogRecordsWhatArrived) {
    // The log still holds the requests of tests that ran before on the shared server, and the
    // counts below expect a single entry.
    ASSERT_TRUE(server_->clear_log());
    CurlRequest r;
    r.url = server_->https_url("/echo?x=1", "api.kavro.test");
    r.ca_file = server_->ca_file();
    r.loopback_name = true;
    r.method = "POST";
    r.body = "hello";
    auto echoed = curl_request(r);
    ASSERT_TRUE(echoed);
    auto echo = parse_json(echoed->body);
    ASSERT_TRUE(echo);
    EXPECT_EQ(json_at(*echo, {"body"}), "hello");
    EXPECT_EQ(json_at(*echo, {"method"}), "POST");

    auto log = server_->request_log("/echo");
    ASSERT_TRUE(log) << log.message();
    ASSERT_EQ(log->size(), 1u);
    const Json& entry = json_at(*log, {0});
    EXPECT_EQ(json_at(entry, {"scheme"}), "https");
    EXPECT_EQ(json_at(entry, {"method"}), "POST");
    EXPECT_EQ(json_at(entry, {"path"}), "/echo?x=1");
    // The logged host is the Host header as sent, with the port in it because the server doesn't
    // listen on the default HTTPS port.
    EXPECT_EQ(json_at(entry, {"host"}), "api.kavro.test:" + std::to_string(server_->https_port()));
    EXPECT_EQ(json_at(entry, {"remote"}), "127.0.0.1");
    EXPECT_TRUE(json_at(entry, {"headers"}).contains("content-length"));
    // Control requests are not logged.
    auto all = server_->request_log();
    ASSERT_TRUE(all);
    // Clearing the log and reading it once have gone through by now, so a total of one shows that
    // neither was recorded.
    EXPECT_EQ(all->size(), 1u);
}

TEST_F(FakeEndpointsTest, EndpointsOverridePointsTheWholeTableHere) {
    auto file = server_->write_endpoints_override(dir_->path() / "endpoints.json");
    ASSERT_TRUE(file) << file.message();
    auto table = load_endpoints_override(*file, default_endpoints());
    ASSERT_TRUE(table) << table.message();
    // The CA file is optional in the table, so it is tested before it is dereferenced here and in
    // the loop below.
    ASSERT_TRUE(table->extra_ca_file);
    EXPECT_EQ(*table->extra_ca_file, server_->ca_file());

    // `min_size` is a lower bound that tells real content from an empty or error body; it is 0 for
    // the probes, since a 204 has no body.
    struct Target {
        std::string url;
        long status;
        std::size_t min_size;
    };
    std::vector<Target> targets;
    for (const auto& u : table->connectivity_probe_urls) targets.push_back({u, 204, 0});
    targets.push_back({table->latency_probe_http_url, 204, 0});
    targets.push_back({table->latency_probe_https_url, 204, 0});
    targets.push_back({table->download_url, 200, 1000000});
    targets.push_back({table->trace_url, 200, 10});
    targets.push_back({table->ip_echo_url, 200, 10});
    // The fallback is fetched as well as the primary. The client would hide a wrong fallback URL
    // for as long as the primary works.
    for (const auto& s : {table->geosite_cn, table->chnroutes}) {
        targets.push_back({s.primary, 200, 1024});
        targets.push_back({s.fallback, 200, 1024});
    }
    for (const auto& u : table->hosts_list_urls) targets.push_back({u, 200, 1024});
    for (const auto& t : targets) {
        // The request uses just what the table provides, its URL and its CA file, without the
        // loopback_name that get() sets. The URLs must therefore work exactly as they were written
        // to the override.
        CurlRequest r;
        r.url = t.url;
        r.ca_file = *table->extra_ca_file;
        auto a = curl_request(r);
        ASSERT_TRUE(a) << t.url << ": " << a.message();
        EXPECT_EQ(a->status, t.status) << t.url;
        EXPECT_GE(a->body.size(), t.min_size) << t.url;
    }
}
