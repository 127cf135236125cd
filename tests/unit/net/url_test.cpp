#include "net/url.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/process.h"
#include "support/json_reads.h"
#include "util/json.h"

using kavro::testing::json_at;

using namespace kavro;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scheme an input names, read the way the parser reads it (leading C0 controls and spaces
// skipped, tabs and newlines ignored); empty when it names none.
std::string scheme_of(std::string_view input) {
    std::string cleaned;
    for (char ch : input) {
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    std::size_t i = 0;
    while (i < cleaned.size() && static_cast<unsigned char>(cleaned[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < cleaned.size(); ++i) {
        const char ch = cleaned[i];
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.') {
            scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else {
            return ch == ':' && !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]))
                       ? scheme
                       : "";
        }
    }
    return "";
}

bool is_special(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Every getter of the standard's URL object, for comparing with the test data and with node.
Json getters(const Url& u) {
    return Json{
        {"href", u.href()},
        {"protocol", u.scheme() + ":"},
        {"username", u.username()},
        {"password", u.password()},
        {"host", u.host_and_port()},
        {"hostname", u.hostname()},
        {"port", u.port() ? std::to_string(*u.port()) : ""},
        {"pathname", u.pathname()},
        {"search", std::string(u.search())},
        {"hash", std::string(u.hash())},
        {"origin", u.origin()},
    };
}

Result<Url> parse_with_base(const std::string& input, const std::optional<std::string>& base) {
    if (!base) return parse_url(input);
    auto b = parse_url(*base);
    if (!b) return b.error().wrapped("the base URL does not parse");
    return parse_url(input, &*b);
}

// A serialised URL reads back as itself.
void expect_round_trip(const Url& u, const std::string& context) {
    auto again = parse_url(u.href());
    ASSERT_TRUE(again) << context << ": href " << u.href() << " does not parse: " << again.message();
    EXPECT_EQ(again->href(), u.href()) << context;
}

}  // namespace

TEST(Url, WebPlatformTestsData) {
    const fs::path file = fs::path(KAVRO_BINARY_DIR) / "testdata/url/urltestdata.json";
    ASSERT_TRUE(fs::exists(file)) << file << " is missing: scripts/setup extracts it";
    auto data = parse_json(read_file(file));
    ASSERT_TRUE(data) << data.message();

    int ran = 0, passed = 0, special_ran = 0, special_passed = 0;
    for (const Json& c : *data) {
        if (!c.is_object()) continue;  // comments
        const std::string input = c.at("input").get<std::string>();
        std::optional<std::string> base;
        if (c.contains("base") && c.at("base").is_string()) base = c.at("base").get<std::string>();
        const bool special = is_special(scheme_of(input)) || (base && is_special(scheme_of(*base)));
        const bool expect_failure = c.value("failure", false);
        const std::string context = "input " + c.at("input").dump() + " base " + (base ? *base : "(none)");

        auto u = parse_with_base(input, base);
        bool ok = false;
        if (expect_failure) {
            ok = !u;
            EXPECT_FALSE(u) << context << " should fail, gave " << u->href();
        } else if (!u) {
            ADD_FAILURE() << context << " failed: " << u.message();
        } else {
            const Json got = getters(*u);
            ok = true;
            for (const auto& [key, value] : got.items()) {
                if (!c.contains(key)) continue;
                if (c.at(key) != value) {
                    ok = false;
                    ADD_FAILURE() << context << ": " << key << " is " << value << ", expected " << c.at(key);
                }
            }
            expect_round_trip(*u, context);
        }
        ++ran;
        passed += ok;
        special_ran += special;
        special_passed += special && ok;
    }
    std::cout << "web-platform-tests urltestdata.json: ran " << ran << ", passed " << passed
              << " (special-scheme input or base: ran " << special_ran << ", passed " << special_passed
              << ")\n";
    RecordProperty("wpt_ran", ran);
    RecordProperty("wpt_passed", passed);
    RecordProperty("wpt_special_ran", special_ran);
    RecordProperty("wpt_special_passed", special_passed);
}

TEST(Url, WhatTheProgramReliesOn) {
    struct Case {
        const char* input;
        const char* href;
        const char* host;
        HostKind kind;
        const char* bare;
        std::optional<std::uint16_t> port;
        std::uint16_t port_or_default;
    };
    const Case cases[] = {
        {"https://user:pass@host/", "https://user:pass@host/", "host", HostKind::domain, "host", {}, 443},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4, "127.0.0.1", {}, 80},
        {"http://0177.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1", HostKind::ipv4, "127.0.0.1", 8080,
         8080},
        {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", HostKind::ipv4, "127.0.0.1", {}, 80},
        {"http://[::ffff:1.2.3.4]/",
         "http://[::ffff:102:304]/",
         "[::ffff:102:304]",
         HostKind::ipv6,
         "::ffff:102:304",
         {},
         80},
        {"https://[2001:DB8:0:0:1:0:0:1]:8443/x", "https://[2001:db8::1:0:0:1]:8443/x", "[2001:db8::1:0:0:1]",
         HostKind::ipv6, "2001:db8::1:0:0:1", 8443, 8443},
        {"https://faß.ExAmPlE/",
         "https://xn--fa-hia.example/",
         "xn--fa-hia.example",
         HostKind::domain,
         "xn--fa-hia.example",
         {},
         443},
        {"https://中文.com/路径",
         "https://xn--fiq228c.com/%E8%B7%AF%E5%BE%84",
         "xn--fiq228c.com",
         HostKind::domain,
         "xn--fiq228c.com",
         {},
         443},
        {"https://example.com:443/",
         "https://example.com/",
         "example.com",
         HostKind::domain,
         "example.com",
         {},
         443},
        {"http://example.com:443/", "http://example.com:443/", "example.com", HostKind::domain, "example.com",
         443, 443},
        {"HTTPS://EXAMPLE.COM/A",
         "https://example.com/A",
         "example.com",
         HostKind::domain,
         "example.com",
         {},
         443},
        {"https://example.com./",
         "https://example.com./",
         "example.com.",
         HostKind::domain,
         "example.com.",
         {},
         443},
        {" \thttps://ex\nample.com/a/./b/../c?q=1#f \x01",
         "https://example.com/a/c?q=1#f",
         "example.com",
         HostKind::domain,
         "example.com",
         {},
         443},
        {"https:\\\\example.com\\a\\b",
         "https://example.com/a/b",
         "example.com",
         HostKind::domain,
         "example.com",
         {},
         443},
        {"file:///C|/x/../..", "file:///C:/", "", HostKind::empty, "", {}, 0},
        // Share links: non-special schemes keep the host as written and name no default port.
        {"vless://id@Host.Example:443?security=tls#Name", "vless://id@Host.Example:443?security=tls#Name",
         "Host.Example", HostKind::opaque, "Host.Example", 443, 443},
        {"trojan://p%40ss@[2001:db8::1]:8443", "trojan://p%40ss@[2001:db8::1]:8443", "[2001:db8::1]",
         HostKind::ipv6, "2001:db8::1", 8443, 8443},
        {"anytls://x@h", "anytls://x@h", "h", HostKind::opaque, "h", {}, 0},
        {"mailto:someone@example.com", "mailto:someone@example.com", "", HostKind::none, "", {}, 0},
    };
    for (const Case& c : cases) {
        auto u = parse_url(c.input);
        ASSERT_TRUE(u) << c.input << ": " << u.message();
        EXPECT_EQ(u->href(), c.href) << c.input;
        EXPECT_EQ(u->host(), c.host) << c.input;
        EXPECT_EQ(u->hostname(), c.host) << c.input;
        EXPECT_EQ(u->host_kind(), c.kind) << c.input;
        EXPECT_EQ(u->bare_hostname(), c.bare) << c.input;
        EXPECT_EQ(u->port(), c.port) << c.input;
        EXPECT_EQ(u->port_or_default(), c.port_or_default) << c.input;
        expect_round_trip(*u, c.input);
    }

    auto u = parse_url("https://user:pa%20ss@Example.com:8443/p?a=b&c#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "pa%20ss");
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->host_and_port(), "example.com:8443");
    EXPECT_EQ(u->pathname(), "/p");
    EXPECT_EQ(u->search(), "?a=b&c");
    EXPECT_EQ(u->hash(), "#frag");
    EXPECT_EQ(u->origin(), "https://example.com:8443");
    EXPECT_FALSE(parse_url("https://:@example.com")->has_credentials());
    EXPECT_EQ(parse_url("https://example.com/?#")->search(), "");
    EXPECT_EQ(parse_url("https://example.com/?#")->href(), "https://example.com/?#");
    EXPECT_EQ(parse_url("http://[::1]:80")->origin(), "http://[::1]");
    EXPECT_EQ(parse_url("file:///etc")->origin(), "null");
    EXPECT_EQ(parse_url("vless://a@b:1")->origin(), "null");
}

TEST(Url, RelativeReferences) {
    auto base = parse_url("https://user@example.com:8443/a/b/c?q#f");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"d", "https://user@example.com:8443/a/b/d"},
        {"../../../../d", "https://user@example.com:8443/d"},
        {"/d?x", "https://user@example.com:8443/d?x"},
        {"?x", "https://user@example.com:8443/a/b/c?x"},
        {"#g", "https://user@example.com:8443/a/b/c?q#g"},
        {"", "https://user@example.com:8443/a/b/c?q"},
        {"//other/x", "https://other/x"},
        {"\\\\other\\x", "https://other/x"},
        {"https:d", "https://user@example.com:8443/a/b/d"},
        {"http:d", "http://d/"},
        {"wss://h", "wss://h/"},
    };
    for (const auto& [input, href] : cases) {
        auto u = parse_url(input, &*base);
        ASSERT_TRUE(u) << input << ": " << u.message();
        EXPECT_EQ(u->href(), href) << input;
    }
    // A default-constructed Url is no base at all.
    const Url none;
    EXPECT_FALSE(parse_url("/x", &none));
    // A URL with an opaque path only takes fragments.
    auto mail = parse_url("mailto:a@b");
    ASSERT_TRUE(mail);
    EXPECT_EQ(parse_url("#x", &*mail)->href(), "mailto:a@b#x");
    EXPECT_FALSE(parse_url("x", &*mail));
}

TEST(Url, FailuresSayWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "no scheme"},
        {"//example.com", "no scheme"},
        {"http://", "host is missing"},
        {"https://user@/", "host is missing"},
        {"http://example.com:99999/", "greater than 65535"},
        {"http://example.com:8a/", "port is not a number"},
        {"http://[::1/", "closing ']'"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6"},
        {"http://[::1.2.3.256]/", "IPv6"},
        {"http://1.2.3.4.5/", "IPv4"},
        {"http://256.256.256.256/", "IPv4"},
        {"http://example.09/", "IPv4"},
        {"http://exa mple.com/", "forbidden"},
        {"http://exa%3Cmple.com/", "forbidden"},
        {"http://ex%00ample.com/", "forbidden"},
        {"foo://exa<mple/", "forbidden"},
        {"http://xn--a.com/", "internationalised"},
        {"http://\xC2\xAD/", "empty after IDNA"},
    };
    for (const auto& [input, text] : cases) {
        auto u = parse_url(input);
        ASSERT_FALSE(u) << input << " gave " << u->href();
        EXPECT_NE(u.message().find(text), std::string::npos) << input << ": " << u.message();
        if (*input != '\0') {
            EXPECT_EQ(u.message().find(input), std::string::npos) << "the message repeats the input";
        }
    }
    // Credentials never show up in an error text.
    auto u = parse_url("https://user:secret@exa mple.com/");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.message().find("secret"), std::string::npos);
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
        {"http://example.com/?\xC3", "http://example.com/?%EF%BF%BD"},
        // An overlong form and a surrogate are one replacement per invalid byte.
        {"http://example.com/#\xC0\xAF", "http://example.com/#%EF%BF%BD%EF%BF%BD"},
        {"http://example.com/\xED\xA0\x80", "http://example.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        // A truncated sequence is one replacement, and the next byte is read on its own.
        {"http://example.com/\xE4\xB8x", "http://example.com/%EF%BF%BDx"},
        {"http://u\xFF@example.com/", "http://u%EF%BF%BD@example.com/"},
        {"foo:\xF8", "foo:%EF%BF%BD"},
    };
    for (const auto& [input, href] : cases) {
        auto u = parse_url(input);
        ASSERT_TRUE(u) << href << ": " << u.message();
        EXPECT_EQ(u->href(), href);
    }
    EXPECT_FALSE(parse_url("http://\xFF.example/"));
    EXPECT_FALSE(parse_url("http://exa%FFmple/"));
    EXPECT_FALSE(parse_url("\xFFhttp://example.com/"));
}

// Hosts where libidn2's IDNA2008 rules differ from the URL Standard's UTS #46 ones.
TEST(Url, InternationalHosts) {
    const std::pair<const char*, const char*> cases[] = {
        {"B\u00FCcher.DE", "xn--bcher-kva.de"},
        {"stra\u00DFe.de", "xn--strae-oqa.de"},  // non-transitional: ß stays
        {"\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\u3002\uFF43\uFF4F\uFF4D", "example.com"},
        {"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444", "xn--e1afmkfd.xn--p1ai"},
        {"\u05E9\u05DC\u05D5\u05DD.com", "xn--9dbne9b.com"},
        {"\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631", "xn--mgbh0fb.xn--kgbechtv"},
        {"\u2603.net", "xn--n3h.net"},  // symbols are valid in UTS #46
        {"i\u2764.ws", "xn--i-7iq.ws"},
        {"\u24B6\u2603.com", "xn--a-1xp.com"},  // mapped (circled A) beside a symbol
        {"\u2603\u3002com", "xn--n3h.com"},     // ideographic full stop
        {"\u2603\u00AD.com", "xn--n3h.com"},    // soft hyphen is ignored
        {"XN--N3H.com", "xn--n3h.com"},
        {"ab--\u00FC.de", "xn--ab---3ra.de"},  // no hyphen rules
        {"-\u00FC.de", "xn----eha.de"},
        {"\u00FC-.de", "xn----dha.de"},
        {"xn--ab---3ra.de", "xn--ab---3ra.de"},
        {"a`\u00FC", "xn--a`-yka"},  // ASCII punctuation in a U-label
        {"\u00FC(", "xn--(-dha"},
        {"xn--(-dha", "xn--(-dha"},                               // and back
        {"\u0915\u094D\u200C\u0937.com", "xn--11b2ezcs70k.com"},  // a joiner in its context
    };
    for (const auto& [host, expected] : cases) {
        auto u = parse_url(std::string("http://") + host + "/");
        ASSERT_TRUE(u) << host << ": " << u.message();
        EXPECT_EQ(u->host(), expected) << host;
    }
    for (const char* host : {
             "xn--a.\u2603",      // an A-label that does not decode to a valid label
             "xn--abc-",          // an A-label for an ASCII label
             "\u2603\u200D.com",  // a joiner out of context
             "a\u200Cb.com",
             "\u2603.\u05D0",  // the bidi rule: a domain with Hebrew needs every label to begin
                               // with a letter
         }) {
        auto u = parse_url(std::string("http://") + host + "/");
        EXPECT_FALSE(u) << host << " gave " << u->href();
    }
    // Long labels are no reason to fail, in ASCII or beside an internationalised label.
    const std::string label(70, 'a');
    auto u = parse_url("http://" + label + ".\xC3\xBC/");
    ASSERT_TRUE(u) << u.message();
    EXPECT_EQ(u->host(), label + ".xn--tda");
    u = parse_url("http://" + label + "." + label + ".com/");
    ASSERT_TRUE(u) << u.message();
    EXPECT_EQ(u->host(), label + "." + label + ".com");
}

// Random byte strings (invalid UTF-8 and all) never crash the parser, and whatever parses reads back
// as itself.
TEST(Url, ArbitraryBytesNeverCrash) {
    using namespace std::string_literals;
    // clang-format off
    const std::vector<std::string> pieces = {
        "http:", "https:", "file:", "foo:", "ws:", "//", "/", "\\", "@", ":", "[", "]", "::", "%", "%2e",
        "%2E%2e", ".", "..", "?", "#", "0x", "0", "1", "255", "256", "localhost", "[::1]", "1.2.3.4", "%41",
        "%00", "C|", "a", "B", "(", "-", "xn--", " ", "\t", "\0"s, "\x7F", "\xFF", "\xC3", "\xED\xA0\x80",
        "\xC3\xBC", "\xE3\x80\x82", "\xE2\x98\x83", "\xCC\x81", "\xE2\x80\x8C", "\xD7\x90"};
    // clang-format on
    std::mt19937 rng(20240501);
    auto base = parse_url("https://user:pw@base.example:81/a/b?q#f");
    auto file_base = parse_url("file:///C:/dir/file");
    ASSERT_TRUE(base && file_base);
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) {
            if (rng() % 5 == 0) {
                input += static_cast<char>(rng() % 256);
            } else {
                input += pieces[rng() % pieces.size()];
            }
        }
        for (const Url* b : {static_cast<const Url*>(nullptr), static_cast<const Url*>(&*base),
                             static_cast<const Url*>(&*file_base)}) {
            auto u = parse_url(input, b);
            if (u) expect_round_trip(*u, "random input");
        }
    }
}

namespace {

// Node 20 gives "sc://host/.." an empty path where the standard keeps "/".
bool node_dropped_slash(const Url& u, const Json& theirs) {
    if (u.is_special() || u.pathname() != "/" || !theirs.is_object()) return false;
    if (!theirs.value("pathname", std::string("/")).empty()) return false;
    std::string href = u.href();
    href.erase(href.find('/', u.scheme().size() + 3), 1);
    return theirs.value("href", std::string()) == href;
}

}  // namespace

// Node's built-in URL follows the standard too: a second opinion on inputs the test data lacks.
TEST(Url, AgreesWithNode) {
    std::string node;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const fs::path candidate = fs::path(dir) / "node";
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
                node = candidate;
                break;
            }
        }
    }
    if (node.empty()) GTEST_SKIP() << "node is not installed";

    // Node 20 departs from the standard in a few places: it resolves "a#b" against a URL with an
    // opaque path and accepts A-labels that decode to ASCII only ("xn--zca-"), which the pieces and
    // bases stay clear of, and it drops the last "/" of "sc://host/..", which the comparison allows
    // for. Combining marks are left out too: behind a symbol or punctuation in a label this parser
    // refuses them (see url.h).
    // clang-format off
    const std::vector<std::string> pieces = {
        "http:", "https:", "file:", "sc:", "ftp:", "ws:", "//", "/", "\\", "\\\\", "@", ":", ":80", ":443",
        ":0x", "[", "]", "::", "[::1]", "[1:2::3]", "[::1.2.3.4]", "%", "%2e", "%2E%2e", ".", "..", "?", "#",
        "0x", "0", "08", "1", "255", "4294967295", "0x7f.1", "1.2.3.4", "localhost", "a", "B", "a-", "-", " ",
        "\t", "%41", "%30", "%25", "%zz", "'", "\"", "<", "`", "{", "^", "|", "~", "ü", "%c3%bc", "中", "。",
        "\uFF0E", "ＡＢ", "\u00DF", "\u00AD", "\u24B6", "\u2603", "%e2%98%83", "xn--zca.", "C|", "c:"};
    // clang-format on
    std::mt19937 rng(7);
    Json cases = Json::array();
    const char* bases[] = {nullptr, "https://h.example/a/b?q#f", "file:///C:/d/f", "sc://host/p/q"};
    for (int i = 0; i < 3000; ++i) {
        std::string input;
        const int count = 1 + static_cast<int>(rng() % 9);
        for (int k = 0; k < count; ++k) input += pieces[rng() % pieces.size()];
        const char* base = bases[rng() % std::size(bases)];
        cases.push_back(Json{{"input", input}, {"base", base ? Json(base) : Json(nullptr)}});
    }

    const fs::path dir = fs::temp_directory_path() / ("kavro-url-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "cases.json") << dump_compact(cases);
    std::ofstream(dir / "oracle.js") << R"JS(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search',
              'hash', 'origin'];
process.stdout.write(JSON.stringify(cases.map(({input, base}) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(keys.map(k => [k, u[k]]));
  } catch (e) {
    return null;
  }
})));
)JS";
    SpawnOptions options;
    options.program = node;
    options.args = {(dir / "oracle.js").string(), (dir / "cases.json").string()};
    options.output = OutputMode::Capture;
    options.separate_stderr = true;
    auto run = run_to_completion(options, std::chrono::minutes(2));
    fs::remove_all(dir);
    ASSERT_TRUE(run) << run.message();
    ASSERT_TRUE(run->status && run->status->success()) << run->output.err;
    auto answers = parse_json(run->output.out);
    ASSERT_TRUE(answers) << answers.message();
    ASSERT_EQ(answers->size(), cases.size());

    int differ = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string input = json_at(cases, {i, "input"});
        const std::optional<std::string> base = json_at(cases, {i, "base"}).is_null()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(json_at(cases, {i, "base"}));
        auto u = parse_with_base(input, base);
        const Json ours = u ? getters(*u) : Json(nullptr);
        const Json& theirs = json_at(*answers, {i});
        if (ours != theirs && !(u && node_dropped_slash(*u, theirs)) && ++differ <= 20) {
            ADD_FAILURE() << "input " << json_at(cases, {i, "input"}) << " base "
                          << json_at(cases, {i, "base"}) << ": ours " << ours.dump() << ", node "
                          << theirs.dump() << (u ? "" : " (" + u.message() + ")");
        }
    }
    EXPECT_EQ(differ, 0);
}
