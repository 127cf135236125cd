/*
 * Drives the save, get and remove commands, and the functions beside them, against the fixture's
 * data directory, where one protected file holds the one subscription record. Records go in
 * through a save or are written directly, and come back either from the file or as the page's
 * view. The steps of a test build on that file, so their order matters. The refresh tests hand in
 * their own download coroutine, which lets them count downloads and change the store while one is
 * running. Node resolving and chain building are checked against the same record.
 */
#include "servers/subscription_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connection/subscription_removal.h"
#include "core/desktop_state.h"
#include "core/storage.h"
#include "servers/chain_proxy.h"
#include "servers/server_node.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

const char* kUrl = "https://Sub.Example/link?token=t";

// The password carries the id, "secret-abc" for "abc", so that a test can search the file on disk
// for it.
Json server(const char* id, const char* host) {
    return Json{{"id", id},
                {"name", std::string("Server ") + id},
                {"region", "JP"},
                {"outbounds", Json::array({Json{{"type", "trojan"},
                                                {"tag", "proxy"},
                                                {"server", host},
                                                {"server_port", 443},
                                                {"password", std::string("secret-") + id}}})}};
}

Json two_servers() {
    return Json::array({server("abc", "a.example"), server("def", "d.example")});
}

class SubscriptionStore : public AppFixture {
  protected:
    fs::path file() const { return data_dir() / "subscription.bin"; }

    Json stored() {
        auto record = load_subscription(ctx());
        // EXPECT lets the function go on after a failure, so the return must cope with a missing
        // record instead of dereferencing it.
        EXPECT_TRUE(record);
        return record ? *record : Json();
    }

    Json save(const Json& nodes, const Json& traffic = nullptr, const Json& expire_at = nullptr) {
        auto r = call("save_subscription",
                      {{"url", kUrl}, {"nodes", nodes}, {"traffic", traffic}, {"expireAt", expire_at}});
        // ASSERT macros return without a value and cannot be used in a function that returns Json,
        // hence EXPECT and the fallback below.
        EXPECT_TRUE(r) << r.message();
        return r ? *r : Json();
    }

    Json get(SubscriptionFiguresDownload download) {
        return run_sync(ctx().runtime().executor(), get_subscription(ctx(), std::move(download)));
    }

    // A download that counts its calls and answers `figures`.
    SubscriptionFiguresDownload counting(int& calls, std::optional<SubscriptionFigures> figures) {
        // `calls` is captured by reference and must outlive the returned function; `figures` is
        // copied, so the caller may pass a temporary.
        return
            [&calls, figures](std::string url) -> boost::asio::awaitable<std::optional<SubscriptionFigures>> {
                ++calls;
                EXPECT_EQ(url, kUrl);
                co_return figures;
            };
    }

    // Replaces the stored record with `record`, as an earlier refresh or edition may have left it.
    void store_record(const Json& record) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(write_protected_file(*ctx().protected_storage(), file(), record.dump()));
    }
};

// Throws while the lock is held, so that `held` is released by unwinding. Commands that need the
// field afterwards answer that the connection state is unavailable.
template <class T>
void poison(Guarded<T>& field) {
    try {
        // The lock needs a name: a temporary would be released at the end of this statement,
        // before the throw.
        auto held = field.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

TEST_F(SubscriptionStore, SaveShowsTheViewAndStoresProtectedCompactJson) {
    // Both figures are given, so by the rule of subscription_refresh_due no refresh is due, and
    // the later read must return exactly the view that the save returned.
    const Json traffic{{"upload", 1}, {"download", 2}, {"total", 10}};
    const Json view = save(two_servers(), traffic, 1900000000);
    EXPECT_EQ(json_at(view, {"configured"}), true);
    EXPECT_EQ(json_at(view, {"host"}), "sub.example");
    EXPECT_EQ(json_at(view, {"url"}), kUrl);
    EXPECT_EQ(json_at(view, {"traffic"}), traffic);
    EXPECT_EQ(json_at(view, {"expireAt"}), 1900000000);
    EXPECT_TRUE(json_at(view, {"updatedAt"}).is_string());
    EXPECT_EQ(json_at(view, {"nodes"}),
              Json::array({Json{{"id", "direct:abc"}, {"name", "Server abc"}, {"region", "JP"}},
                           Json{{"id", "direct:def"}, {"name", "Server def"}, {"region", "JP"}}}));
    EXPECT_EQ(*call("get_subscription"), view);

    const std::string on_disk = read_file(file());
    EXPECT_EQ(on_disk.find("secret-abc"), std::string::npos);
    EXPECT_EQ(on_disk.find("a.example"), std::string::npos);
    const auto plain = read_protected_file(*ctx().protected_storage(), file());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, stored().dump());  // compact, keys in ascending order
    EXPECT_TRUE(plain->starts_with(
        R"({"expireAt":1900000000,"nodes":[{"id":"abc","name":"Server abc","outbounds":)"));
    // A save leaves this stamp out, so a record saved without figures is due for a refresh at the
    // next read.
    EXPECT_FALSE(stored().contains("userinfoCheckedAt"));
}

TEST_F(SubscriptionStore, RefusedSavesChangeNothing) {
    save(two_servers());
    // The raw bytes of the file, taken after a good save; each refused save below is held against
    // them.
    const std::string before = read_file(file());

    Json private_server = two_servers();
    // Only the second server is bad, so this also shows that the good one is not saved alone.
    private_server[1]["outbounds"][0]["server"] = "192.168.1.1";
    Json too_many = Json::array();
    for (int i = 0; i < 501; ++i) too_many.push_back(server("x", "x.example"));
    Json five_outbounds = two_servers();
    // Each copy is valid by itself; it is the count, one plus four, that gets the node refused.
    for (int i = 0; i < 4; ++i)
        five_outbounds[0]["outbounds"].push_back(json_at(five_outbounds, {0, "outbounds", 0}));

    const std::pair<Json, const char*> cases[] = {
        {Json::array(), "订阅线路数量无效。"},
        {too_many, "订阅线路数量无效。"},
        {five_outbounds, "订阅线路配置不完整。"},
        {private_server, "线路包含无效或非公网服务器地址。"},
    };
    for (const auto& [nodes, message] : cases) {
        EXPECT_EQ(call("save_subscription", {{"url", kUrl}, {"nodes", nodes}}).message(), message);
        EXPECT_EQ(read_file(file()), before);
    }
    // Arguments refused before anything is stored: no url, no nodes, a fractional expiry and a
    // negative one. Only the failure is checked here, not its wording.
    for (const Json& args : {Json{{"nodes", two_servers()}}, Json{{"url", kUrl}},
                             Json{{"url", kUrl}, {"nodes", two_servers()}, {"expireAt", 1.5}},
                             Json{{"url", kUrl}, {"nodes", two_servers()}, {"expireAt", -5}}}) {
        EXPECT_FALSE(call("save_subscription", args)) << args.dump();
        EXPECT_EQ(read_file(file()), before);
    }
}

TEST_F(SubscriptionStore, WithoutRecordTheViewIsEmpty) {
    const Json empty = *parse_json(
        R"({"configured":false,"expireAt":null,"host":"","nodes":[],"traffic":null,"updatedAt":null,"url":null})");
    EXPECT_EQ(*call("get_subscription"), empty);
    // A file that cannot be unprotected reads as no record at all: the view is the empty one, and
    // no error reaches the page.
    write_file(file(), "not protected at all");
    EXPECT_EQ(*call("get_subscription"), empty);
    EXPECT_FALSE(load_subscription(ctx()));
}

TEST_F(SubscriptionStore, RemoveForgetsItForGoodAndLeavesTheLegacyCopyAlone) {
    save(two_servers());
    const fs::path legacy = config_dir() / "Electron" / "subscription.bin";
    fs::create_directories(legacy.parent_path());
    // The copy has to be made while the record still exists. It is a complete record, so a read
    // that fell back to it would show the subscription as configured again.
    fs::copy_file(file(), legacy);

    ASSERT_TRUE(ctx().state()->active_connection_key.store(std::string("acc|")));
    EXPECT_EQ(*call("remove_subscription"), Json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(json_at((*call("get_subscription")), {"configured"}), false);
    EXPECT_FALSE(fs::exists(file()));  // the legacy copy was not adopted again
    EXPECT_TRUE(fs::exists(legacy));
    // Removing twice is no error: with the file already gone the answer is still ok.
    EXPECT_EQ(*call("remove_subscription"), Json({{"ok", true}}));

    // Removal needs the connection key, so it fails once the field is poisoned, even with no
    // record left to remove. This comes last because the calls above need the field intact.
    poison(ctx().state()->active_connection_key);
    EXPECT_EQ(call("remove_subscription").message(), "连接状态不可用。");
}

TEST_F(SubscriptionStore, ResolvesSubscriptionServersAndChains) {
    save(two_servers());
    // Neither a token nor a server list is passed: a "direct:" id is resolved from the stored
    // record alone.
    auto node = resolve_node(ctx(), "direct:abc", std::nullopt, {});
    ASSERT_TRUE(node) << node.message();
    // Under the id it was asked by, as the page and the agents name it.
    EXPECT_EQ(json_at(*node, {"id"}), "direct:abc");
    EXPECT_EQ(json_at(*node, {"proxyTag"}), "proxy");
    EXPECT_EQ(resolve_node(ctx(), "direct:zzz", "token", {}).message(),
              "订阅线路不存在，请重新导入订阅链接。");
    // The prefix is matched by case. "Direct:abc" is not taken for a subscription server, so the
    // missing token is what gets reported.
    EXPECT_EQ(resolve_node(ctx(), "Direct:abc", std::nullopt, {server("x", "x.example")}).message(),
              "登录状态已失效，请重新登录。");

    // The chosen server "abc" becomes the first outbound and "def" the second. The second names
    // "chain-entry" as its detour, and "chain-exit" is the tag that traffic is sent to.
    auto chain = build_chain_proxy(ctx(), *node, "direct:abc", std::string("direct:def"));
    ASSERT_TRUE(chain) << chain.message();
    EXPECT_EQ(json_at(*chain, {"proxyTag"}), "chain-exit");
    EXPECT_EQ(json_at(*chain, {"outbounds", 0, "server"}), "a.example");
    EXPECT_EQ(json_at(*chain, {"outbounds", 1, "server"}), "d.example");
    EXPECT_EQ(json_at(*chain, {"outbounds", 1, "detour"}), "chain-entry");

    // The same id that resolved above must fail now, so the record is looked up anew and not
    // remembered from the earlier call.
    ASSERT_TRUE(call("remove_subscription"));
    EXPECT_EQ(resolve_node(ctx(), "direct:abc", std::nullopt, {}).message(),
              "订阅线路不存在，请重新导入订阅链接。");
}

TEST(SubscriptionRefresh, DueOnlyWithAMissingFigureAndADayGone) {
    const std::uint64_t now = 1'000'000;
    // With now at 1,000,000 seconds, a check at 913,600 is 86,400 seconds old and due, while one
    // at 913,601 is a second short. A stamp in the future is not due; a plain unsigned subtraction
    // would wrap to a huge age there. Stamps that are not whole numbers count as 0, and without a
    // url in text form nothing is ever due.
    const std::pair<const char*, bool> cases[] = {
        {R"({"url":"https://s.example/","traffic":null,"expireAt":null})", true},
        {R"({"url":"https://s.example/","traffic":{"total":1}})", true},
        {R"({"url":"https://s.example/","expireAt":5})", true},
        {R"({"url":"https://s.example/","traffic":{"total":1},"expireAt":5})", false},
        {R"({"url":"https://s.example/","userinfoCheckedAt":913600})", true},  // exactly a day
        {R"({"url":"https://s.example/","userinfoCheckedAt":913601})", false},
        {R"({"url":"https://s.example/","userinfoCheckedAt":2000000})", false},  // a clock set back
        {R"({"url":"https://s.example/","userinfoCheckedAt":999999.0})", true},  // not a count: 0
        {R"({"url":"https://s.example/","userinfoCheckedAt":"999999"})", true},
        {R"({"url":7})", false},
        {R"({})", false},
        {R"(["url"])", false},
    };
    for (const auto& [record, due] : cases)
        EXPECT_EQ(subscription_refresh_due(*parse_json(record), now), due) << record;
}

TEST_F(SubscriptionStore, RefreshStoresTheFiguresOnceADay) {
    save(two_servers());
    // Kept for comparison: a refresh writes figures but must leave the time of the last save as it
    // was.
    const std::string updated_at = json_at(stored(), {"updatedAt"});

    int calls = 0;
    Json view = get(counting(calls, std::nullopt));  // a failed download changes nothing
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(json_at(view, {"traffic"}), nullptr);
    // Without a stamp the failed attempt does not start the day's wait, which is why the next read
    // downloads again and brings the count to 2.
    EXPECT_FALSE(stored().contains("userinfoCheckedAt"));

    view = get(counting(calls, SubscriptionFigures{Json{{"total", 9}}, 1900000000}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(json_at(view, {"traffic"}), Json({{"total", 9}}));
    EXPECT_EQ(json_at(view, {"expireAt"}), 1900000000);
    EXPECT_EQ(json_at(stored(), {"traffic"}), Json({{"total", 9}}));
    // The type matters: a floating or text stamp would count as 0 and make every read with a
    // missing figure download again.
    EXPECT_TRUE(json_at(stored(), {"userinfoCheckedAt"}).is_number_unsigned());
    EXPECT_EQ(json_at(stored(), {"updatedAt"}), updated_at);
    EXPECT_EQ(json_at(stored(), {"nodes"}).size(), 2u);

    // Figures complete: never again.
    get(counting(calls, std::nullopt));
    EXPECT_EQ(calls, 2);

    // A refresh that found no figures waits a day before the next download.
    Json record = stored();
    // The stamp from the refresh moments ago stays in the record, so a figure is missing but the
    // day has not passed.
    record["traffic"] = nullptr;
    store_record(record);
    get(counting(calls, std::nullopt));
    EXPECT_EQ(calls, 2);
    // A stamp of 0 lies far more than a day back, so the same record is due again.
    record["userinfoCheckedAt"] = 0;
    store_record(record);
    get(counting(calls, std::nullopt));
    EXPECT_EQ(calls, 3);
}

TEST_F(SubscriptionStore, RefreshNeverUndoesASaveOrARemoval) {
    save(two_servers());
    const SubscriptionFigures figures{Json{{"total", 9}}, 5};

    // A new save lands while the refresh of the old record downloads.
    Json view = get([&](std::string) -> boost::asio::awaitable<std::optional<SubscriptionFigures>> {
        // This runs after the old record was found due and before its figures are written, which
        // is the window the test is about.
        Json one = Json::array({server("new", "n.example")});
        EXPECT_TRUE(save_subscription(ctx(), "https://other.example/", one, std::nullopt, std::nullopt));
        // These figures belong to the old url. Writing them would either mix them into the new
        // record or bring the old one back.
        co_return figures;
    });
    EXPECT_EQ(json_at(stored(), {"url"}), "https://other.example/");
    EXPECT_EQ(json_at(stored(), {"traffic"}), nullptr);
    EXPECT_FALSE(stored().contains("userinfoCheckedAt"));
    EXPECT_EQ(json_at(view, {"url"}), "https://other.example/");

    // The subscription is removed while the refresh downloads.
    view = get([&](std::string) -> boost::asio::awaitable<std::optional<SubscriptionFigures>> {
        // The record saved above has no figures and no stamp, so this read downloads too. Storing
        // the figures after the removal would create the file again.
        auto removed = co_await remove_subscription(ctx());
        EXPECT_TRUE(removed);
        co_return figures;
    });
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(json_at(view, {"configured"}), false);
}
