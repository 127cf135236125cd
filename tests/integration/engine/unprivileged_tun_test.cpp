// TUN mode for an ordinary user: the command harness runs under another, unprivileged user id
// (setpriv), with a copy of the stand-in engine that holds CAP_NET_ADMIN as a file capability or
// does not: the engine itself (a user's own opt-in), or, as a system-wide install does it, a second
// copy "sing-box-tun" that only one group may run. With a capability the user may use, the connect
// ends in TUN mode with a single engine start, an engine that runs as that user and holds the
// capability; without one the connect goes straight to system-proxy mode on the plain engine, with
// no TUN start that was bound to fail. A program killed with -9 takes the capability-holding engine
// with it.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "connection_fixture.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;
// The group a system-wide install keeps the TUN copy for; a number without a name does as well.
constexpr gid_t kTunGroup = 64901;

std::optional<fs::path> tool(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        if (::access(c, X_OK) == 0) return fs::path(c);
    }
    return std::nullopt;
}

void give_to_user(const fs::path& root) {
    ASSERT_EQ(::chown(root.c_str(), kUser, kGroup), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0) << entry.path();
    }
}

// One line of /proc/PID/status ("Uid:", "CapEff:"), without its name.
std::string status_field(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size()));
    }
    return "";
}

bool has_tun_inbound(const Json& document) {
    for (const auto& inbound : document.value("inbounds", Json::array())) {
        if (inbound.value("type", "") == "tun") return true;
    }
    return false;
}

enum class Grant {
    None,
    Engine,   // the engine itself holds the capability (the opt-in of an install for one user)
    TunCopy,  // sing-box-tun holds it, root:kTunGroup 0750 (a system-wide install)
};

struct TunCase {
    const char* name;
    Grant grant;
    bool member;  // the user belongs to kTunGroup
    bool engine_holds_capability;
    const char* engine_file;  // the file the connection's engine runs from
    const char* mode;         // the mode the connect ends in
    // Ends the program with kill -9 instead of a disconnect: the engine, which the kernel started
    // without the parent-death signal because it gains a capability, must still end with it.
    bool killed;
};

class UnprivilegedTun : public ConnectionFixture, public ::testing::WithParamInterface<TunCase> {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching to another user and granting a file capability need root";
        setpriv_ = tool({"/usr/bin/setpriv", "/bin/setpriv"});
        setcap_ = tool({"/usr/sbin/setcap", "/sbin/setcap"});
        if (!setpriv_ || !setcap_)
            GTEST_SKIP() << "setpriv (util-linux) or setcap (libcap2-bin) is not installed";

        // The user's own home, and the program's files, which that user may read and run.
        home_ = scratch_ / "user-home";
        for (const char* d : {"data", "config", "var-lib", "runtime"}) fs::create_directories(home_ / d);
        ::chmod((home_ / "runtime").c_str(), 0700);
        give_to_user(home_);
        resources_ = scratch_ / "resources";
        fs::copy(build_resource_dir(), resources_, fs::copy_options::recursive);
        invoke_ = scratch_ / "kavro-invoke";
        fs::copy_file(fs::path(KAVRO_BINARY_DIR) / "kavro-invoke", invoke_);
        // The engine writes down what it was asked to do; the other user must be able to.
        fs::create_directories(record_);
        ::chmod(record_.c_str(), 0777);
        ::chmod(scratch_.path().c_str(), 0755);
    }

    // Grants CAP_NET_ADMIN as the README's opt-in does (the engine) or as a system-wide install
    // does (a copy for one group, its owner and mode set before the capability).
    void grant_capability(Grant grant) {
        fs::path target = resources_ / "sing-box" / "sing-box";
        if (grant == Grant::TunCopy) {
            const fs::path copy = resources_ / "sing-box" / "sing-box-tun";
            fs::copy_file(target, copy);
            ASSERT_EQ(::chown(copy.c_str(), 0, kTunGroup), 0);
            ASSERT_EQ(::chmod(copy.c_str(), 0750), 0);
            target = copy;
        }
        SpawnOptions o;
        o.program = *setcap_;
        o.args = {"cap_net_admin+ep", target.string()};
        auto done = run_to_completion(o, 60s);
        ASSERT_TRUE(done && done->status && done->status->success())
            << "setcap failed: " << (done ? done->output.out : done.message());
    }

    std::unique_ptr<HarnessSession> user_session(bool member) {
        const fx::Environment env = {{"HOME", home_.string()},
                                     {"XDG_DATA_HOME", (home_ / "data").string()},
                                     {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                     {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                                     {"KAVRO_RUNTIME_BASE", (home_ / "var-lib").string()},
                                     {"KAVRO_RESOURCE_DIR", resources_.string()},
                                     {"USER", "nobody"},
                                     {"LOGNAME", "nobody"}};
        HarnessLaunch launch;
        launch.program = invoke_;
        launch.wrapper = {setpriv_->string(), "--reuid=" + std::to_string(kUser),
                          "--regid=" + std::to_string(kGroup),
                          member ? "--groups=" + std::to_string(kTunGroup) : "--clear-groups", "--"};
        return HarnessSession::start(scratch_ / "session", env, launch);
    }

    std::optional<fs::path> setpriv_, setcap_;
    fs::path home_, resources_, invoke_;
};

}  // namespace

TEST_P(UnprivilegedTun, TheConnectEndsInTheModeTheEnginesCapabilityAllows) {
    const TunCase& c = GetParam();
    if (c.grant != Grant::None) grant_capability(c.grant);
    if (HasFatalFailure()) return;

    auto h = user_session(c.member);
    ASSERT_TRUE(h);
    ASSERT_EQ(json_at(h->call("save_subscription",
                              {{"url", "https://sub.kavro.test/link"}, {"nodes", subscription_servers()}}),
                      {"ok"}),
              true)
        << h->output();
    const Json before = h->call("get_tunnel_mode");
    EXPECT_EQ(before.value("value", Json()).value("tunHelperInstalled", !c.engine_holds_capability),
              c.engine_holds_capability)
        << before;
    EXPECT_EQ(before.value("value", Json()).value("preferredMode", ""), "tun") << before;

    const Json connected = h->call("connect", connect_args("direct:s1"));
    EXPECT_EQ(connected.value("value", Json()),
              (Json{{"message", "VPN 已连接。"}, {"mode", c.mode}, {"ok", true}}))
        << connected << "\n"
        << h->output();
    EXPECT_EQ(h->call("get_vpn_status").value("value", Json()),
              (Json{{"connected", true}, {"mode", c.mode}, {"nodeId", "direct:s1"}, {"smartSplit", false}}));

    // One engine start, in the mode the connect reports, by the ordinary user.
    const auto runs = engine_invocations(record_);
    std::vector<Json> started;
    for (const auto& run : runs) {
        if (json_at(run, {"args"}).is_array() && !json_at(run, {"args"}).empty() &&
            json_at(run, {"args", 0}) == "run")
            started.push_back(run);
    }
    ASSERT_EQ(started.size(), 1u) << "a TUN start that was bound to fail came first";
    auto document = parse_json(started[0].value("config", ""));
    ASSERT_TRUE(document);
    EXPECT_EQ(has_tun_inbound(*document), c.engine_holds_capability);
    const int engine = json_at(started[0], {"pid"});
    EXPECT_EQ(status_field(engine, "Uid:").substr(0, 5), std::to_string(kUser)) << "the engine's user";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine) + "/exe", ec).filename(), c.engine_file);
    const std::string effective = status_field(engine, "CapEff:");
    ASSERT_EQ(effective.size(), 16u) << "the engine no longer runs";
    EXPECT_EQ((std::stoull(effective, nullptr, 16) >> 12) & 1, c.engine_holds_capability ? 1u : 0u)
        << "CAP_NET_ADMIN in effect: " << effective;

    if (c.killed) {
        h->kill();
        EXPECT_TRUE(wait_until_ended(engine, 30s)) << "the engine outlived the program";
        return;
    }
    EXPECT_EQ(h->call("disconnect").value("value", Json()), Json({{"ok", true}}));
    EXPECT_TRUE(wait_until_ended(engine, 30s));
    EXPECT_EQ(h->call("get_vpn_status").value("value", Json()),
              (Json{{"connected", false}, {"mode", nullptr}}));
    EXPECT_TRUE(h->finish());
}

INSTANTIATE_TEST_SUITE_P(
    EngineFile, UnprivilegedTun,
    ::testing::Values(TunCase{"WithCapability", Grant::Engine, false, true, "sing-box", "tun", false},
                      TunCase{"WithCapabilityKilled", Grant::Engine, false, true, "sing-box", "tun", true},
                      TunCase{"WithoutCapability", Grant::None, false, false, "sing-box", "proxy", false},
                      // A system-wide install: the group's members get TUN mode, nobody else.
                      TunCase{"GroupMember", Grant::TunCopy, true, true, "sing-box-tun", "tun", false},
                      TunCase{"GroupMemberKilled", Grant::TunCopy, true, true, "sing-box-tun", "tun", true},
                      TunCase{"OutsideTheGroup", Grant::TunCopy, false, false, "sing-box", "proxy", false}),
    [](const auto& info) { return std::string(info.param.name); });
