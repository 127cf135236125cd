// A flood of descriptors from outside, through the command harness: while the program can open no
// file, the user's settings files read as the system's error, not as files to set aside, and
// nothing replaces them; once descriptors are free again every setting is there as it was.

#include <sys/resource.h>
#include <unistd.h>

#include "adblock/adblock_store.h"
#include "connection_fixture.h"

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
    EXPECT_EQ(after["value"]["enabled"], true);
    EXPECT_EQ(after["value"]["allowlist"], Json::array({"keep.example.com"}));
    EXPECT_TRUE(h->finish());
    std::error_code ec;
    fs::remove(file, ec);
}
