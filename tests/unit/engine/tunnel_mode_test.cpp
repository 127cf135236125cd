/*
 * Checks how the preferred tunnel mode is read from its small JSON file, changed by command and
 * reported next to the active mode. Commands go through the app's dispatcher, and the tests
 * compare both the answer and the bytes left on disk. The preference lives in the file and the
 * active mode in the shared state, so a change to one must leave the other alone. A valid change
 * waits for the connect lock; reading the mode and refusing a bad one do not.
 */
#include "engine/tunnel_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "core/desktop_state.h"
#include "unit/app/app_fixture.h"

using namespace kavro;
using namespace kavro::testing;
using namespace std::chrono_literals;

namespace {

class TunnelMode : public AppFixture {
  protected:
    fs::path mode_file() const { return data_dir() / "tunnel-mode.json"; }

    // Starts a command and hands back the future of its answer.
    std::future<Result<Json>> start(const std::string& name, const Json& args) {
        // The promise is shared because the callback may outlive this function, and because a
        // lambda that owned a move-only promise could not be copied into a std::function.
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto future = answered->get_future();
        EXPECT_TRUE(app_->dispatcher().invoke(
            name, args, [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
        return future;
    }
};

// A holder that fails while it holds the field's lock, as a crashed connect would.
template <class T>
void poison(Guarded<T>& field) {
    try {
        auto held = field.lock();
        // The throw comes while held is in scope, so the lock is released by stack unwinding and
        // not by a normal return.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

// A null active becomes a JSON null, not an absent member. Answers to set carry "ok", answers to
// get do not.
Json state(const char* preferred, const char* active, bool with_ok) {
    Json s{{"activeMode", active ? Json(active) : Json(nullptr)},
           {"platform", "linux"},
           {"preferredMode", preferred},
           {"tunHelperInstalled", false}};
    if (with_ok) s["ok"] = true;
    return s;
}

}  // namespace

TEST(TunnelModeText, OnlyTheTwoExactModesAreRead) {
    // Whatever is not exactly "proxy" in a well-formed object falls back to "tun". An extra member
    // or a trailing newline does no harm, but a byte order mark, an invalid UTF-8 byte in another
    // member or a missing brace spoils the whole text.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"mode":"proxy"})", "proxy"},
        {R"({"mode":"tun"})", "tun"},
        {"{\"other\":[1,2],\"mode\":\"proxy\"}\n", "proxy"},
        {R"({"mode":"PROXY"})", "tun"},
        {R"({"mode":" proxy"})", "tun"},
        {R"({"mode":1})", "tun"},
        {R"(["proxy"])", "tun"},
        {R"("proxy")", "tun"},
        {"\xEF\xBB\xBF{\"mode\":\"proxy\"}", "tun"},
        {"{\"mode\":\"proxy\",\"x\":\"\xff\"}", "tun"},
        {R"({"mode":"proxy")", "tun"},
        {"", "tun"},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(tunnel_mode_from_text(text), mode) << text;
}

TEST_F(TunnelMode, NoFileMeansTun) {
    EXPECT_EQ(*call("get_tunnel_mode"), state("tun", nullptr, false));
    EXPECT_EQ(preferred_tunnel_mode_in_dir(data_dir() / "missing"), "tun");
}

TEST_F(TunnelMode, SetWritesTheExactBytesAtomically) {
    EXPECT_EQ(*call("set_tunnel_mode", {{"mode", "proxy"}}), state("proxy", nullptr, true));
    EXPECT_EQ(read_file(mode_file()), R"({"mode":"proxy"})");
    EXPECT_EQ(*call("get_tunnel_mode"), state("proxy", nullptr, false));
    EXPECT_EQ(*call("set_tunnel_mode", {{"mode", "tun"}}), state("tun", nullptr, true));
    EXPECT_EQ(read_file(mode_file()), R"({"mode":"tun"})");
    // The text for "proxy" has 16 bytes and this one 14, so nothing of the longer text may remain
    // at the end.
    EXPECT_EQ(fs::file_size(mode_file()), 14u);
    EXPECT_FALSE(fs::exists(data_dir() / "tunnel-mode.tmp"));
    EXPECT_EQ(preferred_tunnel_mode(ctx()), "tun");
}

TEST_F(TunnelMode, ActiveModeIsReportedAndNeverChanged) {
    ASSERT_TRUE(ctx().state()->active_mode.store(std::string("tun")));
    EXPECT_EQ(*call("set_tunnel_mode", {{"mode", "proxy"}}), state("proxy", "tun", true));
    EXPECT_EQ(*call("get_tunnel_mode"), state("proxy", "tun", false));
    EXPECT_EQ(ctx().state()->active_mode.copy(),
              std::optional<std::optional<std::string>>(std::string("tun")));
}

TEST_F(TunnelMode, BadModeIsRefusedWithoutWaitingForTheConnectLock) {
    write_file(mode_file(), R"({"mode":"proxy"})");
    auto held = ctx().state()->connect_lock.try_lock();
    ASSERT_TRUE(held);

    // Started before the bad ones, so their answers also show that they do not queue behind a
    // waiting change.
    auto good = start("set_tunnel_mode", {{"mode", "tun"}});
    for (const char* bad : {"Proxy", "bogus", "", " tun"}) {
        auto refused = start("set_tunnel_mode", {{"mode", bad}});
        // Must be an ASSERT: get() on a future that is not ready would block the test for good.
        ASSERT_EQ(refused.wait_for(60s), std::future_status::ready) << bad;
        EXPECT_EQ(refused.get().message(), "不支持的连接模式。") << bad;
    }
    // The valid change cannot have run: the lock is still held.
    EXPECT_EQ(good.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(read_file(mode_file()), R"({"mode":"proxy"})");
    EXPECT_EQ(*call("get_tunnel_mode"), state("proxy", nullptr, false));

    // Releasing the lock lets the waiting change finish; it was delayed, not dropped.
    held.reset();
    ASSERT_EQ(good.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(*good.get(), state("tun", nullptr, true));
}

TEST_F(TunnelMode, ArgumentErrorsAndPoisonedState) {
    EXPECT_FALSE(call("set_tunnel_mode", Json::object()));
    EXPECT_FALSE(call("set_tunnel_mode", {{"mode", 1}}));
    EXPECT_FALSE(fs::exists(mode_file()));

    poison(ctx().state()->active_mode);
    EXPECT_EQ(call("get_tunnel_mode").message(), "连接状态不可用。");
    // The file is written before the state is read.
    EXPECT_EQ(call("set_tunnel_mode", {{"mode", "proxy"}}).message(), "连接状态不可用。");
    // An error answer therefore does not mean that the preference was left unsaved.
    EXPECT_EQ(read_file(mode_file()), R"({"mode":"proxy"})");
}
