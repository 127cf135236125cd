// The system proxy on KDE Plasma: kioslaverc's proxy group in the test user's configuration
// directory is switched with GNOME's settings and comes back byte for byte.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/process.h"

#include "engine/system_proxy.h"
#include "platform/kio_proxy.h"
#include "support/fakes.h"
#include "test_home.h"

using namespace kavro;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kKeys{"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

class PlasmaProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        rc_ = kavro::testing::test_home() / "config" / "kioslaverc";
        std::error_code ec;
        fs::remove(rc_, ec);
        fs::create_directories(rc_.parent_path());
    }
    void TearDown() override {
        restore_system_proxy_in_dir(dir_.path());
        ::unsetenv("XDG_CURRENT_DESKTOP");
        std::error_code ec;
        fs::remove(rc_, ec);
        fs::remove_all(dotfiles(), ec);
    }

    // The user's dotfiles as GNU stow links them: kioslaverc a relative link to the file in a
    // package folder.
    static fs::path dotfiles() { return kavro::testing::test_home() / "dotfiles"; }
    fs::path link_to_dotfiles(const std::string& users) {
        const fs::path target = dotfiles() / "kde" / ".config" / "kioslaverc";
        fs::create_directories(target.parent_path());
        fx::write_file(target, users);
        fs::create_symlink("../dotfiles/kde/.config/kioslaverc", rc_);
        return target;
    }
    // A chain of relative links as a dotfiles store linked into a stow package leaves it:
    // kioslaverc leads to the package's link, which leads to the file in the store.
    fs::path link_through_chain(const std::string& users) {
        const fs::path target = dotfiles() / "store" / "kde" / "kioslaverc";
        fs::create_directories(target.parent_path());
        fx::write_file(target, users);
        const fs::path package_link = dotfiles() / "kde" / ".config" / "kioslaverc";
        fs::create_directories(package_link.parent_path());
        fs::create_symlink("../../store/kde/kioslaverc", package_link);
        fs::create_symlink("../dotfiles/kde/.config/kioslaverc", rc_);
        return target;
    }
    // The file replaced as KDE's own saves and most tools do: a new file beside it renamed over it.
    static void save_over(const fs::path& file, const std::string& text) {
        const fs::path tmp = file.parent_path() / ".kioslaverc.new";
        fx::write_file(tmp, text);
        fs::rename(tmp, file);
    }
    static std::string with(std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }
    fs::path backup() const { return dir_ / std::string(kPlasmaProxyBackupFile); }
    static std::vector<std::string> names_in(const fs::path& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path rc_;
    fx::ScratchDir dir_{"plasma-proxy"};
};

}  // namespace

TEST_F(PlasmaProxy, SwitchesKioslavercAndPutsTheUsersFileBackByteForByte) {
    const std::string users =
        "[$Version]\nupdate_info=kioslaverc.upd:change-proxy\n\n[Proxy Settings]\nProxyType=1\n"
        "httpProxy=http://corp.example 3128\nsocksProxy=socks://corp.example 1080\nNoProxyFor=.corp.example\n"
        "Proxy Config Script=\n\n[Cache]\nMaxCacheSize=5000\n";
    fx::write_file(rc_, users);

    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    const KioProxyKeys set = read_kio_proxy(fx::read_file(rc_), kKeys);
    EXPECT_EQ(set, (KioProxyKeys{{"ProxyType", "1"},
                                 {"httpProxy", "http://127.0.0.1 40123"},
                                 {"httpsProxy", "http://127.0.0.1 40123"},
                                 {"socksProxy", "socks://127.0.0.1 40123"},
                                 {"NoProxyFor", "localhost,127.0.0.0/8,10.0.0.0/8,192.168.0.0/16"}}));
    EXPECT_TRUE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));

    // A second switch (a reconnect) still brings the user's values back at the end.
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40777));
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(fx::read_file(rc_), users);
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
}

TEST_F(PlasmaProxy, AFileThatWasNotThereIsGoneAgainAfterACrash) {
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    ASSERT_TRUE(fs::exists(rc_));
    // What start-up does after the program was killed while connected, on whatever desktop.
    ::unsetenv("XDG_CURRENT_DESKTOP");
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_FALSE(fs::exists(rc_));
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
}

TEST_F(PlasmaProxy, OtherDesktopsLeaveKioslavercAlone) {
    ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
    fx::write_file(rc_, "[Proxy Settings]\nProxyType=0\n");
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    EXPECT_EQ(fx::read_file(rc_), "[Proxy Settings]\nProxyType=0\n");
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
}

TEST_F(PlasmaProxy, ALinkedKioslavercIsSwitchedBehindTheLinkWhichStays) {
    const std::string users =
        "[Proxy Settings]\nProxyType=0\nNoProxyFor=.corp.example\n\n[Cache]\nMaxCacheSize=5000\n";
    const fs::path target = link_to_dotfiles(users);
    ::chmod(target.c_str(), 0644);

    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
    EXPECT_EQ(read_kio_proxy(fx::read_file(target), {"ProxyType", "httpProxy"}),
              (KioProxyKeys{{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 40123"}}));
    EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0644u);

    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40777));
    EXPECT_EQ(read_kio_proxy(fx::read_file(target), {"httpProxy"}),
              (KioProxyKeys{{"httpProxy", "http://127.0.0.1 40777"}}));
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(fx::read_file(target), users);
    EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
    EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0644u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"kioslaverc"});
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
}

// The link was resolved once, at the switch: the restore after a crash goes to the file the switch
// changed, although the user pointed the link elsewhere meanwhile, whose file stays untouched.
TEST_F(PlasmaProxy, TheRestoreGoesToTheFileTheSwitchChangedWhereverTheLinkLeadsByThen) {
    const std::string users = "[General]\nColorScheme=Breeze\n";
    const fs::path target = link_to_dotfiles(users);
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    ASSERT_NE(fx::read_file(target), users);

    const fs::path other = dotfiles() / "other" / "kioslaverc";
    fs::create_directories(other.parent_path());
    fx::write_file(other, "[Proxy Settings]\nProxyType=0\n");
    fs::remove(rc_);
    fs::create_symlink(other, rc_);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(fx::read_file(target), users);
    EXPECT_EQ(fx::read_file(other), "[Proxy Settings]\nProxyType=0\n");
    EXPECT_EQ(fs::read_symlink(rc_), other);
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
}

// A dotfiles store that went away leaves KDE without a setting to change: the switch goes on without
// it, touching neither the link nor the place it names.
TEST_F(PlasmaProxy, ALinkThatLeadsNowhereIsLeftAloneAndTheSwitchGoesOn) {
    fs::create_symlink("../dotfiles/kde/.config/kioslaverc", rc_);
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
    EXPECT_FALSE(fs::exists(dotfiles() / "kde"));
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
    EXPECT_FALSE(fs::exists(dotfiles() / "kde"));
}

// A CR the user's file ends with reads, once the switch has added its line end, as one CRLF with
// it: only the added line end goes again.
TEST_F(PlasmaProxy, AFileEndingInALoneCrComesBackByteForByteLinkedOrNot) {
    const std::string shapes[] = {"[General]\nX=1\r", "[General]\rX=1\r", "\r", "[General]\r\nX=1\r",
                                  "[Proxy Settings]\nProxyType=0\r"};
    for (const bool linked : {false, true}) {
        for (const auto& users : shapes) {
            SCOPED_TRACE(::testing::Message()
                         << (linked ? "linked " : "") << ::testing::PrintToString(users));
            std::error_code ec;
            fs::remove(rc_, ec);
            fs::remove_all(dotfiles(), ec);
            const fs::path file = linked ? link_to_dotfiles(users) : rc_;
            if (!linked) fx::write_file(rc_, users);
            ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
            EXPECT_EQ(read_kio_proxy(fx::read_file(file), {"ProxyType"}), (KioProxyKeys{{"ProxyType", "1"}}));
            restore_system_proxy_in_dir(dir_.path());
            EXPECT_EQ(fx::read_file(file), users);
            EXPECT_EQ(fs::is_symlink(rc_), linked);
        }
    }
}

namespace {

// A kioslaverc as most users have it: no proxy, a bypass list kept from an earlier setting, and
// groups of other programs.
const std::string kNoProxyKioslaverc =
    "[$Version]\nupdate_info=kioslaverc.upd:change-proxy\n\n[Proxy Settings]\nProxyType=0\n"
    "NoProxyFor=.corp.example\n\n[Cache]\nMaxCacheSize=5000\n";

}  // namespace

// After a crash while connected the file the switch changed may be gone before the next start (its
// dotfiles store removed or moved). The restore then looks where kioslaverc leads now: a file that
// still points at the engine gets the user's values back, anything else is left alone, and the
// backup goes either way, with a line in the log when nothing was put back.
TEST_F(PlasmaProxy, ABackupWhoseSwitchedFileIsGoneNeverHoldsUpTheNextSwitch) {
    struct Case {
        const char* name;
        // What kioslaverc leads to at the next start, given the switched file's text.
        std::function<fs::path(const fs::path& rc, const std::string& switched)> relink;
        // What that file holds after the restore.
        std::string after;
        bool logged;
    };
    const std::string fresh = "[General]\nColorScheme=Breeze\n";
    const Case cases[] = {
        {"the chain left leading nowhere", [](const fs::path&, const std::string&) { return fs::path(); }, "",
         true},
        {"kioslaverc linked to a new file of the user's",
         [&](const fs::path& rc, const std::string&) {
             const fs::path file = dotfiles() / "fresh" / "kioslaverc";
             fs::create_directories(file.parent_path());
             fx::write_file(file, fresh);
             fs::remove(rc);
             fs::create_symlink("../dotfiles/fresh/kioslaverc", rc);
             return file;
         },
         fresh, true},
        {"the store moved and linked again, the switched file with it",
         [](const fs::path& rc, const std::string& switched) {
             const fs::path file = dotfiles() / "moved" / "kde" / "kioslaverc";
             fs::create_directories(file.parent_path());
             fx::write_file(file, switched);
             fs::remove(rc);
             fs::create_symlink("../dotfiles/moved/kde/kioslaverc", rc);
             return file;
         },
         kNoProxyKioslaverc, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(rc_, ec);
        fs::remove_all(dotfiles(), ec);
        const fs::path target = link_through_chain(kNoProxyKioslaverc);
        ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
        const std::string switched = fx::read_file(target);

        // Killed while connected; then the store goes.
        fs::remove_all(target.parent_path());
        const fs::path leads_to = c.relink(rc_, switched);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::testing::internal::CaptureStderr();
        restore_system_proxy_in_dir(dir_.path());
        const std::string log = ::testing::internal::GetCapturedStderr();
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);

        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(fs::exists(target.parent_path())) << "the removed folder came back";
        EXPECT_EQ(log.find("kavro: KDE's proxy setting from before the switch is not put back") !=
                      std::string::npos,
                  c.logged)
            << log;
        if (leads_to.empty()) {
            EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
            continue;
        }
        const std::string restored = fx::read_file(leads_to);
        EXPECT_EQ(restored, c.after);

        // The next switch goes where kioslaverc leads now, and comes back from there.
        ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40777));
        EXPECT_EQ(read_kio_proxy(fx::read_file(leads_to), {"httpProxy"}),
                  (KioProxyKeys{{"httpProxy", "http://127.0.0.1 40777"}}));
        restore_system_proxy_in_dir(dir_.path());
        EXPECT_EQ(fx::read_file(leads_to), restored);
        EXPECT_TRUE(fs::is_symlink(rc_));
        EXPECT_FALSE(fs::exists(backup()));
    }
}

// While connected, the user's files may change under the switch. The restore puts the user's proxy
// back in every file that still points at the engine, the one it switched and the one kioslaverc
// leads to by then, keeping whatever else changed there, and writes no file that points elsewhere.
TEST_F(PlasmaProxy, TheRestoreGivesBackEveryFileThatStillPointsAtTheEngineAndNoOther) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& rc, const fs::path& target)> meanwhile;
        // The switched file after the restore; none: as the user left it.
        std::optional<std::string> target_after;
        // kioslaverc after the restore, when a tool made it a file of its own.
        std::optional<std::string> own_file_after;
        bool logged = false;
    };
    const std::string users = kNoProxyKioslaverc;
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, users, std::nullopt},
        {"sed -i saves over the link's name",
         [](const fs::path& rc, const fs::path&) {
             SpawnOptions o;
             o.program = "/usr/bin/sed";
             o.args = {"-i", "s/MaxCacheSize=5000/MaxCacheSize=8000/", rc.string()};
             auto run = run_to_completion(o, std::chrono::seconds(30));
             ASSERT_TRUE(run && run->status && run->status->success());
             ASSERT_FALSE(fs::is_symlink(rc));
         },
         users, with(users, "MaxCacheSize=5000", "MaxCacheSize=8000")},
        {"KDE saves another key",
         [](const fs::path&, const fs::path& target) {
             save_over(target, with(fx::read_file(target), "MaxCacheSize=5000", "MaxCacheSize=8000"));
         },
         with(users, "MaxCacheSize=5000", "MaxCacheSize=8000"), std::nullopt},
        // The addresses still name the engine: they come back with the rest, as they did before.
        {"KDE turns the proxy off",
         [](const fs::path&, const fs::path& target) {
             save_over(target, write_kio_proxy(fx::read_file(target), {{"ProxyType", "0"}}, false));
         },
         users, std::nullopt},
        {"the user sets a proxy of their own",
         [](const fs::path&, const fs::path& target) {
             save_over(target, write_kio_proxy(fx::read_file(target),
                                               {{"httpProxy", "http://mine.example 8080"},
                                                {"httpsProxy", "http://mine.example 8080"},
                                                {"socksProxy", "socks://mine.example 1080"}},
                                               false));
         },
         std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(rc_, ec);
        fs::remove_all(dotfiles(), ec);
        const fs::path target = link_through_chain(users);
        ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
        c.meanwhile(rc_, target);
        const std::string before_restore = fx::read_file(target);

        ::testing::internal::CaptureStderr();
        restore_system_proxy_in_dir(dir_.path());
        const std::string log = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(fx::read_file(target), c.target_after.value_or(before_restore));
        if (c.own_file_after) {
            EXPECT_FALSE(fs::is_symlink(rc_));
            EXPECT_EQ(fx::read_file(rc_), *c.own_file_after);
        } else {
            EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
        }
        EXPECT_EQ(log.find("kavro: KDE's proxy setting from before the switch is not put back") !=
                      std::string::npos,
                  c.logged)
            << log;
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"kioslaverc"});
    }
}

// A backup written before the switch kept its port still finds the engine's addresses.
TEST_F(PlasmaProxy, ABackupWithoutThePortStillComesBack) {
    const fs::path target = link_through_chain(kNoProxyKioslaverc);
    ASSERT_TRUE(enable_system_proxy_in_dir(dir_.path(), 40123));
    auto saved = parse_json(fx::read_file(backup()));
    ASSERT_TRUE(saved && saved->contains("port"));
    saved->erase("port");
    fx::write_file(backup(), dump_compact(*saved));
    restore_system_proxy_in_dir(dir_.path());
    EXPECT_EQ(fx::read_file(target), kNoProxyKioslaverc);
    EXPECT_FALSE(fs::exists(backup()));
}
