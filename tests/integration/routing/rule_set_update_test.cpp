/*
 * Runs rule-set updates inside the test process against the shared fake server, and checks four
 * things against each other: the answer, the two installed files, the manifest and the server's
 * request log. A test puts seeds or an old pair on its machine, adds faults, and then runs the
 * update on the app's executor. The seed, old and served files differ in content, so reading a
 * file back tells which pair is installed. Faults and log live in the one server, so they are
 * cleared before each test, and again within a test where counts must start from zero.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/file_helpers.h"
#include "fake_sources_env.h"
#include "routing/rule_sets.h"
#include "support/json_reads.h"
#include "unit/routing/routing_test_env.h"
#include "util/async.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace routing_test;
using namespace std::chrono_literals;

namespace {

// The static inside instance() makes this the same environment that other test files get, so it is
// registered once however many of them do this.
const auto* const kSources = FakeSources::instance();

// The fallback path is asked only after the primary has failed for that file, which is why the
// tests count requests per path.
constexpr std::string_view kGeoPrimary = "/cdn/rule-set/geosite-cn.srs";
constexpr std::string_view kGeoFallback = "/raw/rule-set/geosite-cn.srs";
constexpr std::string_view kRoutesPrimary = "/cdn/master/chnroutes.txt";
constexpr std::string_view kRoutesFallback = "/raw/master/chnroutes.txt";

class RuleSetUpdate : public ::testing::Test {
  protected:
    void SetUp() override { reset_sources(); }

    // Blocks until the update has ended. With force false a fresh pair is reused without any
    // request; with force true it downloads regardless of age.
    Result<Json> update(bool force) {
        return run_to_end(machine_.app().runtime().executor(), update_rule_sets(machine_.app(), force));
    }

    void install_seeds() {
        write_file(machine_.resources() / kRuleSetSeedFolder / kGeositeFile, seed_geosite_);
        write_file(machine_.resources() / kRuleSetSeedFolder / kChnroutesFile, seed_routes_);
    }
    // A pair downloaded two days ago.
    void install_old_pair() {
        write_file(machine_.rules_dir() / kGeositeFile, old_geosite_);
        write_file(machine_.rules_dir() / kChnroutesFile, old_routes_);
        write_file(manifest_file(),
                   dump_compact(Json{{"sources", Json::array()}, {"updatedAt", two_days_ago_}}));
    }
    void expect_old_pair() {
        EXPECT_EQ(read_file(machine_.rules_dir() / kGeositeFile), old_geosite_);
        EXPECT_EQ(read_file(machine_.rules_dir() / kChnroutesFile), old_routes_);
        expect_no_leftovers();
    }
    // The manifest is kept outside this folder, so only the two list files may be here; a partly
    // written or temporary file would show up. The folder itself must exist, as directory_iterator
    // throws otherwise, but it may be empty.
    void expect_no_leftovers() {
        for (const auto& e : fs::directory_iterator(machine_.rules_dir())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == kGeositeFile || name == kChnroutesFile) << "left behind: " << name;
        }
    }
    fs::path manifest_file() const { return machine_.data_dir() / kRulesManifestFile; }
    // Text that does not parse becomes a null Json, which equals none of the expected objects.
    Json manifest() const { return parse_json(read_file(manifest_file())).value_or(Json()); }

    TempMachine machine_;
    // 2048 bytes is the smallest site list accepted: the tests below see 2047 refused both as an
    // installed file and as a download. The route lists here likewise have 1000 blocks, the least
    // allowed.
    const std::string seed_geosite_ = std::string(2048, 'S');
    const std::string seed_routes_ = "# seed\n" + chnroutes_with(1000, 5);
    const std::string old_geosite_ = std::string(3000, 'O');
    const std::string old_routes_ = chnroutes_with(1000, 7);
    // Formatted once, so the manifest and the later comparisons hold the very same text. Two days
    // is old enough for an unforced update to download again.
    const std::string two_days_ago_ = format_rfc3339(std::chrono::system_clock::now() - 48h);
};

// Copies one fault to all four paths: {"status": 503} becomes four entries, each with its own
// path, so neither file can be had from either source.
Json fault_all(const Json& fault) {
    Json list = Json::array();
    for (auto path : {kGeoPrimary, kGeoFallback, kRoutesPrimary, kRoutesFallback}) {
        Json f = fault;
        f["path"] = std::string(path);
        list.push_back(f);
    }
    return list;
}

}  // namespace

TEST_F(RuleSetUpdate, FirstRunSeedsThenDownloadsAndAFreshCacheIsReused) {
    install_seeds();
    // Seeds just installed do not count as a fresh download, so even this unforced update goes to
    // the network and replaces them.
    auto first = update(false);
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(json_at(*first, {"reusedCache"}), false);
    ASSERT_TRUE(json_at(*first, {"updatedAt"}).is_string());
    EXPECT_EQ(first->size(), 2u);

    // The fake sources' files, installed whole; the manifest names the primary sources.
    const auto& server = FakeSources::server();
    // 4096 bytes is the fake server's file; the seed has 2048, so the size alone shows which one
    // is installed.
    EXPECT_EQ(fs::file_size(machine_.rules_dir() / kGeositeFile), 4096u);
    EXPECT_TRUE(validate_chnroutes_text(read_file(machine_.rules_dir() / kChnroutesFile)));
    EXPECT_NE(read_file(machine_.rules_dir() / kChnroutesFile), seed_routes_);
    EXPECT_EQ(manifest(),
              (Json{{"sources", {server.https_url(kGeoPrimary), server.https_url(kRoutesPrimary)}},
                    {"updatedAt", json_at(*first, {"updatedAt"})}}));
    EXPECT_EQ(read_file(manifest_file()), dump_compact(manifest()));
    expect_no_leftovers();
    auto log = server.request_log(kGeoPrimary);
    // Exactly one entry is required before the next line reads index 0.
    ASSERT_TRUE(log && log->size() == 1u);
    EXPECT_EQ(json_at(*log, {0, "headers", "user-agent"}), "KAVRO/1.0 rule-updater");
    EXPECT_EQ(requests_to(kRoutesPrimary), 1u);
    EXPECT_EQ(requests_to(kGeoFallback) + requests_to(kRoutesFallback), 0u);

    // Fresh: no network at all.
    ASSERT_TRUE(FakeSources::server().clear_log());
    auto second = update(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (Json{{"updatedAt", json_at(*first, {"updatedAt"})}, {"reusedCache", true}}));
    auto none = server.request_log();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << dump_compact(*none);

    // The command always downloads.
    auto forced = run_to_end(machine_.app().runtime().executor(), update_rules(machine_.app()));
    ASSERT_TRUE(forced) << forced.message();
    EXPECT_EQ(json_at(*forced, {"reusedCache"}), false);
    EXPECT_EQ(requests_to(kGeoPrimary), 1u);
    EXPECT_EQ(requests_to(kRoutesPrimary), 1u);
}

TEST_F(RuleSetUpdate, SeededPairServesWhileTheNetworkIsDown) {
    install_seeds();
    add_fault(fault_all({{"status", 503}}));
    auto answer = update(false);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(json_at(*answer, {"reusedCache"}), true);
    // A seeded pair carries a number as updatedAt and "source": "bundled" in its manifest; a
    // downloaded one carries a string and a "sources" array. Status passes on whichever form is
    // stored.
    ASSERT_TRUE(json_at(*answer, {"updatedAt"}).is_number());
    EXPECT_EQ(manifest(), (Json{{"source", "bundled"}, {"updatedAt", json_at(*answer, {"updatedAt"})}}));
    EXPECT_EQ(read_file(machine_.rules_dir() / kGeositeFile), seed_geosite_);
    EXPECT_EQ(read_file(machine_.rules_dir() / kChnroutesFile), seed_routes_);
    EXPECT_EQ(dump_compact(*get_rule_status()),
              dump_compact(Json{{"ready", true}, {"updatedAt", json_at(*answer, {"updatedAt"})}}));

    // A short installed file makes the pair unusable: both are seeded again, also over a good
    // route list, and a downloaded manifest gives way to the seeded form.
    write_file(machine_.rules_dir() / kGeositeFile, std::string(2047, 'x'));
    write_file(machine_.rules_dir() / kChnroutesFile, old_routes_);
    write_file(manifest_file(), R"({"sources":[],"updatedAt":"2020-01-01T00:00:00Z"})");
    // The 503 faults have not been cleared, so this answer too comes from the seeds and not from a
    // download.
    auto reseeded = update(false);
    ASSERT_TRUE(reseeded);
    EXPECT_TRUE(json_at(*reseeded, {"updatedAt"}).is_number());
    EXPECT_EQ(read_file(machine_.rules_dir() / kChnroutesFile), seed_routes_);
}

// With neither seeds nor an installed pair there is nothing to fall back on, so this is a case
// where a failed download becomes an error instead of reusedCache true.
TEST_F(RuleSetUpdate, NothingInstalledAndNoNetwork) {
    add_fault(fault_all({{"close", true}}));
    EXPECT_EQ(update(false).message(), "国内分流规则下载失败，请检查网络后重试。");
    EXPECT_EQ(dump_compact(*get_rule_status()), R"({"ready":false,"updatedAt":null})");
    // The route list is not asked for once the site list failed at both sources.
    EXPECT_EQ(requests_to(kGeoPrimary), 1u);
    EXPECT_EQ(requests_to(kGeoFallback), 1u);
    EXPECT_EQ(requests_to(kRoutesPrimary) + requests_to(kRoutesFallback), 0u);
    expect_no_leftovers();
}

TEST_F(RuleSetUpdate, StalePairPrimaryNotFoundFallbackInstalls) {
    install_old_pair();
    add_fault({{"path", std::string(kGeoPrimary)}, {"status", 404}});
    auto answer = update(false);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(json_at(*answer, {"reusedCache"}), false);
    EXPECT_EQ(fs::file_size(machine_.rules_dir() / kGeositeFile), 4096u);
    // The manifest names the primary address even though the fallback delivered the file.
    EXPECT_EQ(json_at(manifest(), {"sources", 0}), FakeSources::server().https_url(kGeoPrimary));
    EXPECT_EQ(requests_to(kGeoFallback), 1u);
    // The fallback is chosen per file: the route list still came from its primary source.
    EXPECT_EQ(requests_to(kRoutesFallback), 0u);
}

TEST_F(RuleSetUpdate, RouteListOf999BlocksIsRefusedAndOf1000Accepted) {
    install_old_pair();
    // Both sources serve 999 blocks, so the fallback cannot rescue the update. "times": 1 uses
    // each fault up, leaving the second half of the test with only the fault it adds itself.
    add_fault(
        Json::array({{{"path", std::string(kRoutesPrimary)}, {"body", chnroutes_with(999)}, {"times", 1}},
                     {{"path", std::string(kRoutesFallback)}, {"body", chnroutes_with(999)}, {"times", 1}}}));
    auto refused = update(false);
    ASSERT_TRUE(refused) << refused.message();
    EXPECT_EQ(*refused, (Json{{"updatedAt", two_days_ago_}, {"reusedCache", true}}));
    expect_old_pair();  // the good site list was not installed without its route list

    // The "# ok" line is not counted as a block, so this is exactly 1000. The refused update left
    // the two-day-old updatedAt in place, so an unforced update tries the network again. The
    // installed text must match byte for byte, comment line included.
    const std::string thousand = "# ok\n" + chnroutes_with(1000, 9);
    add_fault({{"path", std::string(kRoutesPrimary)}, {"body", thousand}, {"times", 1}});
    auto accepted = update(false);
    ASSERT_TRUE(accepted) << accepted.message();
    EXPECT_EQ(json_at(*accepted, {"reusedCache"}), false);
    EXPECT_EQ(read_file(machine_.rules_dir() / kChnroutesFile), thousand);
}

TEST_F(RuleSetUpdate, OversizeAndShortSiteListsLeaveTheOldFiles) {
    install_old_pair();
    // 52428801 is 50 * 1024 * 1024 + 1, one byte over 50 MiB, and 2047 is one byte under the
    // smallest site list. With both refused, the old pair is kept and the route list is never
    // requested.
    add_fault(Json::array({{{"path", std::string(kGeoPrimary)}, {"bodyBytes", 52428801}},
                           {{"path", std::string(kGeoFallback)}, {"bodyBytes", 2047}}}));
    auto answer = update(true);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(json_at(*answer, {"reusedCache"}), true);
    expect_old_pair();
    EXPECT_EQ(requests_to(kRoutesPrimary), 0u);

    // Undeclared length, stopped while streaming.
    reset_sources();
    add_fault(Json::array({{{"path", std::string(kGeoPrimary)}, {"bodyBytes", 52428801}, {"chunked", true}},
                           {{"path", std::string(kGeoFallback)}, {"status", 500}}}));
    EXPECT_EQ(json_at((*update(true)), {"reusedCache"}), true);
    expect_old_pair();
}

TEST_F(RuleSetUpdate, DroppedUpdateLeavesTheFilesAndTheLock) {
    install_old_pair();
    // The site list arrives normally and the update then hangs on the route list, so it is dropped
    // with one good download in hand that must not be installed.
    add_fault({{"path", std::string(kRoutesPrimary)}, {"hang", true}, {"times", 1}});
    auto executor = machine_.app().runtime().executor();
    // No value means the timeout won and the update was dropped midway.
    auto raced = run_sync(executor, with_timeout(update_rule_sets(machine_.app(), false), 1500ms));
    EXPECT_FALSE(raced.has_value());
    expect_old_pair();
    EXPECT_EQ(json_at(manifest(), {"updatedAt"}), two_days_ago_);

    // The hang was for one request only, so this update can finish. If the dropped one had kept
    // the lock, the 60 s limit would turn an endless wait into a failed test.
    auto next = run_sync(executor, with_timeout(update_rule_sets(machine_.app(), false), 60s));
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(*next) << next->message();
    EXPECT_EQ(json_at((**next), {"reusedCache"}), false);
}

TEST_F(RuleSetUpdate, BothFilesOrNeither) {
    install_old_pair();
    // The route list's place is taken by a folder that a file cannot replace.
    fs::remove(machine_.rules_dir() / kChnroutesFile);
    write_file(machine_.rules_dir() / kChnroutesFile / "occupied", "x");
    // Both downloads succeed here and it is the installing that fails. That gives an error, not
    // reusedCache true, and the site list and manifest must still be the old ones.
    auto answer = update(true);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.message().empty());
    EXPECT_EQ(read_file(machine_.rules_dir() / kGeositeFile), old_geosite_);
    EXPECT_EQ(json_at(manifest(), {"updatedAt"}), two_days_ago_);
    // expect_old_pair() does not fit, because the route list's name now belongs to a folder; that
    // name still passes this check.
    for (const auto& e : fs::directory_iterator(machine_.rules_dir())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == kGeositeFile || name == kChnroutesFile) << "left behind: " << name;
    }
}

TEST_F(RuleSetUpdate, UpdatesRunOneAtATime) {
    install_old_pair();
    add_fault({{"path", std::string(kGeoPrimary)}, {"delayMs", 2000}, {"times", 1}});
    auto executor = machine_.app().runtime().executor();
    // Futures from std::async wait in their destructors, so a failed ASSERT that leaves the test
    // early cannot let a thread outlive machine_.
    auto first = std::async(std::launch::async, [&] { return update(true); });
    // Once the first update is at its first download, it holds the update lock.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // The time limit keeps the test from spinning forever if the first update never reaches the
    // server.
    while (requests_to(kGeoPrimary) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);

    // A second update waits for it; dropped while waiting, it leaves the lock as it was.
    auto dropped = run_sync(executor, with_timeout(update_rule_sets(machine_.app(), false), 200ms));
    EXPECT_FALSE(dropped.has_value());
    // One more that waits finds the first one's fresh files and downloads nothing.
    auto second = std::async(std::launch::async, [&] { return update(false); });

    auto first_answer = first.get();
    ASSERT_TRUE(first_answer) << first_answer.message();
    EXPECT_EQ(json_at(*first_answer, {"reusedCache"}), false);
    auto second_answer = second.get();
    ASSERT_TRUE(second_answer) << second_answer.message();
    EXPECT_EQ(*second_answer,
              (Json{{"updatedAt", json_at(*first_answer, {"updatedAt"})}, {"reusedCache", true}}));
    // Three updates were started but each file was fetched once: the dropped one never got to
    // download, and the last took the first one's result, with the same updatedAt.
    EXPECT_EQ(requests_to(kGeoPrimary), 1u);
    EXPECT_EQ(requests_to(kRoutesPrimary), 1u);
}
