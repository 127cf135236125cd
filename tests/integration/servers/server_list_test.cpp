// The native server list against a real account endpoint on 127.0.0.1.
#include "servers/server_list.h"

#include <gtest/gtest.h>

#include "core/desktop_state.h"
#include "core/storage.h"
#include "servers/subscription_store.h"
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
