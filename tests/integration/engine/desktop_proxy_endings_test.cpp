// The desktop's proxy setting through each way a connection ends: a disconnect, the exit path (the
// signal a logout sends) and kill -9, which the next start puts right. On GNOME (the key-file
// store) and on KDE Plasma (kioslaverc in the user's configuration directory) the switch points the
// SOCKS proxy at the engine as well, and afterwards the user's own setting is back: every key of
// GNOME's proxy schemas as the desktop's own tool lists it, and kioslaverc byte for byte.

#include <signal.h>

#include "connection_fixture.h"
#include "engine/system_proxy.h"
#include "platform/kio_proxy.h"
#include "test_home.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Json kConnectedProxy{{"message", "VPN 已连接。"}, {"mode", "proxy"}, {"ok", true}};

// A user's own kioslaverc: a manual proxy with SOCKS, a script address, comments, other groups and
// no newline at the end, none of which may change.
const std::string kUsersKioslaverc =
    "[$Version]\nupdate_info=kioslaverc.upd:change-proxy\n\n# set by hand\n[Proxy Settings]\n"
    "AuthMode=0\nProxyType=1\nhttpProxy=http://corp.example 3128\nhttpsProxy=http://corp.example 3129\n"
    "socksProxy=socks://socks.corp.example 1080\nNoProxyFor=.corp.example,localhost\n"
    "Proxy Config Script=http://corp.example/proxy.pac\nReversedException=false\n\n"
    "[Cache]\nMaxCacheSize=5000";

// A kioslaverc edited by hand: CRLF line ends, blanks around "=", trailing blanks, a key twice
// (KDE reads the last line), the group twice, blank lines closing a group, a key of ours missing
// ("ReversedException") and no line end at the end.
const std::string kHandEditedKioslaverc =
    "[$Version]\r\nupdate_info=kioslaverc.upd:change-proxy\r\n\r\n[Proxy Settings]\r\n"
    "ProxyType = 1\r\nhttpProxy = http://corp.example 3128  \r\nsocksProxy=socks://old.corp.example 1080\r\n"
    "NoProxyFor=.corp.example\r\n\r\n\r\n[Cache]\r\nMaxCacheSize=5000\r\n[Proxy Settings]\r\n"
    "socksProxy = socks://socks.corp.example 1080\r\nhttpsProxy=\t";

// A kioslaverc whose last byte is a CR of the user's own.
const std::string kLoneCrKioslaverc = "[General]\nColorScheme=Breeze\r";

enum class Ending { disconnect, exit_signal, kill_and_restart };

struct EndingCase {
    const char* name;
    const char* desktop;  // XDG_CURRENT_DESKTOP of the session
    Ending ending;
    const std::string* kioslaverc = &kUsersKioslaverc;
    // kioslaverc is a link to the file in the user's dotfiles, as GNU stow leaves it.
    bool linked = false;
};

const char* const kDotfilesLink = "../dotfiles/kde/.config/kioslaverc";

class DesktopProxyEnding : public ConnectionFixture, public ::testing::WithParamInterface<EndingCase> {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kioslaverc_ = test_home() / "config" / "kioslaverc";
        if (GetParam().linked) {
            const fs::path target = test_home() / "dotfiles" / "kde" / ".config" / "kioslaverc";
            fs::create_directories(target.parent_path());
            fakes::write_file(target, users_kioslaverc());
            fs::create_symlink(kDotfilesLink, kioslaverc_);
        } else {
            fakes::write_file(kioslaverc_, users_kioslaverc());
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(kioslaverc_, ec);
        fs::remove_all(test_home() / "dotfiles", ec);
        ConnectionFixture::TearDown();
    }

    // The link, where there is one, is the user's and stays as it was.
    void expect_link_kept() const {
        if (GetParam().linked) {
            EXPECT_EQ(fs::read_symlink(kioslaverc_), kDotfilesLink);
        }
    }

    bool on_plasma() const { return std::string_view(GetParam().desktop) == "KDE"; }
    static const std::string& users_kioslaverc() { return *GetParam().kioslaverc; }

    std::unique_ptr<HarnessSession> session() {
        return HarnessSession::start(scratch_ / ("session-" + std::to_string(++sessions_)),
                                     {{"XDG_CURRENT_DESKTOP", GetParam().desktop}});
    }

    fs::path kioslaverc_;
    int sessions_ = 0;
};

}  // namespace

TEST_P(DesktopProxyEnding, SocksIsSwitchedToTheEngineAndTheUsersSettingComesBackWhole) {
    const std::string gnome_before = desktop_proxy_listing_of_test_user();
    ASSERT_EQ(desktop_proxy_of_test_user(), kUserProxyValues) << gnome_before;

    auto harness = session();
    ASSERT_TRUE(harness);
    ASSERT_EQ(harness->call("set_tunnel_mode", {{"mode", "proxy"}})["ok"], true);
    ASSERT_EQ(harness->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                  {"nodes", subscription_servers()}})["ok"],
              true);
    const Json connected = harness->call("connect", connect_args("direct:s1"));
    ASSERT_EQ(connected.value("value", Json()), kConnectedProxy) << connected;
    const int engine = engine_pids().back();

    // Connected: GNOME's SOCKS proxy is the engine's mixed port, as its HTTP and HTTPS proxies are.
    const DesktopProxyValues switched = desktop_proxy_of_test_user();
    EXPECT_EQ(switched.mode, "manual");
    EXPECT_EQ(switched.http_host, "127.0.0.1");
    const std::int32_t port = switched.http_port;
    EXPECT_NE(port, kUserProxyValues.http_port);
    EXPECT_EQ(switched.https_host, "127.0.0.1");
    EXPECT_EQ(switched.https_port, port);
    EXPECT_EQ(switched.socks_host, "127.0.0.1");
    EXPECT_EQ(switched.socks_port, port);
    EXPECT_EQ(switched.autoconfig_url, "");
    // Hosts the user reaches without a proxy stay so, beside the local addresses.
    EXPECT_EQ(switched.ignore_hosts, (std::vector<std::string>{"localhost", "*.corp.example", "127.0.0.0/8",
                                                               "::1", "10.0.0.0/8", "192.168.0.0/16"}));
    ASSERT_TRUE(fs::exists(backup_file()));
    if (on_plasma()) {
        const std::string p = std::to_string(port);
        // As KDE reads the file: a key's last line counts.
        const KioProxyKeys keys = read_kio_proxy(fakes::read_file(kioslaverc_),
                                                 {"ProxyType", "httpProxy", "httpsProxy", "socksProxy"});
        EXPECT_EQ(keys, (KioProxyKeys{{"ProxyType", "1"},
                                      {"httpProxy", "http://127.0.0.1 " + p},
                                      {"httpsProxy", "http://127.0.0.1 " + p},
                                      {"socksProxy", "socks://127.0.0.1 " + p}}));
        EXPECT_TRUE(fs::exists(data_dir() / std::string(kPlasmaProxyBackupFile)));
        expect_link_kept();
    } else {
        // Another desktop's file is not this desktop's setting.
        EXPECT_EQ(fakes::read_file(kioslaverc_), users_kioslaverc());
        EXPECT_FALSE(fs::exists(data_dir() / std::string(kPlasmaProxyBackupFile)));
    }

    switch (GetParam().ending) {
        case Ending::disconnect:
            EXPECT_EQ(harness->call("disconnect").value("value", Json()), Json({{"ok", true}}));
            EXPECT_TRUE(harness->finish());
            break;
        case Ending::exit_signal: {
            const auto status = harness->end_by_signal(SIGTERM);
            ASSERT_TRUE(status) << "the harness did not end";
            EXPECT_TRUE(status->success()) << status->describe() << "\n" << harness->output();
            break;
        }
        case Ending::kill_and_restart: {
            harness->kill();
            EXPECT_TRUE(wait_until_ended(engine, 30s)) << "the engine outlived the program";
            // Killed, the program could put nothing back: its next start does, before its first answer.
            EXPECT_EQ(desktop_proxy_of_test_user().socks_port, port);
            if (on_plasma()) {
                EXPECT_NE(fakes::read_file(kioslaverc_), users_kioslaverc());
            }
            auto next = session();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->call("get_vpn_status").value("value", Json()),
                      Json({{"connected", false}, {"mode", nullptr}}));
            EXPECT_EQ(desktop_proxy_listing_of_test_user(), gnome_before);
            EXPECT_EQ(fakes::read_file(kioslaverc_), users_kioslaverc());
            EXPECT_TRUE(next->finish());
            break;
        }
    }

    EXPECT_FALSE(process_alive(engine));
    EXPECT_EQ(desktop_proxy_listing_of_test_user(), gnome_before);
    EXPECT_EQ(fakes::read_file(kioslaverc_), users_kioslaverc());
    expect_link_kept();
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_FALSE(fs::exists(data_dir() / std::string(kPlasmaProxyBackupFile)));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DesktopProxyEnding,
    ::testing::Values(
        EndingCase{"GnomeDisconnect", "GNOME", Ending::disconnect},
        EndingCase{"GnomeExit", "GNOME", Ending::exit_signal},
        EndingCase{"GnomeKill", "GNOME", Ending::kill_and_restart},
        EndingCase{"PlasmaDisconnect", "KDE", Ending::disconnect},
        EndingCase{"PlasmaExit", "KDE", Ending::exit_signal},
        EndingCase{"PlasmaKill", "KDE", Ending::kill_and_restart},
        EndingCase{"PlasmaHandEditedDisconnect", "KDE", Ending::disconnect, &kHandEditedKioslaverc},
        EndingCase{"PlasmaHandEditedExit", "KDE", Ending::exit_signal, &kHandEditedKioslaverc},
        EndingCase{"PlasmaHandEditedKill", "KDE", Ending::kill_and_restart, &kHandEditedKioslaverc},
        EndingCase{"PlasmaLinkedDisconnect", "KDE", Ending::disconnect, &kUsersKioslaverc, true},
        EndingCase{"PlasmaLinkedKill", "KDE", Ending::kill_and_restart, &kUsersKioslaverc, true},
        EndingCase{"PlasmaLoneCrDisconnect", "KDE", Ending::disconnect, &kLoneCrKioslaverc},
        EndingCase{"PlasmaLinkedLoneCrExit", "KDE", Ending::exit_signal, &kLoneCrKioslaverc, true}),
    [](const auto& info) { return std::string(info.param.name); });
