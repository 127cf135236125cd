// The engine documents against reviewed copies in tests/golden/engine, byte for byte, and each
// reviewed copy through the stand-in engine's `check`. The data directory's path, which only the
// rule-set entry names, is written "@DATA_DIR@" in the copies.
//
// KAVRO_UPDATE_GOLDEN=1 rewrites the copies from the current output (review the diff before
// committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "connection/mobile_config.h"
#include "core/app_context.h"
#include "engine/config_builder.h"
#include "net/endpoints.h"
#include "routing/policy_store.h"
#include "servers/chain_proxy.h"
#include "support/fakes.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"
#include "util/async.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

// This points into the source tree, so an update run rewrites the reviewed copies themselves and
// not copies beside the test binary.
const fs::path kGoldenDir = fs::path(KAVRO_SOURCE_DIR) / "tests" / "golden" / "engine";
constexpr std::string_view kDataDirMark = "@DATA_DIR@";

// The tunnel ports of the variants: any number passes `check`, which binds nothing.
constexpr std::uint16_t kPort = 20800;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at each position and the loop
// would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Where two texts part, as "line N: expected / got".
std::string first_difference(const std::string& expected, const std::string& actual) {
    // Meant for texts already known to differ. std::getline drops the line break and gives the
    // same lines for "a\n" and "a", so when both streams run out together the only difference left
    // is the last line break.
    std::istringstream a(expected), b(actual);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) return "they differ only in the final line break";
        if (!more_a || !more_b || la != lb)
            return "line " + std::to_string(line) + ":\n  reviewed: " + (more_a ? la : "<end>") +
                   "\n  built:    " + (more_b ? lb : "<end>");
    }
}

std::string chnroutes(int count) {
    std::string text = "# domestic blocks (test list)\n";
    for (int i = 0; i < count; ++i)
        text += std::to_string(36 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16\n";
    return text;
}

// The list opens with a comment and a localhost entry, as real hosts files do, followed by `count`
// names from ads0 upwards. What becomes of the first two lines shows in the reviewed ad-blocking
// copies.
std::string hosts_text(int count) {
    std::string text = "# ad servers (test list)\n0.0.0.0 localhost.localdomain\n";
    for (int i = 0; i < count; ++i) text += "0.0.0.0 ads" + std::to_string(i) + ".tracker.example\n";
    return text;
}

// The domestic suffix list is kept for the life of the process: every test installs the same one.
constexpr const char* kDomesticDomains =
    R"({"domainSuffix": ["cn", "baidu.com", 7, "qq.com", "bilibili.com"]})";

// The input is untidy: the type has capitals and a trailing blank, the address a leading blank,
// and the outbound brings its own `detour`, `domain_strategy` and two extra outbounds. The
// reviewed copies pin down what the builder makes of each, so tidying this text would drop those
// cases.
const Json kAccountServer = Json::parse(R"({
  "id": "sg-1", "name": "新加坡 1", "region": "SG", "proxyTag": "proxy",
  "outbounds": [
    {"type": "VLESS ", "tag": "proxy", "server": " sg1.example.com", "server_port": 443,
     "uuid": "6f1c2b0e-1111-4000-8000-000000000001", "flow": "xtls-rprx-vision", "packet_encoding": "xudp",
     "tls": {"enabled": true, "server_name": "sg1.example.com", "utls": {"fingerprint": "chrome"},
             "reality": {"public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "short_id": "0123abcd"}},
     "detour": "somewhere", "domain_strategy": "prefer_ipv4"},
    {"type": "direct", "tag": "direct"},
    {"type": "dns", "tag": "dns-out"}]})");

// The exit of the chained pair. It carries members that do not belong to its kind, a `uuid` on a
// trojan server and a `service_name` on a WebSocket transport, with values that are easy to spot
// should they turn up in a document.
const Json kSubscriptionServer = Json::parse(R"({
  "id": "jp-2", "name": "东京 2", "region": "JP",
  "outbounds": [
    {"type": "trojan", "tag": "proxy", "server": "jp2.example.net", "server_port": 8443, "password": "secret-2",
     "uuid": "not-a-trojan-member",
     "tls": {"server_name": "jp2.example.net", "alpn": ["h2", "http/1.1"]},
     "transport": {"type": "WS", "path": "/ray", "host": "jp2.example.net", "service_name": "not-ws",
                   "headers": {"Host": "jp2.example.net", "X-Other": "x"}}}]})");

// The id joins type and value, for example "geoip:cn", so rules stay distinct as long as that pair
// does. The creation time is a constant, which keeps the saved policy the same from run to run.
CustomRouteRule custom(const char* type, const char* value, const char* outbound) {
    CustomRouteRule r;
    r.id = std::string(type) + ":" + value;
    r.ruleType = type;
    r.value = value;
    r.outbound = outbound;
    r.createdBy = "user";
    r.createdAt = 1700000000;
    return r;
}

// The tests have no window, so window requests succeed without effect, and events and exit
// requests are dropped.
class QuietHost final : public ShellHost {
  public:
    void emit_event(std::string_view, const Json&) override {}
    Result<void> hide_main_window() override { return ok(); }
    Result<void> minimize_main_window() override { return ok(); }
    void request_exit(int) override {}
};

class GoldenDocuments : public ::testing::Test {
  protected:
    GoldenDocuments()
        : data_env_("XDG_DATA_HOME", (home_.path / "data").string()),
          config_env_("XDG_CONFIG_HOME", (home_.path / "config").string()),
          resource_env_("KAVRO_RESOURCE_DIR", (home_.path / "resources").string()),
          endpoints_env_("KAVRO_ENDPOINTS", std::nullopt) {
        // Both lists must be in place before the first smart-split build. The suffix list is then
        // kept by the process, while the route list is read again, which the last test relies on
        // when it replaces that file.
        write_file(home_.path / "resources" / "route-rules" / "domestic-domains.json", kDomesticDomains);
        write_file(home_.path / "resources" / "route-rules" / "sing-box" / "chnroutes.txt", chnroutes(1000));
        app_ = AppContext::create(host_, AppOptions{std::nullopt, 2});
        // The reviewed documents name the program's own resolvers, so this program must not
        // replace the endpoints table.
        EXPECT_EQ(endpoints().domestic_doh.server, default_endpoints().domestic_doh.server);
        EXPECT_EQ(endpoints().global_doh.server, default_endpoints().global_doh.server);
        auto dir = app_->data_dir();
        EXPECT_TRUE(dir) << dir.message();
        data_dir_ = dir.value_or(fs::path());
    }

    void write(const std::string& name, const std::string& text) { write_file(data_dir_ / name, text); }
    // Only the size matters here: the content is filler and not a real rule set.
    void geosite_of(std::size_t bytes) { write("rules/geosite-cn.srs", std::string(bytes, '\x5a')); }
    void enable_adblock(const Json& allowlist) {
        write("adblock-settings.json", dump_pretty(Json{{"allowlist", allowlist}, {"enabled", true}}));
        write("adblock-hosts.txt", hosts_text(100));
    }
    // The ASSERT leaves only this helper, not the calling test. A failed save is still reported,
    // but the test goes on to build without the rules.
    void save_rules(const std::vector<CustomRouteRule>& rules) {
        RoutingPolicyState policy;
        policy.customRules = rules;
        ASSERT_TRUE(save_routing_policy(data_dir_, policy));
    }
    // One rule for each of six rule types, two to the proxy and four direct, so a reviewed copy
    // shows where each type lands and in what order.
    static std::vector<CustomRouteRule> every_kind() {
        return {
            custom("domain", "login.example.com", "proxy"), custom("domain_suffix", "example.cn", "direct"),
            custom("domain_keyword", "stream", "proxy"),    custom("ip_cidr", "198.51.100.0/24", "direct"),
            custom("process_name", "game.exe", "direct"),   custom("geoip", "cn", "direct")};
    }
    // Pairs the account server with the subscription server as its exit. The exit is named
    // "direct:" plus the server's id, and the callback supplies the stored subscription from
    // memory, so no subscription file is needed in the data directory.
    Json chain() const {
        auto c = build_chain_proxy_with(kAccountServer, "sg-1", std::string("direct:jp-2"), [] {
            return std::optional<Json>(Json{{"nodes", Json::array({kSubscriptionServer})}});
        });
        EXPECT_TRUE(c) << c.message();
        return c.value_or(Json());
    }

    // A failed build is recorded and yields a null document, so the comparison that follows fails
    // as well instead of ending the whole program.
    Json build(const Json& node_config, bool smart_split) {
        auto r = build_engine_config_for_app(*app_, node_config, smart_split);
        EXPECT_TRUE(r) << r.message();
        return r.value_or(Json());
    }

    // Compares with the reviewed copy and runs the copy through `check`.
    void expect_golden(const std::string& name, const std::string& built) {
        // The data directory lies in a temporary folder, so its path is replaced by the mark to
        // keep the text the same between runs. The line break is added because the reviewed files
        // end with one and the dumped text does not.
        const std::string produced = replace_all(built, data_dir_.string(), kDataDirMark) + "\n";
        const fs::path file = kGoldenDir / name;
        // An update does not return early: the file just written is read back and still has to
        // pass `check` below, so a document the engine refuses fails the test in update mode too.
        if (const char* update = std::getenv("KAVRO_UPDATE_GOLDEN"); update && std::string(update) == "1")
            write_file(file, produced);
        const std::string reviewed = read_file(file);
        ASSERT_FALSE(reviewed.empty()) << "no reviewed copy " << file;
        // The comparison is wrapped in EXPECT_TRUE so that a failure prints the first differing
        // line and not both documents in full.
        EXPECT_TRUE(reviewed == produced)
            << name << " differs from its reviewed copy at " << first_difference(reviewed, produced);

        // It is the reviewed text that is checked, not the built one, with the mark turned back
        // into the real path so that a local rule-set entry names a file of this run.
        const fs::path checked = home_.path / name;
        write_file(checked, replace_all(reviewed, kDataDirMark, data_dir_.string()));
        auto outcome = fakes::engine_check(checked);
        ASSERT_TRUE(outcome) << outcome.message();
        EXPECT_TRUE(outcome->status && outcome->status->success())
            << name << " refused by check: " << outcome->output.err;
    }
    // For documents still held as Json. A std::string argument matches the other overload exactly,
    // so the one-line mobile text is compared as it stands and is not dumped again as a quoted
    // JSON string.
    void expect_golden(const std::string& name, const Json& document) {
        expect_golden(name, dump_pretty(document));
    }

    // Members are built in this order and destroyed in reverse: the folder comes before the
    // variables whose values are taken from its path, and `app_` goes away before the host it was
    // created with and before the variables.
    TempDir home_{"golden"};
    ScopedEnv data_env_;
    ScopedEnv config_env_;
    ScopedEnv resource_env_;
    ScopedEnv endpoints_env_;
    QuietHost host_;
    std::unique_ptr<AppContext> app_;
    fs::path data_dir_;
};

}  // namespace

TEST_F(GoldenDocuments, PlainServer) {
    expect_golden("plain.json", build(kAccountServer, false));
}

// As the engine start writes them in each tunnel mode, and as the connection test writes it.
TEST_F(GoldenDocuments, InboundVariants) {
    // Each variant starts from a fresh build, because the inbound functions change the document
    // they are given.
    Json tun = build(kAccountServer, false);
    add_tun_probe_inbound(tun, kPort);
    expect_golden("connection-tun.json", tun);

    Json proxy = build(kAccountServer, false);
    use_system_proxy_inbound(proxy, kPort + 1);
    expect_golden("connection-proxy.json", proxy);

    Json probe = build(kAccountServer, false);
    use_connection_test_inbound(probe, kPort + 2);
    expect_golden("probe.json", probe);
}

TEST_F(GoldenDocuments, SmartSplitAndTheRuleSetSize) {
    // The two files differ by one byte of filler, so any difference between the two reviewed
    // copies comes from the size alone.
    geosite_of(2047);
    expect_golden("smart-split-geosite-2047.json", build(kAccountServer, true));
    geosite_of(2048);
    expect_golden("smart-split-geosite-2048.json", build(kAccountServer, true));
}

TEST_F(GoldenDocuments, ChainedPair) {
    expect_golden("chain.json", build(chain(), false));
}

TEST_F(GoldenDocuments, AdBlocking) {
    enable_adblock(Json::array());
    expect_golden("adblock.json", build(kAccountServer, false));
    // An entry in capitals is the same name, written in lower case.
    enable_adblock(Json::array({"Example.COM", 9, "cdn.example.org"}));
    expect_golden("adblock-allowlist.json", build(kAccountServer, false));
}

TEST_F(GoldenDocuments, CustomRulesInEachTunnelMode) {
    save_rules(every_kind());
    expect_golden("custom-rules-tun.json", build(kAccountServer, false));
    // The first build found no mode file, which stands for TUN mode. The second uses the same
    // `app_`, so the file is written between the two builds to change the mode.
    write("tunnel-mode.json", R"({"mode":"proxy"})");
    expect_golden("custom-rules-proxy.json", build(kAccountServer, false));
}

// A chain with ad blocking, custom rules and smart split: the order of both rule lists.
TEST_F(GoldenDocuments, EverythingTogether) {
    enable_adblock(Json::array({"cdn.example.org"}));
    save_rules(every_kind());
    geosite_of(4096);
    expect_golden("everything.json", build(chain(), true));
}

TEST_F(GoldenDocuments, MobileExport) {
    save_rules(every_kind());
    MobileConfigRequest request;
    request.node_id = "sg-1";
    request.token = "session-token";
    request.nodes = {kAccountServer};
    // The lambda captures nothing and takes the request by value, so the coroutine owns what it
    // needs while suspended. The app is only referenced, which holds because run_sync waits for
    // the result before the test goes on.
    auto wrapped = [](AppContext& app, MobileConfigRequest r) -> awaitable<std::optional<Result<Json>>> {
        co_return co_await build_mobile_config(app, std::move(r));
    };
    auto text = std::move(*run_sync(app_->runtime().executor(), wrapped(*app_, request)));
    ASSERT_TRUE(text) << text.message();
    ASSERT_TRUE(text->is_string());
    const std::string line = text->get<std::string>();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    expect_golden("mobile.json", line);

    // The same document as a connection's, less the two desktop-only keys.
    Json connection = build(kAccountServer, false);
    // Both sides are compared as parsed JSON, so the layout of the text plays no part. The
    // connection document loses the two keys here; an export that still had them would not match.
    connection["inbounds"][0].erase("interface_name");
    connection["inbounds"][0].erase("strict_route");
    EXPECT_EQ(Json::parse(line), connection);
}

// Smart split's failures and the rule-set file that cannot be sized.
TEST_F(GoldenDocuments, SmartSplitFailuresAndOddRuleSetFiles) {
    // A directory stands where the rule-set file belongs, so the path exists but has no file size
    // to read. The build must still succeed, with an empty `rule_set`.
    fs::create_directories(data_dir_ / "rules" / "geosite-cn.srs");
    Json doc = build(kAccountServer, true);
    EXPECT_EQ(json_at(doc, {"route", "rule_set"}), Json::array());
    // Three rules are there without smart split; the suffix list at index 3 and the address list
    // make five. A usable rule set would add one more here and a second one to the DNS rules.
    EXPECT_EQ(json_at(doc, {"route", "rules"}).size(), 5u);
    EXPECT_EQ(json_at(doc, {"dns", "rules"}).size(), 1u);
    // The number 7 in the installed list is left out and the order of the names is kept.
    EXPECT_EQ(json_at(doc, {"route", "rules", 3, "domain_suffix"}),
              Json::array({"cn", "baidu.com", "qq.com", "bilibili.com"}));
    EXPECT_EQ(json_at(doc, {"dns", "rules", 0, "domain_suffix"}),
              json_at(doc, {"route", "rules", 3, "domain_suffix"}));
    // Without smart split the lists are not even read.
    write_file(home_.path / "resources" / "route-rules" / "sing-box" / "chnroutes.txt", chnroutes(999));
    EXPECT_TRUE(build_engine_config_for_app(*app_, kAccountServer, false));
    auto r = build_engine_config_for_app(*app_, kAccountServer, true);
    // The same file of 999 networks that went unnoticed one call earlier is refused now: it is one
    // short of the 1000 that the other tests build with.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "内置国内 IP 路由表缺失或格式无效。");
}
