// A flood of descriptors from outside, through the command harness: while the program can open no
// file, the user's settings files read as the system's error, not as files to set aside, and
// nothing replaces them; once descriptors are free again every setting is there as it was.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adblock/adblock_store.h"
#include "connection_fixture.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fs = std::filesystem;
namespace fx = kavro::fakes;

namespace {

// Lowers the harness's limit on open descriptors so far that it can open none, as a flood of local
// connections that took them all would, and puts the limit back at the end.
class DescriptorFlood {
  public:
    explicit DescriptorFlood(int pid) : pid_(pid) {
        if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) != 0) return;
        // The standard streams stay usable; the hard limit stays, so the limit can come back.
        rlimit none{3, saved_.rlim_max};
        ok_ = ::prlimit(pid_, RLIMIT_NOFILE, &none, nullptr) == 0;
    }
    ~DescriptorFlood() {
        if (ok_) ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr);
    }
    bool ok() const { return ok_; }

  private:
    int pid_;
    rlimit saved_{};
    bool ok_ = false;
};

std::vector<std::string> set_aside_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
            out.push_back(entry.path().filename().string());
    return out;
}

class SettingsFlood : public ConnectionFixture {};

}  // namespace

TEST_F(SettingsFlood, NoSettingIsLostWhileTheProgramCanOpenNoFile) {
    auto h = HarnessSession::start(scratch_ / "flooded");
    ASSERT_TRUE(h);
    const Json saved =
        h->call("set_adblock_settings", {{"enabled", true}, {"allowlist", {"keep.example.com"}}});
    ASSERT_EQ(saved.value("ok", false), true) << saved;
    const fs::path file = data_dir() / std::string(kAdblockSettingsFile);
    const std::string before = fx::read_file(file);

    {
        DescriptorFlood flood(h->pid());
        ASSERT_TRUE(flood.ok());
        for (int i = 0; i < 3; ++i) {
            const Json shown = h->call("get_adblock_settings");
            EXPECT_EQ(shown.value("error", ""), "Too many open files") << shown;
            // A change the page sends meanwhile does not replace what could not be read.
            const Json changed =
                h->call("set_adblock_settings", {{"enabled", false}, {"allowlist", Json::array()}});
            EXPECT_EQ(changed.value("ok", true), false) << changed;
        }
    }
    EXPECT_EQ(fx::read_file(file), before);
    EXPECT_EQ(set_aside_files(data_dir()), std::vector<std::string>{});

    const Json after = h->call("get_adblock_settings");
    ASSERT_EQ(after.value("ok", false), true) << after;
    EXPECT_EQ(json_at(after, {"value", "enabled"}), true);
    EXPECT_EQ(json_at(after, {"value", "allowlist"}), Json::array({"keep.example.com"}));
    EXPECT_TRUE(h->finish());
    std::error_code ec;
    fs::remove(file, ec);
}

namespace {

int idle_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool settings_answer(HarnessSession& h, bool enabled) {
    const Json saved = h.call("set_adblock_settings", {{"enabled", enabled}, {"allowlist", Json::array()}});
    const Json shown = h.call("get_adblock_settings");
    return saved.value("ok", false) && shown.value("ok", false) &&
           json_at(shown, {"value", "enabled"}) == enabled;
}

}  // namespace

// Some local program opens hundreds of idle connections to the agent service of a program that may
// hold only 64 files: the service keeps the descriptors the program needs for its own files, and
// once the connections have closed everything answers as before within seconds.
TEST_F(SettingsFlood, IdleConnectionsToTheAgentServiceLeaveTheProgramItsFiles) {
    auto h = HarnessSession::start(scratch_ / "flooded");
    ASSERT_TRUE(h);
    const rlimit sixty_four{64, 64};
    ASSERT_EQ(::prlimit(h->pid(), RLIMIT_NOFILE, &sixty_four, nullptr), 0);
    const std::uint16_t port = fx::free_port();
    const Json enabled = h->call("set_mcp_enabled", {{"enabled", true}, {"port", port}});
    ASSERT_EQ(enabled.value("ok", false), true) << enabled;

    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(idle_connection(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const bool on : {true, false, true}) EXPECT_TRUE(settings_answer(*h, on));

    for (const int fd : idle)
        if (fd >= 0) ::close(fd);
    const auto closed = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - closed < std::chrono::seconds(5))
        answered = settings_answer(*h, false);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(h->finish());
}
