// Reliability of the connection's lifecycle, bounded in count: many connect/disconnect cycles leave
// nothing behind, and a program killed while connected leaves nothing that its next start does not
// put back before it serves its first command.

#include <signal.h>

#include "connection_fixture.h"
#include "engine/system_proxy.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The warm-up cycle comes on top of these, so 200 cycles mean 201 engines started. The signal test
// likewise appends two more signals to its 50 and runs 52 rounds.
constexpr int kCycles = 200;
constexpr int kKills = 20;
constexpr int kSignals = 50;
constexpr int kSignalPairs = 10;

// Compared as a whole object, so a missing, changed or additional field in the answer fails the
// test.
const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};

// The iterator's own descriptor on /proc/self/fd is counted too. That adds the same one to both
// readings, so two results can be compared with each other but neither is an exact count.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The cycle test runs its commands in this process, which makes descriptor counts meaningful. The
// others start the program as a separate harness process that can be killed or signalled, then
// judge it from outside by its engine's pid, the desktop's setting and the files left behind.
class ConnectionReliability : public ConnectionFixture {
  protected:
    // Proxy mode and the test subscription, saved through the harness for its later runs too.
    static void use_proxy_mode_and_subscription(HarnessSession& harness) {
        // An ASSERT here only returns from this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(json_at(harness.call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
        ASSERT_EQ(json_at(harness.call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                             {"nodes", subscription_servers()}}),
                          {"ok"}),
                  true);
    }
};

}  // namespace

TEST_F(ConnectionReliability, ManyConnectDisconnectCyclesLeaveNoEngineNoDescriptorAndNoProxySetting) {
    use_tunnel_mode("proxy");
    save_subscription();
    // A first cycle opens what stays open for the life of the process (settings store, caches).
    ASSERT_EQ(*call("connect", connect_args("direct:s1")), kConnectedProxy);
    ASSERT_EQ(*call("disconnect"), Json({{"ok", true}}));
    // Taken after the warm-up's disconnect; taken earlier, what the first cycle opens for good
    // would look like a leak.
    const std::size_t descriptors = open_descriptors();

    for (int i = 0; i < kCycles; ++i) {
        // Even cycles use s2 and odd ones s1, so each cycle, the first after the warm-up on s1
        // included, connects to another server than the one before.
        const std::string server = i % 2 ? "direct:s1" : "direct:s2";
        auto connected = call("connect", connect_args(server));
        ASSERT_TRUE(connected) << "cycle " << i << ": " << connected.message();
        ASSERT_EQ(*connected, kConnectedProxy) << "cycle " << i;
        auto done = call("disconnect");
        ASSERT_TRUE(done) << "cycle " << i << ": " << done.message();
    }

    // The list keeps engines that have ended, so its size counts starts: one for the warm-up and
    // one for each cycle, with no engine reused or started twice.
    EXPECT_EQ(engine_pids().size(), static_cast<std::size_t>(kCycles + 1));
    EXPECT_LE(open_descriptors(), descriptors);
    expect_clean_machine();
}

TEST_F(ConnectionReliability, AProgramKilledWhileConnectedIsPutRightByItsNextStart) {
    // The counter lives in the lambda, hence mutable: the calls give run-1, run-2 and so on, a
    // separate scratch path for each start.
    auto session = [this, n = 0]() mutable {
        return HarnessSession::start(scratch_ / ("run-" + std::to_string(++n)));
    };
    auto harness = session();
    ASSERT_TRUE(harness);
    ASSERT_NO_FATAL_FAILURE(use_proxy_mode_and_subscription(*harness));

    for (int i = 0; i < kKills; ++i) {
        const Json connected = harness->call("connect", connect_args("direct:s1"));
        // An answer without "value" reads as null and fails the comparison, with the whole answer
        // printed.
        ASSERT_EQ(connected.value("value", Json()), kConnectedProxy) << "round " << i << ": " << connected;
        ASSERT_TRUE(fs::exists(backup_file()));
        // The newest engine is the last in the list; in round i it follows the i engines of
        // earlier rounds.
        const int engine = engine_pids().back();
        ASSERT_TRUE(process_alive(engine));

        // The backup was seen on disk before this point, and it is what the next start has to work
        // from. The engine gets up to 30 seconds to end, as nothing in the killed program can
        // still stop it in order.
        harness->kill();
        EXPECT_TRUE(wait_until_ended(engine, 30s)) << "round " << i << ": the engine outlived the program";
        EXPECT_EQ(desktop_proxy_of_test_user().mode, "manual") << "the killed program left its proxy";

        // The next start: by its first answer the user's proxy is back and the backup gone.
        harness = session();
        ASSERT_TRUE(harness);
        // This call has to come before the checks below: its answer marks the moment by which the
        // repair must be done.
        const Json status = harness->call("get_vpn_status");
        EXPECT_EQ(status.value("value", Json()), Json({{"connected", false}, {"mode", nullptr}})) << status;
        EXPECT_FALSE(fs::exists(backup_file())) << "round " << i;
        EXPECT_EQ(desktop_proxy_of_test_user(), kUserProxyValues) << "round " << i;
    }
    EXPECT_TRUE(harness->finish());
    for (int pid : engine_pids()) EXPECT_FALSE(process_alive(pid));
}

// Unlike after a kill, the program must do the whole clean-up itself before it exits, so the
// checks follow its end directly, with no new start and no waiting.
TEST_F(ConnectionReliability, ASignalToEndWhileConnectedLeavesAsQuitDoes) {
    auto session = [this, n = 0]() mutable {
        return HarnessSession::start(scratch_ / ("signalled-" + std::to_string(++n)));
    };
    // Logout and shutdown send SIGTERM; a closed terminal SIGHUP; Ctrl+C SIGINT.
    std::vector<int> signals(kSignals, SIGTERM);
    signals.push_back(SIGHUP);
    signals.push_back(SIGINT);
    for (std::size_t i = 0; i < signals.size(); ++i) {
        auto harness = session();
        ASSERT_TRUE(harness);
        // Saved once, in the first round; the later sessions connect with what that one left on
        // disk.
        if (i == 0) {
            ASSERT_NO_FATAL_FAILURE(use_proxy_mode_and_subscription(*harness));
        }
        const Json connected = harness->call("connect", connect_args(i % 2 ? "direct:s2" : "direct:s1"));
        ASSERT_EQ(connected.value("value", Json()), kConnectedProxy) << "round " << i << ": " << connected;
        const int engine = engine_pids().back();
        ASSERT_TRUE(process_alive(engine));
        ASSERT_EQ(desktop_proxy_of_test_user().mode, "manual");

        const auto status = harness->end_by_signal(signals[i]);
        ASSERT_TRUE(status) << "round " << i << ": the harness did not end";
        // Success means a normal exit with status zero, so a program ended by the signal's default
        // action fails here even if its engine happened to go too.
        EXPECT_TRUE(status->success()) << "round " << i << ": " << status->describe() << "\n"
                                       << harness->output();
        EXPECT_FALSE(process_alive(engine)) << "round " << i << ": the engine outlived the exit";
        EXPECT_EQ(desktop_proxy_of_test_user(), kUserProxyValues) << "round " << i;
        EXPECT_FALSE(fs::exists(backup_file())) << "round " << i;
        EXPECT_FALSE(fs::exists(data_dir() / "connection.json")) << "round " << i;
        // The EXPECTs above let the loop go on, so the first bad round stops it here rather than
        // spoiling the ones after it.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(ConnectionReliability, ASecondSignalMomentsAfterTheFirstDoesNotCutTheCleanUpShort) {
    auto session = [this, n = 0]() mutable {
        return HarnessSession::start(scratch_ / ("paired-" + std::to_string(++n)));
    };
    // The end of a session can send SIGTERM and, a moment later, SIGHUP (or SIGTERM once more).
    for (int i = 0; i < kSignalPairs; ++i) {
        // Even rounds follow SIGTERM with SIGHUP, odd ones with a second SIGTERM, five rounds of
        // each.
        const std::vector<int> pair{SIGTERM, i % 2 ? SIGTERM : SIGHUP};
        auto harness = session();
        ASSERT_TRUE(harness);
        if (i == 0) {
            ASSERT_NO_FATAL_FAILURE(use_proxy_mode_and_subscription(*harness));
        }
        const Json connected = harness->call("connect", connect_args("direct:s1"));
        ASSERT_EQ(connected.value("value", Json()), kConnectedProxy) << "round " << i << ": " << connected;
        const int engine = engine_pids().back();
        ASSERT_EQ(desktop_proxy_of_test_user().mode, "manual");

        // With one millisecond between them, the second signal is meant to arrive while the first
        // one's clean-up is still at work.
        const auto status = harness->end_by_signals(pair, 1ms);
        ASSERT_TRUE(status) << "round " << i << ": the harness did not end";
        EXPECT_TRUE(status->success()) << "round " << i << ": " << status->describe() << "\n"
                                       << harness->output();
        EXPECT_FALSE(process_alive(engine)) << "round " << i << ": the engine outlived the exit";
        EXPECT_EQ(desktop_proxy_of_test_user(), kUserProxyValues) << "round " << i;
        EXPECT_FALSE(fs::exists(backup_file())) << "round " << i;
        if (::testing::Test::HasFailure()) break;
    }
}
