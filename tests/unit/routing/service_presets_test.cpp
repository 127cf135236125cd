/*
 * Checks the preset manifest built into the program and the reader that turns it into a list. The
 * first test fixes the manifest's size, line ends and contents, then compares the list with a
 * table of expected presets. The second feeds small handmade documents to the reader, which drops
 * entries it cannot use and returns an empty list where nothing can be read. The rule validation
 * tests build on the same presets and their suffix counts.
 */
#include "routing/service_presets.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

#include <map>

using kavro::testing::json_at;

using namespace kavro;

TEST(ServicePresets, EmbeddedManifestHasTheTwelvePresets) {
    const std::string_view manifest = service_preset_manifest();
    // An exact byte count, so each edit that changes the manifest's length needs a new number
    // here.
    EXPECT_EQ(manifest.size(), 4469u);
    // Every line ends with CRLF; no bare LF.
    EXPECT_EQ(manifest.find('\n'), manifest.find("\r\n") + 1);
    // Each LF adds one to lf, and one to crlf only when a CR stands before it, so equal sums mean
    // there is no bare LF. The i > 0 test keeps the look back inside the text.
    std::size_t lf = 0;
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        lf += manifest[i] == '\n';
        crlf += manifest[i] == '\n' && i > 0 && manifest[i - 1] == '\r';
    }
    EXPECT_EQ(lf, crlf);  // CRLF line ends only

    auto doc = parse_json_strict(manifest);
    ASSERT_TRUE(doc) << doc.message();
    EXPECT_EQ(json_at(*doc, {"version"}), 1);
    EXPECT_EQ(json_at(*doc, {"updatedAt"}), "2026-11-14");
    EXPECT_EQ(json_at(*doc, {"source"}), "verified-service-manifests-and-domestic-domains");
    // The member key orders the list and the id names the preset in a rule, so the two have to
    // agree for the list to be sorted by id.
    for (const auto& [key, entry] : json_at(*doc, {"presets"}).items()) {
        EXPECT_EQ(json_at(entry, {"id"}), key);
        EXPECT_TRUE(entry.contains("recommendedOutbound") && entry.contains("sourceDoc")) << key;
    }

    struct Expected {
        const char* id;
        const char* category;
        const char* outbound;
        std::size_t suffixes;
    };
    // Rows stand in ascending id order because they are matched to the list by position.
    const Expected expected[] = {
        {"alibaba", "domestic", "direct", 11}, {"amap", "domestic", "direct", 2},
        {"anthropic", "ai", "proxy", 3},       {"baidu", "domestic", "direct", 4},
        {"bilibili", "domestic", "direct", 4}, {"github", "developer", "proxy", 4},
        {"google", "ai", "proxy", 4},          {"openai", "ai", "proxy", 4},
        {"qichacha", "domestic", "direct", 2}, {"telegram", "communication", "proxy", 3},
        {"wechat", "domestic", "direct", 4},   {"xiaohongshu", "domestic", "direct", 3},
    };
    const auto presets = list_service_presets(manifest);
    // Must stop the test on a mismatch: the loop indexes expected by the size of presets.
    ASSERT_EQ(presets.size(), std::size(expected));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const auto& p = presets[i];
        EXPECT_EQ(p.id, expected[i].id);
        EXPECT_EQ(p.category, expected[i].category);
        EXPECT_EQ(p.defaultOutbound, expected[i].outbound);
        EXPECT_EQ(p.domainSuffix.size(), expected[i].suffixes) << p.id;
        // Preset suffixes go into rules as they stand, so they must already be lower-case and free
        // of a leading dot.
        for (const auto& s : p.domainSuffix) {
            EXPECT_EQ(s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << s;
            EXPECT_NE(s.front(), '.') << s;
        }
        const bool domestic = p.category == "domestic";
        // Comparing two booleans tests both directions: domestic presets must name this source,
        // and the others must not.
        EXPECT_EQ(p.source == "packages/route-rules/domestic-domains.json", domestic) << p.source;
        EXPECT_EQ(p.source.rfind("https://", 0) == 0, !domestic) << p.source;
    }
    EXPECT_EQ(presets[0].name, "阿里 / 淘宝 / 闲鱼 / 支付宝 (Alibaba Group)");
}

TEST(ServicePresets, ListingSkipsWhatDoesNotRead) {
    const char* good =
        R"({"id":"b","name":"B","category":"ai","defaultOutbound":"proxy","domainSuffix":["b.com"],"source":"s"})";
    // Of four elements two survive. The entry with nothing but an id and the number 7 are dropped,
    // and the later full "a" still counts. It uses the names recommendedOutbound and sourceDoc and
    // has no suffixes, all of which is accepted.
    const std::string array_form =
        std::string(R"({"presets":[)") + good +
        R"(,{"id":"a"},7,{"id":"a","name":"A","category":"ai","recommendedOutbound":"direct",)"
        R"("domainSuffix":[],"sourceDoc":"s"}]})";
    const auto from_array = list_service_presets(array_form);
    ASSERT_EQ(from_array.size(), 2u);
    EXPECT_EQ(from_array[0].id, "b");  // array order
    EXPECT_EQ(from_array[1].id, "a");

    // The keys "z" and "y" differ from the ids inside, which shows that the id comes from the
    // entry itself.
    const std::string object_form = std::string(R"({"presets":{"z":)") + good +
                                    R"(,"y":{"id":"a","name":"A","category":"ai","defaultOutbound":"direct",)"
                                    R"("domainSuffix":[],"source":"s"}}})";
    const auto from_object = list_service_presets(object_form);
    ASSERT_EQ(from_object.size(), 2u);
    EXPECT_EQ(from_object[0].id, "a");  // ascending member keys: "y" before "z"

    for (const char* empty :
         {"", "not json", "[]", R"({"presets":"x"})", R"({"other":[]})", R"({"presets":[1,2]})"})
        EXPECT_TRUE(list_service_presets(empty).empty()) << empty;
}
