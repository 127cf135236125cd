// The backup file's text, read leniently member by member.

#include <gtest/gtest.h>

#include "engine/system_proxy.h"

using namespace kavro;

TEST(SystemProxyBackup, RoundTripsAndReadsMembersLeniently) {
    // The values are positional: mode, HTTP host and port, HTTPS host and port, ignored hosts,
    // SOCKS host and port, use_same_proxy, autoconfig_url. The quote and the angle brackets show
    // that escaping survives the round trip.
    DesktopProxyValues v{"manual", "h\"ost", 8080, "", 0, {"a", "<b>"}, "", 0, true, ""};
    EXPECT_EQ(parse_backup(backup_text(v)), v);
    EXPECT_EQ(
        backup_text(DesktopProxyValues{}),
        R"({"autoconfig-url":"","http":{"host":"","port":0},"https":{"host":"","port":0},"ignore-hosts":[],)"
        R"("mode":"none","socks":{"host":"","port":0},"use-same-proxy":true})");
    DesktopProxyValues with_socks = v;
    with_socks.socks_host = "s";
    with_socks.socks_port = 1080;
    with_socks.use_same_proxy = false;
    with_socks.autoconfig_url = "http://pac/";
    EXPECT_EQ(parse_backup(backup_text(with_socks)), with_socks);

    struct Case {
        const char* text;
        DesktopProxyValues expected;
    };
    // An absent member keeps its default, so use_same_proxy is true in each row. Port 70000 is
    // above 65535 and becomes 0, while the host "y" beside it is kept; the string "80" is not
    // converted to a number. Of the ignored hosts "a", 1, null, "b" the two strings remain, in
    // order.
    const Case cases[] = {
        // Any order and any escaping.
        {R"({"mode":"auto","ignore-hosts":["\u003clocal\u003e"],"https":{"port":443,"host":"x"}})",
         {"auto", "", 0, "x", 443, {"<local>"}, "", 0, true, ""}},
        // Wrong types and unknown modes take the empty value of that member only.
        {R"({"mode":"MANUAL","http":{"host":1,"port":"80"},"https":{"host":"y","port":70000}})",
         {"none", "", 0, "y", 0, {}, "", 0, true, ""}},
        {R"({"mode":"manual","http":[],"ignore-hosts":["a",1,null,"b"]})",
         {"manual", "", 0, "", 0, {"a", "b"}, "", 0, true, ""}},
        {R"({"http":{"port":-1}})", {}},
        {"null", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_backup(c.text), c.expected) << c.text;
}
