/*
 * Covers starting the program at logon through .desktop entries in an autostart folder, from the
 * bottom up: which install locations qualify, how a program path is quoted into an Exec value and
 * read back, then the switch itself. Switching on first demands an acceptable location, then
 * writes the current entry and removes the legacy ones; switching off removes them all. The state
 * is judged by whether an entry really starts this program, not by whether a file exists. The
 * Logon fixture fakes the executable path, while the last test calls the application's commands
 * and so has to work with the path of the running test program.
 */
#include "desktop/logon.h"

#include <gtest/gtest.h>

#include "platform/system_paths.h"

#include "app_fixture.h"

using namespace kavro;
using namespace kavro::testing;

TEST(InstallLocation, PrefixMustEndAtASeparator) {
    const std::vector<fs::path> locations = {"/usr", "/opt/"};
    // Comparing plain text would let /usrx/kavro pass for /usr. The trailing slash of /opt/ makes
    // no difference, and a location itself, such as /usr, is not a program below it.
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
    // The same path is asked about twice and only the list changes: the folder that holds the real
    // file decides, not the one that holds the link.
    EXPECT_FALSE(install_location_allows(tmp.path / "installed" / "kavro", {tmp.path / "installed"}));
    EXPECT_TRUE(install_location_allows(tmp.path / "installed" / "kavro", {tmp.path / "real"}));
}

TEST(InstallLocation, AnyPrefixWithTheInstalledLayoutCounts) {
    TempDir tmp;
    write_file(tmp.path / "home" / ".local" / "bin" / "kavro", "");
    // The layout that counts is bin/kavro with a lib/kavro folder beside bin. Nothing in it
    // depends on a fixed prefix such as /usr.
    fs::create_directories(tmp.path / "home" / ".local" / "lib" / "kavro");
    write_file(tmp.path / "build" / "kavro", "");
    write_file(tmp.path / "build" / "bin" / "kavro", "");  // a bin/ without lib/kavro beside it
    // Here link/ has both bin/ and lib/kavro, but link/bin/kavro leads to build/kavro, which does
    // not lie in a bin/ folder, so the answer is no.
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

TEST(DesktopExec, ProgramPathStaysOneQuotedArgumentAndReadsBack) {
    // Two layers of escaping lie on top of each other. Inside the quotes of an Exec value a quote,
    // backtick, dollar or backslash gets a backslash, and the key file format then doubles each
    // backslash. A quote in the path thus ends up as two backslashes and a quote, and a single
    // backslash as four. A percent sign is doubled because Exec uses it for field codes.
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/bin/kavro", R"("/usr/bin/kavro")"},
        {"/opt/My Apps/kavro", R"("/opt/My Apps/kavro")"},
        {"/opt/a\"b/$x`y`", R"("/opt/a\\"b/\\$x\\`y\\`")"},
        // GLib looks for the first word as written, before "%%" is a percent sign: env goes first.
        {"/opt/100%/k", R"(/usr/bin/env "/opt/100%%/k")"},
        {"/opt/%f %U/k", R"(/usr/bin/env "/opt/%%f %%U/k")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
    };
    for (auto [path, value] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(desktop_exec_value(path), value);
        // The file's string escapes undone (as a key file reader does), the program comes back.
        std::string unescaped;
        // Undoes only the outer layer by dropping a backslash and keeping the character after it.
        // The quoting of the Exec value itself is left for desktop_exec_program to undo, along
        // with the doubled percent signs and the leading env.
        for (std::size_t i = 0; i < std::string_view(value).size(); ++i) {
            if (value[i] == '\\') ++i;
            unescaped += value[i];
        }
        EXPECT_EQ(desktop_exec_program(unescaped), fs::path(path));
    }
}

TEST(DesktopExec, TheProgramOfAnExecValue) {
    // A leading env and its NAME=value words are passed over, and arguments after the program are
    // ignored. Spaces survive when quoted or escaped. An unclosed quote, an empty value and env
    // with nothing after it name no program.
    const std::pair<const char*, std::optional<fs::path>> rows[] = {
        {"kavro", fs::path("kavro")},
        {"/usr/bin/kavro %U", fs::path("/usr/bin/kavro")},
        {"env LANG=C /opt/kavro/bin/kavro", fs::path("/opt/kavro/bin/kavro")},
        {R"("/opt/a b/kavro" --flag)", fs::path("/opt/a b/kavro")},
        {R"(/opt/a\ b/kavro)", fs::path("/opt/a b/kavro")},
        {R"("/opt/unclosed)", std::nullopt},
        {"", std::nullopt},
        {"/usr/bin/env", std::nullopt},
    };
    for (const auto& [exec, program] : rows) EXPECT_EQ(desktop_exec_program(exec), program) << exec;
}

// The members are built in the order of their declaration: entries_ needs the path of tmp_, and
// setup_ needs entries_, so they cannot be reordered freely.
class Logon : public ::testing::Test {
  protected:
    TempDir tmp_;
    AutostartEntries entries_{tmp_.path / "autostart"};
    fs::path exe_ = "/opt/kavro/bin/kavro";
    // The callback reads exe_ when it is called, so a test can assign exe_ later and act as a copy
    // installed elsewhere. The list at the end holds the allowed prefixes, and the default exe_
    // lies below /opt without having to exist.
    LogonSetup setup_{entries_, [this]() -> Result<fs::path> { return exe_; }, {"/usr", "/opt"}};

    fs::path entry(std::string_view name) {
        return tmp_.path / "autostart" / (std::string(name) + ".desktop");
    }
    // Writes an entry by hand, without going through the switch, so that legacy, foreign or
    // damaged entries can be set up. The text in more follows the Exec line and can add further
    // keys to the same group.
    void entry_starting(std::string_view name, const std::string& exec, const std::string& more = "") {
        write_file(entry(name), "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=" + exec + "\n" + more);
    }
    bool on() { return startup_task_exists(entries_, exe_); }
};

TEST_F(Logon, SwitchingOnWritesTheEntryAndRemovesTheLegacyOnes) {
    entry_starting("TikoAccelerator", "/opt/kavro/bin/kavro");
    EXPECT_TRUE(on());  // a legacy entry that starts this copy counts
    entry_starting("KAVRO", "\"/opt/kavro/bin/kavro\"");

    ASSERT_TRUE(set_startup_enabled(setup_, true));
    // The whole file is compared because each key matters to the session that reads it. Exec
    // carries the quoted form of the path, TryExec the bare one.
    EXPECT_EQ(read_file(entry("com.dorvane.tiko.accelerator")),
              "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=\"/opt/kavro/bin/kavro\"\n"
              "TryExec=/opt/kavro/bin/kavro\nIcon=kavro\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_FALSE(fs::exists(entry("TikoAccelerator")));
    EXPECT_FALSE(fs::exists(entry("KAVRO")));
    EXPECT_FALSE(fs::exists(tmp_.path / "autostart" / "com.dorvane.tiko.accelerator.tmp"));
    EXPECT_TRUE(on());

    ASSERT_TRUE(set_startup_enabled(setup_, true));  // twice is harmless
    EXPECT_TRUE(on());
}

TEST_F(Logon, OnlyAnEntryThatStartsThisCopyCounts) {
    const std::pair<std::string, bool> rows[] = {
        {"\"/opt/kavro/bin/kavro\"", true},
        {"/opt/kavro/bin/kavro", true},
        {"/opt/other/bin/kavro", false},  // another copy of the program
        {"\"/opt/kavro/bin/kavro\" --minimized", true},
        {"/usr/bin/env \"/opt/kavro/bin/kavro\"", true},
        {"\"/opt/kavro/bin/kavro", false},  // badly quoted: a launcher refuses it
    };
    for (const auto& [exec, counts] : rows) {
        // Each round overwrites the same entry, so a result depends on its own row alone.
        entry_starting(kLogonEntryName, exec);
        EXPECT_EQ(on(), counts) << exec;
    }
    // Written by this copy, then switched off in the session's settings or hidden: it starts nothing.
    ASSERT_TRUE(set_startup_enabled(setup_, true));
    // The Exec line still names this copy in both rounds, so the added key alone has to turn the
    // answer to false.
    for (const char* off : {"X-GNOME-Autostart-enabled=false\n", "Hidden=true\n"}) {
        entry_starting(kLogonEntryName, "\"/opt/kavro/bin/kavro\"", off);
        EXPECT_FALSE(on()) << off;
    }
    // An entry without Exec and a file that cannot be parsed both read as switched off, not as an
    // error.
    write_file(entry(kLogonEntryName), "[Desktop Entry]\n");
    EXPECT_FALSE(on());
    write_file(entry(kLogonEntryName), "not a key file\n");
    EXPECT_FALSE(on());
}

TEST_F(Logon, TheEntryOfACopyBehindALinkCounts) {
    write_file(tmp_.path / "real" / "bin" / "kavro", "");
    fs::create_symlink(tmp_.path / "real", tmp_.path / "link");
    exe_ = tmp_.path / "real" / "bin" / "kavro";
    // The entry spells the path through link/ while exe_ goes through real/. The two texts differ,
    // so they match only once links are resolved.
    entry_starting(kLogonEntryName, desktop_exec_value(tmp_.path / "link" / "bin" / "kavro"));
    EXPECT_TRUE(on());
}

TEST_F(Logon, PortableCopyIsRefusedAndNothingIsWritten) {
    exe_ = "/home/user/Downloads/kavro";
    entry_starting("TikoAccelerator", "/home/user/Downloads/kavro");
    // This path lies below neither allowed prefix and has no installed layout. The refusal has to
    // come before any change: the legacy entry, which a successful switch would remove, is still
    // there afterwards.
    auto r = set_startup_enabled(setup_, true);
    EXPECT_EQ(r.message(), "从构建目录运行的 KAVRO 不支持开机启动；请先按 README 安装后再开启。");
    EXPECT_FALSE(fs::exists(entry(kLogonEntryName)));
    EXPECT_TRUE(fs::exists(entry("TikoAccelerator")));
}

TEST_F(Logon, AnInstallForOneUserMayStartAtLogon) {
    // The temporary folder is not among the allowed prefixes, so the lib/kavro folder beside bin
    // is what qualifies this copy.
    exe_ = tmp_.path / "home" / ".local" / "bin" / "kavro";
    write_file(exe_, "");
    fs::create_directories(tmp_.path / "home" / ".local" / "lib" / "kavro");
    ASSERT_TRUE(set_startup_enabled(setup_, true));
    EXPECT_TRUE(on());
}

TEST_F(Logon, SwitchingOffRemovesEveryNameAndNothingLeftIsSuccess) {
    // Not even the autostart folder exists at this point, and that too must count as success.
    EXPECT_TRUE(set_startup_enabled(setup_, false));  // nothing registered at all
    EXPECT_FALSE(on());

    entry_starting("TikoAccelerator", "/opt/kavro/bin/kavro");
    entry_starting("KAVRO", "/opt/kavro/bin/kavro");
    EXPECT_TRUE(set_startup_enabled(setup_, false));  // only the legacy entries
    EXPECT_FALSE(fs::exists(entry("TikoAccelerator")));
    EXPECT_FALSE(fs::exists(entry("KAVRO")));

    ASSERT_TRUE(set_startup_enabled(setup_, true));
    // Puts a legacy entry back beside the current one. If switching off missed either of them,
    // on() would still answer true.
    entry_starting("TikoAccelerator", "/opt/kavro/bin/kavro");
    EXPECT_TRUE(set_startup_enabled(setup_, false));
    EXPECT_FALSE(on());
    EXPECT_FALSE(fs::exists(entry(kLogonEntryName)));
}
TEST_F(Logon, FailedCreationAnswersTheSystemText) {
    // The folder cannot be made: a file stands where it should be.
    write_file(tmp_.path / "autostart", "");
    auto r = set_startup_enabled(setup_, true);
    ASSERT_FALSE(r);
    // This is the system's own text for ENOTDIR, with nothing put in front of it.
    EXPECT_EQ(r.message(), "Not a directory");
}

TEST_F(Logon, MissingExecutablePathAnswersItsText) {
    setup_.executable_path = []() -> Result<fs::path> { return fail("No such file or directory"); };
    EXPECT_EQ(set_startup_enabled(setup_, true).message(), "No such file or directory");
}

class LogonCommands : public AppFixture {};

TEST_F(LogonCommands, FollowXdgConfigHome) {
    EXPECT_EQ(*call("get_startup_enabled"), Json(false));
    // An entry counts when it starts the running program itself.
    write_file(config_dir() / "autostart" / "TikoAccelerator.desktop",
               "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=/usr/bin/kavro\n");
    // The entry starts /usr/bin/kavro, but the program that is running is the test itself, so it
    // does not count.
    EXPECT_EQ(*call("get_startup_enabled"), Json(false));
    auto self = current_executable_path();
    ASSERT_TRUE(self);
    write_file(config_dir() / "autostart" / "TikoAccelerator.desktop",
               "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=" + desktop_exec_value(*self) + "\n");
    EXPECT_EQ(*call("get_startup_enabled"), Json(true));
    // An argument of the wrong type is turned down before the command does anything, which is why
    // the entry checked next is still in place.
    EXPECT_EQ(
        call("set_startup_enabled", Json{{"enabled", "no"}}).message(),
        "invalid args `enabled` for command `set_startup_enabled`: invalid type: string \"no\", expected a "
        "boolean");
    EXPECT_TRUE(fs::exists(config_dir() / "autostart" / "TikoAccelerator.desktop"));
    // A successful switch answers JSON null. The legacy entry was the only one present, so the
    // state turns to false with its removal.
    EXPECT_EQ(*call("set_startup_enabled", Json{{"enabled", false}}), Json(nullptr));
    EXPECT_EQ(*call("get_startup_enabled"), Json(false));
}
