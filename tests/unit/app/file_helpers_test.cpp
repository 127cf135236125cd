/*
 * Checks the helpers that derive a temporary path, write JSON through it, format times and shorten
 * error texts. The pure helpers run through tables of inputs and expected texts. The write tests
 * look at the disk instead: after success only the target may remain, and after a failure the
 * folder must look as it did before.
 */
#include "core/file_helpers.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::chrono;

TEST(TemporaryPath, ExtensionIsReplacedByTmp) {
    // Only the last extension is swapped, so a.b.c becomes a.b.tmp, and a name without one gains
    // .tmp. Two targets that differ only in extension therefore share one temporary path.
    const std::pair<const char*, const char*> rows[] = {
        {"/d/custom-routing.json", "/d/custom-routing.tmp"},
        {"/d/session.bin", "/d/session.tmp"},
        {"/d/name", "/d/name.tmp"},
        {"/d/a.b.c", "/d/a.b.tmp"},
    };
    for (auto [in, out] : rows) EXPECT_EQ(temporary_path_for(in), fs::path(out)) << in;
}

TEST(WriteJsonAtomically, WritesPrettyJsonThroughTheTemporaryFile) {
    TempDir tmp;
    auto target = tmp.path / "nested" / "custom-routing.json";
    // The keys go in as b, a and must come out in that order, so a writer that sorted them would
    // fail the comparison below.
    OrderedJson value = {{"b", 1}, {"a", {1, 2}}};
    ASSERT_TRUE(write_json_atomically(target, value));
    EXPECT_EQ(read_file(target), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_FALSE(fs::exists(tmp.path / "nested" / "custom-routing.tmp"));
    EXPECT_FALSE(fs::exists(tmp.path / "nested" / "custom-routing.json.tmp"));
}

TEST(WriteJsonAtomically, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TempDir tmp;
    // A non-empty directory cannot be replaced by a file.
    auto target = tmp.path / "settings.json";
    write_file(target / "keep", "old");
    auto r = write_json_atomically(target, Json{{"x", 1}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.message().empty());
    EXPECT_EQ(read_file(target / "keep"), "old");
    // Counting entries, rather than looking for one name, catches a leftover temporary file
    // whatever it is called.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(WriteJsonAtomically, InvalidTextIsAJsonError) {
    TempDir tmp;
    // The byte 0xff never occurs in UTF-8, so the value cannot be serialized. That has to come
    // back as a failed result before any target appears.
    auto r = write_json_atomically(tmp.path / "x.json", Json("\xff"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(tmp.path / "x.json"));
}

TEST(Rfc3339, FractionOnlyWhenNotZero) {
    const auto base = sys_days(year{2024} / 2 / 29) + hours(23) + minutes(59) + seconds(58);
    // Trailing zeros of the fraction are dropped: 500 ms gives .5, 100 ns gives .0000001.
    const std::pair<system_clock::time_point, const char*> rows[] = {
        {system_clock::time_point(base), "2024-02-29T23:59:58Z"},
        {base + milliseconds(500), "2024-02-29T23:59:58.5Z"},
        {base + nanoseconds(100), "2024-02-29T23:59:58.0000001Z"},
        {base + nanoseconds(123456789), "2024-02-29T23:59:58.123456789Z"},
        {system_clock::time_point(sys_days(year{1970} / 1 / 1)), "1970-01-01T00:00:00Z"},
    };
    for (auto [t, text] : rows) EXPECT_EQ(format_rfc3339(t), text);
    const auto now = now_rfc3339();
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_EQ(now[10], 'T');
}

TEST(UnixSeconds, ClockBeforeTheEpochGivesZero) {
    // This time lies 86400 seconds before the epoch. It must give 0, not a negative count wrapped
    // round to a huge unsigned number.
    EXPECT_EQ(unix_seconds(system_clock::time_point(sys_days(year{1969} / 12 / 31))), 0u);
    EXPECT_EQ(unix_seconds(system_clock::time_point(sys_days(year{1970} / 1 / 2))), 86400u);
    EXPECT_GT(unix_now_seconds(), 1'600'000'000u);
}

TEST(ErrorChainText, MessageAndFourCausesCutTo320Characters) {
    Error e("top", {"c1", "c2", "c3", "c4", "c5", "c6"});
    EXPECT_EQ(error_chain_text(e), "top：c1：c2：c3：c4");
    EXPECT_EQ(error_chain_text(Error("alone")), "alone");

    // 400 three-byte characters: the cut counts characters, not bytes.
    std::string long_text;
    for (int i = 0; i < 400; ++i) long_text += "错";
    auto cut = error_chain_text(Error(long_text));
    // 320 characters of three bytes each make 960 bytes; a cut by bytes would leave 320.
    EXPECT_EQ(cut.size(), 320u * 3);
    EXPECT_EQ(cut_to_characters("a错b", 2), "a错");
    EXPECT_EQ(cut_to_characters("ab", 5), "ab");
}

TEST(ErrorTexts, FixedLeadIns) {
    EXPECT_EQ(checkout_open_error("No such file or directory"),
              "无法打开支付页面：No such file or directory");
    EXPECT_EQ(batch_core_start_error("x"), "无法启动批量测速核心：x");
}
