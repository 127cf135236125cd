#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app_fixture.h"
#include "core/command_args.h"
#include "util/async.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

// One argument kind applied to one argument object: the answer's text, or "ok:<value>".
template <class F>
std::string take(const Json& object, F&& kind) {
    CommandArgs args("cmd", object);
    auto r = kind(args);
    if (!r) return r.message();
    return "ok";
}

}  // namespace

TEST(CommandArgs, RequiredAndOptionalKinds) {
    auto text = [](const CommandArgs& a) { return a.text("k"); };
    auto boolean = [](const CommandArgs& a) { return a.boolean("k"); };
    auto port = [](const CommandArgs& a) { return a.optional_port("k"); };
    auto count = [](const CommandArgs& a) { return a.optional_count("k"); };
    auto texts = [](const CommandArgs& a) { return a.list_of_texts("k"); };
    auto values = [](const CommandArgs& a) { return a.list_of_values("k"); };
    auto opt_text = [](const CommandArgs& a) { return a.optional_text("k"); };
    auto opt_bool = [](const CommandArgs& a) { return a.optional_boolean("k"); };

    const std::string missing = "command cmd missing required key k";
    EXPECT_EQ(take(Json::object(), text), missing);
    EXPECT_EQ(take(Json{{"k", nullptr}}, text),
              "invalid args `k` for command `cmd`: invalid type: null, expected a string");
    EXPECT_EQ(take(Json{{"k", "v"}, {"extra", 1}}, text), "ok");
    EXPECT_EQ(take(Json{{"k", "yes"}}, boolean),
              "invalid args `k` for command `cmd`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(take(Json::object(), boolean), missing);

    EXPECT_EQ(take(Json::object(), port), "ok");
    EXPECT_EQ(take(Json{{"k", nullptr}}, port), "ok");
    EXPECT_EQ(take(Json{{"k", 65535}}, port), "ok");
    EXPECT_EQ(take(Json{{"k", 70000}}, port),
              "invalid args `k` for command `cmd`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(take(Json{{"k", -1}}, port),
              "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u16");
    EXPECT_EQ(take(Json{{"k", "80"}}, port),
              "invalid args `k` for command `cmd`: invalid type: string \"80\", expected u16");

    EXPECT_EQ(take(Json{{"k", 1.5}}, count),
              "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(take(Json{{"k", -5}}, count),
              "invalid args `k` for command `cmd`: invalid value: integer `-5`, expected u64");
    EXPECT_EQ(take(Json{{"k", 18446744073709551615ull}}, count), "ok");

    EXPECT_EQ(take(Json{{"k", {"a", "b"}}}, texts), "ok");
    EXPECT_EQ(take(Json{{"k", {"a", 1}}}, texts),
              "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(take(Json{{"k", nullptr}}, values),
              "invalid args `k` for command `cmd`: invalid type: null, expected a sequence");
    EXPECT_EQ(take(Json{{"k", Json::array()}}, values), "ok");

    EXPECT_EQ(take(Json{{"k", nullptr}}, opt_text), "ok");
    EXPECT_EQ(take(Json{{"k", 3}}, opt_text),
              "invalid args `k` for command `cmd`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(take(Json{{"k", "true"}}, opt_bool),
              "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean");

    // Not an object at all: every key is missing.
    EXPECT_EQ(take(Json::array(), text), missing);
}

TEST(CommandArgs, OptionalValues) {
    Json object = {{"v", {{"a", 1}}}, {"n", nullptr}};
    CommandArgs args("create_mcp_agent", object);
    EXPECT_EQ(*args.optional_value("v"), Json({{"a", 1}}));
    EXPECT_FALSE(args.optional_value("n")->has_value());
    EXPECT_FALSE(args.optional_value("absent")->has_value());
    EXPECT_EQ(&args.arguments(), &object);
}

TEST(CommandTable, FortyOneNamesSixteenOnTheMainThread) {
    std::set<std::string_view> names;
    int main = 0;
    for (const auto& c : kPageCommands) {
        names.insert(c.name);
        if (c.runs == CommandRuns::Main) ++main;
    }
    EXPECT_EQ(names.size(), 41u);
    EXPECT_EQ(main, 16);
}

using Dispatch = AppFixture;

TEST_F(Dispatch, UnknownNamesAreNotHandled) {
    for (const char* name : {"Close", "close ", "", "get_session\n", "no_such_command"}) {
        bool answered = false;
        EXPECT_FALSE(app_->dispatcher().invoke(name, Json::object(), [&](Result<Json>) { answered = true; }))
            << name;
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(Dispatcher::not_found_text("Close"), "Command Close not found");
}

TEST_F(Dispatch, WindowCommandsReachTheHost) {
    EXPECT_EQ(*call("close"), Json(nullptr));
    EXPECT_EQ(*call("minimize"), Json(nullptr));
    EXPECT_EQ(host_.hides, 1);
    EXPECT_EQ(host_.minimizes, 1);
    host_.window_failure = "window is gone";
    EXPECT_EQ(call("close").message(), "window is gone");
    EXPECT_EQ(call("minimize").message(), "window is gone");

    EXPECT_EQ(*call("exit_app"), Json(nullptr));
    EXPECT_EQ(host_.exit_codes, std::vector<int>{0});
}

// A hidden window comes back only through the tray icon: without a tray host, close minimises.
TEST_F(Dispatch, CloseHidesOnlyWhileATrayHostShowsTheIcon) {
    EXPECT_EQ(*call("get_tray_available"), Json(true));
    EXPECT_EQ(*call("close"), Json(nullptr));
    EXPECT_EQ(host_.hides, 1);
    EXPECT_EQ(host_.minimizes, 0);

    host_.tray = false;
    EXPECT_EQ(*call("get_tray_available"), Json(false));
    EXPECT_EQ(*call("close"), Json(nullptr));
    EXPECT_EQ(host_.hides, 1);
    EXPECT_EQ(host_.minimizes, 1);
    host_.window_failure = "window is gone";
    EXPECT_EQ(call("close").message(), "window is gone");
}

// The host shows a text of its own where the page cannot, in the language the page last named.
TEST_F(Dispatch, TheTraysLanguageReachesTheHostAsThePagesLanguage) {
    EXPECT_EQ(*call("set_tray_language", Json{{"lang", "de"}}), Json(nullptr));
    EXPECT_EQ(*call("set_tray_language", Json{{"lang", " ZH-TW "}}), Json(nullptr));
    EXPECT_FALSE(call("set_tray_language", Json{{"lang", 5}}));
    EXPECT_FALSE(call("set_tray_language"));
    EXPECT_EQ(host_.page_languages, (std::vector<std::string>{"de", " ZH-TW "}));
}

TEST_F(Dispatch, SessionCommandsCheckTheirArguments) {
    EXPECT_EQ(*call("get_session"), Json(nullptr));
    EXPECT_EQ(call("set_session", Json{{"token", 5}}).message(),
              "invalid args `token` for command `set_session`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(call("set_session").message(), "command set_session missing required key token");
    EXPECT_EQ(call("set_session", Json{{"token", ""}}).message(), "登录状态格式无效。");
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
    EXPECT_EQ(*call("set_session", Json{{"token", "t"}, {"extra", true}}), Json(nullptr));
    EXPECT_EQ(*call("get_session"), Json("t"));
    EXPECT_EQ(*call("clear_session"), Json(nullptr));
    EXPECT_EQ(*call("get_session"), Json(nullptr));
}

TEST_F(Dispatch, TasksRunOnTheRuntimeAndAnswerTheirArgumentErrorsThere) {
    Dispatcher d(ctx());
    std::atomic<int> started{0};
    d.add_task("disconnect", [&](AppContext&, const CommandArgs& args) -> awaitable<Result<Json>> {
        ++started;
        auto mode = args.text("mode");
        if (!mode) co_return std::move(mode).error();
        co_await sleep_for(std::chrono::milliseconds(1));
        co_return Json{{"mode", *mode}, {"thread_differs", true}};
    });

    const auto caller = std::this_thread::get_id();
    std::promise<std::pair<Result<Json>, std::thread::id>> good, bad;
    ASSERT_TRUE(d.invoke("disconnect", Json{{"mode", "tun"}}, [&](Result<Json> r) {
        good.set_value({std::move(r), std::this_thread::get_id()});
    }));
    ASSERT_TRUE(d.invoke("disconnect", Json::object(), [&](Result<Json> r) {
        bad.set_value({std::move(r), std::this_thread::get_id()});
    }));
    auto g = good.get_future().get();
    auto b = bad.get_future().get();
    EXPECT_EQ(g.first->at("mode"), "tun");
    EXPECT_NE(g.second, caller);
    EXPECT_EQ(b.first.message(), "command disconnect missing required key mode");
    EXPECT_EQ(started, 2);
}

TEST_F(Dispatch, ABodyThatThrowsAnswersInsteadOfEndingTheProgram) {
    Dispatcher d(ctx());
    d.add_main("get_tunnel_mode", [](AppContext&, const CommandArgs&) -> Result<Json> {
        return Json(Json::object().at("missing"));  // throws out_of_range
    });
    d.add_task("get_mcp_state", [](AppContext&, const CommandArgs&) -> awaitable<Result<Json>> {
        co_return Json(Json::array().at(3));
    });
    std::promise<Result<Json>> sync_answer, task_answer;
    ASSERT_TRUE(
        d.invoke("get_tunnel_mode", {}, [&](Result<Json> r) { sync_answer.set_value(std::move(r)); }));
    ASSERT_TRUE(d.invoke("get_mcp_state", {}, [&](Result<Json> r) { task_answer.set_value(std::move(r)); }));
    EXPECT_FALSE(sync_answer.get_future().get());
    EXPECT_FALSE(task_answer.get_future().get());
}

TEST(DispatchRegistration, NamesOutsideTheTableOrOfTheOtherKindAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RecordingHost host;
    auto app = Application::create(host);
    Dispatcher d(app->context());
    auto body = [](AppContext&, const CommandArgs&) -> Result<Json> { return Json(nullptr); };
    EXPECT_DEATH(d.add_main("not_a_command", body), "not a command of the page");
    EXPECT_DEATH(d.add_main("connect", body), "runs elsewhere");
    d.add_main("get_vpn_status", body);
    EXPECT_DEATH(d.add_main("get_vpn_status", body), "registered twice");
}
