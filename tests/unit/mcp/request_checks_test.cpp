// The two checks in front of every request: the Host/Origin guard and token authentication.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agents/agent_tokens.h"
#include "agents/mcp_store.h"
#include "core/file_helpers.h"
#include "mcp/agent_auth.h"
#include "mcp/request_guard.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using Headers = std::unordered_map<std::string, std::string>;

namespace {

std::string guard(const Headers& headers) {
    auto r = guard_local_request(headers);
    return r ? std::string("ok") : r.message();
}

}  // namespace

TEST(McpRequestGuard, HostAndOrigin) {
    const std::pair<Headers, std::string> cases[] = {
        {{{"host", "127.0.0.1"}}, "ok"},
        {{{"host", "127.0.0.1:38410"}}, "ok"},
        {{{"host", "LocalHost:1"}}, "ok"},
        {{{"host", "[::1]"}}, "ok"},
        {{{"host", "[::1]:38410"}}, "ok"},
        {{}, "MISSING_HOST: 缺少 Host 请求头。"},
        {{{"origin", "null"}}, "MISSING_HOST: 缺少 Host 请求头。"},
        {{{"host", ""}}, "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（），防范 DNS Rebinding 攻击。"},
        {{{"host", "127.0.0.2"}},
         "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（127.0.0.2），防范 DNS Rebinding 攻击。"},
        {{{"host", "localhost.:80"}},
         "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（localhost.:80），防范 DNS Rebinding 攻击。"},
        {{{"host", "kavro.localhost"}},
         "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（kavro.localhost），防范 DNS Rebinding 攻击。"},
        {{{"host", "Evil.Example:38410"}},
         "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（Evil.Example:38410），防范 DNS Rebinding 攻击。"},
        {{{"host", "[::2]"}}, "FORBIDDEN_HOST: 拒绝非本机 Host 请求头（[::2]），防范 DNS Rebinding 攻击。"},
        {{{"host", "localhost"}, {"origin", ""}}, "ok"},
        {{{"host", "localhost"}, {"origin", "   "}}, "ok"},
        {{{"host", "localhost"}, {"origin", "NuLl"}},
         "FORBIDDEN_ORIGIN: 拒绝沙箱或文件页面 Origin: null 请求。"},
        {{{"host", "localhost"}, {"origin", "kavro.localhost"}},
         "FORBIDDEN_ORIGIN: 非法的 Origin 请求头（kavro.localhost）。"},
        {{{"host", "localhost"}, {"origin", "kavro://kavro.localhost"}}, "ok"},
        {{{"host", "localhost"}, {"origin", "http://KAVRO.localhost:5173"}}, "ok"},
        {{{"host", "localhost"}, {"origin", "http://localhost:3000"}},
         "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（http://localhost:3000）的跨站请求。"},
        {{{"host", "localhost"}, {"origin", "http://127.0.0.1"}},
         "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（http://127.0.0.1）的跨站请求。"},
        {{{"host", "localhost"}, {"origin", "file:///tmp/x.html"}},
         "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（file:///tmp/x.html）的跨站请求。"},
        {{{"host", "localhost"}, {"origin", "https://evil.kavro.localhost"}},
         "FORBIDDEN_ORIGIN: 拒绝来自外部网页 Origin（https://evil.kavro.localhost）的跨站请求。"},
    };
    for (const auto& [headers, expected] : cases) {
        std::string shown;
        for (const auto& [k, v] : headers) shown += k + "=" + v + " ";
        EXPECT_EQ(guard(headers), expected) << shown;
    }
}

namespace {

class McpAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = load_mcp_state(home_.path / "data", io_.get_executor());
        auto settings = store_->settings.lock();
        settings->enabled = true;
        settings->agents.push_back(agent("agent_new", "New", newer_token_));
        settings->agents.push_back(agent("agent_revoked", "Gone", revoked_token_));
        settings->agents.back().revokedAt = 5;
    }

    static McpAgent agent(std::string id, std::string name, const std::string& token) {
        McpAgent a;
        a.id = std::move(id);
        a.name = std::move(name);
        a.tokenHash = sha256_hex(token);
        a.tokenPreview = token.substr(0, 14) + "...";
        a.scopes = {"read"};
        return a;
    }

    std::string auth(const Headers& headers) {
        auto r = authenticate_mcp_request(*store_, headers);
        return r ? "agent " + r->id : r.message();
    }

    kavro::testing::TempDir home_{"mcp-auth"};
    boost::asio::io_context io_;
    std::shared_ptr<McpStore> store_;
    std::string newer_token_ = "kavro_mcp_" + std::string(64, 'a');
    std::string revoked_token_ = "kavro_mcp_" + std::string(64, 'b');
};

}  // namespace

TEST_F(McpAuthTest, TokenSourcesPrefixesAndRefusals) {
    const std::string t = newer_token_;
    const std::pair<Headers, std::string> cases[] = {
        {{}, "MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。"},
        {{{"authorization", "Bearer " + t}}, "agent agent_new"},
        {{{"authorization", "bearer " + t}}, "agent agent_new"},
        {{{"authorization", t}}, "agent agent_new"},
        {{{"authorization", "Bearer   " + t + " \t"}}, "agent agent_new"},
        {{{"x-kavro-mcp-token", "Bearer " + t}}, "agent agent_new"},
        {{{"x-kavro-mcp-token", t}}, "agent agent_new"},
        {{{"authorization", "BEARER " + t}}, "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
        {{{"authorization", "Bearer"}}, "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
        {{{"authorization", "   "}}, "EMPTY_TOKEN: 访问凭证不能为空。"},
        {{{"authorization", "Bearer "}}, "EMPTY_TOKEN: 访问凭证不能为空。"},
        {{{"authorization", ""}, {"x-kavro-mcp-token", t}}, "EMPTY_TOKEN: 访问凭证不能为空。"},
        {{{"authorization", "Bearer wrong"}, {"x-kavro-mcp-token", t}},
         "INVALID_TOKEN: 未知的 Agent 访问凭证。"},
        {{{"authorization", "Bearer " + revoked_token_}},
         "REVOKED_TOKEN: Agent 'Gone' 的访问凭证已被用户撤销。"},
    };
    for (const auto& [headers, expected] : cases) {
        std::string shown;
        for (const auto& [k, v] : headers) shown += k + "=" + v + " ";
        EXPECT_EQ(auth(headers), expected) << shown;
    }
}

TEST_F(McpAuthTest, SwitchedOffRefusesEveryTokenButStillAsksForOne) {
    store_->settings.lock()->enabled = false;
    EXPECT_EQ(auth({}), "MISSING_TOKEN: 缺少 Authorization: Bearer <token> 请求头。");
    EXPECT_EQ(auth({{"authorization", "Bearer " + newer_token_}}), "MCP_DISABLED: 本地 MCP 服务未开启。");
    EXPECT_EQ(auth({{"authorization", "Bearer nonsense"}}), "MCP_DISABLED: 本地 MCP 服务未开启。");
}

TEST_F(McpAuthTest, SuccessRecordsTheLastUseInMemoryAndFile) {
    const auto before = unix_now_seconds();
    auto agent = authenticate_mcp_request(*store_, {{"authorization", "Bearer " + newer_token_}});
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->lastUsedAt);
    EXPECT_GE(*agent->lastUsedAt, before);
    EXPECT_EQ(store_->settings.copy()->agents[0].lastUsedAt, agent->lastUsedAt);
    store_->flush_settings();
    auto saved = parse_mcp_settings(kavro::testing::read_file(home_.path / "data" / "mcp-config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->agents[0].lastUsedAt, agent->lastUsedAt);
    // A revoked agent's refusal changes nothing.
    EXPECT_FALSE(authenticate_mcp_request(*store_, {{"authorization", revoked_token_}}));
    EXPECT_FALSE(store_->settings.copy()->agents[1].lastUsedAt);
}

TEST_F(McpAuthTest, PoisonedSettingsLock) {
    try {
        auto held = store_->settings.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(auth({{"authorization", newer_token_}}), "MCP 配置状态不可用。");
    // The token checks come first.
    EXPECT_EQ(auth({{"authorization", " "}}), "EMPTY_TOKEN: 访问凭证不能为空。");
}
