/*
 * Checks the table of network addresses the program uses, and the JSON file that can replace parts
 * of it. Most tests write such a file to a folder of their own and load it over the built-in
 * defaults, then compare the result or the reason for refusal. A key left out keeps its default,
 * but one bad key refuses the whole file. The table of a running process is read once, so the last
 * test starts this program again for each setting of the environment variable and reads what the
 * child prints.
 */
#include "net/endpoints.h"

#include "net/http_client.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

using namespace kavro;
namespace fs = std::filesystem;

namespace {

// Gives each test a folder for its override files, with a CA file in it that a relative path can
// name.
class EndpointsOverride : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep test programs that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("kavro-endpoints-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are used again, so a run that was cut short may have left a folder of the
        // same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // This short PEM block is enough for the loader; text without such a block is refused
        // further down.
        write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    // Goes through a real file, because the loader resolves a relative CA path against the file's
    // folder. Each call overwrites the previous text.
    Result<Endpoints> load(const std::string& text) {
        return load_endpoints_override(write("endpoints.json", text), default_endpoints());
    }

    fs::path dir_;
};

bool starts_with(const std::string& s, const std::string& prefix) {
    // Searching backwards from position 0 can only match at the very start, so the rest of the
    // text isn't scanned.
    return s.rfind(prefix, 0) == 0;
}
bool ends_with(const std::string& s, const std::string& suffix) {
    // The length is tested first: for a shorter text the unsigned subtraction would wrap round to
    // a huge position, and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Pins the form each caller relies on, such as the path or the scheme, and for the most part
// leaves the hosts free to change.
TEST(Endpoints, DefaultsAnswerWhatTheirCallersExpect) {
    Endpoints e = default_endpoints();
    for (const auto& url : e.connectivity_probe_urls) {
        EXPECT_TRUE(starts_with(url, "https://")) << url;
        EXPECT_TRUE(ends_with(url, "/generate_204")) << url;
    }
    EXPECT_TRUE(starts_with(e.latency_probe_http_url, "http://"));
    EXPECT_TRUE(ends_with(e.latency_probe_http_url, "/generate_204"));
    EXPECT_TRUE(starts_with(e.latency_probe_https_url, "https://"));
    EXPECT_TRUE(ends_with(e.latency_probe_https_url, "/generate_204"));
    // The two latency targets belong to different providers.
    EXPECT_NE(e.latency_probe_http_url.substr(7, 10), e.latency_probe_https_url.substr(8, 10));
    EXPECT_TRUE(starts_with(e.download_url, "https://"));
    EXPECT_TRUE(ends_with(e.download_url, "/__down?bytes=1000000"));
    EXPECT_TRUE(ends_with(e.trace_url, "/cdn-cgi/trace"));
    EXPECT_TRUE(ends_with(e.ip_echo_url, "/?format=json"));
    // The domestic resolver is reached under the same name it is asked to prove, whereas the
    // global one is reached by address.
    EXPECT_EQ(e.domestic_doh.server, e.domestic_doh.server_name);
    EXPECT_EQ(e.domestic_doh.path, "/dns-query");
    EXPECT_EQ(e.global_doh.url(), "https://1.1.1.1/dns-query");
    // Only digits and dots, so the batch DNS server is given as an address and needs no lookup of
    // its own first.
    EXPECT_EQ(e.batch_dns_server.find_first_not_of("0123456789."), std::string::npos);
    EXPECT_TRUE(ends_with(e.geosite_cn.primary, "/geosite-cn.srs"));
    EXPECT_TRUE(ends_with(e.geosite_cn.fallback, "/geosite-cn.srs"));
    EXPECT_TRUE(ends_with(e.chnroutes.primary, "/chnroutes.txt"));
    EXPECT_TRUE(ends_with(e.chnroutes.fallback, "/chnroutes.txt"));
    ASSERT_EQ(e.hosts_list_urls.size(), 2u);
    for (const auto& url : e.hosts_list_urls) EXPECT_TRUE(ends_with(url, "/hosts")) << url;
    EXPECT_FALSE(e.extra_ca_file);
}

TEST_F(EndpointsOverride, EveryKeyReplacesItsDefault) {
    auto e = load(R"({
      "connectivityProbeUrls": ["https://a.test:1/generate_204", "https://b.test:1/generate_204", "http://c.test/x"],
      "latencyProbeHttpUrl": "http://127.0.0.1:2/generate_204",
      "latencyProbeHttpsUrl": "https://localhost:3/generate_204",
      "downloadUrl": "https://localhost:3/__down?bytes=1000000",
      "traceUrl": "https://localhost:3/cdn-cgi/trace",
      "ipEchoUrl": "https://localhost:3/?format=json",
      "domesticDoh": {"server": "doh-cn.kavro.test", "serverName": "doh-cn.kavro.test", "path": "/q"},
      "globalDoh": {"server": "127.0.0.1", "serverName": "doh.kavro.test", "path": "/dns-query"},
      "batchDnsServer": "127.0.0.1",
      "geositeCnSources": {"primary": "https://localhost:3/cdn/geosite-cn.srs", "fallback": "https://localhost:3/raw/geosite-cn.srs"},
      "chnroutesSources": {"primary": "https://localhost:3/cdn/chnroutes.txt", "fallback": "https://localhost:3/raw/chnroutes.txt"},
      "hostsListUrls": ["https://localhost:3/raw/hosts"],
      "updaterEndpoints": ["https://localhost:4/a/latest.json", "https://localhost:4/b/latest.json"],
      "updaterPubkey": "dW50cnVzdGVk",
      "extraCaFile": "ca.pem"
    })");
    ASSERT_TRUE(e) << e.message();
    // Plain http is accepted for a connectivity probe, also next to https ones.
    EXPECT_EQ(e->connectivity_probe_urls[2], "http://c.test/x");
    EXPECT_EQ(e->latency_probe_http_url, "http://127.0.0.1:2/generate_204");
    EXPECT_EQ(e->download_url, "https://localhost:3/__down?bytes=1000000");
    EXPECT_EQ(e->ip_echo_url, "https://localhost:3/?format=json");
    // Put together from the server and the path, here "doh-cn.kavro.test" and "/q".
    EXPECT_EQ(e->domestic_doh.url(), "https://doh-cn.kavro.test/q");
    EXPECT_EQ(e->global_doh.server_name, "doh.kavro.test");
    EXPECT_EQ(e->batch_dns_server, "127.0.0.1");
    EXPECT_EQ(e->chnroutes.fallback, "https://localhost:3/raw/chnroutes.txt");
    EXPECT_EQ(e->hosts_list_urls, std::vector<std::string>{"https://localhost:3/raw/hosts"});
    EXPECT_EQ(e->updater_endpoints,
              (std::vector<std::string>{"https://localhost:4/a/latest.json", "https://localhost:4/b/latest.json"}));
    EXPECT_EQ(e->updater_pubkey, "dW50cnVzdGVk");
    // A relative CA path is taken from the override file's folder.
    ASSERT_TRUE(e->extra_ca_file);
    EXPECT_EQ(*e->extra_ca_file, dir_ / "ca.pem");
}

// Defaults are kept one field at a time, inside nested objects too: a globalDoh with only a server
// keeps the default server name.
TEST_F(EndpointsOverride, AbsentKeysKeepTheirDefaults) {
    auto e =
        load(R"({"traceUrl": "https://localhost:9/cdn-cgi/trace", "globalDoh": {"server": "127.0.0.2"}})");
    ASSERT_TRUE(e) << e.message();
    Endpoints d = default_endpoints();
    EXPECT_EQ(e->trace_url, "https://localhost:9/cdn-cgi/trace");
    EXPECT_EQ(e->global_doh.server, "127.0.0.2");
    EXPECT_EQ(e->global_doh.server_name, d.global_doh.server_name);
    EXPECT_EQ(e->download_url, d.download_url);
    EXPECT_FALSE(e->extra_ca_file);
    // The update feed stays the built-in configuration's.
    EXPECT_FALSE(e->updater_endpoints);
    // Without these keys the values are empty, not filled with a default, so the caller can tell
    // that nothing was overridden.
    EXPECT_FALSE(e->updater_pubkey);
}

// Every case must fail with a message that names its reason. Misspelt and repeated keys are
// refused as well: ignoring "traceURL" would leave the default in use without anyone noticing.
TEST_F(EndpointsOverride, UnusableFilesAreRefusedWithTheirReason) {
    // This file exists but holds no certificate, which has to give another reason than a path that
    // leads nowhere.
    write("not-a-cert.pem", "hello");
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "JSON object"},
        {R"({"traceUrl": "https://a/", "traceUrl": "https://b/"})", "not valid JSON"},
        {R"({"traceURL": "https://a/"})", "unknown key \"traceURL\""},
        {R"({"downloadUrl": 5})", "\"downloadUrl\" must be a string"},
        {R"({"downloadUrl": "ftp://x/y"})", "not an http or https URL"},
        {R"({"downloadUrl": "https://x y/"})", "not an http or https URL"},
        {R"({"connectivityProbeUrls": ["https://a/", "https://b/"]})", "exactly 3"},
        {R"({"globalDoh": {"server": "dns.example"}})", "must be an IPv4 address"},
        {R"({"domesticDoh": {"path": "dns-query"}})", "must begin with"},
        {R"({"domesticDoh": {"port": 443}})", "must be a string"},
        {R"({"geositeCnSources": {"primary": "https://a/", "mirror": "https://b/"}})", "unknown key"},
        {R"({"batchDnsServer": "::1"})", "IPv4"},
        {R"({"hostsListUrls": []})", "non-empty"},
        {R"({"updaterEndpoints": ["https://a/latest.json"]})", "exactly 2"},
        {R"({"updaterEndpoints": ["https://a/", "file:///x"]})", "not an http or https URL"},
        {R"({"updaterPubkey": ""})", "non-empty string"},
        {R"({"extraCaFile": "missing.pem"})", "not a file"},
        {R"({"extraCaFile": "not-a-cert.pem"})", "no PEM certificate"},
        {R"({"extraCaFile": ""})", "non-empty string"},
    };
    for (const auto& c : cases) {
        auto e = load(c.text);
        // Stops at a file that was wrongly accepted, because there would be no message to compare.
        ASSERT_FALSE(e) << c.text;
        EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.text << " -> " << e.message();
    }
    // A file that was named but isn't there is an error, not a reason to go on with the defaults.
    auto missing = load_endpoints_override(dir_ / "absent.json", default_endpoints());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(), "cannot read the file");
}

// The process-wide table is read once, from the environment of the process: the test below runs
// this program again with KAVRO_ENDPOINTS set, and this child prints what it found.
TEST(EndpointsProcessTable, DISABLED_ChildPrintsItsTable) {
    // The disabled prefix keeps this out of a normal run, where it would print the parent's table
    // and test nothing. The table is read before the CA is applied. Each value has its own
    // labelled line, even when empty, so the parent can search for several lines as one piece of
    // text.
    const Endpoints& e = endpoints();
    apply_endpoints_extra_ca();
    std::printf("download=%s\nca=%s\nerror=%s\nclient ca=%s\n", e.download_url.c_str(),
                e.extra_ca_file ? e.extra_ca_file->c_str() : "",
                endpoints_override_error().value_or("").c_str(), HttpClient::default_extra_ca().c_str());
}

TEST_F(EndpointsOverride, TheProcessTableUsesOrRefusesTheOverride) {
    auto run_child = [&](const std::string& file) {
        SpawnOptions o;
        // Resolved here, in the parent, to the real path of the test program; the link means
        // something else in each process that reads it.
        o.program = fs::read_symlink("/proc/self/exe");
        // The filter picks the child test alone. Without the second flag it would be skipped, and
        // without the filter the child would run this test too and start children of its own.
        o.args = {"--gtest_filter=EndpointsProcessTable.DISABLED_ChildPrintsItsTable",
                  "--gtest_also_run_disabled_tests"};
        o.env = {{"KAVRO_ENDPOINTS", file}};
        o.output = OutputMode::Capture;
        // Kept apart so that a refusal can be looked for on the error stream, and its absence
        // proved when the file is good.
        o.separate_stderr = true;
        auto r = run_to_completion(o, std::chrono::seconds(60));
        // The child must end normally in all three runs, also when its override is refused: a
        // refusal empties the table but doesn't end the process.
        EXPECT_TRUE(r && r->status && r->status->success());
        return r ? r->output : CapturedOutput{};
    };

    auto used = run_child(write("good.json", R"({"downloadUrl": "https://localhost:1/__down?bytes=1000000",
                                                 "extraCaFile": "ca.pem"})")
                              .string());
    // The HTTP client trusts the override's CA once start-up applies the table.
    std::string ca = (dir_ / "ca.pem").string();
    // The test framework prints around the child's lines, so they are searched for and not
    // compared with the whole output.
    EXPECT_NE(used.out.find("download=https://localhost:1/__down?bytes=1000000\nca=" + ca +
                            "\nerror=\nclient ca=" + ca),
              std::string::npos)
        << used.out;
    EXPECT_EQ(used.err, "");

    auto refused = run_child(write("bad.json", R"({"downloadURL": "https://localhost:1/"})").string());
    // After a refusal the addresses are empty, not the defaults: a process meant for test servers
    // mustn't turn to the public ones because of a spelling mistake.
    EXPECT_NE(refused.out.find("download=\nca=\nerror=KAVRO_ENDPOINTS="), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("client ca=\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("refused: unknown key \"downloadURL\"; no endpoint is used"),
              std::string::npos)
        << refused.err;

    auto defaults = run_child("");
    // The third run shows the other side: no error, no extra CA, and the same download address the
    // parent gets from default_endpoints().
    EXPECT_NE(defaults.out.find("download=" + default_endpoints().download_url + "\nca=\nerror=\n"),
              std::string::npos)
        << defaults.out;
}
