// The backup file's text, read leniently member by member.

#include <gtest/gtest.h>

#include "engine/system_proxy.h"

using namespace kavro;

TEST(SystemProxyBackup, RoundTripsAndReadsMembersLeniently) {
    DesktopProxyValues v{"manual", "h\"ost", 8080, "", 0, {"a", "<b>"}};
    EXPECT_EQ(parse_backup(backup_text(v)), v);
    EXPECT_EQ(
        backup_text(DesktopProxyValues{}),
        R"({"http":{"host":"","port":0},"https":{"host":"","port":0},"ignore-hosts":[],"mode":"none"})");

    struct Case {
        const char* text;
        DesktopProxyValues expected;
    };
    const Case cases[] = {
        // Any order and any escaping.
        {R"({"mode":"auto","ignore-hosts":["\u003clocal\u003e"],"https":{"port":443,"host":"x"}})",
         {"auto", "", 0, "x", 443, {"<local>"}}},
        // Wrong types and unknown modes take the empty value of that member only.
        {R"({"mode":"MANUAL","http":{"host":1,"port":"80"},"https":{"host":"y","port":70000}})",
         {"none", "", 0, "y", 0, {}}},
        {R"({"mode":"manual","http":[],"ignore-hosts":["a",1,null,"b"]})",
         {"manual", "", 0, "", 0, {"a", "b"}}},
        {R"({"http":{"port":-1}})", {}},
        {"null", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_backup(c.text), c.expected) << c.text;
}
