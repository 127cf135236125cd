#include "desktop/logon.h"

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

TEST(InstallLocation, PrefixMustEndAtASeparator) {
    const std::vector<fs::path> locations = {"/usr", "/opt/"};
    const std::pair<const char*, bool> rows[] = {
        {"/usr/bin/kavro", true},          {"/usr/local/lib/kavro/kavro", true},
        {"/opt/kavro/bin/kavro", true},    {"/usrx/kavro", false},
        {"/optional/kavro", false},        {"/USR/bin/kavro", false},  // the file system tells capitals apart
        {"/home/user/kavro/kavro", false}, {"/usr", false},
    };
    for (auto [exe, allowed] : rows) EXPECT_EQ(install_location_allows(exe, locations), allowed) << exe;
}

TEST(InstallLocation, LinksAreResolvedBeforeTheComparison) {
    TempDir tmp;
    write_file(tmp.path / "real" / "kavro", "");
    fs::create_directories(tmp.path / "installed");
    fs::create_symlink(tmp.path / "real" / "kavro", tmp.path / "installed" / "kavro");
    EXPECT_FALSE(install_location_allows(tmp.path / "installed" / "kavro", {tmp.path / "installed"}));
    EXPECT_TRUE(install_location_allows(tmp.path / "installed" / "kavro", {tmp.path / "real"}));
}

TEST(InstallLocation, AnyPrefixWithTheInstalledLayoutCounts) {
    TempDir tmp;
    write_file(tmp.path / "home" / ".local" / "bin" / "kavro", "");
    fs::create_directories(tmp.path / "home" / ".local" / "lib" / "kavro");
    write_file(tmp.path / "build" / "kavro", "");
    write_file(tmp.path / "build" / "bin" / "kavro", "");  // a bin/ without lib/kavro beside it
    fs::create_directories(tmp.path / "link" / "bin");
    fs::create_symlink(tmp.path / "build" / "kavro", tmp.path / "link" / "bin" / "kavro");
    fs::create_directories(tmp.path / "link" / "lib" / "kavro");
    const std::pair<fs::path, bool> rows[] = {
        {tmp.path / "home" / ".local" / "bin" / "kavro", true},
        {tmp.path / "build" / "kavro", false},
        {tmp.path / "build" / "bin" / "kavro", false},
        {tmp.path / "link" / "bin" / "kavro", false},  // judged where the link leads
        {tmp.path / "missing" / "bin" / "kavro", false},
    };
    for (const auto& [exe, allowed] : rows) EXPECT_EQ(installed_layout(exe), allowed) << exe;
}

TEST(DesktopExec, ProgramPathStaysOneQuotedArgument) {
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/bin/kavro", R"("/usr/bin/kavro")"},          {"/opt/My Apps/kavro", R"("/opt/My Apps/kavro")"},
        {"/opt/a\"b/$x`y`", R"("/opt/a\\"b/\\$x\\`y\\`")"}, {"/opt/100%/k", R"("/opt/100%%/k")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
    };
    for (auto [path, value] : rows) EXPECT_EQ(desktop_exec_value(path), value) << path;
}

class Logon : public ::testing::Test {
protected:
    TempDir tmp_;
    AutostartEntries entries_{tmp_.path / "autostart"};
    fs::path exe_ = "/opt/kavro/bin/kavro";
    LogonSetup setup_{entries_, [this]() -> Result<fs::path> { return exe_; }, {"/usr", "/opt"}};

    fs::path entry(const char* name) { return tmp_.path / "autostart" / (std::string(name) + ".desktop"); }
};

TEST_F(Logon, SwitchingOnWritesTheEntryAndRemovesTheLegacyOne) {
    write_file(entry("TikoAccelerator"), "[Desktop Entry]\n");
    EXPECT_TRUE(startup_task_exists(entries_));  // the legacy entry alone counts

    ASSERT_TRUE(set_startup_enabled(setup_, true));
    EXPECT_EQ(read_file(entry("KAVRO")),
              "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=\"/opt/kavro/bin/kavro\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(fs::exists(entry("TikoAccelerator")));
    EXPECT_FALSE(fs::exists(tmp_.path / "autostart" / "KAVRO.tmp"));
    EXPECT_TRUE(startup_task_exists(entries_));

    ASSERT_TRUE(set_startup_enabled(setup_, true));  // twice is harmless
    EXPECT_TRUE(startup_task_exists(entries_));
}

TEST_F(Logon, PortableCopyIsRefusedAndNothingIsWritten) {
    exe_ = "/home/user/Downloads/kavro";
    write_file(entry("TikoAccelerator"), "[Desktop Entry]\n");
    auto r = set_startup_enabled(setup_, true);
    EXPECT_EQ(r.message(), "从构建目录运行的 KAVRO 不支持开机启动；请先按 README 安装后再开启。");
    EXPECT_FALSE(fs::exists(entry("KAVRO")));
    EXPECT_TRUE(fs::exists(entry("TikoAccelerator")));
}

TEST_F(Logon, AnInstallForOneUserMayStartAtLogon) {
    exe_ = tmp_.path / "home" / ".local" / "bin" / "kavro";
    write_file(exe_, "");
    fs::create_directories(tmp_.path / "home" / ".local" / "lib" / "kavro");
    ASSERT_TRUE(set_startup_enabled(setup_, true));
    EXPECT_TRUE(fs::exists(entry("KAVRO")));
}

TEST_F(Logon, SwitchingOffRemovesBothAndNothingLeftIsSuccess) {
    EXPECT_TRUE(set_startup_enabled(setup_, false));  // nothing registered at all
    EXPECT_FALSE(startup_task_exists(entries_));

    write_file(entry("TikoAccelerator"), "[Desktop Entry]\n");
    EXPECT_TRUE(set_startup_enabled(setup_, false));  // only the legacy entry
    EXPECT_FALSE(fs::exists(entry("TikoAccelerator")));

    ASSERT_TRUE(set_startup_enabled(setup_, true));
    write_file(entry("TikoAccelerator"), "[Desktop Entry]\n");
    EXPECT_TRUE(set_startup_enabled(setup_, false));
    EXPECT_FALSE(startup_task_exists(entries_));
}

TEST_F(Logon, FailedCreationAnswersTheSystemText) {
    // The folder cannot be made: a file stands where it should be.
    write_file(tmp_.path / "autostart", "");
    auto r = set_startup_enabled(setup_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "Not a directory");
}

TEST_F(Logon, MissingExecutablePathAnswersItsText) {
    setup_.executable_path = []() -> Result<fs::path> { return fail("No such file or directory"); };
    EXPECT_EQ(set_startup_enabled(setup_, true).message(), "No such file or directory");
}

class LogonCommands : public AppFixture {};

TEST_F(LogonCommands, FollowXdgConfigHome) {
    EXPECT_EQ(*call("get_startup_enabled"), Json(false));
    write_file(config_dir() / "autostart" / "TikoAccelerator.desktop", "[Desktop Entry]\n");
    EXPECT_EQ(*call("get_startup_enabled"), Json(true));
    EXPECT_EQ(
        call("set_startup_enabled", Json{{"enabled", "no"}}).message(),
        "invalid args `enabled` for command `set_startup_enabled`: invalid type: string \"no\", expected a "
        "boolean");
    EXPECT_TRUE(fs::exists(config_dir() / "autostart" / "TikoAccelerator.desktop"));
    EXPECT_EQ(*call("set_startup_enabled", Json{{"enabled", false}}), Json(nullptr));
    EXPECT_EQ(*call("get_startup_enabled"), Json(false));
}
