// The system proxy on KDE Plasma: kioslaverc's proxy group in the test user's configuration
// directory is switched with GNOME's settings and comes back byte for byte.

#include <gtest/gtest.h>

#include <stdlib.h>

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
