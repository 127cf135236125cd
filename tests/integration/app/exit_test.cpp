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
#include "integration/fakes/documents.h"
#include "platform/process.h"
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

// Whether `done` comes true within `limit`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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

// ---- the command harness ----

namespace {

std::optional<std::pair<char, int>> state_and_parent(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return std::pair{state, parent};
}

// A process that has ended but was never waited for counts as ended.
bool process_running(int pid) {
    auto seen = state_and_parent(pid);
    return seen && seen->first != 'Z' && seen->first != 'X';
}

// Started once for the whole program, on first use.
fx::FakeEndpoints& endpoints() {
    static fx::ScratchDir dir("exit-endpoints");
    static std::unique_ptr<fx::FakeEndpoints> server = [] {
        auto started = fx::FakeEndpoints::start(dir.path());
        if (!started) {
            ADD_FAILURE() << "fake endpoints: " << started.message();
            std::abort();
        }
        return std::move(*started);
    }();
    return *server;
}

// kavro-invoke on a user of its own, the build's resources (the pinned stand-in engine) and the
// fake endpoints; each session is one run of the program, fed through a named pipe.
class ExitHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string pinned = read_file(fx::test_resource_dir() / "sing-box" / "sing-box.sha256");
        if (pinned.substr(0, 64) != pinned_engine_digest())
            GTEST_SKIP() << "this build pins another engine than the stand-in";
        auto file = endpoints().write_endpoints_override(home_.path / "endpoints.json");
        ASSERT_TRUE(file) << file.message();
        endpoints_file_ = *file;
    }

    // Starts the program; requests go in with `send`.
    void start() {
        ++runs_;
        const fs::path input = home_.path / ("input-" + std::to_string(runs_));
        output_ = home_.path / ("output-" + std::to_string(runs_));
        ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  input.string()};
        o.env = {{"HOME", home_.path.string()},
                 {"XDG_DATA_HOME", (home_.path / "data").string()},
                 {"XDG_CONFIG_HOME", (home_.path / "config").string()},
                 {"KAVRO_RUNTIME_BASE", (home_.path / "var-lib").string()},
                 {"GSETTINGS_BACKEND", "keyfile"},
                 {"KAVRO_RESOURCE_DIR", (fs::path(KAVRO_BINARY_DIR) / "resources").string()},
                 {"KAVRO_ENDPOINTS", endpoints_file_.string()},
                 {"KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1"},
                 {"KAVRO_FAKE_ENGINE_RECORD", (home_.path / "engines.jsonl").string()}};
        o.env.insert(o.env.end(), extra_env_.begin(), extra_env_.end());
        o.output = OutputMode::File;
        o.file = output_;
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child) << child.message();
        child_.emplace(std::move(*child));
        input_ = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(input_, 0);
    }

    void TearDown() override {
        if (input_ >= 0) ::close(input_);
        if (child_) (void)child_->wait_for(60s);
    }

    // Several requests in one write, as one script sends them.
    void send(const std::vector<std::pair<std::string, Json>>& requests) {
        std::string lines;
        for (const auto& [id, request] : requests) {
            Json line = request;
            line["id"] = id;
            lines += dump_compact(line) + "\n";
        }
        ASSERT_EQ(::write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

    Json answer(const std::string& id, std::chrono::milliseconds limit = 120s) {
        Json found;
        eventually(
            [&] {
                std::istringstream lines(read_file(output_));
                for (std::string line; std::getline(lines, line);) {
                    auto j = parse_json(line);
                    if (j && j->is_object() && j->value("id", Json()) == id) found = *j;
                }
                return !found.is_null();
            },
            limit);
        return found;
    }

    Json call(const std::string& id, const std::string& cmd, const Json& args = Json::object()) {
        send({{id, Json{{"cmd", cmd}, {"args", args}}}});
        return answer(id);
    }

    // Asks the program to end as the desktop does at logout.
    void terminate() { ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0); }

    // The end of the program the last `exit_app` or signal asked for.
    std::optional<ExitStatus> ended() {
        ::close(input_);
        input_ = -1;
        auto status = child_->wait_for(60s);
        child_.reset();
        if (!status) return std::nullopt;
        return *status;
    }

    std::vector<int> engine_pids() const {
        std::vector<int> pids;
        std::istringstream lines(read_file(home_.path / "engines.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            if (j && (*j)["args"].is_array() && !(*j)["args"].empty() && (*j)["args"][0] == "run")
                pids.push_back((*j)["pid"].get<int>());
        }
        return pids;
    }

    static Json request(const std::string& cmd, const Json& args) {
        return Json{{"cmd", cmd}, {"args", args}};
    }

    TempDir home_{"exit-harness"};
    std::vector<std::pair<std::string, std::string>> extra_env_;
    fs::path endpoints_file_;
    fs::path output_;
    std::optional<ChildProcess> child_;
    int input_ = -1;
    int runs_ = 0;
};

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
        EXPECT_EQ(read["value"]["enabled"], adblock_of_round(round)["enabled"]) << read;
        EXPECT_EQ(read["value"]["allowlist"], adblock_of_round(round)["allowlist"]) << read;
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
        ASSERT_EQ(call("sub", "save_subscription",
                       {{"url", "https://sub.kavro.test/link"}, {"nodes", kOneServer}})["ok"],
                  true);
        ASSERT_EQ(call("mode", "set_tunnel_mode", {{"mode", "proxy"}})["ok"], true);
        const Json connected = call("connect", "connect", kConnectToTheServer);
        ASSERT_EQ(connected["value"]["ok"], true) << connected;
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
        EXPECT_EQ(read["value"]["enabled"], adblock_of_round(round)["enabled"]) << read;
        EXPECT_EQ(read["value"]["allowlist"], adblock_of_round(round)["allowlist"]) << read;
        EXPECT_EQ(call("status", "get_vpn_status")["value"], Json({{"connected", false}, {"mode", nullptr}}));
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
        ASSERT_EQ(call("read", "get_tunnel_mode")["ok"], true);
        if (by_signal)
            terminate();
        else
            send({{"exit", request("exit_app", {})}});
        auto status = ended();
        ASSERT_TRUE(status && status->success());
        EXPECT_EQ(answer("speed", 0s),
                  Json({{"id", "speed"}, {"ok", false}, {"error", Dispatcher::kEndingText}}));
        EXPECT_EQ(answer("mode", 0s)["ok"], true);

        start();
        EXPECT_EQ(call("get", "get_tunnel_mode")["value"]["preferredMode"], mode);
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
    ASSERT_EQ(call("sub", "save_subscription",
                   {{"url", "https://sub.kavro.test/link"}, {"nodes", kOneServer}})["ok"],
              true);
    ASSERT_EQ(call("proxy", "set_tunnel_mode", {{"mode", "proxy"}})["ok"], true);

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
    EXPECT_EQ(answer("connect", 0s)["value"],
              Json({{"cancelled", true}, {"message", "已取消连接。"}, {"ok", false}}));
    EXPECT_EQ(answer("mode", 0s)["ok"], true);
    EXPECT_FALSE(proxy_switched) << "the desktop's proxy was pointed at the engine";
    for (int pid : engine_pids()) EXPECT_FALSE(process_running(pid)) << "engine " << pid << " still runs";

    start();
    EXPECT_EQ(call("get", "get_tunnel_mode")["value"]["preferredMode"], "tun");
    send({{"exit", request("exit_app", {})}});
    ASSERT_TRUE(ended());
}
