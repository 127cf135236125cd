// The engine document without smart split (which needs installed resources: see the golden
// documents of tests/integration/engine_documents): the `NodeConfig` checks, the outbound filter, the
// optional files of the data directory, and the inbound variants.
#include "engine/config_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.h"
#include "routing/policy_store.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

// Expected whenever no usable proxy outbound is left, whether the list is missing, has the wrong
// type or is emptied by the filter.
constexpr const char* kIncomplete = "线路配置不完整，缺少代理出站。";

Json vless(const char* tag, const char* server = "sg1.example.com") {
    return Json{{"type", "vless"}, {"tag", tag}, {"server", server}, {"server_port", 443}, {"uuid", "u-1"}};
}

// A null proxy_tag leaves the member out altogether instead of writing a null, so the builder has
// to settle on its default tag.
Json node(const Json& outbounds, const Json& proxy_tag = nullptr) {
    Json n{{"id", "n1"}, {"name", "线路"}, {"outbounds", outbounds}};
    if (!proxy_tag.is_null()) n["proxyTag"] = proxy_tag;
    return n;
}

// Hosts text blocking `count` names.
std::string hosts_text(int count, const char* stem = "ads") {
    // The comment line is not counted: a count of 100 gives the names 0 to 99.
    std::string text = "# test list\n";
    for (int i = 0; i < count; ++i)
        text += "0.0.0.0 " + std::string(stem) + std::to_string(i) + ".example.net\n";
    return text;
}

// Builds documents from a data directory of the test's own, with no resources and smart split off.
// The optional files are therefore just the ones a test writes.
class ConfigBuilder : public ::testing::Test {
  protected:
    Result<Json> build(const Json& node_config) {
        return build_engine_config(nullptr, dir_.path, node_config, false);
    }
    void write(const std::string& name, const std::string& text) { write_file(dir_.path / name, text); }

    TempDir dir_{"config-builder"};
};

}  // namespace

// One bad outbound refuses the whole server: the number 7 or the wireguard entry fails a list
// whose first outbound is good. Tags are compared with their case, so "Proxy" is not "proxy". In
// the case with two dropped outbounds, the first goes for its tag and the second for its type.
TEST_F(ConfigBuilder, RefusedNodeConfigsAnswerTheirTexts) {
    const std::pair<Json, std::string> cases[] = {
        {Json::array({vless("proxy")}), kIncomplete},
        {Json{{"outbounds", vless("proxy")}}, kIncomplete},
        {Json{{"proxyTag", "proxy"}}, kIncomplete},
        {node(Json::array()), kIncomplete},
        {node(Json::array({vless("Proxy")})), kIncomplete},
        {node(Json::array({"proxy"})), kIncomplete},
        // The sanitiser renames the tag to "proxy", so only the three known proxy tags can build.
        {node(Json::array({vless("custom")}), "custom"), kIncomplete},
        // Both are dropped by the filter, which leaves nothing.
        {node(Json::array({vless("direct"), Json{{"type", "direct"}, {"tag", "proxy"}}})), kIncomplete},
        {node(Json::array({vless("proxy"), 7})), "线路出站配置格式无效。"},
        {node(Json::array({vless("proxy"), Json{{"type", "wireguard"}, {"tag", "wg"}}})),
         "不支持或不允许的代理出站协议：wireguard"},
        {node(Json::array({vless("proxy", "10.0.0.1")})), "线路包含无效或非公网服务器地址。"},
        {node(Json::array({vless("proxy", "printer.local")})), "线路包含无效或非公网服务器地址。"},
    };
    for (const auto& [input, text] : cases) {
        auto r = build(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.message(), text) << input;
    }
}

TEST_F(ConfigBuilder, PlainServerBuildsTheFixedDocument) {
    // Members beside `proxyTag` and `outbounds` are ignored; "dns-out" and "direct" outbounds are
    // the document's own.
    Json input = node(Json::array({Json{{"type", "dns"}, {"tag", "dns-out"}}, vless("proxy"),
                                   Json{{"type", "direct"}, {"tag", "direct"}}}));
    input["region"] = "SG";
    auto r = build(input);
    ASSERT_TRUE(r) << r.message();
    const Json& doc = *r;
    // Only the vless outbound comes from the input; the "direct" one at the end is added by the
    // builder, which is why it appears once and not twice.
    EXPECT_EQ(json_at(doc, {"outbounds"}), Json::parse(R"([
        {"server":"sg1.example.com","server_port":443,"tag":"proxy","type":"vless","uuid":"u-1"},
        {"tag":"direct","type":"direct"}])"));
    EXPECT_EQ(json_at(doc, {"route", "final"}), "proxy");
    // The DNS server at index 2 has to leave through the same outbound as the final route, so
    // tests that change the exit check both places.
    EXPECT_EQ(json_at(doc, {"dns", "servers", 2, "detour"}), "proxy");
    EXPECT_EQ(json_at(doc, {"route", "rules"}),
              Json::parse(R"([{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},
        {"action":"route","ip_is_private":true,"outbound":"direct"}])"));
    EXPECT_EQ(json_at(doc, {"route", "rule_set"}), Json::array());
    EXPECT_EQ(json_at(doc, {"dns", "rules"}), Json::array());
    // The TUN inbound's keys come out in ascending order.
    const std::string tun = dump_compact(json_at(doc, {"inbounds", 0}));
    EXPECT_EQ(
        tun,
        R"({"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,)"
        R"("interface_name":"TikoVPN","mtu":1400,"stack":"gvisor","strict_route":true,"tag":"tun-in","type":"tun"})");
}

// The exit reaches the entry through its detour, so in a chain the member must survive the
// sanitiser, and route and DNS must both name the exit. Naming the entry there would skip the
// second hop.
TEST_F(ConfigBuilder, DetourSurvivesOnlyInAChain) {
    Json entry = vless("chain-entry", "entry.example.com");
    Json exit = vless("chain-exit", "exit.example.com");
    exit["detour"] = "chain-entry";
    auto chained = build(node(Json::array({entry, exit}), "chain-exit"));
    ASSERT_TRUE(chained) << chained.message();
    EXPECT_EQ(json_at(*chained, {"outbounds", 1, "detour"}), "chain-entry");
    EXPECT_EQ(json_at(*chained, {"route", "final"}), "chain-exit");
    EXPECT_EQ(json_at(*chained, {"dns", "servers", 2, "detour"}), "chain-exit");

    // The same exit, now tagged "proxy" and sent without a proxyTag, is no longer a chain. Its
    // detour is removed although the entry is still in the input.
    exit["tag"] = "proxy";
    auto plain = build(node(Json::array({entry, exit})));
    ASSERT_TRUE(plain) << plain.message();
    for (const auto& outbound : json_at(*plain, {"outbounds"}))
        EXPECT_FALSE(outbound.contains("detour")) << outbound;
}

TEST_F(ConfigBuilder, EveryOutboundOfAServerHasATagOfItsOwn) {
    auto tags_of = [](const Json& doc) {
        std::vector<std::string> tags;
        for (const auto& outbound : json_at(doc, {"outbounds"})) tags.push_back(json_at(outbound, {"tag"}));
        return tags;
    };
    // A stored subscription server: the save's sanitiser tagged every outbound "proxy".
    auto stored =
        build(node(Json::array({vless("proxy", "a.example.com"), vless("proxy", "b.example.com")})));
    ASSERT_TRUE(stored) << stored.message();
    // The first outbound keeps the name and the second gets "-2". Route and DNS refer to outbounds
    // by tag, so a repeated tag would leave open which one is meant.
    EXPECT_EQ(tags_of(*stored), (std::vector<std::string>{"proxy", "proxy-2", "direct"}));
    EXPECT_EQ(json_at(*stored, {"outbounds", 0, "server"}), "a.example.com");
    EXPECT_EQ(json_at(*stored, {"route", "final"}), "proxy");
    EXPECT_EQ(json_at(*stored, {"dns", "servers", 2, "detour"}), "proxy");

    // Another tag is renamed to "proxy" by the sanitiser; the route still leaves through the
    // outbound the server tagged "proxy".
    auto renamed =
        build(node(Json::array({vless("backup", "b.example.com"), vless("proxy", "a.example.com")})));
    ASSERT_TRUE(renamed) << renamed.message();
    // Order alone does not decide who keeps "proxy". The backup comes first but only received that
    // name from the sanitiser, so it becomes "proxy-2", and the outbound that had the tag in the
    // input keeps it.
    EXPECT_EQ(tags_of(*renamed), (std::vector<std::string>{"proxy-2", "proxy", "direct"}));
    EXPECT_EQ(json_at(*renamed, {"outbounds", 1, "server"}), "a.example.com");
    EXPECT_EQ(json_at(*renamed, {"route", "final"}), "proxy");

    // A chain with a spare outbound: the exit's detour still leads to the entry.
    Json entry = vless("chain-entry", "entry.example.com");
    Json exit = vless("chain-exit", "exit.example.com");
    exit["detour"] = "chain-entry";
    auto chained =
        build(node(Json::array({entry, vless("spare", "spare.example.com"), exit, entry}), "chain-exit"));
    ASSERT_TRUE(chained) << chained.message();
    // The spare is free to take "proxy", as nothing else in the chain uses it. The repeated entry
    // gets "-2" while the first one keeps its tag, so the exit's detour needs no rewriting.
    EXPECT_EQ(tags_of(*chained),
              (std::vector<std::string>{"chain-entry", "proxy", "chain-exit", "chain-entry-2", "direct"}));
    EXPECT_EQ(json_at(*chained, {"outbounds", 2, "detour"}), "chain-entry");
    EXPECT_EQ(json_at(*chained, {"route", "final"}), "chain-exit");
}

// Only the boolean true switches blocking on; a string, a number, a wrapping array, broken JSON or
// invalid UTF-8 leaves it off without an error. No hosts file is written, but the built-in list
// would still give a rule if blocking were on, so an empty rule list really means off.
TEST_F(ConfigBuilder, AdBlockingOnlyWhenEnabledIsTrue) {
    for (const char* settings : {R"({"enabled":"true"})", R"({"enabled":1})", R"([{"enabled":true}])",
                                 "{\"enabled\":tru", "{\"enabled\":true,\"allowlist\":[\"\xff\"]}", ""}) {
        write("adblock-settings.json", settings);
        auto r = build(node(Json::array({vless("proxy")})));
        ASSERT_TRUE(r) << settings << ": " << r.message();
        EXPECT_EQ(json_at(*r, {"dns", "rules"}), Json::array()) << settings;
    }
}

// The sources are tried in order: the current file, the previous one, then the built-in list. A
// file with 99 names is passed over and one with 100 is used. Sources are not merged, or the first
// document would hold 199 names instead of 100.
TEST_F(ConfigBuilder, HostsTextIsTheFirstWithAHundredNames) {
    write("adblock-settings.json", R"({"enabled":true})");
    write("adblock-hosts.txt", hosts_text(99, "current"));
    write("adblock-hosts.previous", hosts_text(100, "previous"));
    auto r = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(r) << r.message();
    const Json& rule = json_at(*r, {"dns", "rules", 0});
    EXPECT_EQ(json_at(rule, {"action"}), "reject");
    ASSERT_EQ(json_at(rule, {"domain"}).size(), 100u);
    EXPECT_EQ(json_at(rule, {"domain", 0}), "previous0.example.net");

    write("adblock-hosts.previous", hosts_text(99, "previous"));
    r = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(r) << r.message();
    // The built-in list: about 2,850 names.
    EXPECT_GT(json_at(*r, {"dns", "rules", 0, "domain"}).size(), 2000u);
}

// With an allowlist the rule becomes a logical "and" of two parts: the name is on the block list,
// and it is not under an allowed suffix, which the inverted second part expresses. A hosts file of
// 100 names is the smallest that is used.
TEST_F(ConfigBuilder, AllowlistRules) {
    write("adblock-hosts.txt", hosts_text(100));
    const auto with = [&](const Json& settings) {
        write("adblock-settings.json", dump_compact(settings));
        return build(node(Json::array({vless("proxy")})));
    };

    // Entries written in capitals are the same names; strings only, taken in order.
    auto r = with(Json{{"enabled", true}, {"allowlist", Json::array({"Example.COM", 5, "cdn.example.org"})}});
    ASSERT_TRUE(r) << r.message();
    const Json& rule = json_at(*r, {"dns", "rules", 0});
    EXPECT_EQ(json_at(rule, {"type"}), "logical");
    EXPECT_EQ(json_at(rule, {"mode"}), "and");
    EXPECT_EQ(json_at(rule, {"rules", 1}),
              Json::parse(R"({"domain_suffix":["example.com","cdn.example.org"],"invert":true})"));

    // One entry above the limit: 501 names are refused, and after one is erased further down the
    // remaining 500 pass.
    Json too_long = Json::array();
    for (int i = 0; i < 501; ++i) too_long.push_back("a" + std::to_string(i) + ".example.com");
    // An entry is not repaired: the underscore and the leading space each refuse the whole
    // document, unlike the number above, which is skipped.
    for (const Json& allowlist :
         {Json::array({"bad_name.example.com"}), Json::array({" example.com"}), too_long}) {
        r = with(Json{{"enabled", true}, {"allowlist", allowlist}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.message(), "允许名单包含无效域名。");
        // Off, the same list is not looked at.
        r = with(Json{{"enabled", false}, {"allowlist", allowlist}});
        EXPECT_TRUE(r) << r.message();
    }
    too_long.erase(too_long.size() - 1);
    r = with(Json{{"enabled", true}, {"allowlist", too_long}});
    EXPECT_TRUE(r) << r.message();
}

// Broken JSON, a wrong type at either level and invalid UTF-8 must give exactly the document built
// without the file, so a bad policy never stops the engine from getting its document.
TEST_F(ConfigBuilder, UnreadablePolicyIsNoPolicy) {
    const Json input = node(Json::array({vless("proxy")}));
    auto without = build(input);
    ASSERT_TRUE(without) << without.message();
    for (const char* text : {"{", "[]", "{\"customRules\":\"x\"}", "\xff\xfe"}) {
        write("custom-routing.json", text);
        auto r = build(input);
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(*r, *without) << text;
    }
}

TEST_F(ConfigBuilder, CustomRulesFollowTheFixedRulesAndTheAdBlockRule) {
    RoutingPolicyState policy;
    policy.smartSplit = true;  // the switch of the call decides, not the file
    CustomRouteRule rule;
    rule.id = "r1";
    rule.ruleType = "domain_suffix";
    rule.value = "example.org";
    rule.outbound = "direct";
    rule.createdBy = "user";
    policy.customRules.push_back(rule);
    // push_back stored a copy, so the same variable can be refilled for the second rule without
    // touching the first.
    rule.id = "r2";
    rule.ruleType = "process_name";
    rule.value = "game.exe";
    policy.customRules.push_back(rule);
    ASSERT_TRUE(save_routing_policy(dir_.path, policy));
    write("adblock-settings.json", R"({"enabled":true})");
    write("adblock-hosts.txt", hosts_text(100));

    auto r = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(r) << r.message();
    const Json& rules = json_at(*r, {"route", "rules"});
    ASSERT_EQ(rules.size(), 5u);  // R1-R3, then the two custom rules (no tunnel-mode file: "tun")
    EXPECT_EQ(json_at(rules, {3}),
              Json::parse(R"({"action":"route","domain_suffix":["example.org"],"outbound":"direct"})"));
    EXPECT_EQ(json_at(rules, {4}),
              Json::parse(R"({"action":"route","outbound":"direct","process_name":["game.exe"]})"));
    // The ad-block rule stands first, so a blocked name is rejected before a custom rule can send
    // it to a server. The domain rule appears in both lists, with "cn-dns" because it goes direct;
    // the program rule has no DNS counterpart, which makes two rules here against five in the
    // route.
    const Json& dns = json_at(*r, {"dns", "rules"});
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(json_at(dns, {0, "action"}), "reject");
    EXPECT_EQ(json_at(dns, {1}),
              Json::parse(R"({"action":"route","domain_suffix":["example.org"],"server":"cn-dns"})"));
    EXPECT_EQ(json_at(*r, {"route", "rule_set"}), Json::array());

    write("tunnel-mode.json", R"({"mode":"proxy"})");
    r = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(r) << r.message();
    // In proxy mode the program rule is dropped: three fixed rules plus the domain rule make four.
    EXPECT_EQ(json_at(*r, {"route", "rules"}).size(), 4u);
}

// Policy files are rewritten while the program runs; two quick saves of the same size can keep
// the same modification time, and the second must still be the one a document follows.
TEST_F(ConfigBuilder, RewrittenPolicyIsFollowedEvenAtTheSameSizeAndTime) {
    // Both values passed in have the same length, so the two files come out equally large. An
    // ASSERT in here ends the lambda, not the test.
    const auto save = [&](const char* value) {
        RoutingPolicyState policy;
        CustomRouteRule rule;
        rule.id = "r1";
        rule.ruleType = "domain";
        rule.value = value;
        rule.outbound = "direct";
        policy.customRules = {rule};
        ASSERT_TRUE(save_routing_policy(dir_.path, policy));
    };
    const fs::path file = dir_.path / "custom-routing.json";
    save("aa.example.org");
    const auto stamp = fs::last_write_time(file);
    const auto size = fs::file_size(file);
    // This build must come before the second save: anything the builder remembers about the file
    // is then in place and would show up as a stale answer.
    auto first = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(json_at(*first, {"route", "rules", 3, "domain"}), Json::array({"aa.example.org"}));

    save("bb.example.org");
    // Puts the old time back, so that neither time nor size tells the files apart. The size is
    // asserted as well, as the test would otherwise prove nothing.
    fs::last_write_time(file, stamp);
    ASSERT_EQ(fs::file_size(file), size);
    auto second = build(node(Json::array({vless("proxy")})));
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(json_at(*second, {"route", "rules", 3, "domain"}), Json::array({"bb.example.org"}));
    EXPECT_EQ(json_at(*second, {"dns", "rules", 0, "domain"}), Json::array({"bb.example.org"}));
}

// Each document is the caller's own: what one caller changes in it never reaches the next one.
TEST_F(ConfigBuilder, DocumentsShareNothing) {
    RoutingPolicyState policy;
    CustomRouteRule rule;
    rule.ruleType = "domain_suffix";
    rule.value = "example.org";
    rule.outbound = "proxy";
    policy.customRules = {rule};
    ASSERT_TRUE(save_routing_policy(dir_.path, policy));
    // The allowlist nests the blocked names one level deeper, so the changes below reach into an
    // inner array as well as into a flat custom rule.
    write("adblock-settings.json", R"({"enabled":true,"allowlist":["cdn.example.org"]})");
    write("adblock-hosts.txt", hosts_text(100));

    const Json input = node(Json::array({vless("proxy")}));
    auto first = build(input);
    ASSERT_TRUE(first) << first.message();
    // A full copy taken before the changes, since the first document itself is about to be altered
    // in its DNS and route rules.
    const Json untouched = *first;
    (*first)["dns"]["rules"][0]["rules"][0]["domain"][0] = "changed.example.net";
    (*first)["dns"]["rules"][1]["domain_suffix"].push_back("changed.example.net");
    (*first)["route"]["rules"][3]["outbound"] = "direct";
    auto second = build(input);
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(*second, untouched);
}

class ConfigBuilderForApp : public AppFixture {};

// Here the builder gets the application context and has to find the data directory itself; the
// tunnel mode and the rule show that it read that directory.
TEST_F(ConfigBuilderForApp, ReadsTheApplicationDataDirectory) {
    const Json input = node(Json::array({vless("proxy")}));
    write_file(data_dir() / "tunnel-mode.json", R"({"mode":"proxy"})");
    RoutingPolicyState policy;
    CustomRouteRule rule;
    rule.ruleType = "process_name";
    rule.value = "game.exe";
    rule.outbound = "direct";
    policy.customRules = {rule};
    ASSERT_TRUE(save_routing_policy(data_dir(), policy));
    auto r = build_engine_config_for_app(ctx(), input, false);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(json_at(*r, {"route", "rules"}).size(), 3u);  // the program rule is left out in proxy mode

    // A data directory that cannot be made answers its own message.
    write_file(home_.path / "not-a-folder", "x");
    // A plain file stands where the data home should be, so no directory can be made below it. The
    // expected message comes from app_data_dir under the same variable, which keeps system wording
    // out of the test.
    ScopedEnv broken("XDG_DATA_HOME", (home_.path / "not-a-folder").string());
    const auto expected = app_data_dir();
    ASSERT_FALSE(expected);
    r = build_engine_config_for_app(ctx(), input, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), expected.message());
}

TEST(InboundVariants, EachCallerGetsItsInbounds) {
    Json tun_doc{{"inbounds", Json::array({Json{{"tag", "tun-in"}, {"type", "tun"}}})}};

    Json proxy = tun_doc;
    use_system_proxy_inbound(proxy, 2080);
    EXPECT_EQ(
        dump_compact(json_at(proxy, {"inbounds"})),
        R"([{"listen":"127.0.0.1","listen_port":2080,"set_system_proxy":false,"tag":"mixed-in","type":"mixed"}])");

    Json tun = tun_doc;
    add_tun_probe_inbound(tun, 2081);
    EXPECT_EQ(
        dump_compact(json_at(tun, {"inbounds"})),
        R"([{"tag":"tun-in","type":"tun"},)"
        R"({"listen":"127.0.0.1","listen_port":2081,"set_system_proxy":false,"tag":"mixed-probe-in","type":"mixed"}])");
    // With no list to append to, the document stays as it was instead of getting a new list.
    Json no_list{{"inbounds", "none"}};
    add_tun_probe_inbound(no_list, 2081);
    EXPECT_EQ(no_list, (Json{{"inbounds", "none"}}));

    Json probe = tun_doc;
    use_connection_test_inbound(probe, 2082);
    EXPECT_EQ(dump_compact(json_at(probe, {"inbounds"})),
              R"([{"listen":"127.0.0.1","listen_port":2082,"tag":"probe-in","type":"mixed"}])");

    Json mobile{
        {"inbounds",
         Json::array({Json{
             {"auto_route", true}, {"interface_name", "TikoVPN"}, {"mtu", 1400}, {"strict_route", true}}})}};
    // interface_name and strict_route go; auto_route and mtu stay.
    remove_desktop_only_inbound_keys(mobile);
    EXPECT_EQ(dump_compact(mobile), R"({"inbounds":[{"auto_route":true,"mtu":1400}]})");
    // Documents of another shape are left as they are.
    for (Json odd : {Json::array(), Json("x"), Json{{"inbounds", Json::array()}},
                     Json{{"inbounds", Json::array({1})}}}) {
        const Json before = odd;
        remove_desktop_only_inbound_keys(odd);
        // The other variants are tried only on documents that are not objects. On the two objects
        // in this list the replacing ones would write an inbound, and the document would rightly
        // differ from its earlier state.
        if (!before.is_object()) {
            add_tun_probe_inbound(odd, 1);
            use_system_proxy_inbound(odd, 1);
            use_connection_test_inbound(odd, 1);
        }
        EXPECT_EQ(odd, before);
    }
}
