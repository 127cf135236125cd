// The desktop's proxy setting through each way a connection ends: a disconnect, the exit path (the
// signal a logout sends) and kill -9, which the next start puts right, also when the user's linked
// kioslaverc moved meanwhile. On GNOME (the key-file
// store) and on KDE Plasma (kioslaverc in the user's configuration directory) the switch points the
// SOCKS proxy at the engine as well, and afterwards the user's own setting is back: every key of
// GNOME's proxy schemas as the desktop's own tool lists it, and kioslaverc byte for byte.

#include <signal.h>

#include "platform/process.h"

#include "connection_fixture.h"
#include "engine/system_proxy.h"
#include "platform/kio_proxy.h"
#include "support/json_reads.h"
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
    ASSERT_EQ(json_at(harness->call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
    ASSERT_EQ(json_at(harness->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                          {"nodes", subscription_servers()}}),
                      {"ok"}),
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

namespace {

const std::string kNoProxyKioslaverc =
    "[$Version]\nupdate_info=kioslaverc.upd:change-proxy\n\n[Proxy Settings]\nProxyType=0\n"
    "NoProxyFor=.corp.example\n\n[Cache]\nMaxCacheSize=5000\n";
const std::string kFreshKioslaverc = "[General]\nColorScheme=Breeze\n";

// kioslaverc as a dotfiles store linked by a stow package leaves it: a link to the package's link,
// which leads to the file in the store.
class PlasmaLinkedFiles : public ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        kioslaverc_ = test_home() / "config" / "kioslaverc";
        std::error_code ec;
        fs::remove(kioslaverc_, ec);
        fs::create_directories(store_file_.parent_path());
        fakes::write_file(store_file_, kNoProxyKioslaverc);
        const fs::path package_link = dotfiles_ / "kde" / ".config" / "kioslaverc";
        fs::create_directories(package_link.parent_path());
        fs::create_symlink("../../store/kde/kioslaverc", package_link);
        fs::create_symlink("../dotfiles/kde/.config/kioslaverc", kioslaverc_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(kioslaverc_, ec);
        fs::remove_all(dotfiles_, ec);
        ConnectionFixture::TearDown();
    }

    std::unique_ptr<HarnessSession> session() {
        return HarnessSession::start(scratch_ / ("session-" + std::to_string(++sessions_)),
                                     {{"XDG_CURRENT_DESKTOP", "KDE"}});
    }
    // Connects in system-proxy mode; answers the engine's port as kioslaverc names it.
    std::string connect(HarnessSession& harness) {
        EXPECT_EQ(json_at(harness.call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
        EXPECT_EQ(json_at(harness.call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                             {"nodes", subscription_servers()}}),
                          {"ok"}),
                  true);
        const Json connected = harness.call("connect", connect_args("direct:s1"));
        EXPECT_EQ(connected.value("value", Json()), kConnectedProxy) << connected << harness.output();
        const auto http = read_kio_proxy(fakes::read_file(kioslaverc_), {"httpProxy"}).at("httpProxy");
        return http.value_or("");
    }
    // kioslaverc linked anew, to `file` in the dotfiles.
    void relink(const std::string& relative) {
        fs::remove(kioslaverc_);
        fs::create_symlink("../dotfiles/" + relative, kioslaverc_);
    }
    fs::path plasma_backup() const { return data_dir() / std::string(kPlasmaProxyBackupFile); }

    fs::path kioslaverc_;
    fs::path dotfiles_ = test_home() / "dotfiles";
    fs::path store_file_ = dotfiles_ / "store" / "kde" / "kioslaverc";
    int sessions_ = 0;
};

const char* const kDroppedLine = "kavro: KDE's proxy setting from before the switch is not put back";

enum class Move { store_removed, relinked_to_new_file, store_moved_and_relinked };

struct MoveCase {
    const char* name;
    Move move;
};

class PlasmaFilesMovedAfterACrash : public PlasmaLinkedFiles,
                                    public ::testing::WithParamInterface<MoveCase> {};

}  // namespace

// Killed while connected, then the store goes before the next start: the start leaves no backup
// behind whatever kioslaverc leads to, and the connects that follow are the switch's own business.
TEST_P(PlasmaFilesMovedAfterACrash, TheNextStartLeavesNoBackupAndConnectsGoOn) {
    auto harness = session();
    ASSERT_TRUE(harness);
    const std::string switched_to = connect(*harness);
    ASSERT_TRUE(switched_to.starts_with("http://127.0.0.1 ")) << switched_to;
    const std::string switched = fakes::read_file(store_file_);
    const int engine = engine_pids().back();
    harness->kill();
    ASSERT_TRUE(wait_until_ended(engine, 30s)) << "the engine outlived the program";
    ASSERT_TRUE(fs::exists(plasma_backup()));

    fs::path leads_to;     // the file kioslaverc leads to at the next start, if any
    std::string expected;  // what it holds after the start
    switch (GetParam().move) {
        case Move::store_removed:
            fs::remove_all(store_file_.parent_path());
            break;
        case Move::relinked_to_new_file:
            fs::remove_all(store_file_.parent_path());
            leads_to = dotfiles_ / "fresh" / "kioslaverc";
            fs::create_directories(leads_to.parent_path());
            fakes::write_file(leads_to, kFreshKioslaverc);
            relink("fresh/kioslaverc");
            expected = kFreshKioslaverc;
            break;
        case Move::store_moved_and_relinked:
            fs::rename(dotfiles_ / "store", dotfiles_ / "moved-store");
            leads_to = dotfiles_ / "moved-store" / "kde" / "kioslaverc";
            ASSERT_EQ(fakes::read_file(leads_to), switched);
            relink("moved-store/kde/kioslaverc");
            expected = kNoProxyKioslaverc;
            break;
    }

    auto next = session();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->call("get_vpn_status").value("value", Json()),
              Json({{"connected", false}, {"mode", nullptr}}));
    EXPECT_FALSE(fs::exists(plasma_backup()));
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_FALSE(fs::exists(store_file_.parent_path())) << "the removed folder came back";
    // A file that still pointed at the engine got the user's values back; nothing else was put back,
    // and the log says so.
    EXPECT_EQ(next->output().find(kDroppedLine) != std::string::npos,
              GetParam().move != Move::store_moved_and_relinked)
        << next->output();

    if (GetParam().move == Move::store_removed) {
        // The link leads nowhere: KDE keeps no setting there, and the connect goes on without
        // touching it (the link stays, its folder is not made again, nothing is backed up).
        EXPECT_EQ(json_at(next->call("set_tunnel_mode", {{"mode", "proxy"}}), {"ok"}), true);
        EXPECT_EQ(json_at(next->call("save_subscription", {{"url", "https://sub.kavro.test/link"},
                                                           {"nodes", subscription_servers()}}),
                          {"ok"}),
                  true);
        const Json connected = next->call("connect", connect_args("direct:s1"));
        EXPECT_EQ(connected.value("value", Json()), kConnectedProxy) << connected << next->output();
        EXPECT_FALSE(fs::exists(plasma_backup()));
        EXPECT_EQ(next->call("disconnect").value("value", Json()), Json({{"ok", true}}));
        EXPECT_FALSE(fs::exists(plasma_backup()));
        EXPECT_FALSE(fs::exists(backup_file()));
        EXPECT_EQ(fs::read_symlink(kioslaverc_), "../dotfiles/kde/.config/kioslaverc");
        EXPECT_FALSE(fs::exists(store_file_.parent_path())) << "the removed folder came back";
        // Once it leads to a file again, the switch changes that file.
        leads_to = dotfiles_ / "fresh" / "kioslaverc";
        fs::create_directories(leads_to.parent_path());
        fakes::write_file(leads_to, kFreshKioslaverc);
        relink("fresh/kioslaverc");
        expected = kFreshKioslaverc;
    }
    EXPECT_EQ(fakes::read_file(leads_to), expected);

    const std::string port = connect(*next);
    EXPECT_TRUE(port.starts_with("http://127.0.0.1 ")) << port;
    EXPECT_TRUE(fs::exists(plasma_backup()));
    EXPECT_EQ(next->call("disconnect").value("value", Json()), Json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(plasma_backup()));
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_EQ(fakes::read_file(leads_to), expected);
    EXPECT_TRUE(fs::is_symlink(kioslaverc_));
    EXPECT_TRUE(next->finish());
}

INSTANTIATE_TEST_SUITE_P(Moves, PlasmaFilesMovedAfterACrash,
                         ::testing::Values(MoveCase{"StoreRemoved", Move::store_removed},
                                           MoveCase{"RelinkedToANewFile", Move::relinked_to_new_file},
                                           MoveCase{"StoreMovedAndRelinked", Move::store_moved_and_relinked}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tool that saves over kioslaverc's name while connected (`sed -i`, as many editors do) leaves a
// file of its own where the link was, with the engine's proxy and the tool's change: the disconnect
// gives it the user's proxy back with the change kept, as it does the file behind the old link.
TEST_F(PlasmaLinkedFiles, AToolsFileInPlaceOfTheLinkGetsTheUsersProxyBack) {
    auto harness = session();
    ASSERT_TRUE(harness);
    ASSERT_TRUE(connect(*harness).starts_with("http://127.0.0.1 "));

    SpawnOptions sed;
    sed.program = "/usr/bin/sed";
    sed.args = {"-i", "s/MaxCacheSize=5000/MaxCacheSize=8000/", kioslaverc_.string()};
    auto edited = run_to_completion(sed, 30s);
    ASSERT_TRUE(edited && edited->status && edited->status->success());
    ASSERT_FALSE(fs::is_symlink(kioslaverc_));
    EXPECT_EQ(read_kio_proxy(fakes::read_file(kioslaverc_), {"ProxyType"}),
              (KioProxyKeys{{"ProxyType", "1"}}));

    EXPECT_EQ(harness->call("disconnect").value("value", Json()), Json({{"ok", true}}));
    std::string users_with_change = kNoProxyKioslaverc;
    users_with_change.replace(users_with_change.find("MaxCacheSize=5000"), 17, "MaxCacheSize=8000");
    EXPECT_EQ(fakes::read_file(kioslaverc_), users_with_change);
    EXPECT_EQ(fakes::read_file(store_file_), kNoProxyKioslaverc);
    EXPECT_FALSE(fs::exists(plasma_backup()));
    EXPECT_TRUE(harness->finish());
}
