// The client's own HTTP client against the fake endpoints named by an endpoints override: it trusts
// the test CA only through the override's "extraCaFile", directly and through the stand-in engine.

#include <gtest/gtest.h>

#include "documents.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "support/fakes.h"
#include "util/async.h"

using namespace kavro;
namespace fx = kavro::fakes;

namespace {

struct Target {
    std::string url;
    int status;
    std::size_t min_size;
};

std::vector<Target> table_targets(const Endpoints& e) {
    std::vector<Target> out;
    for (const auto& u : e.connectivity_probe_urls) out.push_back({u, 204, 0});
    out.push_back({e.latency_probe_http_url, 204, 0});
    out.push_back({e.latency_probe_https_url, 204, 0});
    out.push_back({e.download_url, 200, 1000000});
    out.push_back({e.trace_url, 200, 10});
    out.push_back({e.ip_echo_url, 200, 10});
    for (const auto& s : {e.geosite_cn, e.chnroutes}) {
        out.push_back({s.primary, 200, 2048});
        out.push_back({s.fallback, 200, 2048});
    }
    for (const auto& u : e.hosts_list_urls) out.push_back({u, 200, 1024});
    return out;
}

class ClientThroughOverride : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = fx::FakeEndpoints::start(dir_.path());
        ASSERT_TRUE(started) << started.message();
        server_ = std::move(*started);
        auto file = server_->write_endpoints_override(dir_ / "endpoints.json");
        ASSERT_TRUE(file) << file.message();
        auto loaded = load_endpoints_override(*file, default_endpoints());
        ASSERT_TRUE(loaded) << loaded.message();
        table_ = *loaded;
    }
    void TearDown() override { HttpClient::set_default_extra_ca(""); }

    HttpResult get(const std::string& url, const std::string& proxy = {}) {
        HttpRequest r;
        r.url = url;
        r.proxy = proxy;
        r.timeout = std::chrono::seconds(30);
        return run_sync(rt_.executor(), client_.send(std::move(r)));
    }

    fx::ScratchDir dir_{"client-override"};
    std::unique_ptr<fx::FakeEndpoints> server_;
    Endpoints table_;
    Runtime rt_{2};
    HttpClient client_;
};

}  // namespace

TEST_F(ClientThroughOverride, TrustsTheTestCaOnlyThroughTheOverride) {
    HttpClient::set_default_extra_ca("");
    auto untrusted = get(table_.download_url);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpErrorKind::tls) << untrusted.error().chain_text(4, " | ");

    ASSERT_TRUE(table_.extra_ca_file);
    HttpClient::set_default_extra_ca(table_.extra_ca_file->string());
    for (const auto& t : table_targets(table_)) {
        auto r = get(t.url);
        ASSERT_TRUE(r) << t.url << ": " << r.error().chain_text(4, " | ");
        EXPECT_EQ(r->status, t.status) << t.url;
        EXPECT_GE(r->body.size(), t.min_size) << t.url;
    }
    auto trace = get(table_.trace_url);
    ASSERT_TRUE(trace);
    EXPECT_NE(trace->body.find("\nip=127.0.0.1\n"), std::string::npos) << trace->body;
}

TEST_F(ClientThroughOverride, ReachesTheEndpointsThroughTheStandInEngine) {
    HttpClient::set_default_extra_ca(table_.extra_ca_file->string());
    std::uint16_t port = fx::free_port();
    auto engine = fx::EngineRun::start(
        dir_.path(), fx::connection_document(Json::array({fx::vless("proxy", "fast.kavro.test")}), port),
        {{{"KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1"}}});
    ASSERT_TRUE(engine) << engine.message();
    ASSERT_TRUE(fx::wait_for_port(port, std::chrono::seconds(30))) << engine->log();
    std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    for (const auto& t : table_targets(table_)) {
        auto r = get(t.url, proxy);
        ASSERT_TRUE(r) << t.url << ": " << r.error().chain_text(4, " | ") << "\n" << engine->log();
        EXPECT_EQ(r->status, t.status) << t.url;
    }
    // Names go through the proxy outbound; the address literal counts as private and goes direct.
    std::string https_port = std::to_string(server_->https_port());
    EXPECT_TRUE(fx::wait_for_text(engine->log_file(),
                                  "outbound/vless[proxy]: outbound connection to localhost:" + https_port,
                                  std::chrono::seconds(10)));
    EXPECT_TRUE(fx::wait_for_text(engine->log_file(),
                                  "outbound/direct[direct]: outbound connection to 127.0.0.1:" + https_port,
                                  std::chrono::seconds(10)))
        << engine->log();
}
