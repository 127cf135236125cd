// The engine's digest and its configuration check, against files on disk and the stand-in engine.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_file.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "util/async.h"
#include "util/json.h"

using namespace kavro;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;

namespace {

// Lower-case hex, the form file_sha256 returns; the comparison tests derive their upper-case,
// shortened and lengthened variants from it.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets an environment variable for one scope and puts the former state back in the destructor, so
// a failed ASSERT that returns early cannot leak the setting into later tests.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable is changed.
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Held as a pointer, not copied, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // first is undone with unsetenv, the second with setenv.
    std::optional<std::string> old_;
};

}  // namespace

TEST(FileSha256, DigestsFilesOfEverySize) {
    fx::ScratchDir dir("sha");
    fx::write_file(dir / "abc", "abc");
    fx::write_file(dir / "empty", "");
    // Larger than one read buffer and not a multiple of it.
    fx::write_file(dir / "big", std::string(32768 * 3 + 17, 'x'));
    EXPECT_EQ(file_sha256(dir / "abc").value_or(""), kAbcDigest);
    EXPECT_EQ(file_sha256(dir / "empty").value_or(""), kEmptyDigest);
    // The file has 32768 * 3 + 17 = 98321 bytes. No reference digest is at hand for it, so only
    // the length of the hex text and a difference from the empty digest are checked.
    auto big = file_sha256(dir / "big");
    ASSERT_TRUE(big) << big.message();
    EXPECT_EQ(big->size(), 64u);
    EXPECT_NE(*big, kEmptyDigest);
}

TEST(FileSha256, UnreadableFilesAnswerTheirTexts) {
    fx::ScratchDir dir("sha");
    auto missing = file_sha256(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(), "无法读取文件 " + (dir / "none").string() + "：No such file or directory");
    // On Linux a directory can be opened for reading and only the read itself fails, so this
    // reaches the second error text and not the one for a file that cannot be opened.
    auto folder = file_sha256(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.message(), "读取文件校验失败：Is a directory");
}

TEST(VerifyFileSha256, ComparesLettersWithoutCaseAndNamesTheFileOnAMismatch) {
    fx::ScratchDir dir("sha");
    fs::path file = dir / "abc";
    fx::write_file(file, "abc");
    std::string upper = kAbcDigest;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_file_sha256(file, kAbcDigest));
    EXPECT_TRUE(verify_file_sha256(file, upper));

    const std::string mismatch =
        "核心组件完整性校验未通过（SHA-256 不匹配：" + file.string() + "），请重新安装官方安装包。";
    // One digit short, one digit too many, the digest of other content, and nothing at all. The
    // empty expectation counts as a mismatch too; it does not switch the check off.
    for (const std::string& expected : {std::string(kAbcDigest).substr(0, 63), std::string(kAbcDigest) + "0",
                                        std::string(kEmptyDigest), std::string()}) {
        auto r = verify_file_sha256(file, expected);
        ASSERT_FALSE(r) << expected;
        EXPECT_EQ(r.message(), mismatch);
    }
    fx::write_file(file, "abcd");
    EXPECT_EQ(verify_file_sha256(file, kAbcDigest).message(), mismatch);

    // A name that is not valid UTF-8 is shown with the replacement character.
    fs::path odd = dir / "bad\xff.bin";
    fx::write_file(odd, "abc");
    // The single byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The file is still opened
    // under its real name; only the message changes.
    EXPECT_EQ(verify_file_sha256(odd, kEmptyDigest).message(), "核心组件完整性校验未通过（SHA-256 不匹配：" +
                                                                   (dir / "bad\xEF\xBF\xBD.bin").string() +
                                                                   "），请重新安装官方安装包。");
}

TEST(PinnedEngineDigest, IsTheDigestOfTheInstalledEngine) {
    // Ties the pinned digest to the engine in the build directory: exchanging that binary without
    // updating the pin fails here.
    auto installed = file_sha256(fs::path(KAVRO_BINARY_DIR) / "resources" / "sing-box" / "sing-box");
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_EQ(pinned_engine_digest(), *installed);
}

// The engine's digest is taken once per state of its file: a copy that matched keeps matching
// unread, and any later write to it, even one of the same size, or a copy put in its place is read
// again and refused.
TEST(VerifyEngineFile, ReadsTheFileAgainOnlyAfterItChanged) {
    fx::ScratchDir dir("engine-digest");
    const fs::path engine = dir / "sing-box";
    const fs::path installed = fs::path(KAVRO_BINARY_DIR) / "resources" / "sing-box" / "sing-box";
    fs::copy_file(installed, engine);
    // A file changed a moment ago is always read: only a settled one is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second call is the one that may be answered from the kept digest. The test sees only the
    // results, not whether the file was read.
    ASSERT_TRUE(verify_engine_file(engine));
    ASSERT_TRUE(verify_engine_file(engine));

    const std::string mismatch =
        "核心组件完整性校验未通过（SHA-256 不匹配：" + engine.string() + "），请重新安装官方安装包。";
    auto bytes = read_whole_file(engine);
    ASSERT_TRUE(bytes);
    std::string changed = *bytes;
    // Flipping the lowest bit of the middle byte keeps the size the same, so the size alone cannot
    // give the change away.
    changed[changed.size() / 2] ^= 1;
    // The lambdas hold references to engine, dir, bytes and changed, and each expects to start
    // from a good copy, which the loop restores after every round.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"rewritten in place, same size", [&] { fx::write_file(engine, changed); }},
        {"replaced by another file",
         [&] {
             fx::write_file(dir / "other", changed);
             fs::rename(dir / "other", engine);
         }},
        {"one byte longer", [&] { fx::write_file(engine, *bytes + "x"); }},
    };
    for (const auto& [what, change] : changes) {
        change();
        auto r = verify_engine_file(engine);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.message(), mismatch) << what;
        // copy_file without options fails when its target exists, so the altered engine is removed
        // first. The fresh copy must then pass, which shows that a refusal does not stick to the
        // path.
        fs::remove(engine);
        fs::copy_file(installed, engine);
        EXPECT_TRUE(verify_engine_file(engine)) << what;
    }
    // An engine accepted a moment ago is refused once its file is gone, so a kept digest cannot
    // stand in for a missing file.
    fs::remove(engine);
    EXPECT_FALSE(verify_engine_file(engine));
}

// Writes a small valid document before each test and runs the coroutine check_engine_config to its
// end, so that tests can call it like a plain function. Limit and engine path can be replaced for
// the failure cases.
class CheckEngineConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        Json doc = Json::parse(
            R"({"log": {"level": "info"}, "inbounds": [], "outbounds": [{"type": "direct", "tag": "direct"}]})");
        fx::write_file(config_, doc.dump(2));
    }
    Result<void> check(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return check_at(config_, limit);
    }
    Result<void> check_at(const fs::path& config, std::chrono::milliseconds limit = std::chrono::seconds(60),
                          const fs::path& engine = fx::engine_path()) {
        return run_sync(runtime_.executor(), check_engine_config(engine, config, limit));
    }
    Runtime runtime_{2};
    fx::ScratchDir dir_{"check"};
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path config_ = dir_ / "connection.json";
};

TEST_F(CheckEngineConfig, AcceptedDocumentIsSuccess) {
    // The check in the message runs only when the first one failed, since the streamed part is
    // evaluated on failure alone.
    EXPECT_TRUE(check()) << check().message();
}

TEST_F(CheckEngineConfig, RefusalTexts) {
    struct Case {
        const char* variable;
        std::string value;
        std::string expected;
    };
    const std::string long_text(300, 'e');
    std::string wide;
    // Each character takes three bytes in UTF-8, so 220 of them are 660 bytes. This tells a limit
    // counted in characters from one counted in bytes.
    for (int i = 0; i < 230; ++i) wide += "错";
    std::string wide_220;
    for (int i = 0; i < 220; ++i) wide_220 += "错";
    // Standard output is ignored, and standard error with nothing but blanks gives the general
    // text. Other text is passed on untrimmed and cut to 220 characters. Of the invalid bytes, FF
    // and FE yield one replacement character each, while the unfinished sequence E4 BD yields a
    // single one.
    const Case cases[] = {
        {"KAVRO_FAKE_ENGINE_CHECK_STDOUT", "complaint on standard output only\n", "sing-box 配置检查失败。"},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "\n\n  \t\n", "sing-box 配置检查失败。"},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "\xE3\x80\x80\n", "sing-box 配置检查失败。"},  // ideographic space
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "FATAL[0000] bad outbound\n", "FATAL[0000] bad outbound\n"},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "  spaced  \n", "  spaced  \n"},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", long_text, long_text.substr(0, 220)},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", wide, wide_220},
        {"KAVRO_FAKE_ENGINE_CHECK_STDERR", "bad \xff\xfe x\xe4\xbd",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD x\xEF\xBF\xBD"},
        {"KAVRO_FAKE_ENGINE_CHECK_FAIL", "1", "sing-box 配置检查失败。"},
    };
    for (const auto& c : cases) {
        // Lives for one round only, so that a variable from one case is not still set in the next.
        ScopedEnv env(c.variable, c.value);
        auto r = check();
        ASSERT_FALSE(r) << c.variable << "=" << c.value;
        EXPECT_EQ(r.message(), c.expected) << c.variable << "=" << c.value;
    }
}

TEST_F(CheckEngineConfig, MissingDocumentIsTheEnginesOwnComplaint) {
    auto r = check_at(dir_ / "none.json");
    ASSERT_FALSE(r);
    // Only the file name is looked for, because the rest of the wording belongs to the engine.
    EXPECT_NE(r.message().find("none.json"), std::string::npos) << r.message();
}

TEST_F(CheckEngineConfig, MissingEngineIsTheSystemsText) {
    auto r = check_at(config_, std::chrono::seconds(60), dir_ / "no-engine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "No such file or directory");
}

TEST_F(CheckEngineConfig, HungCheckIsStoppedAfterItsLimit) {
    ScopedEnv env("KAVRO_FAKE_ENGINE_CHECK_HANG", "1");
    auto r = check(std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "sing-box 配置检查超时，已终止检查。");
}

// A check that its caller stops waiting for (a lost race, a stopped call) ends with the wait: its
// process is gone by the time the caller goes on, long before the check's own limit.
TEST_F(CheckEngineConfig, ACheckNoLongerAwaitedIsKilled) {
    ScopedEnv hang("KAVRO_FAKE_ENGINE_CHECK_HANG", "1");
    const fs::path record = dir_ / "checks";
    ScopedEnv recording("KAVRO_FAKE_ENGINE_RECORD", record.string());
    // The race is lost once the check has begun: the engine has written its record.
    auto begun = [](fs::path file) -> awaitable<void> {
        while (fx::engine_records(file).empty()) co_await sleep_for(std::chrono::milliseconds(5));
    };
    auto race = [&]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // The || operator cancels the side that has not finished and waits for it to end. Index 1
        // means begun() won. With a limit of an hour, the check's own timeout cannot be what
        // stopped it.
        auto won = co_await (check_engine_config(fx::engine_path(), config_, std::chrono::hours(1)) ||
                             begun(record));
        co_return won.index() == 1;
    };
    EXPECT_TRUE(run_sync(runtime_.executor(), on_own_strand(race())));
    const auto records = fx::engine_records(record);
    // Exactly one record shows that the check started one process; the shape is tested before the
    // pid is read from it.
    ASSERT_TRUE(records.size() == 1 && records[0].is_object() && records[0].contains("pid"))
        << dump_compact(Json(records));
    const int pid = records[0]["pid"].get<int>();
    // Reaped, not merely signalled: no process of that number is left, not even a zombie.
    EXPECT_NE(::kill(pid, 0), 0) << "check " << pid << " still there";
}
