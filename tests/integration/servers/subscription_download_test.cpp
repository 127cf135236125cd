// The guarded subscription download against the fake endpoints. The address rules are replaced so
// that the fake endpoints on 127.0.0.1 stand for public servers (every name resolves to them);
// the guard's own refusals are tested with the program's rules as well.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "net/http_client.h"
#include "platform/process.h"
#include "servers/subscription_download.h"
#include "support/fakes.h"
#include "support/json_reads.h"
#include "support/loopback_addresses.h"
#include "unit/app/app_fixture.h"
#include "util/async.h"

using namespace kavro;
using namespace kavro::testing;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

fx::FakeEndpoints& endpoints() {
    static fx::ScratchDir dir("subscription-endpoints");
    static std::unique_ptr<fx::FakeEndpoints> server = [] {
        auto started = fx::FakeEndpoints::start(dir.path());
        if (!started) {
            ADD_FAILURE() << "fake endpoints: " << started.message();
            std::abort();
        }
        HttpClient::set_default_extra_ca((*started)->ca_file().string());
        return std::move(*started);
    }();
    return *server;
}

namespace messages {
constexpr const char* kNotAUrl = "请输入有效的订阅链接。";
constexpr const char* kNotHttp = "订阅链接格式无效，请输入 HTTP 或 HTTPS 地址。";
constexpr const char* kNotPublic = "订阅链接必须指向公网服务器。";
constexpr const char* kNoLookup = "无法解析订阅服务器地址。";
constexpr const char* kNoConnection = "无法连接订阅服务器。";
constexpr const char* kTooManyRedirects = "订阅链接跳转次数过多或地址无效。";
constexpr const char* kBadLocation = "订阅链接跳转地址无效。";
constexpr const char* kReadFailed = "读取订阅内容失败。";
constexpr const char* kTooLarge = "订阅文件过大。";
constexpr const char* kNotUtf8 = "订阅内容不是有效的 UTF-8 文本。";
}  // namespace messages

const std::string kFakeLinks =
    "vless://6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001@fast.kavro.test:443?encryption=none&security=tls&type=tcp"
    "#%E9%A6%99%E6%B8%AF%2001\n"
    "trojan://secret-password@slow-300.kavro.test:443?security=tls#%E6%97%A5%E6%9C%AC%2002\n"
    "ss://YWVzLTEyOC1nY206c3MtcGFzc3dvcmQ=@dead.kavro.test:8388#Dead%2003";

class SubscriptionDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server().clear_faults());
        ASSERT_TRUE(server().clear_log());
    }

    static fx::FakeEndpoints& server() { return endpoints(); }

    // "http://sub.kavro.test:P/path": a name the test rules resolve to the fake endpoints.
    static std::string http(std::string_view path, std::string_view host = "sub.kavro.test") {
        return "http://" + std::string(host) + ":" + std::to_string(server().http_port()) + std::string(path);
    }
    static std::string https(std::string_view path, std::string_view host = "sub.kavro.test") {
        return "https://" + std::string(host) + ":" + std::to_string(server().https_port()) +
               std::string(path);
    }

    Result<SubscriptionFetchResult> download(const std::string& url) { return download(url, *rules_); }
    Result<SubscriptionFetchResult> download(const std::string& url, const SubscriptionAddressRules& rules) {
        auto answer = run_sync(rt_.executor(),
                               [](HttpClient& client, std::string u, const SubscriptionAddressRules& r)
                                   -> awaitable<std::optional<Result<SubscriptionFetchResult>>> {
                                   co_return co_await download_subscription(client, std::move(u), r);
                               }(client_, url, rules));
        return std::move(*answer);
    }
    Result<VettedSubscriptionUrl> check(const std::string& url, const SubscriptionAddressRules& rules) {
        auto answer = run_sync(
            rt_.executor(),
            [](std::string u,
               const SubscriptionAddressRules& r) -> awaitable<std::optional<Result<VettedSubscriptionUrl>>> {
                co_return co_await check_subscription_url(u, r);
            }(url, rules));
        return std::move(*answer);
    }

    void fault(const Json& f) { ASSERT_TRUE(server().add_fault(f)); }
    std::vector<std::string> requested_paths() {
        std::vector<std::string> paths;
        auto log = server().request_log();
        if (!log) {
            ADD_FAILURE() << log.message();
            return paths;
        }
        for (const auto& entry : *log) paths.push_back(get_string(entry, "path").value_or("?"));
        return paths;
    }

    Runtime rt_{2};
    HttpClient client_;
    std::shared_ptr<const SubscriptionAddressRules> rules_ = fx::loopback_address_rules({
        {"private.kavro.test", std::vector<IpAddress>{Ipv4Address{10, 0, 0, 5}}},
        {"mixed.kavro.test", std::vector<IpAddress>{Ipv4Address{127, 0, 0, 1}, Ipv4Address{192, 168, 1, 2}}},
        {"empty.kavro.test", std::vector<IpAddress>{}},
        {"missing.kavro.test", std::nullopt},
    });
};

struct GuardCase {
    std::string url;
    const char* error;  // nullptr: accepted
};

TEST_F(SubscriptionDownload, TheGuardRefusesEachRowWithItsTextAndAsksNobody) {
    const std::string long_path = "/" + std::string(2048, 'a');
    const std::vector<GuardCase> cases = {
        {"", messages::kNotAUrl},
        {"   ", messages::kNotAUrl},
        {"sub.kavro.test/sub", messages::kNotAUrl},
        {"http://", messages::kNotAUrl},
        {"http://exa mple.com/", messages::kNotAUrl},
        {"ftp://sub.kavro.test/sub", messages::kNotHttp},
        {"file:///etc/passwd", messages::kNotHttp},
        {"vless://u@sub.kavro.test:443", messages::kNotHttp},
        {"http://user@sub.kavro.test/sub", messages::kNotHttp},
        {"http://:secret@sub.kavro.test/sub", messages::kNotHttp},
        {"http://user:secret@sub.kavro.test/sub", messages::kNotHttp},
        {"http://sub.kavro.test" + long_path, messages::kNotHttp},
        {"http://localhost/sub", messages::kNotPublic},
        {"http://LOCALHOST:8080/sub", messages::kNotPublic},
        {"http://printer.local/sub", messages::kNotPublic},
        {"http://app.localhost/sub", messages::kNotPublic},
        {"http://db.internal/sub", messages::kNotPublic},
        {"http://10.0.0.1/sub", messages::kNotPublic},
        {"http://0x0a.0.0.1/sub", messages::kNotPublic},
        {"http://[fd00::1]/sub", messages::kNotPublic},
        {"http://[::ffff:192.168.0.1]/sub", messages::kNotPublic},
        {"http://private.kavro.test/sub", messages::kNotPublic},
        {"http://mixed.kavro.test/sub", messages::kNotPublic},
        {"http://empty.kavro.test/sub", messages::kNotPublic},
        {"http://missing.kavro.test/sub", messages::kNoLookup},
        {"  http://sub.kavro.test/sub\n", nullptr},
        {"HTTPS://Sub.Kavro.Test/sub", nullptr},
        {"http://sub.kavro.test" + long_path.substr(0, 2048 - 22), nullptr},
        {"http://8.8.8.8/sub", nullptr},
        {"http://[2606:4700::1111]:8443/sub", nullptr},
    };
    for (const auto& c : cases) {
        auto vetted = check(c.url, *rules_);
        if (c.error) {
            ASSERT_FALSE(vetted) << c.url;
            EXPECT_EQ(vetted.message(), c.error) << c.url;
        } else {
            EXPECT_TRUE(vetted) << c.url << ": " << vetted.message();
        }
    }
    EXPECT_EQ(requested_paths(), std::vector<std::string>{});
}

TEST_F(SubscriptionDownload, TheGuardKnowsWhereToConnect) {
    auto named = check(" https://Sub.Kavro.Test/a?b#c ", *rules_);
    ASSERT_TRUE(named) << named.message();
    EXPECT_EQ(named->url.href(), "https://sub.kavro.test/a?b#c");
    EXPECT_EQ(named->host, "sub.kavro.test");
    EXPECT_EQ(named->port, 443);
    EXPECT_FALSE(named->host_is_ip);
    EXPECT_EQ(named->addresses, std::vector<IpAddress>{Ipv4Address({127, 0, 0, 1})});

    auto literal = check("http://[2606:4700::1111]:8080/", *rules_);
    ASSERT_TRUE(literal) << literal.message();
    EXPECT_EQ(literal->host, "2606:4700::1111");
    EXPECT_EQ(literal->port, 8080);
    EXPECT_TRUE(literal->host_is_ip);
}

TEST_F(SubscriptionDownload, TheProgramsOwnRulesRefuseTheLoopbackBeforeAnyRequest) {
    for (const auto& url :
         {server().http_url("/sub"), server().https_url("/sub", "127.0.0.1"),
          "http://[::1]:" + std::to_string(server().http_port()) + "/sub", server().https_url("/sub")}) {
        auto fetched = download(url, system_address_rules());
        ASSERT_FALSE(fetched) << url;
        EXPECT_EQ(fetched.message(), messages::kNotPublic) << url;
    }
    EXPECT_EQ(requested_paths(), std::vector<std::string>{});
}

TEST_F(SubscriptionDownload, AnswersTheDocumentWithTheAnnouncedFigures) {
    auto fetched = download(http("/sub"));
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(fetched->content, kFakeLinks);
    EXPECT_EQ(fetched->url, http("/sub"));
    EXPECT_EQ(fetched->traffic, (TrafficInfo{1024, 2048, 1073741824}));
    EXPECT_EQ(fetched->expire_at, 4102444800u);

    auto log = server().request_log("/sub");
    ASSERT_TRUE(log);
    ASSERT_EQ(log->size(), 1u);
    const Json& request = json_at(*log, {0});
    EXPECT_EQ(get_string(request, "method"), "GET");
    EXPECT_EQ(get_string(request, "host"), "sub.kavro.test:" + std::to_string(server().http_port()));
    EXPECT_EQ(json_at(request, {"headers"}).value("user-agent", ""), "KAVRO/1.0 subscription-import");
}

TEST_F(SubscriptionDownload, FetchesOverHttpsWithTheCertificateOfTheName) {
    auto fetched = download(https("/sub?format=base64&userinfo=upload%3D1%3B%20download%3D2"));
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(fetched->url, https("/sub?format=base64&userinfo=upload%3D1%3B%20download%3D2"));
    EXPECT_FALSE(fetched->traffic);
    EXPECT_FALSE(fetched->expire_at);
    EXPECT_FALSE(fetched->content.empty());
}

TEST_F(SubscriptionDownload, NeverGoesThroughAProxyFromTheEnvironment) {
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
    ScopedEnv all_proxy("ALL_PROXY", "socks5://127.0.0.1:9");
    auto fetched = download(http("/sub"));
    EXPECT_TRUE(fetched) << fetched.message();
}

TEST_F(SubscriptionDownload, BadOrMissingFiguresAreNoFailure) {
    fault({{"path", "/odd-userinfo"},
           {"status", 200},
           {"headers", {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4 \xC3\xA9"}}},
           {"body", "trojan://pw@a.example.com:443"}});
    auto odd = download(http("/odd-userinfo"));
    ASSERT_TRUE(odd) << odd.message();
    EXPECT_FALSE(odd->traffic);
    EXPECT_FALSE(odd->expire_at);

    auto none = download(http("/sub?userinfo="));
    ASSERT_TRUE(none) << none.message();
    EXPECT_FALSE(none->traffic);
    EXPECT_FALSE(none->expire_at);

    auto expiry_only = download(http("/sub?userinfo=expire%3D99"));
    ASSERT_TRUE(expiry_only) << expiry_only.message();
    EXPECT_FALSE(expiry_only->traffic);
    EXPECT_EQ(expiry_only->expire_at, 99u);
}

TEST_F(SubscriptionDownload, FollowsThreeRedirectsAndRefusesTheFourth) {
    auto three = download(http("/redirect/3"));
    ASSERT_TRUE(three) << three.message();
    EXPECT_EQ(three->url, http("/sub"));
    EXPECT_EQ(three->content, kFakeLinks);
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{"/redirect/3", "/redirect/2?", "/redirect/1?", "/sub"}));

    ASSERT_TRUE(server().clear_log());
    auto four = download(http("/redirect/4?abs=1&status=307"));
    ASSERT_FALSE(four);
    EXPECT_EQ(four.message(), messages::kTooManyRedirects);
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{"/redirect/4?abs=1&status=307", "/redirect/3?abs=1&status=307",
                                        "/redirect/2?abs=1&status=307", "/redirect/1?abs=1&status=307"}));
}

// Every byte but the unreserved ones percent-encoded, for a URL inside a query.
std::string component(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST_F(SubscriptionDownload, ARedirectMayChangeSchemeHostAndPort) {
    const std::string target = http("/sub?userinfo=expire%3D5", "other.kavro.test");
    auto fetched = download(https("/redirect-to?status=301&url=" + component(target)));
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(fetched->url, target);
    EXPECT_EQ(fetched->expire_at, 5u);
}

TEST_F(SubscriptionDownload, RefusesUnusableRedirectsWithTheirTexts) {
    fault({{"path", "/non-ascii"}, {"status", 302}, {"headers", {{"location", "/sub?\xC3\xA9"}}}});
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"/redirect-to", messages::kBadLocation},
        {"/redirect-to?status=303", messages::kBadLocation},
        {"/non-ascii", messages::kBadLocation},
        {"/redirect-to?url=http%3A%2F%2Fexa%20mple.com%2F", messages::kBadLocation},
        {"/redirect-to?url=http%3A%2F%2F10.0.0.1%2Fsub", messages::kNotPublic},
        {"/redirect-to?url=http%3A%2F%2Fprivate.kavro.test%2Fsub", messages::kNotPublic},
        {"/redirect-to?url=http%3A%2F%2Flocalhost%3A" + std::to_string(server().http_port()) + "%2Fsub",
         messages::kNotPublic},
        {"/redirect-to?url=ftp%3A%2F%2Fsub.kavro.test%2Fsub", messages::kNotHttp},
        {"/redirect-to?url=http%3A%2F%2Fmissing.kavro.test%2Fsub", messages::kNoLookup},
    };
    for (const auto& [path, error] : cases) {
        auto fetched = download(http(path));
        ASSERT_FALSE(fetched) << path;
        EXPECT_EQ(fetched.message(), error) << path;
    }
    // Nothing beyond the redirects themselves was asked for.
    for (const auto& path : requested_paths()) EXPECT_FALSE(path.starts_with("/sub")) << path;
}

TEST_F(SubscriptionDownload, ResolvesARelativeLocationAgainstTheCurrentAddress) {
    auto fetched = download(http("/redirect-to?url=..%2Fsub%2Flist%3Fuserinfo%3D"));
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(fetched->url, http("/sub/list?userinfo="));
}

TEST_F(SubscriptionDownload, AnswersOtherStatusesWithTheirNumber) {
    for (int status : {404, 403, 500, 502}) {
        auto fetched = download(http("/status/" + std::to_string(status)));
        ASSERT_FALSE(fetched) << status;
        EXPECT_EQ(fetched.message(), "订阅服务器返回 HTTP " + std::to_string(status) + "。");
    }
    // Any 2xx is a document.
    auto other_success = download(http("/status/203"));
    ASSERT_TRUE(other_success) << other_success.message();
    EXPECT_EQ(other_success->content, "status 203");
}

TEST_F(SubscriptionDownload, TakesABodyOfThreeMebibytesAndNotAByteMore) {
    auto exact = download(http("/__down?bytes=3145728"));
    ASSERT_TRUE(exact) << exact.message();
    EXPECT_EQ(exact->content.size(), 3145728u);

    auto over = download(http("/__down?bytes=3145729"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.message(), messages::kTooLarge);

    // Without a declared length the transfer is stopped at the cap, not read to its end.
    auto endless = download(http("/__down?bytes=104857600&chunked=1"));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.message(), messages::kTooLarge);
}

TEST_F(SubscriptionDownload, RefusesTextThatIsNotUtf8) {
    auto fetched = download(http("/invalid-utf8"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.message(), messages::kNotUtf8);
}

TEST_F(SubscriptionDownload, RemovesLeadingByteOrderMarksThenTrims) {
    fault({{"path", "/two-marks"},
           {"body", "\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n  trojan://pw@a.example.com:443\n\t "}});
    fault({{"path", "/mark-after-blanks"}, {"body", "  \xEF\xBB\xBFtext\xEF\xBB\xBF"}});
    fault({{"path", "/ideographic-space"}, {"body", "\xE3\x80\x80text\xC2\xA0"}});
    auto two = download(http("/two-marks"));
    ASSERT_TRUE(two) << two.message();
    EXPECT_EQ(two->content, "trojan://pw@a.example.com:443");
    auto after = download(http("/mark-after-blanks"));
    ASSERT_TRUE(after) << after.message();
    EXPECT_EQ(after->content, "\xEF\xBB\xBFtext\xEF\xBB\xBF");
    auto spaces = download(http("/ideographic-space"));
    ASSERT_TRUE(spaces) << spaces.message();
    EXPECT_EQ(spaces->content, "text");
}

TEST_F(SubscriptionDownload, ACutConnectionOrAnAbsentServerIsNoConnection) {
    fault({{"path", "/close"}, {"close", true}});
    auto closed = download(http("/close"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.message(), messages::kNoConnection);

    auto refused = download("http://sub.kavro.test:" + std::to_string(fx::free_port()) + "/sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), messages::kNoConnection);

    fault({{"path", "/short-body"}, {"body", "abc"}, {"contentLength", 100}});
    auto short_body = download(http("/short-body"));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.message(), messages::kReadFailed);
}

TEST_F(SubscriptionDownload, ASlowAnswerRunsIntoTheTimeOut) {
    fault({{"path", "/hang"}, {"hang", true}});
    auto hung = download(http("/hang"));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.message(), messages::kNoConnection);
}

TEST_F(SubscriptionDownload, ASlowBodyRunsIntoTheTimeOut) {
    fault({{"path", "/slow-body"}, {"body", "trojan://pw@a.example.com:443"}, {"bodyDelayMs", 40000}});
    auto slow = download(http("/slow-body"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.message(), messages::kReadFailed);
}

// ---- the commands of the application ----

class SubscriptionCommands : public AppFixture {
  protected:
    void SetUp() override {
        endpoints();
        ASSERT_TRUE(endpoints().clear_faults());
        options_.subscription_addresses = fx::loopback_address_rules();
        AppFixture::SetUp();
    }
    static std::string http(std::string_view path) {
        return "http://sub.kavro.test:" + std::to_string(endpoints().http_port()) + std::string(path);
    }
};

TEST_F(SubscriptionCommands, FetchAnswersTheDocumentForThePage) {
    auto fetched = call("fetch_subscription", {{"url", http("/redirect/1")}});
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(*fetched,
              (Json{{"content", kFakeLinks},
                    {"expireAt", 4102444800u},
                    {"traffic", {{"downloadBytes", 2048}, {"totalBytes", 1073741824}, {"uploadBytes", 1024}}},
                    {"url", http("/sub")}}));
    auto refused = call("fetch_subscription", {{"url", "http://10.1.1.1/sub"}});
    EXPECT_EQ(refused.message(), messages::kNotPublic);
    EXPECT_FALSE(call("fetch_subscription", Json::object()));
    EXPECT_FALSE(call("fetch_subscription", {{"url", 5}}));
}

Json one_server() {
    return Json::array({Json{
        {"id", "a1"},
        {"name", "A"},
        {"outbounds",
         Json::array({Json{
             {"type", "trojan"}, {"server", "a.example.com"}, {"server_port", 443}, {"password", "p"}}})}}});
}

TEST_F(SubscriptionCommands, TheDailyRefreshTakesTheFiguresFromTheDownload) {
    ASSERT_TRUE(call("save_subscription", {{"url", http("/sub")}, {"nodes", one_server()}}));
    auto view = call("get_subscription");
    ASSERT_TRUE(view) << view.message();
    EXPECT_EQ(json_at(*view, {"traffic"}),
              (Json{{"downloadBytes", 2048}, {"totalBytes", 1073741824}, {"uploadBytes", 1024}}));
    EXPECT_EQ(json_at(*view, {"expireAt"}), 4102444800u);
    EXPECT_EQ(json_at(*view, {"nodes"}).size(), 1u);
    EXPECT_EQ(json_at(*view, {"nodes", 0, "name"}), "A");
}

TEST_F(SubscriptionCommands, AFailedRefreshChangesNothing) {
    ASSERT_TRUE(call("save_subscription", {{"url", http("/status/503")}, {"nodes", one_server()}}));
    auto view = call("get_subscription");
    ASSERT_TRUE(view) << view.message();
    EXPECT_EQ(json_at(*view, {"traffic"}), nullptr);
    EXPECT_EQ(json_at(*view, {"expireAt"}), nullptr);
}

// ---- the local account service's demo subscription: loopback admitted by a development build ----

// The fake account service that a development run starts, as its own process on 127.0.0.1.
class LocalAccountService {
  public:
    static std::unique_ptr<LocalAccountService> start(const fs::path& dir) {
        std::unique_ptr<LocalAccountService> s(new LocalAccountService());
        const fs::path out = dir / "account.out";
        SpawnOptions o;
        o.program = KAVRO_NODE_EXECUTABLE;
        o.args = {std::string(KAVRO_SOURCE_DIR) + "/tests/fakes/account/server.js", "--port", "0"};
        o.output = OutputMode::File;
        o.file = out;
        auto child = ChildProcess::spawn(o);
        if (!child) {
            ADD_FAILURE() << child.message();
            return nullptr;
        }
        s->child_.emplace(std::move(*child));
        if (!fx::wait_for_text(out, "\n", 60s)) {
            ADD_FAILURE() << "the account service did not start: " << fx::read_file(out);
            return nullptr;
        }
        const auto first = parse_json(fx::read_file(out).substr(0, fx::read_file(out).find('\n')));
        if (!first || !first->is_object() || !get_string(*first, "url")) {
            ADD_FAILURE() << "unexpected first line: " << fx::read_file(out);
            return nullptr;
        }
        s->url_ = *get_string(*first, "url");
        return s;
    }

    const std::string& url() const { return url_; }
    // How many requests for `path` the service received.
    std::size_t requests_for(const std::string& path) const {
        fx::CurlRequest request;
        request.url = url_ + "/__control/log?path=" + path;
        auto log = fx::curl_request(request);
        if (!log || log->status != 200) return 999;
        auto entries = parse_json(log->body);
        return entries && entries->is_array() ? entries->size() : 999;
    }

  private:
    LocalAccountService() = default;
    std::optional<ChildProcess> child_;
    std::string url_;
};

class DemoSubscription : public AppFixture {
  protected:
    void SetUp() override {}  // each case builds the application with its own options

    Result<Json> fetch_as(bool development_build, const std::string& url) {
        app_.reset();
        options_ = AppOptions{};
        options_.admit_loopback_subscriptions = development_build;
        app_ = Application::create(host_, options_);
        return call("fetch_subscription", {{"url", url}});
    }

    fx::ScratchDir dir_{"demo-subscription"};
};

TEST_F(DemoSubscription, ADevelopmentBuildImportsItFromTheLoopbackAndAReleaseBuildRefusesAsBefore) {
    auto service = LocalAccountService::start(dir_.path());
    ASSERT_TRUE(service);
    const std::string demo = service->url() + "/subscription/demo";
    const std::string port = service->url().substr(service->url().rfind(':') + 1);
    fx::CurlRequest request;
    request.url = demo;
    auto direct = fx::curl_request(request);
    ASSERT_TRUE(direct && direct->status == 200);

    struct Case {
        bool development_build;
        std::string url;
        const char* error;  // nullptr: downloaded
    };
    const std::vector<Case> cases = {
        {true, demo, nullptr},
        {false, demo, messages::kNotPublic},
        {false, "http://[::1]:" + port + "/subscription/demo", messages::kNotPublic},
        // Only the loopback is added: local names and private networks stay refused.
        {true, "http://localhost:" + port + "/subscription/demo", messages::kNotPublic},
        {true, "http://10.1.1.1/subscription/demo", messages::kNotPublic},
        {true, "http://192.168.1.2/subscription/demo", messages::kNotPublic},
        {true, "http://169.254.1.1/subscription/demo", messages::kNotPublic},
    };
    std::size_t downloads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE((c.development_build ? "development build, " : "release build, ") + c.url);
        auto fetched = fetch_as(c.development_build, c.url);
        if (c.error) {
            EXPECT_EQ(fetched.message(), c.error);
        } else {
            ASSERT_TRUE(fetched) << fetched.message();
            ++downloads;
            EXPECT_EQ(json_at(*fetched, {"content"}), direct->body);
            EXPECT_EQ(json_at(*fetched, {"url"}), c.url);
            EXPECT_EQ(json_at(*fetched, {"traffic"}), (Json{{"downloadBytes", 3221225472u},
                                                            {"totalBytes", 107374182400u},
                                                            {"uploadBytes", 1073741824u}}));
            EXPECT_GT(json_at(*fetched, {"expireAt"}).get<std::uint64_t>(),
                      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()));
        }
        // Refused links are never asked for.
        EXPECT_EQ(service->requests_for("/subscription/demo"), downloads + 1);
    }
}

// ---- the command harness: the program's own address rules ----

TEST(SubscriptionHarness, TheProgramRefusesTheLoopbackFakesAndSendsThemNothing) {
    ASSERT_TRUE(endpoints().clear_log());
    TempDir home("subscription-harness");
    const fs::path input = home.path / "requests.jsonl";
    write_file(
        input,
        dump_compact(Json{
            {"id", "1"}, {"cmd", "fetch_subscription"}, {"args", {{"url", endpoints().http_url("/sub")}}}}) +
            "\n" +
            dump_compact(Json{
                {"id", "2"},
                {"cmd", "fetch_subscription"},
                {"args", {{"url", "http://[::1]:" + std::to_string(endpoints().http_port()) + "/sub"}}}}) +
            "\n");
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke", input.string()};
    o.env = {{"HOME", home.path.string()},
             {"XDG_DATA_HOME", (home.path / "data").string()},
             {"XDG_CONFIG_HOME", (home.path / "config").string()}};
    o.separate_stderr = true;
    auto outcome = run_to_completion(o, 120s);
    ASSERT_TRUE(outcome) << outcome.message();
    std::istringstream lines(outcome->output.out);
    int answers = 0;
    for (std::string line; std::getline(lines, line);) {
        auto answer = parse_json(line);
        ASSERT_TRUE(answer) << line;
        EXPECT_EQ(*answer,
                  (Json{{"id", json_at(*answer, {"id"})}, {"ok", false}, {"error", messages::kNotPublic}}))
            << line;
        ++answers;
    }
    EXPECT_EQ(answers, 2);
    auto log = endpoints().request_log();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->empty()) << log->dump();
}

}  // namespace
