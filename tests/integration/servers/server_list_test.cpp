// The native server list against a real account endpoint on 127.0.0.1.
#include "servers/server_list.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/mcp_store.h"
#include "core/desktop_state.h"
#include "core/storage.h"
#include "mcp/tools/tool_executor.h"
#include "servers/subscription_store.h"
#include "support/eventually.h"
#include "support/test_http_server.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::chrono_literals;

namespace {

const Json kAccountNodes = *parse_json(R"([{"id":"a1","name":"Tokyo"},{"id":"a2","name":"Osaka"}])");

class ServerList : public AppFixture {
  protected:
    ServerList() : resources_env_("KAVRO_RESOURCE_DIR", (home_.path / "resources").string()) {
        write_file(home_.path / "resources" / "app-config.json",
                   R"({"apiBaseUrl": ")" + account_.base_url() + R"(/tiko-api"})");
    }

    std::vector<Json> fetch() {
        return run_sync(ctx().runtime().executor(), fetch_server_list(ctx(), data_dir(), *ctx().state()));
    }
    std::vector<Json> cache() { return *ctx().state()->last_nodes.copy(); }
    void sign_in() { ASSERT_TRUE(call("set_session", {{"token", "tok-123"}})); }
    void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
        test::ScriptedResponse r;
        r.status = status;
        r.body = std::move(body);
        r.delay = delay;
        account_.route("/tiko-api/api/client/nodes", r);
    }

    test::TestHttpServer account_;
    ScopedEnv resources_env_;
};

std::vector<std::string> ids(const std::vector<Json>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.value("id", std::string("?")));
    return out;
}

}  // namespace

TEST_F(ServerList, DownloadsWithTheTokenAndCachesTheAnswer) {
    answer(200, dump_compact(Json{{"nodes", kAccountNodes}, {"other", 1}}));
    EXPECT_TRUE(fetch().empty());  // signed out: nothing asked
    EXPECT_TRUE(account_.requests().empty());

    sign_in();
    EXPECT_EQ(ids(fetch()), (std::vector<std::string>{"a1", "a2"}));
    ASSERT_EQ(account_.requests().size(), 1u);
    const auto request = account_.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/tiko-api/api/client/nodes");
    EXPECT_EQ(request.header("authorization"), "Bearer tok-123");
    EXPECT_EQ(Json(cache()), kAccountNodes);

    // A filled cache is used as it is, and the subscription's servers follow it.
    Json sub = Json::array(
        {Json{{"id", "abc"},
              {"outbounds",
               Json::array({Json{{"type", "trojan"}, {"server", "s.example"}, {"server_port", 443}}})}}});
    ASSERT_TRUE(save_subscription(ctx(), "https://s.example/", sub, std::nullopt, std::nullopt));
    EXPECT_EQ(ids(fetch()), (std::vector<std::string>{"a1", "a2", "direct:abc"}));
    EXPECT_EQ(account_.requests().size(), 1u);
}

TEST_F(ServerList, FailedAnswersLeaveTheCacheAlone) {
    sign_in();
    const std::pair<int, std::string> answers[] = {
        {401, R"({"nodes":[{"id":"x"}]})"}, {200, "<html><body>sign in</body></html>"},
        {200, R"({"nodes":{"id":"x"}})"},   {200, R"([{"id":"x"}])"},
        {302, R"({"nodes":[{"id":"x"}]})"},
    };
    for (const auto& [status, body] : answers) {
        answer(status, body);
        EXPECT_TRUE(fetch().empty()) << status << " " << body;
        EXPECT_TRUE(cache().empty());
    }
    EXPECT_EQ(account_.requests().size(), std::size(answers));

    // Too slow: the request is given up after its time-out.
    answer(200, dump_compact(Json{{"nodes", kAccountNodes}}), 20s);
    EXPECT_TRUE(fetch().empty());
    EXPECT_TRUE(cache().empty());
}

TEST_F(ServerList, CachedServersAvoidTheRequest) {
    answer(200, dump_compact(Json{{"nodes", kAccountNodes}}));
    sign_in();
    ASSERT_TRUE(ctx().state()->last_nodes.store({Json{{"id", "cached"}}}));
    EXPECT_EQ(ids(fetch()), std::vector<std::string>{"cached"});
    EXPECT_TRUE(account_.requests().empty());
}

// An agent's connect downloads the account's servers from a service that does not answer: the
// user's disconnect, the user's newer connect and the quit each end the download at once, well
// before its own time-out, and the agent is told that its connect was cancelled.
TEST_F(ServerList, AnAgentsConnectWaitingForTheListEndsAtADisconnectANewerConnectOrTheQuit) {
    answer(200, dump_compact(Json{{"nodes", kAccountNodes}}), 20s);
    sign_in();
    auto context = mcp_context(ctx());
    ASSERT_TRUE(context) << context.message();
    mcp_store(*context)->settings.lock()->enabled = true;
    McpAgent agent;
    agent.id = "agent_t";
    agent.name = "测试助手";
    agent.clientType = "cursor";
    agent.scopes = {"modify"};
    agent.permissions = AgentPermissions{true, true, false, false, true};

    enum class Ending { disconnect, connect, quit };
    for (const Ending ending : {Ending::disconnect, Ending::connect, Ending::quit}) {
        SCOPED_TRACE(static_cast<int>(ending));
        // The page's connect keeps the list it passes: the agent's connect has to download it again.
        ASSERT_TRUE(ctx().state()->last_nodes.store({}));
        const std::size_t asked = account_.requests().size();
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto agents_answer = answered->get_future();
        const auto connect = [](McpContext c, McpAgent a,
                                std::shared_ptr<std::promise<Result<Json>>> done) -> awaitable<void> {
            // Built before the call: GCC 12 cannot take a string literal into a coroutine's call.
            std::string tool = "connect_vpn";
            Json arguments{{"nodeId", "a1"}};
            done->set_value(
                co_await mcp_call_tool(std::move(c), std::move(a), std::move(tool), std::move(arguments)));
        };
        asio::co_spawn(ctx().runtime().executor(), connect(*context, agent, answered), asio::detached);
        ASSERT_TRUE(eventually([&] { return account_.requests().size() == asked + 1; }, 60s));

        const auto since = std::chrono::steady_clock::now();
        std::future<void> exit;
        switch (ending) {
            case Ending::disconnect:
                ASSERT_TRUE(call("disconnect"));
                break;
            case Ending::connect:
                // The page passes its list: nothing to download. Without an engine here, it fails on
                // its own once it has the connection.
                (void)call("connect", {{"nodeId", "a2"},
                                       {"smartSplit", false},
                                       {"token", "tok-123"},
                                       {"nodes", kAccountNodes},
                                       {"chainNodeId", nullptr}});
                break;
            case Ending::quit:
                exit = std::async(std::launch::async, [&] { app_->on_exit(); });
                break;
        }
        ASSERT_EQ(agents_answer.wait_for(60s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - since;
        auto r = agents_answer.get();
        EXPECT_EQ(r.message(), "CONNECT_CANCELLED");
        EXPECT_LT(took, kAccountNodesTimeout / 2);
        if (exit.valid()) {
            ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
            EXPECT_LT(std::chrono::steady_clock::now() - since, kAccountNodesTimeout / 2);
        }
        if (ending != Ending::connect) {
            EXPECT_TRUE(cache().empty());
        }
    }
}
