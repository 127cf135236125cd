/*
 * Tests the rule lists on disk: the shipped resources, the freshness of the update manifest, the
 * status report, and loading of the route and domain lists. The first test reads the source tree,
 * the second needs no files, and the others plant files under a TempMachine. For routes an
 * installed list is tried before the bundled resource, which also serves to repair it. The domain
 * list is held for the whole process after its first good read, so the cases for it share one
 * test.
 */
#include <gtest/gtest.h>

#include "routing/rule_sets.h"
#include "routing/rule_validation.h"
#include "routing_test_env.h"
#include "support/json_reads.h"
#include "util/unicode_text.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace routing_test;

TEST(RuleSetFiles, ShippedListsPassTheirOwnChecks) {
    const fs::path resources = fs::path(KAVRO_SOURCE_DIR) / "resources";
    const std::string routes = read_file(resources / kChnroutesResource);
    EXPECT_TRUE(validate_chnroutes_text(routes));
    EXPECT_GE(routes.size(), 1024u);

    auto doc = parse_json(read_file(resources / kDomesticDomainsResource));
    ASSERT_TRUE(doc) << doc.message();
    ASSERT_TRUE(json_at(*doc, {"domainSuffix"}).is_array());
    EXPECT_GT(json_at(*doc, {"domainSuffix"}).size(), 100u);
    for (const auto& s : json_at(*doc, {"domainSuffix"})) {
        ASSERT_TRUE(s.is_string());
        const std::string suffix = s.get<std::string>();
        // The bare label cn is the one entry allowed to fail the domain check.
        EXPECT_TRUE(validate_rule_domain(suffix) || suffix == "cn") << suffix;
        EXPECT_EQ(ascii_lower(suffix), suffix);
    }
}

TEST(RuleSetFiles, ManifestFreshness) {
    const std::int64_t t = 1767225600;  // 2026-01-01T00:00:00Z
    struct Case {
        const char* text;
        std::int64_t now;
        bool fresh;
    };
    // A time is fresh while its age is below 86400 seconds, so 86399 passes and 86400 fails. 08:00
    // at +08:00 and 23:00 the day before at -01:00 are both the instant t. Times at or before 1970
    // are refused even when the clock says 0. The largest 64-bit number counts as the future, and
    // one more no longer fits and is refused.
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", t, true},
        {"2026-01-01T00:00:00Z", t + 86399, true},
        {"2026-01-01T00:00:00Z", t + 86400, false},
        {"2026-01-01T00:00:00.123456Z", t + 86399, true},
        {"2026-01-01T08:00:00+08:00", t + 86399, true},
        {"2026-01-01T08:00:00+08:00", t + 86400, false},
        {"2025-12-31T23:00:00-01:00", t + 86400, false},
        {"2026-01-01t00:00:00z", t, true},
        {"2027-01-01T00:00:00Z", t, true},  // the future has age 0
        {"1767225600", t + 86399, true},
        {"+1767225600", t + 86400, false},
        {"1767225600", -5, true},  // a clock before 1970
        {"0", t, false},
        {"+", t, false},
        {"", t, false},
        {" 1767225600", t, false},
        {"-1", t, false},
        {"1970-01-01T00:00:00Z", 0, false},
        {"1969-12-31T23:59:59Z", 0, false},
        {"2026-02-30T00:00:00Z", t, false},
        {"2026-01-01T00:00:00", t, false},
        {"2026-01-01 00:00:00Z", t, true},
        {"18446744073709551616", t, false},
        {"18446744073709551615", t, true},
        {"yesterday", t, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_time_is_fresh(c.text, c.now), c.fresh) << c.text << " @" << c.now;
}

TEST(RuleSetFiles, RuleStatusOnlyLooks) {
    TempMachine machine;
    auto empty = get_rule_status();
    ASSERT_TRUE(empty) << empty.message();
    EXPECT_EQ(dump_compact(*empty), R"({"ready":false,"updatedAt":null})");
    EXPECT_TRUE(fs::is_directory(machine.rules_dir()));
    EXPECT_FALSE(fs::exists(machine.data_dir() / kRulesManifestFile));

    // One byte short of the 2048 this file needs, while the other meets its 1024 exactly. The
    // filler shows that size matters here and content does not.
    write_file(machine.rules_dir() / kGeositeFile, std::string(2047, 'g'));
    write_file(machine.rules_dir() / kChnroutesFile, std::string(1024, 'c'));
    write_file(machine.data_dir() / kRulesManifestFile, R"({"source":"bundled","updatedAt":1767225600})");
    EXPECT_EQ(dump_compact(*get_rule_status()), R"({"ready":false,"updatedAt":1767225600})");

    write_file(machine.rules_dir() / kGeositeFile, std::string(2048, 'g'));
    write_file(machine.data_dir() / kRulesManifestFile,
               R"({"sources":[],"updatedAt":"2026-01-01T00:00:00Z"})");
    // updatedAt is passed through in the form the manifest has, a number before and a string now.
    EXPECT_EQ(dump_compact(*get_rule_status()), R"({"ready":true,"updatedAt":"2026-01-01T00:00:00Z"})");

    // A manifest that is not an object loses only the time; ready still comes from the two files.
    write_file(machine.data_dir() / kRulesManifestFile, R"(["updatedAt"])");
    EXPECT_EQ(dump_compact(*get_rule_status()), R"({"ready":true,"updatedAt":null})");
    write_file(machine.rules_dir() / kChnroutesFile, std::string(1023, 'c'));
    EXPECT_FALSE(rule_sets_present(machine.rules_dir()));
}

TEST(RuleSetFiles, ChnroutesLoading) {
    TempMachine machine;
    const fs::path installed = machine.rules_dir() / kChnroutesFile;
    // With neither an installed nor a bundled list, the error names the resource that was looked
    // for.
    EXPECT_EQ(load_chnroutes_cidrs(&machine.app(), machine.data_dir()).message(),
              "找不到资源文件：route-rules/sing-box/chnroutes.txt");
    EXPECT_TRUE(fs::is_directory(machine.rules_dir()));

    // The first octet marks the source in the checks below: 2 for the bundled list, 3 for the
    // installed one.
    const std::string bundled = "# bundled\n" + chnroutes_with(1000, 2);
    write_file(machine.resources() / kChnroutesResource, bundled);
    auto from_resource = load_chnroutes_cidrs(&machine.app(), machine.data_dir());
    ASSERT_TRUE(from_resource) << from_resource.message();
    ASSERT_EQ(from_resource->size(), 1000u);
    EXPECT_EQ(from_resource->front(), "2.0.0.0/24");
    EXPECT_FALSE(fs::exists(installed));  // used in place, not copied

    // One line, 999 blocks and a repeat of the first make 1001, so duplicates stay in the result.
    write_file(installed, "  1.0.0.0/8  \r\n" + chnroutes_with(999, 3) + "1.0.0.0/8\n");
    auto from_installed = load_chnroutes_cidrs(&machine.app(), machine.data_dir());
    ASSERT_TRUE(from_installed);
    EXPECT_EQ(from_installed->size(), 1001u);  // duplicates kept, lines trimmed
    EXPECT_EQ(from_installed->front(), "1.0.0.0/8");

    // A damaged installed list is replaced from the installed copy instead of failing the build,
    // and the pair is marked as seeded so that the next update downloads again.
    write_file(installed, chnroutes_with(1000, 3) + "1.2.3.4/33\n");
    auto repaired = load_chnroutes_cidrs(&machine.app(), machine.data_dir());
    ASSERT_TRUE(repaired) << repaired.message();
    EXPECT_EQ(repaired->front(), "2.0.0.0/24");
    // The repair copies the resource byte for byte, with its comment line.
    EXPECT_EQ(read_file(installed), bundled);
    auto manifest = parse_json(read_file(machine.data_dir() / kRulesManifestFile));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(json_at(*manifest, {"source"}), "bundled");
    EXPECT_TRUE(json_at(*manifest, {"updatedAt"}).is_number());

    // Without a usable installed copy there is nothing to fall back on.
    write_file(installed, "\xff\xfe");
    // 999 blocks are one below the minimum, so the resource cannot serve as a replacement either.
    write_file(machine.resources() / kChnroutesResource, chnroutes_with(999));
    EXPECT_EQ(load_chnroutes_cidrs(&machine.app(), machine.data_dir()).message(),
              "内置国内 IP 路由表缺失或格式无效。");
    // With no installed list the short resource is read directly and gives the same message.
    fs::remove(installed);
    EXPECT_EQ(load_chnroutes_cidrs(&machine.app(), machine.data_dir()).message(),
              "内置国内 IP 路由表缺失或格式无效。");
}

// The list is kept for the process once read, so every case runs here in order.
TEST(RuleSetFiles, DomesticListIsReadOnceAndFailuresAreNotKept) {
    TempMachine machine;
    const fs::path file = machine.resources() / kDomesticDomainsResource;
    // This relies on nothing in the process having loaded the list before; a kept list would be
    // returned here instead of the error.
    EXPECT_EQ(domestic_domain_suffixes(&machine.app()).message(),
              "找不到资源文件：route-rules/domestic-domains.json");
    write_file(file, "{");
    EXPECT_NE(domestic_domain_suffixes(&machine.app()).message(), "");
    for (const char* bad : {R"(["a.com"])", R"({"domainSuffix":"a.com"})", R"({"other":[]})"}) {
        write_file(file, bad);
        EXPECT_EQ(domestic_domain_suffixes(&machine.app()).message(), "内置国内域名规则格式无效。") << bad;
    }
    // Entries that are not strings are skipped, while strings are kept exactly, including the
    // capital and the trailing space.
    write_file(file, R"({"domainSuffix":["qq.com",7,"Baidu.com ",null]})");
    auto list = domestic_domain_suffixes(&machine.app());
    ASSERT_TRUE(list) << list.message();
    EXPECT_EQ(*list, (std::vector<std::string>{"qq.com", "Baidu.com "}));

    write_file(file, R"({"domainSuffix":[]})");
    EXPECT_EQ(*domestic_domain_suffixes(&machine.app()), (std::vector<std::string>{"qq.com", "Baidu.com "}));
    fs::remove(file);
    // Once the list is kept, neither the file nor an application context is needed to answer.
    EXPECT_EQ(*domestic_domain_suffixes(nullptr), (std::vector<std::string>{"qq.com", "Baidu.com "}));
}
