// The native server list against a real account endpoint on 127.0.0.1.
#include "servers/server_list.h"

#include <gtest/gtest.h>

#include <future>

#include "agents/mcp_store.h"
#include "app/exit_handler.h"
#include "core/desktop_state.h"
#include "core/storage.h"
#include "mcp/tools/tool_executor.h"
#include "servers/subscription_store.h"
#include "support/eventually.h"
#include "support/json_reads.h"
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

// A routing change made while not connected downloads the account's servers from a service that
// does not answer: the quit ends that download at once, well before the exit would cut the change,
// and the change answers once, as one the quit cut short (an apply put back, a rollback or a removal
// saved), which is what the policy file then holds.
TEST_F(ServerList, ARoutingChangeWaitingForTheListEndsAtTheQuit) {
    enum class Change { page_apply, page_removal, page_rollback, agent_apply, agent_rollback };
    McpAgent agent;
    agent.id = "agent_t";
    agent.name = "测试助手";
    agent.clientType = "cursor";
    agent.scopes = {"modify"};
    agent.permissions = AgentPermissions{true, true, true, true, true};
    const Json rule{{"ruleType", "domain"}, {"value", "kept.kavro.test"}, {"outbound", "proxy"}};
    // Servers an engine document can be built for.
    const Json nodes = *parse_json(R"([{"id":"a1","name":"Tokyo","outbounds":[{"type":"vless","tag":"proxy",
        "server":"fast.kavro.test","server_port":443,"uuid":"6f1c1b4e-1111-4c2a-9a51-0a5d7c1e0001",
        "tls":{"enabled":true,"server_name":"fast.kavro.test"}}]}])");
    const auto rules_saved = [&] {
        auto policy = parse_json(read_file(data_dir() / "custom-routing.json"));
        return policy ? (*policy)["customRules"].size() : 0u;
    };

    // The engine that the changes check their documents with, and the domestic rule files.
    fs::copy(fs::path(KAVRO_BINARY_DIR) / "resources", home_.path / "resources",
             fs::copy_options::recursive | fs::copy_options::skip_existing);

    for (const Change change : {Change::page_apply, Change::page_removal, Change::page_rollback,
                                Change::agent_apply, Change::agent_rollback}) {
        SCOPED_TRACE(static_cast<int>(change));
        // A new start of the program for every quit.
        fs::remove(data_dir() / "custom-routing.json");
        app_.reset();
        app_ = Application::create(host_, options_);
        sign_in();
        auto context = mcp_context(ctx());
        ASSERT_TRUE(context) << context.message();
        mcp_store(*context)->settings.lock()->enabled = true;

        // One rule already in force, applied while the service still answered.
        answer(200, dump_compact(Json{{"nodes", nodes}}));
        auto first = call("preview_custom_routing", {{"operation", "add"}, {"rules", Json::array({rule})}});
        ASSERT_TRUE(first) << first.message();
        auto applied = call("apply_custom_routing", {{"planId", json_at(*first, {"planId"})}});
        ASSERT_TRUE(applied) << applied.message();
        ASSERT_EQ(rules_saved(), 1u);
        ASSERT_TRUE(ctx().state()->last_nodes.store({}));
        answer(200, dump_compact(Json{{"nodes", nodes}}), 20s);

        std::string command;
        Json args;
        switch (change) {
            case Change::page_apply:
            case Change::agent_apply: {
                Json more = rule;
                more["value"] = "more.kavro.test";
                auto plan =
                    call("preview_custom_routing", {{"operation", "add"}, {"rules", Json::array({more})}});
                ASSERT_TRUE(plan) << plan.message();
                if (change == Change::agent_apply) {
                    // The agent's own plan of the same change.
                    auto policy = mcp_store(*context)->routing_policy.lock();
                    auto& pending = policy->pendingPlans.at(json_at(*plan, {"planId"}).get<std::string>());
                    pending.agentId = agent.id;
                    pending.userApproved = true;
                }
                command = change == Change::page_apply ? "apply_custom_routing" : "apply_routing_rules";
                args = {{"planId", json_at(*plan, {"planId"})}};
                break;
            }
            case Change::page_removal:
                command = "remove_custom_rule";
                args = {{"ruleId", mcp_store(*context)->routing_policy.copy()->customRules.at(0).id}};
                break;
            case Change::page_rollback:
                command = "rollback_custom_routing";
                args = Json::object();
                break;
            case Change::agent_rollback:
                command = "rollback_routing_rules";
                args = Json::object();
                break;
        }
        const bool by_agent = change == Change::agent_apply || change == Change::agent_rollback;
        const std::size_t asked = account_.requests().size();
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto changed = answered->get_future();
        if (by_agent) {
            const auto run = [](McpContext c, McpAgent a, std::string tool, Json arguments,
                                std::shared_ptr<std::promise<Result<Json>>> done) -> awaitable<void> {
                done->set_value(co_await mcp_call_tool(std::move(c), std::move(a), std::move(tool),
                                                       std::move(arguments)));
            };
            asio::co_spawn(ctx().runtime().executor(), run(*context, agent, command, args, answered),
                           asio::detached);
        } else {
            ASSERT_TRUE(app_->dispatcher().invoke(
                command, args, [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
        }
        ASSERT_TRUE(eventually([&] { return account_.requests().size() == asked + 1; }, 60s));

        const auto since = std::chrono::steady_clock::now();
        auto exit = std::async(std::launch::async, [&] { app_->on_exit(); });
        ASSERT_EQ(changed.wait_for(60s), std::future_status::ready);
        const auto took = std::chrono::steady_clock::now() - since;
        ASSERT_EQ(exit.wait_for(60s), std::future_status::ready);
        const auto ended = std::chrono::steady_clock::now() - since;
        // Cut at the quit, not at the exit's cut after its wait for the calls under way.
        EXPECT_LT(took, kExitWaitForCommands / 2);
        EXPECT_LT(ended, kExitWaitForCommands / 2);

        const Result<Json> result = changed.get();
        ASSERT_FALSE(result) << *result;
        const bool undone = change == Change::page_apply || change == Change::agent_apply;
        EXPECT_NE(result.message().find(by_agent ? "APP_EXITING" : "KAVRO 正在退出"), std::string::npos)
            << result.message();
        if (!by_agent && !undone) {
            EXPECT_NE(result.message().find("已保存"), std::string::npos) << result.message();
        }
        EXPECT_EQ(rules_saved(), undone ? 1u : 0u) << result.message();
    }
}
