// The updater against the fake update service: the feed's endpoints in order, the version rule,
// the download with its events, the signature check and the install swapped in. Every fault must
// leave the current install exactly as it was.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "net/http_client.h"
#include "update/install_tree.h"
#include "update/updater.h"
#include "update_fixtures.h"
#include "util/async.h"

// GCC 12 reports Asio's coroutine frames as freed by a mismatched operator delete; a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kOldProgram = "#!/bin/sh\necho old\n";
const std::string kNewProgram = "#!/bin/sh\necho new\n";

class UpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new fakes::ScratchDir("kavro-updater");
        auto started = FakeUpdateService::start(scratch_->path());
        ASSERT_TRUE(started) << started.message();
        service_ = started->release();
        HttpClient::set_default_extra_ca(service_->ca_file().string());
        key_ = new KeyPair(make_key(scratch_->path(), "feed"));
        other_key_ = new KeyPair(make_key(scratch_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete service_;
        delete key_;
        delete other_key_;
        delete scratch_;
        HttpClient::set_default_extra_ca("");
    }

    void SetUp() override {
        ASSERT_TRUE(service_->clear_faults());
        dir_ = std::make_unique<fakes::ScratchDir>("kavro-install");
        root_ = dir_->path() / "kavro";
        make_install_tree(root_, kOldProgram);
        before_ = snapshot(dir_->path());
    }

    UpdaterConfig config(std::string pubkey = {}) const {
        return UpdaterConfig{{service_->url("/first/latest.json"), service_->url("/second/latest.json")},
                             pubkey.empty() ? key_->public_text : pubkey,
                             "1.0.6",
                             root_ / "bin" / "kavro"};
    }

    // A package in the feed, signed by `key` (the feed's own by default).
    std::string publish_package(const std::vector<TarEntry>& entries, const KeyPair* key = nullptr,
                                bool legacy = false, const std::string& name = "package.tar") {
        const fs::path file = service_->root() / name;
        write_tar(file, entries);
        return base64(sign(key ? *key : *key_, file, legacy));
    }

    void publish_manifest(const std::string& where, const Json& manifest) {
        fs::create_directories(service_->root() / where);
        fakes::write_file(service_->root() / where / "latest.json", manifest.dump());
    }

    Json manifest(const std::string& version, const std::string& signature,
                  const std::string& name = "package.tar") {
        return Json{{"version", version},
                    {"notes", "notes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", service_->url("/" + name)}, {"signature", signature}}},
                      {"windows-x86_64", {{"url", service_->url("/x.exe")}, {"signature", "x"}}}}}};
    }

    Result<std::optional<AvailableUpdate>> check(const UpdaterConfig& c,
                                                 std::chrono::milliseconds limit = 15s) {
        Updater updater(runtime_, http_, c);
        std::optional<Result<std::optional<AvailableUpdate>>> out;
        run_sync(runtime_.executor(),
                 [&]() -> awaitable<void> { out.emplace(co_await updater.check(limit)); }());
        return std::move(*out);
    }

    Result<void> install(const AvailableUpdate& update, const UpdaterConfig& c,
                         std::chrono::milliseconds limit = 30s) {
        Updater updater(runtime_, http_, c);
        auto sink = [this](const Json& e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e);
        };
        std::optional<Result<void>> out;
        run_sync(runtime_.executor(), [&]() -> awaitable<void> {
            out.emplace(co_await updater.download_and_install(update, sink, limit));
        }());
        return std::move(*out);
    }

    AvailableUpdate update_of(const std::string& signature, const std::string& name = "package.tar") {
        return AvailableUpdate{"1.0.7", "1.0.6", "", "", service_->url("/" + name), signature};
    }

    void expect_untouched() {
        EXPECT_EQ(snapshot(dir_->path()), before_) << "the install or its folder changed";
    }

    static inline fakes::ScratchDir* scratch_ = nullptr;
    static inline FakeUpdateService* service_ = nullptr;
    static inline KeyPair* key_ = nullptr;
    static inline KeyPair* other_key_ = nullptr;

    Runtime runtime_{2};
    HttpClient http_;
    std::unique_ptr<fakes::ScratchDir> dir_;
    fs::path root_;
    Snapshot before_;
    std::mutex events_mutex_;
    std::vector<Json> events_;
};

TEST_F(UpdaterTest, TheFeedIsAskedInOrderAndANewerVersionIsAnUpdate) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    publish_manifest("second", manifest("v1.0.7", signature));
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"status", 404}}));
    auto found = check(config());
    ASSERT_TRUE(found) << found.message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.0.7");
    EXPECT_EQ((*found)->notes, "notes");
    EXPECT_EQ((*found)->url, service_->url("/package.tar"));
}

TEST_F(UpdaterTest, RedirectsAreFollowedToHttpsOnly) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    publish_manifest("second", manifest("1.0.7", signature, "moved.tar"));
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"},
                                     {"status", 302},
                                     {"headers", {{"location", "../second/latest.json"}}}}));
    ASSERT_TRUE(service_->add_fault(
        {{"path", "/moved.tar"}, {"status", 301}, {"headers", {{"location", "/package.tar"}}}}));
    auto found = check(config());
    ASSERT_TRUE(found && found->has_value()) << found.message();
    auto done = install(**found, config());
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);

    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"},
                                     {"status", 302},
                                     {"headers", {{"location", "http://127.0.0.1:9/latest.json"}}}}));
    UpdaterConfig only_first = config();
    only_first.endpoints.resize(1);
    auto refused = check(only_first);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().chain_text(3, ": "), HasSubstr("redirected to an address that is not https"));
}

TEST_F(UpdaterTest, ManifestsThatNameNoUpdateOrCannotBeRead) {
    struct Case {
        const char* what;
        std::string body;
        bool update_none;  // true: no update; false: the check fails
        const char* failure;
    };
    const std::vector<Case> cases{
        {"an equal version", manifest("1.0.6", "x").dump(), true, ""},
        {"an older version", manifest("1.0.5", "x").dump(), true, ""},
        {"a pre-release of the running version", manifest("1.0.6-rc.1", "x").dump(), true, ""},
        {"not JSON", "<html>", false, "not a JSON object"},
        {"no semantic version", manifest("1.0", "x").dump(), false, "not a semantic version"},
        {"no entry for this platform",
         Json{{"version", "1.0.7"},
              {"platforms", {{"windows-x86_64", {{"url", "https://x/"}, {"signature", "x"}}}}}}
             .dump(),
         false, "no package for linux-x86_64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* where : {"first", "second"}) {
            fs::create_directories(service_->root() / where);
            fakes::write_file(service_->root() / where / "latest.json", c.body);
        }
        auto found = check(config());
        if (c.update_none) {
            ASSERT_TRUE(found) << found.message();
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_FALSE(found);
            EXPECT_THAT(found.message(), HasSubstr(c.failure));
        }
    }
}

TEST_F(UpdaterTest, BothEndpointsFailingIsTheChecksFailure) {
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"status", 500}}));
    ASSERT_TRUE(service_->add_fault({{"path", "/second/latest.json"}, {"status", 404}}));
    auto found = check(config());
    ASSERT_FALSE(found);
    EXPECT_THAT(found.message(), HasSubstr("answered status 404"));
    // Only https is used.
    auto plain = check(UpdaterConfig{{"http://127.0.0.1:9/latest.json"}, key_->public_text, "1.0.6", {}});
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.message(), HasSubstr("not an https address"));
    // The whole check has one time-out.
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"delayMs", 5000}}));
    publish_manifest("second", manifest("1.0.7", "x"));
    EXPECT_FALSE(check(config(), 300ms));
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheInstallWithProgressEvents) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        if (legacy) {
            fs::remove_all(root_);
            make_install_tree(root_, kOldProgram);
            events_.clear();
        }
        const std::string signature = publish_package(whole_tree(kNewProgram), nullptr, legacy);
        ASSERT_TRUE(service_->add_fault(
            {{"path", "/package.tar"}, {"pieceBytes", 1024}, {"pieceDelayMs", 30}, {"times", 1}}));
        auto done = install(update_of(signature), config());
        ASSERT_TRUE(done) << done.message();
        EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
        EXPECT_EQ(fakes::read_file(root_ / "lib" / "kavro" / "current"), "new resource\n");
        // Nothing is left beside the install.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(dir_->path()))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"kavro"});

        const auto size = fs::file_size(service_->root() / "package.tar");
        ASSERT_GE(events_.size(), 3u);
        EXPECT_EQ(events_.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
        EXPECT_EQ(events_.back(), (Json{{"event", "Finished"}}));
        std::uint64_t received = 0;
        for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
            EXPECT_EQ(events_[i]["event"], "Progress");
            received += events_[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(received, size);
        EXPECT_GT(events_.size(), 3u) << "the package came in pieces";
    }
}

TEST_F(UpdaterTest, EveryFaultLeavesTheInstallAsItWas) {
    const std::string good = publish_package(whole_tree(kNewProgram));
    const std::string other_file =
        publish_package({{"x", '0', "other bytes", "", 0644}}, nullptr, false, "other.tar");
    const std::string wrong_key =
        publish_package(whole_tree(kNewProgram), other_key_, false, "wrong-key.tar");
    auto with = [&](std::vector<TarEntry> extra, const std::string& name) {
        auto entries = whole_tree(kNewProgram);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return publish_package(entries, nullptr, false, name);
    };
    struct Case {
        const char* what;
        std::string name;
        std::string signature;
        Json fault;
        const char* failure;
        std::chrono::milliseconds limit = 30s;
    };
    const std::vector<Case> cases{
        {"the signature of another file", "package.tar", other_file, nullptr, "does not verify"},
        {"a signature by another key", "wrong-key.tar", wrong_key, nullptr, "signed with another key"},
        {"no signature at all", "package.tar", base64("untrusted comment: x\nnot a signature\n"), nullptr,
         "not a minisign signature"},
        {"the package is missing", "package.tar", good, Json{{"path", "/package.tar"}, {"status", 404}},
         "status 404"},
        {"the download is cut short", "package.tar", good,
         Json{{"path", "/package.tar"}, {"truncateAt", 1500}}, "cut short"},
        {"the download is slower than its time-out", "package.tar", good,
         Json{{"path", "/package.tar"}, {"pieceBytes", 512}, {"pieceDelayMs", 200}},
         "could not be downloaded", 500ms},
        {"a name with ..", "dots.tar", with({{"lib/../../escaped", '0', "x", "", 0644}}, "dots.tar"), nullptr,
         "outside its tree"},
        {"an absolute name", "absolute.tar",
         with({{(dir_->path() / "escaped").string(), '0', "x", "", 0644}}, "absolute.tar"), nullptr,
         "outside its tree"},
        {"a link leading out", "link-out.tar", with({{"lib/out", '2', "", "../../..", 0777}}, "link-out.tar"),
         nullptr, "links outside its tree"},
        {"an absolute link", "link-abs.tar", with({{"lib/etc", '2', "", "/etc", 0777}}, "link-abs.tar"),
         nullptr, "links outside its tree"},
        {"a write through a link", "through.tar",
         with({{"lib/here", '2', "", ".", 0777}, {"lib/here/x", '0', "x", "", 0644}}, "through.tar"), nullptr,
         "writes through a link"},
        {"a hard link", "hard.tar", with({{"lib/hard", '1', "", "bin/kavro", 0644}}, "hard.tar"), nullptr,
         "unsupported kind"},
        {"not a whole tree", "partial.tar",
         publish_package({{"lib/kavro/resource.txt", '0', "x", "", 0644}}, nullptr, false, "partial.tar"),
         nullptr, "does not hold a whole KAVRO installation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service_->clear_faults());
        if (!c.fault.is_null()) {
            ASSERT_TRUE(service_->add_fault(c.fault));
        }
        auto done = install(update_of(c.signature, c.name), config(), c.limit);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.message(), HasSubstr(c.failure));
        expect_untouched();
    }
    EXPECT_FALSE(fs::exists(dir_->path() / "escaped"));
}

TEST_F(UpdaterTest, AnInstallOutsideAnUpdatableTreeIsRefusedBeforeDownloading) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    // A program whose folder is not a tree of its own (no marker) is never swapped away.
    fs::remove(root_ / ".kavro-install-tree");
    before_ = snapshot(dir_->path());
    auto done = install(update_of(signature), config());
    ASSERT_FALSE(done);
    EXPECT_THAT(done.message(), HasSubstr("cannot update itself"));
    expect_untouched();
}

TEST_F(UpdaterTest, AnInstallTheUserCannotWriteIsLeftToThePackageManager) {
    // Written by root, read by an ordinary user: a system package as its user sees it.
    fs::permissions(dir_->path(), fs::perms(0755));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        auto tree = locate_install_tree(root_ / "bin" / "kavro");
        _exit(!tree && tree.message().find("system's package manager") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_untouched();
}

}  // namespace
}  // namespace kavro
