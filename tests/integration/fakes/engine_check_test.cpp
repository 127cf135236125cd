// `sing-box check` of the stand-in engine: the client's documents pass, each listed fault is
// refused with a one-line reason on standard error, the test switches shape the answer, and no
// document makes it crash.

#include <gtest/gtest.h>

#include <functional>

#include "documents.h"
#include "support/fakes.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace kavro::fakes;

namespace {

// The tag has to be "proxy", because connection_document names it by default as the final outbound
// and as the detour of "proxy-dns".
Json proxy_outbounds() {
    return Json::array({vless("proxy", "fast.kavro.test")});
}

// The document of a routing verification with everything turned on: ad blocking with an
// allowlist, custom rules, smart split with the local rule set, a chained pair.
Json full_document(const fs::path& rule_set_file) {
    // The order is relied on by the fault cases: 0 is the entry, 1 the exit, and "direct" follows
    // at 2.
    Json outbounds = {{{"tag", "chain-entry"},
                       {"type", "socks"},
                       {"server", "127.0.0.1"},
                       {"server_port", 1080},
                       {"version", "5"}},
                      vless("chain-exit", "fast.kavro.test")};
    // The exit dials through the entry, so traffic sent to "chain-exit" passes both servers.
    // vless() sets no detour, so it is added here.
    outbounds[1]["detour"] = "chain-entry";
    Json doc = tun_document(outbounds, 20000);
    // tun_document wired the final outbound and the detour of dns.servers[2] to "proxy", a tag
    // that doesn't exist here. Both are moved to the exit; left alone, either one would make the
    // check refuse the document.
    doc["route"]["final"] = "chain-exit";
    doc["dns"]["servers"][2]["detour"] = "chain-exit";
    // The check opens this file, so callers write it before they use the document. Its content is
    // not looked at: 2048 times "x" is accepted.
    doc["route"]["rule_set"] = {
        {{"format", "binary"}, {"path", rule_set_file.string()}, {"tag", "geosite-cn"}, {"type", "local"}}};
    // Rules 0 to 2 come from connection_document, so those appended here are 3 to 8: the exact
    // domain is 3 and the one naming the rule set is 8. The fault cases address them by these
    // numbers, so a new rule belongs at the end.
    auto& rules = doc["route"]["rules"];
    rules.push_back({{"action", "route"}, {"domain", {"exact.kavro.test"}}, {"outbound", "direct"}});
    rules.push_back({{"action", "route"}, {"ip_cidr", {"10.1.0.0/16"}}, {"outbound", "chain-exit"}});
    rules.push_back({{"action", "route"}, {"outbound", "direct"}, {"process_name", {"game.exe"}}});
    rules.push_back(
        {{"action", "route"}, {"domain_suffix", {"cn", "kavro-cn.test"}}, {"outbound", "direct"}});
    rules.push_back({{"action", "route"}, {"ip_cidr", {"1.0.1.0/24", "1.0.2.0/23"}}, {"outbound", "direct"}});
    rules.push_back({{"action", "route"}, {"outbound", "direct"}, {"rule_set", {"geosite-cn"}}});
    // The first rule joins two conditions with "and": the name is on the ad list, and it is not
    // under an allowed suffix, as the second is inverted. "ads-001.adnet.kavro.test" meets both
    // and is rejected. The fault cases edit rules[0].rules[1] and rules[4], so the order counts
    // here too.
    doc["dns"]["rules"] = {{{"action", "reject"},
                            {"mode", "and"},
                            {"rules",
                             {{{"domain", {"ads-001.adnet.kavro.test"}}},
                              {{"domain_suffix", {"ok.kavro.test"}}, {"invert", true}}}},
                            {"type", "logical"}},
                           {{"action", "route"}, {"domain", {"exact.kavro.test"}}, {"server", "cn-dns"}},
                           {{"action", "route"}, {"domain_keyword", {"video"}}, {"server", "proxy-dns"}},
                           {{"action", "route"}, {"domain_suffix", {"cn"}}, {"server", "cn-dns"}},
                           {{"action", "route"}, {"rule_set", {"geosite-cn"}}, {"server", "cn-dns"}}};
    return doc;
}

struct Checked {
    // -1 stands for a run without a result. It differs from the codes that the tests expect, so a
    // failed run can't pass for an accepted or refused document.
    int code = -1;
    std::string out;
    std::string err;
};

Checked check(const fs::path& file, const Environment& env = {}) {
    auto r = engine_check(file, env);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. The next line does the early return by hand.
    EXPECT_TRUE(r) << r.message();
    // The status is empty when the run was ended by its time limit, so it is tested before it is
    // read.
    if (!r || !r->status) return {};
    // This is where a crash shows up: an engine ended by a signal has not exited, and the test
    // fails whatever the code says.
    EXPECT_TRUE(r->status->exited()) << "ended by " << r->status->describe();
    return {r->status->code, r->output.out, r->output.err};
}

Checked check_document(const ScratchDir& dir, const Json& doc) {
    // The same file is overwritten on every call, so one directory serves a whole table of cases.
    write_file(dir / "check.json", dump_pretty(doc));
    return check(dir / "check.json");
}

}  // namespace

TEST(StandInCheck, AcceptsEveryDocumentShapeTheClientWrites) {
    ScratchDir dir("check-valid");
    // The "verification" case names this file as its local rule set, and the check refuses a
    // document whose rule-set file can't be opened.
    write_file(dir / "geosite-cn.srs", std::string(2048, 'x'));
    Json test_doc = connection_document(proxy_outbounds(), 20001);
    // The connection test differs from the plain connection in its inbound alone, so the list is
    // replaced and the rest kept.
    test_doc["inbounds"] = {
        {{"listen", "127.0.0.1"}, {"listen_port", 20001}, {"tag", "probe-in"}, {"type", "mixed"}}};
    Json chain_entry = {
        {"tag", "chain-entry"}, {"type", "http"}, {"server", "127.0.0.1"}, {"server_port", 8080}};
    Json chain_exit = vless("chain-exit", "slow-100.kavro.test");
    // batch_document will rename the entry of server 1 to "n1_chain-entry" but leaves detours as
    // they are, so the final name is written here already.
    chain_exit["detour"] = "n1_chain-entry";
    // Servers 0 and 2 are both tagged "proxy" on purpose: the numbering has to turn them into
    // "n0_proxy" and "n2_proxy", or the check would report a duplicate tag.
    Json batch = batch_document({{vless("proxy", "fast.kavro.test"), 20010},
                                 {chain_entry, 20011},
                                 {{{"tag", "proxy"},
                                   {"type", "trojan"},
                                   {"server", "dead.kavro.test"},
                                   {"server_port", 443},
                                   {"password", "p"}},
                                  20012}});
    // The chained pair of server 1 keeps both outbounds; its exit leaves through the entry.
    batch["outbounds"].insert(json_at(batch, {"outbounds"}).begin() + 2, chain_exit);
    // After the insertion the outbounds are "n0_proxy", "n1_chain-entry", the exit, "n2_proxy" and
    // "direct", so index 2 is the exit. It was added after the numbering and gets its prefix by
    // hand.
    batch["outbounds"][2]["tag"] = "n1_chain-exit";
    // Rule 1 pointed at the entry. It must point at the exit, which reaches the entry through its
    // detour; otherwise the second half of the pair would not be used.
    batch["route"]["rules"][1]["outbound"] = "n1_chain-exit";

    struct Case {
        const char* name;
        Json doc;
    } cases[] = {
        // What the engine accepts at check time and leaves to run time.
        {"route rule to an unknown outbound",
         [&] {
             Json d = connection_document(proxy_outbounds(), 20000);
             d["route"]["rules"].push_back(
                 {{"action", "route"}, {"domain", {"a.kavro.test"}}, {"outbound", "gone"}});
             return d;
         }()},
        {"DNS rule to an unknown server",
         [&] {
             // The same split for DNS: a rule may name a missing server, but dns.final may not.
             Json d = connection_document(proxy_outbounds(), 20000);
             d["dns"]["rules"].push_back(
                 {{"action", "route"}, {"domain", {"a.kavro.test"}}, {"server", "gone"}});
             return d;
         }()},
        {"mixed inbound without listen_port",
         [&] {
             Json d = connection_document(proxy_outbounds(), 20000);
             d["inbounds"][0].erase("listen_port");
             return d;
         }()},
        {"DNS server in the legacy form",
         [&] {
             Json d = connection_document(proxy_outbounds(), 20000);
             // The tag stays "local-dns", since "cn-dns" and route.default_domain_resolver both
             // refer to it. Another tag would bring in a second change, a resolver that can't be
             // found.
             d["dns"]["servers"][0] = {{"tag", "local-dns"}, {"address", "local"}};
             return d;
         }()},
        {"sniff action with its options",
         [&] {
             Json d = connection_document(proxy_outbounds(), 20000);
             // Rule 0 is the sniff action. The sniffers may be a list, as here, or a single
             // string, as in the rule appended below.
             d["route"]["rules"][0]["sniffer"] = {"http", "tls", "quic", "dns"};
             d["route"]["rules"][0]["timeout"] = "1.5s";
             // A zero duration is accepted without a unit; any other value needs one, as the
             // refusal of "300" in the fault table shows.
             d["route"]["rules"].push_back({{"action", "sniff"}, {"sniffer", "tls"}, {"timeout", "0"}});
             return d;
         }()},
        {"system-proxy connection", connection_document(proxy_outbounds(), 20000)},
        {"tun connection", tun_document(proxy_outbounds(), 20000)},
        {"connection test", test_doc},
        {"batch", batch},
        {"verification", full_document(dir / "geosite-cn.srs")},
    };
    for (const auto& c : cases) {
        Checked r = check_document(dir, c.doc);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        // Success must be silent on both streams, so a warning printed next to exit code 0 also
        // fails the case.
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(StandInCheck, RefusesEachFaultWithAOneLineReason) {
    ScratchDir dir("check-faults");
    write_file(dir / "geosite-cn.srs", std::string(2048, 'x'));
    using Edit = std::function<void(Json&)>;
    // `reason` is a part of the expected message, and `edit` puts one fault into a fresh
    // full_document. The indexes in the edits follow that document: inbounds 0 TUN and 1 probe,
    // outbounds 0 entry and 1 exit, DNS servers 0 local, 1 cn and 2 proxy.
    struct Case {
        const char* reason;
        Edit edit;
    } cases[] = {
        {"unknown inbound type: mixd", [](Json& d) { d["inbounds"][1]["type"] = "mixd"; }},
        {"unknown outbound type: vlees", [](Json& d) { d["outbounds"][1]["type"] = "vlees"; }},
        {"unknown DNS server type: doh", [](Json& d) { d["dns"]["servers"][1]["type"] = "doh"; }},
        {"default outbound not found: nowhere", [](Json& d) { d["route"]["final"] = "nowhere"; }},
        {"default DNS server not found: x-dns", [](Json& d) { d["dns"]["final"] = "x-dns"; }},
        {"rule-set not found: geosite-us",
         [](Json& d) { d["route"]["rules"][8]["rule_set"] = {"geosite-us"}; }},
        {"rule-set not found: geoip-cn", [](Json& d) { d["dns"]["rules"][4]["rule_set"] = "geoip-cn"; }},
        {"detour not found: chain-entrance", [](Json& d) { d["outbounds"][1]["detour"] = "chain-entrance"; }},
        {"detour not found: proxy", [](Json& d) { d["dns"]["servers"][2]["detour"] = "proxy"; }},
        {"detour not found: chain-exit", [](Json& d) { d["outbounds"][1]["detour"] = "chain-exit"; }},
        {"duplicate outbound tag: chain-entry", [](Json& d) { d["outbounds"][1]["tag"] = "chain-entry"; }},
        {"duplicate inbound tag: tun-in", [](Json& d) { d["inbounds"][1]["tag"] = "tun-in"; }},
        {"duplicate DNS server tag: local-dns", [](Json& d) { d["dns"]["servers"][1]["tag"] = "local-dns"; }},
        {"duplicate rule-set tag: geosite-cn",
         [](Json& d) {
             // A second copy of the whole entry is appended, so the tag is repeated while path and
             // format stay valid.
             d["route"]["rule_set"].push_back(json_at(d, {"route", "rule_set", 0}));
         }},
        {"listen_port: json: cannot unmarshal number 70000",
         [](Json& d) { d["inbounds"][1]["listen_port"] = 70000; }},
        // Decoding is strict at every level, as the engine's.
        {"decode config: json: unknown field \"outbound\"", [](Json& d) { d["outbound"] = Json::array(); }},
        {"inbounds[0]: json: unknown field \"dns_mode\"",
         [](Json& d) { d["inbounds"][0]["dns_mode"] = "hijack"; }},
        {"outbounds[1]: json: unknown field \"uuid\"",
         [](Json& d) {
             // The allowed fields depend on the outbound type: "uuid" is fine for vless but
             // unknown for trojan. The tag is kept so that route.final still resolves and the
             // extra field is the one thing wrong.
             d["outbounds"][1] = {{"tag", "chain-exit"}, {"type", "trojan"}, {"server", "a.kavro.test"},
                                  {"server_port", 443},  {"password", "p"},  {"uuid", "u"}};
         }},
        {"outbounds[0]: json: unknown field \"tls\"",
         [](Json& d) { d["outbounds"][0]["tls"] = Json::object(); }},
        {"outbounds[1].tls.utls: json: unknown field \"fingerprints\"",
         [](Json& d) {
             d["outbounds"][1]["tls"]["utls"] = {{"fingerprints", "chrome"}};
         }},
        {"outbounds[1].transport: json: unknown field \"path\"",
         [](Json& d) {
             // Strictness follows the transport type as well: "path" is not a field of a grpc
             // transport.
             d["outbounds"][1]["transport"] = {{"type", "grpc"}, {"path", "/x"}};
         }},
        {"dns.servers[1].tls: json: unknown field \"sni\"",
         [](Json& d) { d["dns"]["servers"][1]["tls"]["sni"] = "x"; }},
        {"route.rules[3]: json: unknown field \"outbond\"",
         [](Json& d) { d["route"]["rules"][3]["outbond"] = "direct"; }},
        {"dns.rules[0].rules[1]: json: unknown field \"suffix\"",
         [](Json& d) { d["dns"]["rules"][0]["rules"][1]["suffix"] = "x"; }},
        {"route: json: unknown field \"default_resolver\"",
         [](Json& d) { d["route"]["default_resolver"] = "x"; }},
        {"experimental.cache_file: json: unknown field \"file\"",
         [](Json& d) {
             d["experimental"]["cache_file"] = {{"file", "x"}};
         }},
        {"inbounds[0].auto_route: json: cannot unmarshal string into Go value of type bool",
         [](Json& d) { d["inbounds"][0]["auto_route"] = "true"; }},
        {"outbounds[1].server_port: json: cannot unmarshal number 443.5",
         [](Json& d) { d["outbounds"][1]["server_port"] = 443.5; }},
        {"inbounds[0].mtu: json: cannot unmarshal number -1", [](Json& d) { d["inbounds"][0]["mtu"] = -1; }},
        {"netip.ParsePrefix(\"172.19.0.1/33\")",
         [](Json& d) { d["inbounds"][0]["address"][0] = "172.19.0.1/33"; }},
        {"route.rules[0]: unknown rule action: bypass",
         [](Json& d) { d["route"]["rules"][0]["action"] = "bypass"; }},
        {"unknown outbound type: naive",
         [](Json& d) {
             // The tag is kept here too, so the refusal is about the type and not about a final
             // outbound that went missing.
             d["outbounds"][1] = {{"tag", "chain-exit"}, {"type", "naive"}};
         }},
        {"uTLS is required by reality client",
         [](Json& d) {
             // The outbound's TLS section from vless() has no "utls" part, and reality can't be
             // used without it.
             d["outbounds"][1]["tls"]["reality"] = {{"enabled", true}, {"public_key", "k"}};
         }},
        // A sniff action names sniffers the engine has and a duration it parses.
        {"unknown sniffer: htp",
         [](Json& d) {
             // A known name stands before the unknown one, so the check has to go through the
             // whole list and not stop at its first entry.
             d["route"]["rules"][0]["sniffer"] = {"http", "htp"};
         }},
        {"unknown sniffer: HTTP", [](Json& d) { d["route"]["rules"][0]["sniffer"] = "HTTP"; }},
        {"route.rules[0].timeout: time: invalid duration \"300\"",
         [](Json& d) { d["route"]["rules"][0]["timeout"] = "300"; }},
        {"route.rules[0].timeout: time: invalid duration \"9999999999h\"",
         [](Json& d) { d["route"]["rules"][0]["timeout"] = "9999999999h"; }},
        {"route.rules[0].timeout: json: cannot unmarshal number 300",
         [](Json& d) { d["route"]["rules"][0]["timeout"] = 300; }},
        {"route.rules[0]: json: unknown field \"sniff_override_destination\"",
         [](Json& d) { d["route"]["rules"][0]["sniff_override_destination"] = true; }},
        {"domain resolver not found: cn-dns2",
         [](Json& d) { d["dns"]["servers"][1]["domain_resolver"] = "cn-dns2"; }},
        {"open ", [](Json& d) { d["route"]["rule_set"][0]["path"] = "/nonexistent/geosite-cn.srs"; }},
    };
    for (const auto& c : cases) {
        // The document is built anew for each case, so one edit can't leak into the next and hide
        // or cause another refusal.
        Json doc = full_document(dir / "geosite-cn.srs");
        c.edit(doc);
        Checked r = check_document(dir, doc);
        EXPECT_EQ(r.code, 1) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.reason << " -> " << r.err;
        // The first newline must also be the last character, which means one line that is properly
        // ended. A second line or a missing newline at the end fails the comparison.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
    }

    // The object is cut off after a comma, so this fails in the JSON parser, before any field is
    // looked at.
    write_file(dir / "broken.json", "{\"log\": {\"level\": \"info\"},");
    Checked broken = check(dir / "broken.json");
    EXPECT_EQ(broken.code, 1);
    EXPECT_NE(broken.err.find("decode config"), std::string::npos) << broken.err;

    // This file is never written; the engine has to report it with the same exit code as a bad
    // document.
    Checked missing = check(dir / "absent.json");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;
}

TEST(StandInCheck, SwitchesShapeTheRefusal) {
    ScratchDir dir("check-switches");
    // The document is a valid one, so a non-zero exit below can only come from the switch in the
    // environment.
    write_file(dir / "ok.json", dump_pretty(connection_document(proxy_outbounds(), 20000)));
    // 300 characters have to arrive whole; shortening a long message is left to whoever reads the
    // output.
    std::string long_text(300, 'e');
    // The output is compared byte for byte, including blank text and bytes that aren't UTF-8.
    // Setting an output or the failure switch gives exit code 1, and the EXIT switch replaces that
    // code, as in the last case with 3.
    struct Case {
        Environment env;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{{"KAVRO_FAKE_ENGINE_CHECK_STDERR", long_text}}, 1, "", long_text},
        {{{"KAVRO_FAKE_ENGINE_CHECK_STDERR", " \n\t \n"}}, 1, "", " \n\t \n"},
        {{{"KAVRO_FAKE_ENGINE_CHECK_STDERR", "bad \xff\xfe byte\n"}}, 1, "", "bad \xff\xfe byte\n"},
        {{{"KAVRO_FAKE_ENGINE_CHECK_STDOUT", "only on stdout\n"}}, 1, "only on stdout\n", ""},
        {{{"KAVRO_FAKE_ENGINE_CHECK_FAIL", "1"}}, 1, "", ""},
        {{{"KAVRO_FAKE_ENGINE_CHECK_STDERR", "x"}, {"KAVRO_FAKE_ENGINE_CHECK_EXIT", "3"}}, 3, "", "x"},
    };
    for (const auto& c : cases) {
        Checked r = check(dir / "ok.json", c.env);
        // The name of the first variable labels a failure, so each case needs at least one entry
        // in `env`.
        EXPECT_EQ(r.code, c.code) << c.env[0].first;
        EXPECT_EQ(r.out, c.out) << c.env[0].first;
        EXPECT_EQ(r.err, c.err) << c.env[0].first;
    }

    // A hanging check ends only when it is killed.
    auto hung = engine_check(dir / "ok.json", {{"KAVRO_FAKE_ENGINE_CHECK_HANG", "1"}}, 500ms);
    // Running into the 500 ms limit is not an error of engine_check: the result is there, and what
    // is missing is the exit status.
    ASSERT_TRUE(hung) << hung.message();
    EXPECT_FALSE(hung->status);
}

TEST(StandInCheck, NoDocumentMakesItCrash) {
    ScratchDir dir("check-junk");
    write_file(dir / "geosite-cn.srs", std::string(2048, 'x'));
    Json base = full_document(dir / "geosite-cn.srs");
    // Seven wrong values of different kinds: null, a negative number, a huge one, text with a
    // broken byte, an array, an object and a boolean.
    const Json replacements[] = {nullptr,        -1,  1e308, "x\xff", Json::array({nullptr, 1}),
                                 Json::object(), true};
    std::vector<Json::json_pointer> pointers;
    // flatten() gives the path of each leaf, and the loop climbs from there to its parents.
    // "/dns/final" yields itself and "/dns", so whole sections get replaced as well as single
    // values. The climb stops before the root, which the raw texts at the end cover.
    Json flat = base.flatten();
    for (const auto& [key, value] : flat.items()) {
        Json::json_pointer p(key);
        while (!p.empty()) {
            pointers.push_back(p);
            p = p.parent_pointer();
        }
    }
    // Many leaves share their parents, so paths occur repeatedly, and std::unique removes just
    // neighbours that are equal. Sorting brings them together and also fixes the order, so each
    // place gets the same replacement in every run.
    std::sort(pointers.begin(), pointers.end(),
              [](const auto& a, const auto& b) { return a.to_string() < b.to_string(); });
    pointers.erase(std::unique(pointers.begin(), pointers.end()), pointers.end());
    // One wrong value per place, each kind in turn, keeps the number of engine runs small.
    int refused = 0;
    std::size_t turn = 0;
    for (const auto& p : pointers) {
        // The list holds a single value, so this body runs once per place. The index wraps round
        // after seven: turn 0 gives null, turn 6 gives true, and turn 7 null again.
        for (const auto& r : {replacements[turn++ % std::size(replacements)]}) {
            // A fresh copy, so that exactly one place is wrong in each document.
            Json doc = base;
            doc[p] = r;
            // The default error handler would throw on the broken byte in "x\xff". With `ignore`
            // the byte is dropped and the file holds "x"; bytes that are really invalid reach the
            // engine through the raw texts below.
            write_file(dir / "junk.json", doc.dump(-1, ' ', false, Json::error_handler_t::ignore));
            Checked c = check(dir / "junk.json");
            // Either answer is fine, since some replacements leave a document that the engine
            // accepts. What matters is an orderly exit: check() already fails on a signal, and
            // here other codes fail too.
            ASSERT_TRUE(c.code == 0 || c.code == 1) << p.to_string() << " = " << r.dump() << ": " << c.err;
            if (c.code == 1) {
                ++refused;
                // rfind with position 0 tests for a prefix: a refusal has to begin with the
                // engine's fatal-error marker, not merely contain it.
                EXPECT_EQ(c.err.rfind("FATAL[0000] ", 0), 0u) << c.err;
            }
        }
    }
    // Guards the loop itself: if every document were accepted, the wrong values would not be
    // reaching the engine's checks at all.
    EXPECT_GT(refused, 0);
    // Inputs that replacing a value can't produce: no text at all, a top level that isn't an
    // object, deep nesting, stray bytes before the document, and a logical rule whose one sub-rule
    // is empty.
    for (const char* text :
         {"", "null", "[]", "\"x\"", "{\"inbounds\": [[[[[[[[[[]]]]]]]]]]}", "\xff\xfe{}",
          "{\"route\": {\"rules\": [{\"type\": \"logical\", \"mode\": \"and\", \"rules\": [{}]}]}}"}) {
        write_file(dir / "junk.json", text);
        Checked c = check(dir / "junk.json");
        EXPECT_TRUE(c.code == 0 || c.code == 1) << text;
    }
}
