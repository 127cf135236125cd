// The system proxy on KDE Plasma: kioslaverc's proxy group in the test user's configuration
// directory is switched with GNOME's settings and comes back byte for byte.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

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

    // A second switch (a reconnect) keeps the first backup.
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

TEST_F(PlasmaProxy, ALinkThatLeadsNowhereRefusesTheSwitchAndChangesNothing) {
    fs::create_symlink("../dotfiles/kde/.config/kioslaverc", rc_);
    EXPECT_EQ(enable_system_proxy_in_dir(dir_.path(), 40123).message(), "配置系统代理失败。");
    EXPECT_EQ(fs::read_symlink(rc_), "../dotfiles/kde/.config/kioslaverc");
    EXPECT_FALSE(fs::exists(dotfiles() / "kde"));
    EXPECT_FALSE(fs::exists(dir_ / std::string(kPlasmaProxyBackupFile)));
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
