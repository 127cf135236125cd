// The engine's files from outside, through the command harness: root instances with data
// directories of their own share the machine's runtime directory without meeting there (their
// start-up tidying, their batch documents), and neither the engine's logs nor the rule sets are
// ever written through a link put in their place.

#include <sys/stat.h>
#include <unistd.h>

#include "connection_fixture.h"
#include "core/paths.h"
#include "routing/rule_sets.h"
#include "support/json_reads.h"
#include "test_home.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};
constexpr int kBatchRounds = 10;

class RuntimeFiles : public ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "the machine's runtime directory is the administrator's";
        victim_ = scratch_ / "outside" / "victim";
        fs::create_directories(victim_.parent_path());
        fx::write_file(victim_, "untouched");
        ASSERT_EQ(fx::read_file(victim_), "untouched");
    }

    // The runtime directory every root instance shares.
    static fs::path shared_runtime() { return test_home() / "var-lib" / "KAVRO" / "runtime"; }

    std::unique_ptr<HarnessSession> session(const std::string& name, const fx::Environment& env = {}) {
        auto s = HarnessSession::start(scratch_ / name, env);
        if (s) {
            const Json saved = s->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                             {"nodes", subscription_servers()}});
            EXPECT_EQ(saved.value("ok", false), true) << saved;
        }
        return s;
    }

    static Json batch_args(const std::string& run) {
        return Json{{"nodeIds", {"direct:s1", "direct:s2"}}, {"nodes", Json::array()}, {"runId", run}};
    }

    static void expect_every_server_measured(const Json& answer, const std::string& who) {
        ASSERT_EQ(answer.value("ok", false), true) << who << ": " << answer;
        for (const char* id : {"direct:s1", "direct:s2"})
            EXPECT_TRUE(json_at(answer, {"value", "results", id}).is_number_unsigned())
                << who << ": " << answer;
    }

    fs::path victim_;
};

}  // namespace

TEST_F(RuntimeFiles, TwoRootInstancesWithTheirOwnDataDirectoriesDoNotMeetInTheRuntimeDirectory) {
    const fs::path other_data = scratch_ / "other-user" / "data";
    const fs::path other_folder = shared_runtime() / instance_runtime_folder(other_data / kAppIdentifier);
    const fs::path mine = runtime_dir_or(data_dir());
    ASSERT_EQ(mine.parent_path(), shared_runtime());

    // The other instance runs, in the middle of a start: its document is in flight.
    auto other = session("other", {{"XDG_DATA_HOME", other_data.string()}});
    ASSERT_TRUE(other);
    ASSERT_TRUE(fs::is_directory(other_folder));
    fx::write_file(other_folder / "connection.json", "{\"in flight\":true}");
    // What a crash of this instance left behind.
    fx::write_file(mine / "connection.json", "{\"left over\":true}");

    // This instance's start tidies its own folder only.
    auto me = session("me");
    ASSERT_TRUE(me);
    EXPECT_FALSE(fs::exists(mine / "connection.json"));
    EXPECT_EQ(fx::read_file(other_folder / "connection.json"), "{\"in flight\":true}");
    fs::remove(other_folder / "connection.json");

    // Their batches run at the same time, each with its own numbers and files.
    for (int round = 0; round < kBatchRounds; ++round) {
        me->send("batch", "ping_nodes", batch_args("mine"));
        other->send("batch", "ping_nodes", batch_args("other"));
        expect_every_server_measured(me->answer("batch"), "this instance, round " + std::to_string(round));
        expect_every_server_measured(other->answer("batch"), "the other, round " + std::to_string(round));
        if (HasFailure()) break;
    }

    // Each connects while the other runs; neither one's documents end up in the other's folder.
    ASSERT_EQ(json_at(me->call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
    ASSERT_EQ(json_at(me->call("connect", connect_args("direct:s1")), {"value"}), kConnectedProxy);
    EXPECT_TRUE(fs::exists(mine / "sing-box.log"));
    EXPECT_FALSE(fs::exists(other_folder / "sing-box.log"));
    EXPECT_EQ(json_at(me->call("disconnect"), {"value"}), Json({{"ok", true}}));
    EXPECT_TRUE(me->finish());
    EXPECT_TRUE(other->finish());
    for (const fs::path& folder : {mine, other_folder}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(RuntimeFiles, EngineLogsAreNeverWrittenThroughALinkInTheirPlace) {
    const fs::path mine = runtime_dir_or(data_dir());
    auto me = session("me");
    ASSERT_TRUE(me);
    ASSERT_EQ(json_at(me->call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
    for (int round = 0; round < 5; ++round) {
        // The connection's log, and the log of the batch this instance numbers next.
        const std::string batch_log = "probe-batch-" + std::to_string(round + 1) + ".log";
        for (const std::string& name : {std::string("sing-box.log"), batch_log}) {
            std::error_code ec;
            fs::remove(mine / name, ec);
            fs::create_symlink(victim_, mine / name);
        }
        ASSERT_EQ(
            json_at(me->call("connect", connect_args(round % 2 ? "direct:s2" : "direct:s1")), {"value"}),
            kConnectedProxy)
            << "round " << round;
        EXPECT_FALSE(fs::is_symlink(mine / "sing-box.log"));
        expect_every_server_measured(me->call("ping_nodes", batch_args("r")),
                                     "round " + std::to_string(round));
        EXPECT_EQ(json_at(me->call("disconnect"), {"value"}), Json({{"ok", true}}));
        EXPECT_EQ(fx::read_file(victim_), "untouched") << "round " << round;
    }
    EXPECT_TRUE(me->finish());
}

TEST_F(RuntimeFiles, ALinkedRulesFolderIsNeverWrittenThrough) {
    const fs::path rules = data_dir() / std::string(kRulesFolder);
    const fs::path outside = scratch_ / "outside" / "rules";
    fs::create_directories(outside);
    const fs::path kept = scratch_ / "rules-before";
    if (fs::exists(fs::symlink_status(rules))) fs::rename(rules, kept);
    fs::create_directory_symlink(outside, rules);

    auto me = session("me");
    ASSERT_TRUE(me);
    const Json update = me->call("update_rules");
    EXPECT_EQ(update.value("ok", true), false) << update;
    EXPECT_EQ(update.value("error", ""), "Too many levels of symbolic links") << update;
    // A smart-split connect goes on with the installed route list, writing nothing there either.
    ASSERT_EQ(json_at(me->call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
    ASSERT_EQ(json_at(me->call("connect", connect_args("direct:s1", true)), {"value"}), kConnectedProxy);
    EXPECT_EQ(json_at(me->call("disconnect"), {"value"}), Json({{"ok", true}}));
    EXPECT_TRUE(me->finish());
    EXPECT_TRUE(fs::is_empty(outside));

    fs::remove(rules);
    if (fs::exists(fs::symlink_status(kept))) fs::rename(kept, rules);
    // A folder made by the program is its user's alone.
    ASSERT_TRUE(rules_dir());
    EXPECT_EQ(static_cast<unsigned>(fs::status(rules).permissions()) & 0777, 0700u);
}
