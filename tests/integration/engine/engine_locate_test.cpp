// Finding the engine among the resources: the pinned digest, a missing or tampered engine, and the
// stale copy in the data directory.

#include "engine/engine_file.h"
#include "engine_fixture.h"

using namespace kavro;
using namespace kavro::testing;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;

namespace {

class LocateEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!stand_in_is_pinned()) GTEST_SKIP() << "this build pins another engine than the stand-in";
        // A resource directory of our own: a copy of the test resources, free to be damaged.
        fs::copy(fx::test_resource_dir(), resources_, fs::copy_options::recursive);
    }

    // An application on the resource directory `dir`.
    std::unique_ptr<AppContext> app_on(const fs::path& dir) {
        ScopedEnv env("KAVRO_RESOURCE_DIR", dir.string());
        return AppContext::create(host_);
    }

    fs::path stale_copy() const { return *app_data_dir() / "sing-box"; }

    fx::ScratchDir scratch_{"locate"};
    fs::path resources_ = scratch_ / "resources";
    fs::path engine_ = resources_ / "sing-box" / "sing-box";
    RecordingHost host_;
};

}  // namespace

TEST_F(LocateEngine, FindsTheVerifiedEngineAndDeletesTheStaleCopy) {
    auto app = app_on(resources_);
    fx::write_file(stale_copy(), "an old engine");
    auto found = locate_engine(*app);
    ASSERT_TRUE(found) << found.message();
    EXPECT_EQ(*found, engine_);
    EXPECT_FALSE(fs::exists(stale_copy()));

    // A directory of that name stays, and does not stop the look-up.
    fs::create_directories(stale_copy());
    EXPECT_TRUE(locate_engine(*app));
    EXPECT_TRUE(fs::is_directory(stale_copy()));
    fs::remove(stale_copy());
}

TEST_F(LocateEngine, MissingEngineAnswersTheReinstallText) {
    fs::remove(engine_);
    auto app = app_on(resources_);
    fx::write_file(stale_copy(), "an old engine");
    auto found = locate_engine(*app);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.message(), "找不到内置 sing-box 核心组件，请重新安装 KAVRO。");
    // The stale copy goes also when the engine is missing.
    EXPECT_FALSE(fs::exists(stale_copy()));
}

TEST_F(LocateEngine, TamperedEngineIsRefusedWithItsPath) {
    {
        std::ofstream out(engine_, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(100);
        out.put('\x7f');
    }
    auto app = app_on(resources_);
    auto found = locate_engine(*app);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.message(),
              "核心组件完整性校验未通过（SHA-256 不匹配：" + engine_.string() + "），请重新安装官方安装包。");
}

TEST_F(LocateEngine, WithoutAnApplicationTheEngineIsLookedForBesideTheExecutable) {
    fx::write_file(scratch_ / "sing-box", "an old engine");
    auto found = locate_engine_in_dir(scratch_.path(), nullptr);
    EXPECT_FALSE(fs::exists(scratch_ / "sing-box"));
    // Nothing lies beside the test program.
    ASSERT_FALSE(found);
    EXPECT_EQ(found.message(), "找不到资源文件：sing-box/sing-box");

    auto app = app_on(resources_);
    auto with_app = locate_engine_in_dir(scratch_.path(), app.get());
    ASSERT_TRUE(with_app) << with_app.message();
    EXPECT_EQ(*with_app, engine_);
}
