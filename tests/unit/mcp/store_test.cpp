// The MCP store on a real data directory: defaults and the baseline policy, the kept copy of an
// unreadable settings file, one store per process, saves and their failures, and the audit log.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <map>
#include <thread>

#include "agents/audit_log.h"
#include "agents/mcp_store.h"
#include "agents/state_view.h"
#include "core/desktop_state.h"
#include "routing/policy_store.h"
#include "support/descriptor_limit.h"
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

// One actor's distinct outcomes (one tool each, so that none fold into another).
TEST_F(McpStoreTest, AuditLogIsBoundedNewestFirstAndSaved) {
    auto store = load();
    append_audit_entry(*store, "a", "apply_custom_routing", "ok", "客户端内应用分流变更", std::nullopt);
    {
        auto s = store->settings.copy();
        ASSERT_EQ(s->auditLog.size(), 1u);
        EXPECT_TRUE(s->auditLog[0].id.starts_with("audit_"));
        EXPECT_TRUE(s->auditLog[0].id.ends_with("_1"));
        EXPECT_FALSE(s->auditLog[0].policyVersion);
    }
    for (int i = 2; i <= 100; ++i)
        append_audit_entry(*store, "a", "t" + std::to_string(i), "ok", "entry " + std::to_string(i), i);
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

// Whatever ids a stored log holds (repeated, of another shape, at the largest number), the new
// entries' ids are not among them, and their numbers go on from the largest stored.
TEST_F(McpStoreTest, NewAuditIdsMeetNoStoredId) {
    const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"audit_1_101", "audit_1_101", "audit_2_7"}, "_102"},
        {{"audit_1_x", "audit_", "other_9", "audit_1_-3", "audit_1_+4"}, "_1"},
        {{"audit_1_" + largest}, "_" + largest},
    };
    for (const auto& [ids, ending] : cases) {
        McpSettings stored;
        for (const auto& id : ids) stored.auditLog.push_back({id, 1, "user", "t", "ok", "s", std::nullopt});
        ASSERT_TRUE(save_mcp_config(dir_, stored));
        auto store = load();
        append_audit_entry(*store, "user", "t", "ok", "new", std::nullopt);
        append_audit_entry(*store, "user", "t", "ok", "newer", std::nullopt);
        const auto log = store->settings.copy()->auditLog;
        ASSERT_EQ(log.size(), ids.size() + 2);
        EXPECT_TRUE(log[1].id.ends_with(ending)) << log[1].id;
        EXPECT_NE(log[0].id, log[1].id);
        for (const auto& id : ids) {
            EXPECT_NE(log[0].id, id);
            EXPECT_NE(log[1].id, id);
        }
    }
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
    append_audit_entry(*store, "a", "t2", "ok", "second", std::nullopt);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(McpStoreTest, FailedAuditSaveKeepsTheEntryInMemory) {
    auto store = load();
    append_audit_entry(*store, "a", "t", "ok", "first", std::nullopt);
    store->flush_settings();
    const std::string before = read_file(file());
    {
        kavro::testing::FileWritesFail no_writes;
        append_audit_entry(*store, "a", "t2", "ok", "second", std::nullopt);
    }
    EXPECT_EQ(store->settings.copy()->auditLog.size(), 2u);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(McpStoreTest, FilesTheSystemCannotReadAreNeitherKeptAsideNorSavedOverAndAreReadLater) {
    McpSettings mine;
    mine.enabled = true;
    mine.port = 40002;
    ASSERT_TRUE(save_mcp_config(dir_, mine));
    RoutingPolicyState policy = default_policy_state();
    policy.policyVersion = 3;
    policy.customRules.push_back(
        *read_custom_route_rule(*parse_json_strict(R"({"id":"rule_domain_a.com","ruleType":"domain",)"
                                                   R"("value":"a.com","outbound":"direct","createdBy":"x",)"
                                                   R"("createdAt":1})")));
    policy.snapshots.push_back(RoutingSnapshot{"snap_initial", 3, true, {}, 1, "system", "r"});
    ASSERT_TRUE(save_routing_policy(dir_, policy));
    const std::string settings_before = read_file(file());
    const std::string policy_before = read_file(dir_ / "custom-routing.json");

    auto state = DesktopState::create(io_.get_executor());
    McpContext context{nullptr, dir_, state, io_.get_executor()};
    boost::asio::steady_timer reactor_made_before_the_flood(io_);
    std::shared_ptr<McpStore> store;
    if (kavro::testing::kSanitizedBuild) GTEST_SKIP() << kavro::testing::kNoDescriptorFloodHere;
    {
        kavro::testing::DescriptorsRunOut flood;
        store = mcp_store(context);
        {
            auto settings = store->settings.lock();
            EXPECT_EQ(*settings, McpSettings{});
            ASSERT_TRUE(store->settings_unread);
            EXPECT_EQ(*store->settings_unread, "Too many open files");
            EXPECT_EQ(store->save_settings_now(*settings).message(), "Too many open files");
        }
        {
            auto held = store->routing_policy.lock();
            EXPECT_TRUE(held->customRules.empty());
            EXPECT_EQ(store->save_policy(*held).message(), "Too many open files");
        }
        EXPECT_EQ(mcp_state_view(context).message(), "Too many open files");
        // An agent's request is audited in memory; its save waits for the file to be read.
        append_audit_entry(*store, "a", "t", "ok", "during the flood", std::nullopt);
        store->flush_settings();
    }
    EXPECT_EQ(read_file(file()), settings_before);
    EXPECT_EQ(read_file(dir_ / "custom-routing.json"), policy_before);
    EXPECT_TRUE(kept_copies().empty());

    // The next use of the store reads both files.
    EXPECT_EQ(mcp_store(context), store);
    EXPECT_EQ(*store->settings.copy(), mine);
    EXPECT_EQ(*store->routing_policy.copy(), policy);
    ASSERT_TRUE(mcp_state_view(context));
    append_audit_entry(*store, "a", "t", "ok", "after the flood", std::nullopt);
    store->flush_settings();
    auto saved = parse_mcp_settings(read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enabled);
    ASSERT_EQ(saved->auditLog.size(), 1u);
    EXPECT_EQ(saved->auditLog[0].summary, "after the flood");
}

namespace {

std::vector<std::string> summaries(McpStore& store) {
    std::vector<std::string> out;
    const auto log = store.settings.copy()->auditLog;
    for (const auto& entry : log) out.push_back(entry.summary);
    return out;
}

// As if the minute of every entry counting its repetitions were over.
void end_the_minute(McpStore& store) {
    auto settings = store.settings.lock();
    for (auto& [key, fold] : store.audit_folds) fold.started_at -= kAuditFoldSeconds;
}

}  // namespace

TEST_F(McpStoreTest, OnlyOutcomesAlikeInAllButTheirTimeFoldForAMinute) {
    auto store = load();
    const auto append = [&](std::string_view actor, std::string_view tool, std::string_view status,
                            std::string_view summary, std::optional<std::uint64_t> version = std::nullopt) {
        append_audit_entry(*store, actor, tool, status, summary, version);
    };
    append("user", "set_mcp_enabled", "ok", "开启");
    append("user", "set_mcp_enabled", "ok", "开启");  // the user's own actions never fold
    for (int i = 0; i < 50; ++i) append("甲", "get_vpn_status", "ok", "读取 VPN 状态（connected=false）", 1);
    // Another summary, another policy version, another agent: each a record of its own.
    append("甲", "get_vpn_status", "ok", "读取 VPN 状态（connected=true）", 1);
    append("甲", "get_vpn_status", "ok", "读取 VPN 状态（connected=false）", 2);
    append("乙", "get_vpn_status", "ok", "读取 VPN 状态（connected=false）", 1);
    append("甲", "get_vpn_status", "ok", "读取 VPN 状态（connected=false）", 1);
    EXPECT_EQ(summaries(*store), (std::vector<std::string>{
                                     "读取 VPN 状态（connected=false）",
                                     "读取 VPN 状态（connected=false）",
                                     "读取 VPN 状态（connected=true）",
                                     "读取 VPN 状态（connected=false）（此后 60 秒内同类结果共 51 次）",
                                     "开启",
                                     "开启",
                                 }));
    const auto reads = store->settings.copy()->auditLog;
    EXPECT_EQ(reads[0].actor, "乙");
    EXPECT_EQ(reads[1].policyVersion, 2u);
    EXPECT_EQ(reads[3].policyVersion, 1u);
    EXPECT_TRUE(reads[3].id.ends_with("_3"));

    // Errors fold only with the same text: the codes alone do not make them alike, and every name
    // an agent gives an unknown tool is a failure of its own.
    append("甲", "get_vpn_status", "error", "INSUFFICIENT_SCOPE: 一");
    append("甲", "get_vpn_status", "error", "INSUFFICIENT_SCOPE: 一");
    append("甲", "get_vpn_status", "error", "INSUFFICIENT_SCOPE: 二");
    append("甲", "tool_1", "error", "UNKNOWN_TOOL: 未知的 MCP 工具 'tool_1'。");
    append("甲", "tool_2", "error", "UNKNOWN_TOOL: 未知的 MCP 工具 'tool_2'。");
    append("甲", "tool_1", "error", "UNKNOWN_TOOL: 未知的 MCP 工具 'tool_1'。");
    const auto errors = summaries(*store);
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.begin() + 4),
              (std::vector<std::string>{
                  "UNKNOWN_TOOL: 未知的 MCP 工具 'tool_2'。",
                  "UNKNOWN_TOOL: 未知的 MCP 工具 'tool_1'。（此后 60 秒内同类结果共 2 次）",
                  "INSUFFICIENT_SCOPE: 二",
                  "INSUFFICIENT_SCOPE: 一（此后 60 秒内同类结果共 2 次）",
              }));

    // What changes the connection or the routing is never folded nor changed afterwards, even when
    // it reads exactly like the call before; its failures fold like any other.
    const auto before = store->settings.copy()->auditLog;
    append("甲", "apply_routing_rules", "ok", "已应用分流方案 plan_a", 5);
    append("甲", "apply_routing_rules", "ok", "已应用分流方案 plan_b", 6);
    append("甲", "rollback_routing_rules", "ok", "已回滚至安全快照 s -> 当前策略版本 v7", 7);
    append("甲", "rollback_routing_rules", "ok", "已回滚至安全快照 s -> 当前策略版本 v7", 7);
    append("甲", "connect_vpn", "ok", "连接 VPN 节点 a");
    append("甲", "connect_vpn", "ok", "连接 VPN 节点 a");
    append("甲", "disconnect_vpn", "pending_confirmation",
           "请求断开 VPN（超出预授权，等待用户在客户端确认）");
    append("甲", "disconnect_vpn", "pending_confirmation",
           "请求断开 VPN（超出预授权，等待用户在客户端确认）");
    append("甲", "apply_routing_rules", "auto_rollback", "自动回滚", 8);
    append("甲", "apply_routing_rules", "auto_rollback", "自动回滚", 8);
    append("甲", "connect_vpn", "error", "连接状态不可用。");
    append("甲", "connect_vpn", "error", "连接状态不可用。");
    const auto log = store->settings.copy()->auditLog;
    ASSERT_EQ(log.size(), before.size() + 11);
    EXPECT_EQ(log[0].summary, "连接状态不可用。（此后 60 秒内同类结果共 2 次）");
    const std::vector<std::optional<std::uint64_t>> versions = {
        8, 8, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7, 7, 6, 5};
    for (std::size_t i = 0; i < versions.size(); ++i) {
        EXPECT_EQ(log[i + 1].policyVersion, versions[i]) << i;
        EXPECT_EQ(log[i + 1].summary.find("同类结果"), std::string::npos) << log[i + 1].summary;
    }
    EXPECT_EQ(log[10].summary, "已应用分流方案 plan_a");
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(log[i + 11], before[i]) << i;

    // A summary seen again within the minute counts into its entry; once the minute is over the
    // same outcome makes a new entry, which the next ones count.
    append("甲", "list_servers", "ok", "a");
    append("甲", "list_servers", "ok", "a");
    EXPECT_EQ(summaries(*store)[0], "a（此后 60 秒内同类结果共 2 次）");
    end_the_minute(*store);
    append("甲", "list_servers", "ok", "a");
    append("甲", "list_servers", "ok", "a");
    EXPECT_EQ(summaries(*store)[0], "a（此后 60 秒内同类结果共 2 次）");
    EXPECT_EQ(summaries(*store)[1], "a（此后 60 秒内同类结果共 2 次）");

    // The counts reach the file with the next save.
    store->flush_settings();
    EXPECT_EQ(parse_mcp_settings(read_file(file()))->auditLog, store->settings.copy()->auditLog);
}

TEST_F(McpStoreTest, AFoldedSummaryKeepsTheCountWithinTheLimit) {
    auto store = load();
    const std::string long_text(600, 'x');
    append_audit_entry(*store, "甲", "t", "ok", long_text, std::nullopt);
    append_audit_entry(*store, "甲", "t", "ok", long_text + "y", std::nullopt);
    const std::string summary = summaries(*store)[0];
    const std::string tail = "（此后 60 秒内同类结果共 2 次）";
    ASSERT_TRUE(summary.ends_with(tail)) << summary;
    std::size_t tail_characters = 0;
    for (const char c : tail) tail_characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Both summaries read alike once cut, so they are one outcome: the text is named once, cut to
    // leave room for the count.
    EXPECT_EQ(summary, std::string(480 - tail_characters, 'x') + tail);
}

TEST_F(McpStoreTest, AFullLogLosesTheOldestEntryOfWhoeverHoldsTheMostPlaces) {
    auto store = load();
    for (int i = 0; i < 5; ++i)
        append_audit_entry(*store, "user", "create_mcp_agent", "ok", "用户 " + std::to_string(i),
                           std::nullopt);
    for (int i = 0; i < 10; ++i)
        append_audit_entry(*store, "甲", "tool_" + std::to_string(i), "ok", "甲 " + std::to_string(i),
                           std::nullopt);
    // Distinct outcomes that no fold can merge.
    for (int i = 0; i < 300; ++i)
        append_audit_entry(*store, "乙", "tool_" + std::to_string(i), "ok", "乙 " + std::to_string(i),
                           std::nullopt);
    const auto log = store->settings.copy()->auditLog;
    ASSERT_EQ(log.size(), kAuditLogLimit);
    std::map<std::string, int> held;
    for (const auto& entry : log) ++held[entry.actor];
    EXPECT_EQ(held["user"], 5);
    EXPECT_EQ(held["甲"], 10);
    EXPECT_EQ(held["乙"], 85);
    EXPECT_EQ(log.front().summary, "乙 299");
    EXPECT_EQ(log[84].summary, "乙 215");
    EXPECT_EQ(log.back().summary, "用户 0");

    // Once the flooding agent holds no more places than another, the oldest of those two leaves.
    for (int i = 0; i < 80; ++i)
        append_audit_entry(*store, "丙", "tool_" + std::to_string(i), "ok", "丙 " + std::to_string(i),
                           std::nullopt);
    held.clear();
    const auto later = store->settings.copy()->auditLog;
    for (const auto& entry : later) ++held[entry.actor];
    EXPECT_EQ(held["user"], 5);
    EXPECT_EQ(held["甲"], 10);
    EXPECT_EQ(held["乙"] + held["丙"], 85);
    EXPECT_LE(held["乙"] > held["丙"] ? held["乙"] - held["丙"] : held["丙"] - held["乙"], 1);
}

TEST_F(McpStoreTest, RefusalEntriesNameTheLatestDistinctCauses) {
    auto store = load();
    EXPECT_TRUE(append_refused_request(*store, "unknown", "http_guard",
                                       "FORBIDDEN_ORIGIN: 来自（https://a.example）"));
    EXPECT_FALSE(append_refused_request(*store, "unknown", "http_guard",
                                        "FORBIDDEN_ORIGIN: 来自（https://b.example）"));
    EXPECT_FALSE(append_refused_request(*store, "unknown", "http_guard",
                                        "FORBIDDEN_ORIGIN: 来自（https://c.example）"));
    EXPECT_FALSE(append_refused_request(*store, "unknown", "http_guard",
                                        "FORBIDDEN_ORIGIN: 来自（https://d.example）"));
    EXPECT_TRUE(append_refused_request(*store, "unknown", "http_guard", "FORBIDDEN_HOST: h"));
    EXPECT_EQ(summaries(*store),
              (std::vector<std::string>{
                  "FORBIDDEN_HOST: h",
                  "FORBIDDEN_ORIGIN: 来自（https://d.example）；FORBIDDEN_ORIGIN: 来自（https://c.example）；"
                  "FORBIDDEN_ORIGIN: 来自（https://b.example）（此后 60 秒内同类请求共被拒绝 4 次）"}));
}
