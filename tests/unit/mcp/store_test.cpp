// The MCP store on a real data directory: defaults and the baseline policy, the kept copy of an
// unreadable settings file, one store per process, saves and their failures, and the audit log.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "agents/audit_log.h"
#include "agents/mcp_store.h"
#include "core/desktop_state.h"
#include "routing/policy_store.h"
#include "support/file_size_limit.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
namespace fs = std::filesystem;

namespace {

class McpStoreTest : public ::testing::Test {
  protected:
    std::shared_ptr<McpStore> load() { return load_mcp_state(dir_, io_.get_executor()); }
    fs::path file() const { return dir_ / "mcp-config.json"; }

    std::vector<fs::path> kept_copies() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("mcp-config.json.unreadable-"))
                out.push_back(e.path());
        return out;
    }

    static void poison(Guarded<McpSettings>& settings) {
        try {
            auto held = settings.lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }

    TempDir home_{"mcp-store"};
    fs::path dir_ = home_.path / "data";
    boost::asio::io_context io_;
};

}  // namespace

TEST_F(McpStoreTest, FreshDirectoryGivesDefaultsAndTheBaselinePolicy) {
    auto store = load();
    EXPECT_EQ(*store->settings.copy(), McpSettings{});
    EXPECT_FALSE(fs::exists(file()));
    const auto policy = *store->routing_policy.copy();
    EXPECT_EQ(policy.policyVersion, 1u);
    EXPECT_TRUE(policy.smartSplit);
    ASSERT_EQ(policy.snapshots.size(), 1u);
    EXPECT_EQ(policy.snapshots[0].snapshotId, "snap_initial");
    EXPECT_EQ(policy.snapshots[0].createdBy, "system");
    EXPECT_EQ(policy.snapshots[0].reason, "初始安全基线配置");
    auto saved = parse_routing_policy_state(read_file(dir_ / "custom-routing.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, policy);
    EXPECT_FALSE(store->server_status.copy()->listening);
}

TEST_F(McpStoreTest, UnreadableSettingsAreKeptBeforeDefaultsReplaceThem) {
    const std::string damaged =
        R"({"enabled":true,"port":70000,"agents":[],"pendingConfirmations":[],"auditLog":[]})";
    write_file(file(), damaged);
    auto store = load();
    EXPECT_EQ(*store->settings.copy(), McpSettings{});
    const auto copies = kept_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);

    append_audit_entry(*store, "user", "t", "ok", "s", std::nullopt);
    store->flush_settings();
    auto now = parse_mcp_settings(read_file(file()));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->auditLog.size(), 1u);
    EXPECT_EQ(read_file(kept_copies().at(0)), damaged);
}

// A file read whole: what hides behind a NUL byte after a readable document makes it unreadable.
TEST_F(McpStoreTest, SettingsWithAnythingAfterTheDocumentAreUnreadable) {
    using namespace std::string_literals;
    const std::string readable =
        R"({"enabled":true,"port":40001,"agents":[],"pendingConfirmations":[],"auditLog":[]})";
    for (const std::string& damaged : {readable + "\0garbage"s, readable + "\0"s, readable + "{}"}) {
        fs::remove_all(dir_);
        write_file(file(), damaged);
        auto store = load();
        EXPECT_EQ(*store->settings.copy(), McpSettings{});
        const auto copies = kept_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), damaged);
    }
}

TEST_F(McpStoreTest, ReadableSettingsLoadAndAreNotMoved) {
    write_file(file(),
               R"({"enabled":true,"port":40001,"agents":[],"pendingConfirmations":[],"auditLog":[],"x":1})");
    auto store = load();
    EXPECT_TRUE(store->settings.copy()->enabled);
    EXPECT_EQ(store->settings.copy()->port, 40001);
    EXPECT_TRUE(kept_copies().empty());
}

TEST_F(McpStoreTest, PolicyVersionZeroReadsAsOneWithoutASave) {
    RoutingPolicyState policy = default_policy_state();
    policy.policyVersion = 0;
    policy.snapshots.push_back(RoutingSnapshot{"snap_v0_1", 0, true, {}, 1, "system", "r"});
    ASSERT_TRUE(save_routing_policy(dir_, policy));
    auto store = load();
    EXPECT_EQ(store->routing_policy.copy()->policyVersion, 1u);
    EXPECT_EQ(parse_routing_policy_state(read_file(dir_ / "custom-routing.json"))->policyVersion, 0u);
}

TEST_F(McpStoreTest, OneStorePerProcess) {
    auto state = DesktopState::create(io_.get_executor());
    McpContext context{nullptr, dir_, state, io_.get_executor()};
    std::vector<std::shared_ptr<McpStore>> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&] { s = mcp_store(context); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    McpContext elsewhere{nullptr, home_.path / "other", state, io_.get_executor()};
    EXPECT_EQ(mcp_store(elsewhere), seen[0]);
    EXPECT_EQ(*state->mcp_runtime.get(), seen[0]);
}

TEST_F(McpStoreTest, FailedSaveAnswersTheSystemTextAndKeepsTheFile) {
    ASSERT_TRUE(save_mcp_config(dir_, McpSettings{}));
    const std::string before = read_file(file());
    McpSettings changed;
    changed.enabled = true;
    auto saved = [&] {
        kavro::testing::FileWritesFail no_writes;
        return save_mcp_config(dir_, changed);
    }();
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.message().empty());
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(McpStoreTest, AuditLogIsBoundedNewestFirstAndSaved) {
    auto store = load();
    append_audit_entry(*store, "user", "apply_custom_routing", "ok", "客户端内应用分流变更", std::nullopt);
    {
        auto s = store->settings.copy();
        ASSERT_EQ(s->auditLog.size(), 1u);
        EXPECT_TRUE(s->auditLog[0].id.starts_with("audit_"));
        EXPECT_TRUE(s->auditLog[0].id.ends_with("_1"));
        EXPECT_FALSE(s->auditLog[0].policyVersion);
    }
    for (int i = 2; i <= 100; ++i)
        append_audit_entry(*store, "a", "t", "ok", "entry " + std::to_string(i), i);
    append_audit_entry(*store, "a", "t", "ok", "newest", 101);
    auto s = *store->settings.copy();
    ASSERT_EQ(s.auditLog.size(), 100u);
    EXPECT_EQ(s.auditLog.front().summary, "newest");
    EXPECT_TRUE(s.auditLog.front().id.ends_with("_101"));
    EXPECT_EQ(s.auditLog.back().summary, "entry 2");  // the first entry left the log
    store->flush_settings();
    auto saved = parse_mcp_settings(read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->auditLog, s.auditLog);
}

TEST_F(McpStoreTest, AuditEntriesAreRedactedAndStayWritable) {
    auto store = load();
    const std::string token = "kavro_mcp_" + std::string(64, 'e');
    append_audit_entry(*store, "bad\xff", "t", "ok", "token " + token + " and \xfe", std::nullopt);
    auto s = *store->settings.copy();
    EXPECT_EQ(s.auditLog[0].summary, "token kavro_mcp_[REDACTED] and \xEF\xBF\xBD");
    EXPECT_EQ(s.auditLog[0].actor, "bad\xEF\xBF\xBD");
    store->flush_settings();
    EXPECT_TRUE(parse_mcp_settings(read_file(file())));  // the file was written
}

TEST_F(McpStoreTest, PoisonedSettingsRecordNothing) {
    auto store = load();
    append_audit_entry(*store, "a", "t", "ok", "first", std::nullopt);
    store->flush_settings();
    const std::string before = read_file(file());
    poison(store->settings);
    append_audit_entry(*store, "a", "t", "ok", "second", std::nullopt);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(McpStoreTest, FailedAuditSaveKeepsTheEntryInMemory) {
    auto store = load();
    append_audit_entry(*store, "a", "t", "ok", "first", std::nullopt);
    store->flush_settings();
    const std::string before = read_file(file());
    {
        kavro::testing::FileWritesFail no_writes;
        append_audit_entry(*store, "a", "t", "ok", "second", std::nullopt);
    }
    EXPECT_EQ(store->settings.copy()->auditLog.size(), 2u);
    EXPECT_EQ(read_file(file()), before);
}
