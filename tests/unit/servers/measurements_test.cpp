// The measurements' pure parts: the batch's tag set and names, the progress payload, the download
// answer's figures, and the probe permits that bound a batch to 32 probes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>

#include "servers/batch_ping.h"
#include "servers/download_measurement.h"
#include "servers/latency_probe.h"
#include "support/json_reads.h"
#include "util/async.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace std::chrono_literals;

// The set starts with "kept" to show that tags are added to what the caller already holds, not put
// in its place.
TEST(BatchTags, OnlyStringTagsOfObjectsCountAndTheDocumentsOwnTagsNever) {
    struct Case {
        Json outbounds;
        std::set<std::string> expected;
    };
    // "direct" and "dns-out" are left out by exact spelling, so "Direct" counts. An empty string
    // is still a string tag and counts too, while a lone object instead of an array adds nothing.
    const std::vector<Case> cases{
        {Json::array({{{"tag", "proxy"}}, {{"tag", "chain-entry"}}}), {"proxy", "chain-entry"}},
        {Json::array({{{"tag", "direct"}}, {{"tag", "dns-out"}}, {{"tag", "Direct"}}}), {"Direct"}},
        {Json::array({"proxy", 7, nullptr, {{"tag", 5}}, Json::object(), {{"tag", ""}}}), {""}},
        {Json::object({{"tag", "proxy"}}), {}},
    };
    for (const auto& c : cases) {
        std::set<std::string> tags{"kept"};
        collect_outbound_tags(c.outbounds, tags);
        std::set<std::string> expected = c.expected;
        expected.insert("kept");
        EXPECT_EQ(tags, expected) << c.outbounds;
    }
}

TEST(BatchNames, PrefixesInboundsAndFilesCarryTheirNumbers) {
    EXPECT_EQ(batch_outbound_prefix(0), "n0_");
    EXPECT_EQ(batch_outbound_prefix(12), "n12_");
    EXPECT_EQ(batch_inbound_tag(3), "in_3");
    EXPECT_EQ(batch_config_name(1), "probe-batch-1.json");
    // The largest 64-bit number, which must print in full and without a sign.
    EXPECT_EQ(batch_log_name(18446744073709551615ULL), "probe-batch-18446744073709551615.log");
}

TEST(NodePingProgress, CarriesRunIdNodeIdAndTheLatencyOrNull) {
    EXPECT_EQ(node_ping_progress("r", "direct:a", 42), Json({{"latencyMs", 42}, {"nodeId", "direct:a"}, {"runId", "r"}}));
    // A missing latency is sent as null instead of being left out, and the members come in
    // alphabetical order.
    EXPECT_EQ(dump_compact(node_ping_progress("", "b", std::nullopt)), R"({"latencyMs":null,"nodeId":"b","runId":""})");
}

TEST(DownloadMeasurement, FiguresFollowTheElapsedTime) {
    // 1,000,000 bytes are 8,000,000 bits; over 2.5 seconds that gives 3.2 megabits per second.
    const Json slow = download_measurement(1'000'000, true, 2500ms);
    EXPECT_EQ(json_at(slow, {"bytes"}), 1000000);
    EXPECT_EQ(json_at(slow, {"connected"}), true);
    EXPECT_EQ(json_at(slow, {"elapsedMs"}), 2500);
    EXPECT_DOUBLE_EQ(json_at(slow, {"mbps"}).get<double>(), 3.2);

    // 0.4 ms shows as 0 ms, but the rate is worked out over at least one millisecond: 8 megabits
    // in 0.001 s is 8000, where the true time would give 20000.
    const Json instant = download_measurement(1'000'000, false, 400us);
    EXPECT_EQ(json_at(instant, {"elapsedMs"}), 0);
    EXPECT_DOUBLE_EQ(json_at(instant, {"mbps"}).get<double>(), 8000.0);

    // Milliseconds are rounded down, the rate uses the fraction.
    const Json between = download_measurement(1'000'000, false, 1999999us);
    EXPECT_EQ(json_at(between, {"elapsedMs"}), 1999);
    EXPECT_NEAR(json_at(between, {"mbps"}).get<double>(), 4.000002, 1e-6);
    EXPECT_EQ(dump_compact(between).find("\"bytes\""), 1u);
}

TEST(ProbePermits, TheNextProbeWaitsUntilAPermitComesFree) {
    Runtime runtime(4);
    auto permits = std::make_shared<ProbePermits>(runtime.executor(), 3);
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    auto one = [&]() -> awaitable<void> {
        // The permit is given back when held goes out of scope, so it must live past the sleep.
        // The count read next includes this probe's own permit.
        auto held = co_await permits->acquire();
        int now = static_cast<int>(permits->in_use());
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once another probe has stored a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding the permit for a while makes the seven probes overlap; otherwise they might run
        // one after another and never test the bound.
        co_await sleep_for(5ms);
        ++done;
    };
    run_sync(runtime.executor(), [&]() -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await ((one() && one() && one()) && (one() && one() && one() && one()));
    }());
    EXPECT_EQ(done.load(), 7);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(permits->in_use(), 0u);

    // A waiter that is cancelled gives up without a permit.
    auto first = run_sync(runtime.executor(), [&]() -> awaitable<bool> {
        auto a = co_await permits->acquire();
        auto b = co_await permits->acquire();
        auto c = co_await permits->acquire();
        // a, b and c hold all three permits until this coroutine ends, so the fourth request can
        // only run into its timeout.
        auto fourth = co_await with_timeout(permits->acquire(), 50ms);
        co_return fourth.has_value();
    }());
    EXPECT_FALSE(first);
    // Zero also shows that the cancelled request did not take a permit after the others were
    // released.
    EXPECT_EQ(permits->in_use(), 0u);
}
