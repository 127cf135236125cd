// The system proxy through GNOME's settings, kept in a key file of the test's own user, read back
// in-process and by the desktop's own `gsettings` tool.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "connection_fixture.h"
#include "engine/system_proxy.h"
#include "platform/process.h"
#include "support/fakes.h"
#include "test_home.h"

using namespace kavro;
using kavro::testing::kUserProxyValues;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;

namespace {

// The state a restore leaves when the backup cannot be parsed: mode none, with the hosts, ports
// and lists emptied, so nothing of the engine's address stays behind.
const DesktopProxyValues kSwitchedOff{"none", "", 0, "", 0, {}, "", 0, true, ""};

// `gsettings get SCHEMA KEY` in a process of its own, which reads the store afresh.
std::string gsettings_get(const std::string& schema, const std::string& key) {
    // The test home's variables go along, GSETTINGS_BACKEND and XDG_CONFIG_HOME among them, so the
    // tool is pointed at the test's key file.
    SpawnOptions o;
    o.program = "/usr/bin/gsettings";
    o.args = {"get", schema, key};
    o.env = kavro::testing::test_home_environment();
    auto r = run_to_completion(o, std::chrono::seconds(60));
    // A run that could not start, has no status or failed gives a text no expectation matches, so
    // the comparison fails and shows why.
    if (!r || !r->status || !r->status->success()) return "<gsettings failed>";
    // Only trailing line breaks are cut. The tool's own quoting stays, so strings compare as
    // "'manual'" with single quotes inside, and ports as plain "40123".
    std::string out = r->output.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Fails its `fail_at`-th change (counting from 1) without making it, like a key the
// administrator locked.
class RefusingSettings final : public DesktopProxySettings {
  public:
    RefusingSettings(DesktopProxySettings& real, int fail_at) : real_(real), fail_at_(fail_at) {}
    DesktopProxyValues read() const override { return real_.read(); }
    Result<void> set_mode(std::string_view m) override {
        // The real call is wrapped in a lambda so that step() can count it first and, on the
        // chosen number, return the error without running it.
        return step([&] { return real_.set_mode(m); });
    }
    Result<void> set_http(std::string_view h, std::int32_t p) override {
        return step([&] { return real_.set_http(h, p); });
    }
    Result<void> set_https(std::string_view h, std::int32_t p) override {
        return step([&] { return real_.set_https(h, p); });
    }
    Result<void> set_ignore_hosts(const std::vector<std::string>& h) override {
        return step([&] { return real_.set_ignore_hosts(h); });
    }
    Result<void> set_socks(std::string_view h, std::int32_t p) override {
        return step([&] { return real_.set_socks(h, p); });
    }
    Result<void> set_use_same_proxy(bool same) override {
        return step([&] { return real_.set_use_same_proxy(same); });
    }
    Result<void> set_autoconfig_url(std::string_view url) override {
        return step([&] { return real_.set_autoconfig_url(url); });
    }
    void sync() override { real_.sync(); }
    // Counts the setters called, the refused one included; read() and sync() do not count.
    int calls = 0;

  private:
    template <class F>
    Result<void> step(F f) {
        // The count moves on after the refusal, so exactly one change fails: with fail_at 2 the
        // first passes, the second is refused, and the third and later ones reach the real
        // settings again.
        if (++calls == fail_at_) return fail("the setting is locked");
        return f();
    }
    // Held by reference, so the wrapped settings must outlive this object.
    DesktopProxySettings& real_;
    int fail_at_;
};

class SystemProxy : public ::testing::Test {
  protected:
    // The settings store belongs to the whole test process and keeps what the last test left, so
    // each test first writes the user's values again. An ASSERT inside set_all leaves only
    // set_all; the comparison at the end is what stops a test whose values did not arrive.
    void SetUp() override {
        auto opened = DesktopProxySettings::open();
        ASSERT_TRUE(opened) << opened.message();
        settings_ = std::move(*opened);
        set_all(kUserProxyValues);
        ASSERT_EQ(settings_->read(), kUserProxyValues);
    }

    void set_all(const DesktopProxyValues& v) {
        ASSERT_TRUE(settings_->set_mode(v.mode));
        ASSERT_TRUE(settings_->set_http(v.http_host, v.http_port));
        ASSERT_TRUE(settings_->set_https(v.https_host, v.https_port));
        ASSERT_TRUE(settings_->set_ignore_hosts(v.ignore_hosts));
        ASSERT_TRUE(settings_->set_socks(v.socks_host, v.socks_port));
        ASSERT_TRUE(settings_->set_use_same_proxy(v.use_same_proxy));
        ASSERT_TRUE(settings_->set_autoconfig_url(v.autoconfig_url));
        settings_->sync();
    }

    fs::path backup() const { return dir_ / std::string(kSystemProxyBackupFile); }

    // A new directory for each test, so a backup left by one test is not found by the next.
    fx::ScratchDir dir_{"system-proxy"};
    std::unique_ptr<DesktopProxySettings> settings_;
};

}  // namespace

TEST_F(SystemProxy, EnablePointsTheDesktopAtTheLocalPortAfterSavingTheUsersValues) {
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    EXPECT_EQ(settings_->read(), system_proxy_values(40123, kUserProxyValues.ignore_hosts));
    // Asked of a separate process, which shows that the values reached the store and not just this
    // process's view of it.
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), "40123");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "port"), "40123");
    // The user's own entries stay, the local addresses (GNOME's "::1" among them) join them.
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"),
              "['localhost', '*.corp.example', '127.0.0.0/8', '::1', '10.0.0.0/8', '192.168.0.0/16']");
    // Programs that prefer SOCKS go through the engine too, not through the user's own proxy.
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "40123");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "use-same-proxy"), "true");
    // The user's own autoconfig address is cleared while the proxy is on, and so has to be in the
    // backup to come back.
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "autoconfig-url"), "''");

    // Compact JSON, no line break at the end, the user's values.
    std::string text = fx::read_file(backup());
    EXPECT_EQ(text, backup_text(kUserProxyValues));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(parse_backup(text), kUserProxyValues);
    EXPECT_FALSE(fs::exists(dir_ / "windows-proxy-backup.tmp"));
}

TEST_F(SystemProxy, SecondEnableKeepsTheFirstBackupAndRestoreBringsBackTheUsersValues) {
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40777));
    // The expected list is built from the user's two entries, so the second enable must not add
    // the local addresses twice.
    EXPECT_EQ(settings_->read(), system_proxy_values(40777, kUserProxyValues.ignore_hosts));
    EXPECT_EQ(parse_backup(fx::read_file(backup())), kUserProxyValues);

    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '*.corp.example']");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "host"), "'socks.corp.example'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "1080");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "use-same-proxy"), "false");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "autoconfig-url"), "'http://corp.example/proxy.pac'");
}

TEST_F(SystemProxy, BackupFromBeforeSocksWasCoveredLeavesTheSocksValuesAlone) {
    // Such a backup holds only what the switch changed then; the SOCKS values were never touched.
    fx::write_file(backup(), R"({"http":{"host":"corp.example","port":3128},"https":{"host":"corp.example",)"
                             R"("port":3129},"ignore-hosts":["localhost","*.corp.example"],"mode":"auto"})");
    // Only the mode differs from the user's values here. Full equality after the restore therefore
    // shows two things: the mode went back to auto, and the keys absent from this backup were not
    // blanked.
    ASSERT_TRUE(settings_->set_mode("manual"));
    settings_->sync();
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxy, RestoreWithoutABackupChangesNothing) {
    // The backup file alone decides whether there is something to undo; values that look like the
    // program's own are left as they are.
    set_all(system_proxy_values(40123, {}));
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(settings_->read(), system_proxy_values(40123, {}));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxy, RestoreAfterACrashBringsBackTheSavedValuesAndDeletesTheBackup) {
    // What a program that died while connected leaves: its backup, and the proxy pointing at an
    // engine that no longer runs.
    fx::write_file(backup(), backup_text(kUserProxyValues));
    // Built from an empty ignore list, so the user's two hosts can come back only from the backup.
    set_all(system_proxy_values(45555, {}));

    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "host"), "'corp.example'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.https", "port"), "3129");
}

TEST_F(SystemProxy, BackupThatIsNotJsonSwitchesTheProxyOff) {
    // Broken JSON, an empty file, valid JSON that is an array instead of an object, and an empty
    // object behind a UTF-8 byte order mark are all treated alike: proxy off, backup deleted.
    for (const char* text : {"{not json", "", "[1, 2]", "\xEF\xBB\xBF{}"}) {
        fx::write_file(backup(), text);
        set_all(system_proxy_values(45555, {}));
        restore_system_proxy_in_dir(dir_.path());
        EXPECT_EQ(settings_->read(), kSwitchedOff) << text;
        EXPECT_FALSE(fs::exists(backup())) << text;
    }
}

TEST_F(SystemProxy, EnableThatFailsPartWayPutsTheUsersValuesBackAtOnce) {
    for (int step = 1; step <= 7; ++step) {
        // A new wrapper each round starts the count at zero. At step 3, for example, two changes
        // are already made when the third is refused, and the calls that undo them pass because
        // the count has gone by.
        RefusingSettings refusing(*settings_, step);
        auto r = enable_system_proxy_with(refusing, dir_.path(), 40123);
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(r.message(), "配置系统代理失败。");
        EXPECT_EQ(settings_->read(), kUserProxyValues) << step;
        // A backup left here would be taken by the next enable for the user's saved values.
        EXPECT_FALSE(fs::exists(backup())) << step;
    }
}

TEST_F(SystemProxy, RestoreThatFailsAStepKeepsTheBackupForTheNextTry) {
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    // Made after the enable, so its count covers the restore alone and the second change of the
    // restore is the one refused.
    RefusingSettings refusing(*settings_, 2);
    restore_system_proxy_with(refusing, dir_.path());
    // Every other step went on; the backup stays for the next restore.
    EXPECT_EQ(refusing.calls, 7);
    EXPECT_TRUE(fs::exists(backup()));
    EXPECT_EQ(settings_->read().mode, "auto");

    // The second try uses the real settings and the kept backup, completes the missing step and
    // only then deletes the file.
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxy, BackupThatCannotBeWrittenLeavesTheSettingsUntouched) {
    // The backup has to be on disk before the first setting changes, since without it there would
    // be nothing to restore from.
    fs::path missing_dir = dir_ / "no" / "such" / "dir";
    auto r = enable_system_proxy_in_dir(missing_dir, 40123);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "配置系统代理失败。");
    EXPECT_EQ(settings_->read(), kUserProxyValues);
}

TEST_F(SystemProxy, ChangesFromAnotherThreadWhileAWindowLoopRunsStayWhole) {
    // A window's loop runs the default main context, where the key-file store reloads its file.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The wait that follows is needed: a quit sent before g_main_loop_run has begun would be lost,
    // and the join at the end would hang.
    std::thread window([loop] { g_main_loop_run(loop); });
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();

    for (int i = 0; i < 50; ++i) {
        // Ports 40000 to 40049, a different one each round, so a value left over from an earlier
        // round cannot pass for the new one.
        const auto port = static_cast<std::uint16_t>(40000 + i);
        ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), port));
        ASSERT_EQ(settings_->read(), system_proxy_values(port, kUserProxyValues.ignore_hosts))
            << "round " << i;
        restore_system_proxy_in_dir(dir_.path());
        ASSERT_EQ(settings_->read(), kUserProxyValues) << "round " << i;
    }
    // Quit, join, then unref: the thread uses the loop until g_main_loop_run returns.
    g_main_loop_quit(loop);
    window.join();
    g_main_loop_unref(loop);
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'corp.example'");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), "3128");
}
