// The exit and what the page asked for just before it: a command that writes the user's files ends
// before the clean-up, also with a connection through the stand-in engine running, and nothing
// starts once the exit has begun.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "core/desktop_state.h"
#include "engine/engine_file.h"
#include "integration/app/exit_harness.h"
#include "integration/fakes/documents.h"
#include "platform/process.h"
#include "servers/subscription_download.h"
#include "support/fakes.h"
#include "unit/app/app_fixture.h"
#include "util/json.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

// ---- in this process ----

using ExitPath = AppFixture;

}  // namespace

TEST_F(ExitPath, ASettingUnderWayIsSavedBeforeTheCleanUpAndNoTaskStartsAfterTheExitBegan) {
    DesktopState& state = *ctx().state();
    // A connection change holds the lock, so the change of mode waits behind it when the exit begins.
    auto connection_change = state.connect_lock.try_lock();
    ASSERT_TRUE(connection_change);
    std::atomic<int> order{0};
    std::atomic<int> mode_answered_at{0};
    std::promise<Result<Json>> mode;
    ASSERT_TRUE(app_->dispatcher().invoke("set_tunnel_mode", {{"mode", "proxy"}}, [&](Result<Json> r) {
        mode_answered_at = ++order;
        mode.set_value(std::move(r));
    }));

    auto exit = std::async(std::launch::async, [&] {
        app_->on_exit();
        return ++order;
    });
    // Once the exit has begun, a task command is answered without running.
    auto refused = [&](const char* name, const Json& args) {
        std::promise<Result<Json>> answer;
        EXPECT_TRUE(
            app_->dispatcher().invoke(name, args, [&](Result<Json> r) { answer.set_value(std::move(r)); }));
        auto r = answer.get_future().get();
        return !r && r.message() == Dispatcher::kEndingText;
    };
    ASSERT_TRUE(eventually([&] { return refused("get_adblock_settings", Json::object()); }, 60s));
    EXPECT_TRUE(refused("set_adblock_settings", {{"enabled", true}, {"allowlist", Json::array()}}));
    connection_change->release();

    ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
    const int exit_returned_at = exit.get();
    auto answered = mode.get_future().get();
    ASSERT_TRUE(answered) << answered.message();
    EXPECT_LT(mode_answered_at.load(), exit_returned_at);
    EXPECT_EQ(call("get_tunnel_mode")->value("preferredMode", ""), "proxy");
    EXPECT_FALSE(fs::exists(data_dir() / "adblock-settings.json"));
}

TEST_F(ExitPath, AMeasurementWaitingForTheConnectionIsStoppedAndAnswered) {
    DesktopState& state = *ctx().state();
    auto connection_change = state.connect_lock.try_lock();
    ASSERT_TRUE(connection_change);
    std::promise<Result<Json>> measured;
    ASSERT_TRUE(app_->dispatcher().invoke("measure_download", Json::object(),
                                          [&](Result<Json> r) { measured.set_value(std::move(r)); }));
    auto exit = std::async(std::launch::async, [&] { app_->on_exit(); });
    // Stopped in its wait for the connection, which the connection change still holds.
    auto answer = measured.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), Dispatcher::kEndingText);
    connection_change->release();
    ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
}

namespace {

// A resolver that takes every question and answers none, as on a network whose name server has
// gone; it counts the questions.
class ExitPathWithoutAnswers : public AppFixture {
  protected:
    ExitPathWithoutAnswers() {
        options_.subscription_addresses =
            std::make_shared<const SubscriptionAddressRules>(SubscriptionAddressRules{
                [asked = asked_](std::string, std::uint16_t) -> awaitable<Result<std::vector<IpAddress>>> {
                    ++*asked;
                    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
                    co_await never.async_wait(use_awaitable);
                    co_return fail("answered after all");
                },
                [](const IpAddress&) { return true; },
            });
    }
    std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// The page's read of the subscription refreshes its figures, and the subscription's host is being
// looked up when the program is asked to end: the exit answers it at once instead of waiting for
// the name server, and the stored subscription stays as it was.
TEST_F(ExitPathWithoutAnswers, ARefreshOfTheSubscriptionLookingItsHostUpIsAnsweredAtOnce) {
    const Json server{{"id", "s1"},
                      {"name", "线路 s1"},
                      {"region", "SG"},
                      {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test")})}};
    auto saved = call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                            {"nodes", Json::array({server})},
                                            {"traffic", nullptr},
                                            {"expireAt", nullptr}});
    ASSERT_TRUE(saved) << saved.message();
    const std::string stored = read_file(data_dir() / "subscription.bin");
    std::promise<Result<Json>> read;
    ASSERT_TRUE(app_->dispatcher().invoke("get_subscription", Json::object(),
                                          [&](Result<Json> r) { read.set_value(std::move(r)); }));
    ASSERT_TRUE(eventually([&] { return asked_->load() == 1; }, 60s));

    auto exit = std::async(std::launch::async, [&] { app_->on_exit(); });
    auto answer = read.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), Dispatcher::kEndingText);
    ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(read_file(data_dir() / "subscription.bin"), stored);
}

// ---- the command harness ----

namespace {

const Json kOneServer =
    Json::array({Json{{"id", "s1"},
                      {"name", "线路 s1"},
                      {"region", "SG"},
                      {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test")})}}});

const Json kConnectToTheServer{{"nodeId", "direct:s1"},
                               {"smartSplit", false},
                               {"nodes", Json::array()},
                               {"chainNodeId", nullptr},
                               {"token", nullptr}};

// Each round asks for something else than the one before, so that a lost setting shows.
Json adblock_of_round(int round) {
    return Json{{"enabled", round % 2 == 0},
                {"allowlist", Json::array({"round" + std::to_string(round) + ".example"})}};
}

}  // namespace

TEST_F(ExitHarness, ASettingAskedForRightBeforeTheExitIsThereAtTheNextStart) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        start();
        send({{"set", request("set_adblock_settings", adblock_of_round(round))},
              {"exit", request("exit_app", {})}});
        auto status = ended();
        ASSERT_TRUE(status && status->success());
        EXPECT_EQ(answer("set", 0s), Json({{"id", "set"}, {"ok", true}, {"value", {{"ok", true}}}}));

        start();
        const Json read = call("get", "get_adblock_settings");
        EXPECT_EQ(member(value_of(read), "enabled"), adblock_of_round(round)["enabled"]) << read;
        EXPECT_EQ(member(value_of(read), "allowlist"), adblock_of_round(round)["allowlist"]) << read;
        send({{"exit", request("exit_app", {})}});
        ASSERT_TRUE(ended());
    }
}

TEST_F(ExitHarness, WithAConnectionRunningTheSettingIsSavedAndTheEngineStopped) {
    // A long downloaded hosts list: checking the allowlist against it takes a while, as it does on a
    // loaded machine, so that the setting is still being saved when the exit begins.
    std::string hosts;
    for (int i = 0; i < 60000; ++i) hosts += "0.0.0.0 ad" + std::to_string(i) + ".tracker.example\n";
    write_file(home_.path / "data" / "com.dorvane.tiko.accelerator" / "adblock-hosts.txt", hosts);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        start();
        ASSERT_EQ(member(call("sub", "save_subscription",
                              {{"url", "https://sub.kavro.test/link"}, {"nodes", kOneServer}}),
                         "ok"),
                  true);
        ASSERT_EQ(member(call("mode", "set_tunnel_mode", {{"mode", "proxy"}}), "ok"), true);
        const Json connected = call("connect", "connect", kConnectToTheServer);
        ASSERT_EQ(member(value_of(connected), "ok"), true) << connected;
        const auto engines = engine_pids();
        ASSERT_FALSE(engines.empty());
        ASSERT_TRUE(process_running(engines.back()));

        send({{"set", request("set_adblock_settings", adblock_of_round(round))},
              {"exit", request("exit_app", {})}});
        auto status = ended();
        ASSERT_TRUE(status && status->success());
        for (int pid : engine_pids())
            EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 10s))
                << "engine " << pid << " still runs";

        start();
        const Json read = call("get", "get_adblock_settings");
        EXPECT_EQ(member(value_of(read), "enabled"), adblock_of_round(round)["enabled"]) << read;
        EXPECT_EQ(member(value_of(read), "allowlist"), adblock_of_round(round)["allowlist"]) << read;
        EXPECT_EQ(value_of(call("status", "get_vpn_status")),
                  Json({{"connected", false}, {"mode", nullptr}}));
        send({{"exit", request("exit_app", {})}});
        ASSERT_TRUE(ended());
    }
}

// A speed test holds the connection until its download ends; the exit stops it, so that a change
// of mode asked for behind it is saved, whichever way the program is asked to end.
TEST_F(ExitHarness, ASpeedTestUnderWayIsStoppedAndTheModeAskedForBehindItIsSaved) {
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "exit_app");
        ASSERT_TRUE(endpoints().clear_faults());
        ASSERT_TRUE(endpoints().add_fault({{"path", "/__down"}, {"delayMs", 20000}, {"times", 1}}));
        const std::size_t downloads = endpoints().request_log("/__down")->size();
        const std::string mode = by_signal ? "proxy" : "tun";

        start();
        send({{"speed", request("measure_download", Json::object())}});
        ASSERT_TRUE(eventually([&] { return endpoints().request_log("/__down")->size() > downloads; }, 60s));
        // The change of mode waits behind the speed test; once the short read after it has been
        // answered, it has been taken.
        send({{"mode", request("set_tunnel_mode", {{"mode", mode}})}});
        ASSERT_EQ(member(call("read", "get_tunnel_mode"), "ok"), true);
        if (by_signal)
            terminate();
        else
            send({{"exit", request("exit_app", {})}});
        auto status = ended();
        ASSERT_TRUE(status && status->success());
        EXPECT_EQ(answer("speed", 0s),
                  Json({{"id", "speed"}, {"ok", false}, {"error", Dispatcher::kEndingText}}));
        EXPECT_EQ(member(answer("mode", 0s), "ok"), true);

        start();
        EXPECT_EQ(member(value_of(call("get", "get_tunnel_mode")), "preferredMode"), mode);
        send({{"exit", request("exit_app", {})}});
        ASSERT_TRUE(ended());
    }
    ASSERT_TRUE(endpoints().clear_faults());
}

// A connect whose engine is slow to listen is cancelled by the exit: it never points the desktop's
// proxy at its engine, no engine outlives the program, and the change of mode asked for behind it
// is saved.
TEST_F(ExitHarness, AConnectUnderWayIsCancelledAndTheModeAskedForBehindItIsSaved) {
    extra_env_ = {{"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "20000"}};
    const fs::path proxy_settings = home_.path / "config" / "glib-2.0" / "settings" / "keyfile";
    const fs::path backup =
        home_.path / "data" / "com.dorvane.tiko.accelerator" / "windows-proxy-backup.json";
    start();
    ASSERT_EQ(member(call("sub", "save_subscription",
                          {{"url", "https://sub.kavro.test/link"}, {"nodes", kOneServer}}),
                     "ok"),
              true);
    ASSERT_EQ(member(call("proxy", "set_tunnel_mode", {{"mode", "proxy"}}), "ok"), true);

    std::atomic<bool> done{false};
    std::atomic<bool> proxy_switched{false};
    std::thread watch([&] {
        while (!done) {
            if (read_file(proxy_settings).find("'manual'") != std::string::npos || fs::exists(backup))
                proxy_switched = true;
            std::this_thread::sleep_for(2ms);
        }
    });
    send({{"connect", request("connect", kConnectToTheServer)}});
    ASSERT_TRUE(eventually([&] { return !engine_pids().empty(); }, 60s));
    send({{"mode", request("set_tunnel_mode", {{"mode", "tun"}})}, {"exit", request("exit_app", {})}});
    auto status = ended();
    done = true;
    watch.join();
    ASSERT_TRUE(status && status->success());
    EXPECT_EQ(value_of(answer("connect", 0s)),
              Json({{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}}));
    EXPECT_EQ(member(answer("mode", 0s), "ok"), true);
    EXPECT_FALSE(proxy_switched) << "the desktop's proxy was pointed at the engine";
    for (int pid : engine_pids()) EXPECT_FALSE(process_running(pid)) << "engine " << pid << " still runs";

    start();
    EXPECT_EQ(member(value_of(call("get", "get_tunnel_mode")), "preferredMode"), "tun");
    send({{"exit", request("exit_app", {})}});
    ASSERT_TRUE(ended());
}
