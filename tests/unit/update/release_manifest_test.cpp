// Which manifest versions are updates, and how the feed's documents are read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update/release_manifest.h"

namespace kavro {
namespace {

TEST(SemanticVersion, OrdersAsTheRulesSay) {
    // Each version ranks below the next.
    const std::vector<std::string> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                             "1.0.0-rc.1",  "1.0.0",         "1.0.6",
                                             "1.0.10",      "1.2.0",         "v2.0.0"};
    // Only neighbours are compared, so the 12 versions give 11 checks, and the rest follows if the
    // order is transitive. Writing i + 1 < size() keeps ascending[i + 1] in range. The pairs 1.0.6
    // / 1.0.10 and beta.2 / beta.11 would fail if numbers were compared as text.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto a = parse_semantic_version(ascending[i]);
        auto b = parse_semantic_version(ascending[i + 1]);
        // Both results must hold a value before they are dereferenced; ASSERT ends the test where
        // EXPECT would go on.
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
    }
    // Build metadata takes no part in the comparison, so 1.0.7+build.5 is no update for 1.0.7.
    EXPECT_EQ(*parse_semantic_version("1.0.7+build.5"), *parse_semantic_version("1.0.7"));
    // A version needs exactly three numbers without leading zeros, and a '-' or '+' must be
    // followed by something.
    for (const char* bad :
         {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.x", "1.0.0+", " 1.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semantic_version(bad));
    }
}

TEST(ReleaseManifest, ReadsThisPlatformsEntry) {
    auto m = parse_release_manifest(
        R"({"version":"v1.0.7","notes":"n","pub_date":"2026-12-01T00:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://x/p.tar.gz","signature":"s"}}})",
        "linux-x86_64");
    ASSERT_TRUE(m) << m.message();
    // The leading v is dropped: v1.0.7 in the feed is reported as 1.0.7.
    EXPECT_EQ(m->version, "1.0.7");
    ASSERT_TRUE(m->package);
    EXPECT_EQ(m->package->url, "https://x/p.tar.gz");
    // A manifest that lacks this platform is still valid and only its package is absent, so
    // callers must test package before using it.
    auto other = parse_release_manifest(R"({"version":"1.0.7","platforms":{}})", "linux-x86_64");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->package);
    // Refused in turn: a top level that is no object, cut-off text, no version, no platforms, and
    // an entry without a signature.
    for (const char* bad : {"[]", "{", R"({"platforms":{}})", R"({"version":"1.0.7"})",
                            R"({"version":"1.0.7","platforms":{"linux-x86_64":{"url":"https://x/"}}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_release_manifest(bad, "linux-x86_64"));
    }
}

TEST(Minisign, TheBuiltInKeyIsAMinisignKey) {
    // The key of the built-in configuration, as it is carried there (base64 of the key file).
    auto key = parse_minisign_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVGOTY5MEQxQkY1NDY3RjUKUldUMVoxUy8wWkNXWHhkeTNI"
        "Qlpy"
        "SDJ0d0YzcUF1bmNJM3VLZDVHRTJSZkJqSy8xZ1J2L1NYOHAK");
    ASSERT_TRUE(key) << key.message();
    // The key id the comment line names, 5F9690D1BF5467F5, is stored little-endian.
    EXPECT_EQ(key->key_id, (std::array<std::uint8_t, 8>{0xF5, 0x67, 0x54, 0xBF, 0xD1, 0x90, 0x96, 0x5F}));
    for (const char* bad : {"", "not base64 !", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_minisign_public_key(bad));
    }
}

}  // namespace
}  // namespace kavro
