/*
 * Checks how the adblock settings and hosts lists are stored in and read back from the data
 * directory. Each test creates a `TempMachine` first, because the getter and setter take no
 * directory and must work on that machine's. Tests write files directly, then go through the
 * store, or save through the store and compare the bytes on disk. Damaged content falls back to
 * defaults, whereas a failed system read is reported as an error.
 */
#include <gtest/gtest.h>

#include "../routing/routing_test_env.h"
#include "adblock/adblock_rules.h"
#include "adblock/adblock_store.h"
#include "core/file_helpers.h"
#include "support/descriptor_limit.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace routing_test;

namespace {

// Different prefixes make two lists of names tell apart, so a comparison shows which file was
// chosen.
std::string hosts_with(std::size_t count, const std::string& prefix = "ad") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "0.0.0.0 " + prefix + std::to_string(i) + ".example.com\r\n";
    return text;
}

// Counted by the parser instead of written as a number, so the expectation follows changes to the
// built-in list.
std::size_t builtin_count() {
    return parse_hosts_domains(builtin_adblock_hosts()).size();
}

}  // namespace

TEST(AdblockStore, DefaultsAndDamagedSettings) {
    TempMachine machine;
    auto fresh = get_adblock_settings();
    ASSERT_TRUE(fresh) << fresh.message();
    EXPECT_EQ(json_at(*fresh, {"enabled"}), false);
    EXPECT_EQ(json_at(*fresh, {"allowlist"}), Json::array());
    EXPECT_EQ(json_at(*fresh, {"ruleCount"}), builtin_count());

    const fs::path file = machine.data_dir() / kAdblockSettingsFile;
    struct Case {
        const char* text;
        bool enabled;
        const char* allowlist;
    };
    // Each key falls back on its own: the string "true" reads as disabled while the allowlist
    // beside it is kept, and an allowlist that is no array becomes empty without changing
    // `enabled`. Elements that are not strings are still shown as stored.
    const Case cases[] = {
        {R"(["enabled"])", false, "[]"},
        {"{oops", false, "[]"},
        {R"({"enabled":"true","allowlist":["a.com"]})", false, R"(["a.com"])"},
        {R"({"enabled":true,"allowlist":"a.com"})", true, "[]"},
        {R"({"enabled":true,"allowlist":["a.com",7,null]})", true, R"(["a.com",7,null])"},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto answer = get_adblock_settings();
        ASSERT_TRUE(answer);
        EXPECT_EQ(json_at(*answer, {"enabled"}), c.enabled) << c.text;
        EXPECT_EQ(dump_compact(json_at(*answer, {"allowlist"})), c.allowlist) << c.text;
        // The engine configuration reads the same file the same way.
        const Json settings = *load_adblock_settings_in(machine.data_dir());
        EXPECT_EQ(adblock_enabled(settings), c.enabled) << c.text;
    }
    // Unlike the settings answer, this drops the 7. It neither trims nor lower-cases " B.com ", as
    // normalising happens on saving.
    EXPECT_EQ(adblock_allowlist(*parse_json(R"({"allowlist":["a.com",7," B.com "]})")),
              (std::vector<std::string>{"a.com", " B.com "}));
}

TEST(AdblockStore, SavingNormalisesAndRefusesBadAllowlists) {
    TempMachine machine;
    const fs::path file = machine.data_dir() / kAdblockSettingsFile;
    // Validation comes before writing, so a refused save does not even create the file.
    EXPECT_EQ(set_adblock_settings(false, {"ok.com", "bad_name.com"}).message(), "允许名单包含无效域名。");
    EXPECT_FALSE(fs::exists(file));

    auto saved = set_adblock_settings(true, {"  Example.COM ", "   ", "a.com", "a.com"});
    ASSERT_TRUE(saved) << saved.message();
    EXPECT_EQ(dump_compact(*saved), R"({"ok":true})");
    EXPECT_EQ(read_file(file), R"({"allowlist":["example.com","a.com","a.com"],"enabled":true})");
    EXPECT_FALSE(fs::exists(machine.data_dir() / "adblock-settings.json.tmp"));

    std::vector<std::string> list;
    for (int i = 0; i < 500; ++i) list.push_back("site" + std::to_string(i) + ".example.org");
    EXPECT_TRUE(set_adblock_settings(false, list));
    // The 501st entry refuses the whole save: the 500 names stay, and so does `enabled` as false
    // although true was passed.
    list.push_back("one-more.example.org");
    EXPECT_EQ(set_adblock_settings(true, list).message(), "允许名单包含无效域名。");
    auto kept = parse_json(read_file(file));
    EXPECT_EQ(json_at(*kept, {"allowlist"}).size(), 500u);
    EXPECT_EQ(json_at(*kept, {"enabled"}), false);

    // A settings file that cannot be replaced answers the system's own text.
    fs::remove(file);
    // A directory with something in it now stands at the settings path, so no file can take its
    // place. The old file has to go first, or the directory could not be created.
    fs::create_directories(file / "occupied");
    auto refused = set_adblock_settings(true, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.message().empty());
}

TEST(AdblockStore, HostsListInEffect) {
    TempMachine machine;
    const fs::path dir = machine.data_dir();
    fs::create_directories(dir);
    EXPECT_EQ(load_adblock_hosts_in(dir), builtin_adblock_hosts());

    // 99 names are one short of the minimum, so the previous list with 150 is used. The rule count
    // below follows that choice.
    write_file(dir / kAdblockHostsFile, hosts_with(99, "txt"));
    write_file(dir / kAdblockHostsPrevious, hosts_with(150, "prev"));
    EXPECT_EQ(load_adblock_hosts_in(dir), hosts_with(150, "prev"));
    EXPECT_EQ(json_at((*get_adblock_settings()), {"ruleCount"}), 150);

    // Now both files are too short, which leaves the built-in list.
    write_file(dir / kAdblockHostsPrevious, hosts_with(99, "prev"));
    EXPECT_EQ(load_adblock_hosts_in(dir), builtin_adblock_hosts());

    // Exactly 100 names are enough.
    write_file(dir / kAdblockHostsFile, hosts_with(100, "txt"));
    EXPECT_EQ(load_adblock_hosts_in(dir), hosts_with(100, "txt"));

    // The 200 good names would pass by count, but a single invalid byte disqualifies the whole
    // file, not just its line.
    write_file(dir / kAdblockHostsFile, hosts_with(200, "txt") + "0.0.0.0 \xff.com\n");
    write_file(dir / kAdblockHostsPrevious, hosts_with(120, "prev"));
    EXPECT_EQ(load_adblock_hosts_in(dir), hosts_with(120, "prev"));  // not UTF-8: passed over
}

TEST(AdblockStore, AnUnreadableSettingsFileIsKeptAsideBeforeTheNextSave) {
    TempMachine machine;
    const fs::path file = machine.data_dir() / kAdblockSettingsFile;
    fs::create_directories(machine.data_dir());
    // Well-formed JSON whose one string already fills the size limit, so the size alone makes it
    // unreadable.
    const std::string too_large =
        R"({"enabled":true,"allowlist":[")" + std::string(kMaxSettingsFileBytes, 'a') + R"("]})";
    for (const std::string& damaged : {std::string("{oops"), std::string("\xff\xfe"), too_large}) {
        // Removes the copy kept in the round before, so that the count of one below belongs to
        // this round.
        for (const auto& entry : fs::directory_iterator(machine.data_dir()))
            if (entry.path().filename().string().starts_with("adblock-settings.json.unreadable-"))
                fs::remove(entry.path());
        write_file(file, damaged);
        // Loading treats the damaged file as defaults and reports no error. The save that follows
        // is what must preserve the old bytes.
        EXPECT_EQ(adblock_enabled(*load_adblock_settings_in(machine.data_dir())), false);
        ASSERT_TRUE(set_adblock_settings(true, {"a.com"}));
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(machine.data_dir()))
            if (entry.path().filename().string().starts_with("adblock-settings.json.unreadable-"))
                kept.push_back(entry.path());
        // Must stop the test on failure, because the next line reads `kept[0]`.
        ASSERT_EQ(kept.size(), 1u) << damaged.substr(0, 20);
        EXPECT_EQ(read_file(kept[0]), damaged);
        EXPECT_EQ(read_file(file), R"({"allowlist":["a.com"],"enabled":true})");
    }
}

TEST(AdblockStore, ASettingsFileTheSystemCannotReadIsReportedAndLeftAsItIs) {
    TempMachine machine;
    const fs::path file = machine.data_dir() / kAdblockSettingsFile;
    // Saves values that differ from the defaults, so a silent fall back to defaults could not pass
    // for the stored settings.
    ASSERT_TRUE(set_adblock_settings(true, {"keep.example.com"}));
    const std::string saved = read_file(file);
    if (kavro::testing::kSanitizedBuild) GTEST_SKIP() << kavro::testing::kNoDescriptorFloodHere;
    {
        // The inner block ends the shortage before the directory scan and file reads below, which
        // need descriptors themselves.
        kavro::testing::DescriptorsRunOut flood;
        auto shown = get_adblock_settings();
        auto loaded = load_adblock_settings_in(machine.data_dir());
        // Saving has to fail too: a file that could not be opened may be perfectly good, so it
        // must be neither overwritten nor moved aside as damaged.
        auto changed = set_adblock_settings(false, {});
        ASSERT_FALSE(shown);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(changed);
        EXPECT_EQ(shown.message(), "Too many open files");
        EXPECT_EQ(loaded.message(), "Too many open files");
        EXPECT_EQ(changed.message(), "Too many open files");
    }
    for (const auto& entry : fs::directory_iterator(machine.data_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("adblock-settings.json.unreadable-"));
    EXPECT_EQ(read_file(file), saved);
    auto after = get_adblock_settings();
    ASSERT_TRUE(after) << after.message();
    // Once descriptors are available again, the same settings come back without any repair.
    EXPECT_EQ(json_at(*after, {"enabled"}), true);
    EXPECT_EQ(json_at(*after, {"allowlist"}), Json::array({"keep.example.com"}));
}
