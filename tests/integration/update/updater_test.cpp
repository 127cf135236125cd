// The updater against the fake update service: the feed's endpoints in order and each within its
// share of the time, the version rule and the signature that must name the release, the download
// with its events, its resumption and its limits, the signature check and the install swapped in,
// the capability of the engine, and what cut-short updates leave behind. Every fault must leave the
// current install exactly as it was.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "net/http_client.h"
#include "platform/file_capability.h"
#include "platform/owned_files.h"
#include "support/eventually.h"
#include "support/json_reads.h"
#include "update/install_tree.h"
#include "update/update_messages.h"
#include "update/updater.h"
#include "update_fixtures.h"
#include "util/async.h"
#include "util/fill_text.h"

using kavro::testing::json_at;

// GCC 12 reports Asio's coroutine frames as freed by a mismatched operator delete; a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavro {
namespace {

using namespace update_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace text = update_text;

// The two scripts differ in one word, so reading bin/kavro back tells which tree is in place after
// an install.
const std::string kOldProgram = "#!/bin/sh\necho old\n";
const std::string kNewProgram = "#!/bin/sh\necho new\n";

// The generator has a fixed seed, so the same size gives the same bytes on each call and in each
// run; a failure can be repeated with an identical package.
std::string incompressible(std::size_t size) {
    std::mt19937 random(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A whole tree with a file big enough to come in many pieces.
std::vector<TarEntry> big_tree(std::size_t filler = 96 * 1024) {
    // With the default size the filler alone is 98304 bytes, more than three times the 30000 bytes
    // at which several tests cut an answer, so a cut there falls well inside the package.
    auto entries = whole_tree(kNewProgram);
    entries.push_back({"./lib/kavro/filler.bin", '0', incompressible(filler), "", 0644});
    return entries;
}

// The capabilities `setcap cap_net_admin+ep` gives a file, as the kernel stores them.
void grant_net_admin(const fs::path& file) {
    // Zeroed first, because the attribute also holds the inheritable sets and the second
    // capability word, which must not carry stray bits.
    vfs_cap_data data{};
    // The effective flag is the "e" of "+ep": without it the permitted capability would not be
    // active when the program starts.
    data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    // CAP_NET_ADMIN is number 12, below 32, so it belongs in the first word, as the bit 1 << 12.
    data.data[0].permitted = 1u << CAP_NET_ADMIN;
    // The size given must be the one that belongs to revision 2, or the kernel refuses the
    // attribute. Setting it needs CAP_SETFCAP. A failed ASSERT leaves only this helper, not the
    // test that called it, which is why the caller checks the grant again.
    ASSERT_EQ(::lsetxattr(file.c_str(), "security.capability", &data, XATTR_CAPS_SZ_2, 0), 0) << file;
}

// This thread, and the threads it starts from now on, without CAP_SETFCAP.
bool drop_setfcap() {
    // Version 3 of the interface works on 64 capabilities, so the kernel reads and writes two data
    // elements; an array of one would be overrun. The 0 stands for the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_SETFCAP is number 31: 31 / 32 picks word 0 and 31 % 32 picks bit 31. Only the effective
    // set is changed, which is the one the kernel consults when a file capability is set; the
    // other bits go back as they were read.
    data[CAP_SETFCAP / 32].effective &= ~(1u << (CAP_SETFCAP % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process and answers whether it returned true.
template <class F>
bool in_child(F body) {
    // Only the calling thread exists in the child. A body that needs a running Runtime must
    // therefore make one of its own; the threads of the fixture's would be missing.
    const pid_t child = fork();
    // _exit skips static destructors and exit handlers, so the child neither removes folders the
    // parent still uses nor writes out buffered test output a second time. Expectations that fail
    // inside the body do not reach the parent; the exit status is the whole answer.
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    // A failed fork gives -1 and is answered before waitpid, where -1 would mean waiting for
    // whichever child ends.
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    // A child ended by a signal counts as false, so a crash in the body cannot pass for success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The order in which a folder lists its entries is unspecified, hence the sort: callers compare
// the result with written-out lists. Names starting with a dot are included, and subfolders are
// not entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The service and the two keys are made once for the suite, while the install tree, the download
// folder and the recorded events are new for each test. The usual course is to publish a package,
// add faults, run check or install, then compare events, the server's log and the folders on disk
// with what is expected.
class UpdaterTest : public ::testing::Test {
  protected:
    // Starts what is too slow to repeat for each test. An ASSERT that fails here returns at once
    // and leaves the later pointers null, which the deletes in TearDownTestSuite accept.
    static void SetUpTestSuite() {
        scratch_ = new fakes::ScratchDir("kavro-updater");
        auto started = FakeUpdateService::start(scratch_->path());
        ASSERT_TRUE(started) << started.message();
        service_ = started->release();
        // The service has a certificate authority of its own. It is registered before the first
        // fixture object exists, and so before its http_ member is constructed.
        HttpClient::set_default_extra_ca(service_->ca_file().string());
        key_ = new KeyPair(make_key(scratch_->path(), "feed"));
        // Makes signatures that are well formed but come from a key the configuration does not
        // name.
        other_key_ = new KeyPair(make_key(scratch_->path(), "other"));
    }
    // The service was started on the scratch folder and the keys were made in it, so the folder is
    // deleted last.
    static void TearDownTestSuite() {
        delete service_;
        delete key_;
        delete other_key_;
        delete scratch_;
        HttpClient::set_default_extra_ca("");
    }

    // The service outlives a single test, and faults added without "times" would otherwise go on
    // into the next one; they are cleared before anything else.
    void SetUp() override {
        ASSERT_TRUE(service_->clear_faults());
        dir_ = std::make_unique<fakes::ScratchDir>("kavro-install");
        // The tree is a subfolder of dir_, not dir_ itself, because an installation puts its
        // staging folder beside the tree. That neighbourhood has to belong to the test as well.
        root_ = dir_->path() / "kavro";
        make_install_tree(root_, kOldProgram);
        downloads_ = std::make_unique<fakes::ScratchDir>("kavro-downloads");
        // Taken of the parent folder, so that something left beside the tree shows up as a
        // difference too. A test that changes the tree on purpose takes it again before relying on
        // expect_untouched.
        before_ = snapshot(dir_->path());
    }

    // The running version is 1.0.6, one below the 1.0.7 that the helpers sign by default, so a
    // default package counts as newer. The pause of 10 ms between attempts keeps tests with
    // several attempts short.
    UpdaterConfig config(std::string pubkey = {}) const {
        UpdaterConfig c;
        c.endpoints = {service_->url("/first/latest.json"), service_->url("/second/latest.json")};
        c.pubkey = pubkey.empty() ? key_->public_text : pubkey;
        c.current_version = "1.0.6";
        c.executable = root_ / "bin" / "kavro";
        c.download_parent = downloads_->path();
        c.resume_pause = 10ms;
        return c;
    }

    // A package in the feed, signed by `key` (the feed's own by default) as a release of `version`.
    std::string publish_package(const std::vector<TarEntry>& entries, const KeyPair* key = nullptr,
                                bool legacy = false, const std::string& name = "package.tar",
                                const std::string& comment = release_comment("1.0.7")) {
        // A second call with the same name overwrites the file. A signature returned earlier then
        // fits only if the new entries give the same bytes, so tests with several packages at once
        // give each its own name.
        const fs::path file = service_->root() / name;
        write_tar(file, entries);
        return base64(sign(key ? *key : *key_, file, legacy, comment));
    }

    // `where` is the folder part of an endpoint in config(), "first" or "second". The manifest is
    // dumped from JSON, so bodies that are not JSON have to be written to the file directly.
    void publish_manifest(const std::string& where, const Json& manifest) {
        fs::create_directories(service_->root() / where);
        fakes::write_file(service_->root() / where / "latest.json", manifest.dump());
    }

    Json manifest(const std::string& version, const std::string& signature,
                  const std::string& name = "package.tar") {
        // The Windows entry is a decoy: its signature "x" would be refused if it were read, so a
        // successful check also shows that the entry was picked by platform.
        return Json{{"version", version},
                    {"notes", "notes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", service_->url("/" + name)}, {"signature", signature}}},
                      {"windows-x86_64", {{"url", service_->url("/x.exe")}, {"signature", "x"}}}}}};
    }

    // Each call makes an Updater of its own, so nothing is carried from one check to the next.
    Result<std::optional<AvailableUpdate>> check(const UpdaterConfig& c,
                                                 std::chrono::milliseconds limit = 15s) {
        Updater updater(runtime_, http_, c);
        std::optional<Result<std::optional<AvailableUpdate>>> out;
        // The closure is a temporary that lives until this statement ends. The coroutine may use
        // its captures because run_sync does not return before it is done; the same holds for
        // `out`, which is read right after.
        run_sync(runtime_.executor(),
                 [&]() -> awaitable<void> { out.emplace(co_await updater.check(limit)); }());
        return std::move(*out);
    }

    // Takes the caller's Updater so that two attempts can go through the same one, which is what a
    // resumed download, a stop or a cleanup of kept parts needs. `ending` is handed on as the
    // question whether the program is about to exit.
    Result<InstallReport> install_with(Updater& updater, const AvailableUpdate& update,
                                       std::function<bool()> ending = {}) {
        // The sink runs within the runtime's coroutine, so the list is locked against readers on
        // other threads. Events are appended across calls; a test that wants only the latest
        // attempt clears events_ first.
        auto sink = [this](const Json& e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e);
        };
        std::optional<Result<InstallReport>> out;
        run_sync(runtime_.executor(), [&]() -> awaitable<void> {
            out.emplace(co_await updater.download_and_install(update, sink, ending));
        }());
        return std::move(*out);
    }

    // One attempt with an Updater that is gone when this returns. Tests that follow up on what an
    // attempt kept use install_with instead.
    Result<InstallReport> install(const AvailableUpdate& update, const UpdaterConfig& c) {
        Updater updater(runtime_, http_, c);
        return install_with(updater, update);
    }

    // Builds the update directly, without check(). The test can so combine a version, an address
    // and a signature that check() would have refused, and reach the checks that the installation
    // makes itself.
    AvailableUpdate update_of(const std::string& signature, const std::string& name = "package.tar",
                              const std::string& version = "1.0.7") {
        return AvailableUpdate{version, "1.0.6", "", "", service_->url("/" + name), signature, true, {}};
    }

    // Compares kind, mode and content of each path, not just the program's text. It is an EXPECT,
    // so a difference is reported and the rest of the test still runs.
    void expect_untouched() {
        EXPECT_EQ(snapshot(dir_->path()), before_) << "the install or its folder changed";
    }

    // Keeps the log's order, oldest first, so back() is the latest request. When the log cannot be
    // read, the test is marked as failed and the list is empty.
    std::vector<Json> requests_for(const std::string& pathname) {
        auto log = service_->log();
        EXPECT_TRUE(log) << log.message();
        std::vector<Json> out;
        if (log)
            for (const Json& e : *log)
                if (e.value("pathname", "") == pathname) out.push_back(e);
        return out;
    }

    // Every byte the "Progress" events report, over all starts: what the download fetched.
    std::uint64_t fetched() {
        // Unlike progress(), the sum is not reset by a "Started" event: 30000 bytes, a start over
        // and then 100000 bytes give 130000 here and 100000 there. A kept part that a later
        // attempt takes up is reported as "Progress" too and is counted as well.
        std::lock_guard lock(events_mutex_);
        std::uint64_t bytes = 0;
        for (const Json& e : events_)
            if (json_at(e, {"event"}) == "Progress")
                bytes += json_at(e, {"data", "chunkLength"}).get<std::uint64_t>();
        return bytes;
    }

    // Returns copies, so the result can be examined after the lock is released.
    std::vector<Json> started_events() {
        std::lock_guard lock(events_mutex_);
        std::vector<Json> out;
        for (const Json& e : events_)
            if (json_at(e, {"event"}) == "Started") out.push_back(e);
        return out;
    }

    // The bytes the "Progress" events report, and the number of "Started" events.
    std::pair<std::uint64_t, int> progress() {
        std::lock_guard lock(events_mutex_);
        std::uint64_t received = 0;
        int started = 0;
        for (const Json& e : events_) {
            if (json_at(e, {"event"}) == "Progress")
                received += json_at(e, {"data", "chunkLength"}).get<std::uint64_t>();
            if (json_at(e, {"event"}) == "Started") {
                ++started;
                // A new "Started" means the download begins again from the first byte, so the
                // earlier pieces no longer count. This is how a listener to the events has to add
                // them up.
                received = 0;
            }
        }
        return {received, started};
    }

    // Plain pointers, so that TearDownTestSuite decides when and in what order the objects go, not
    // the end of the process.
    static inline fakes::ScratchDir* scratch_ = nullptr;
    static inline FakeUpdateService* service_ = nullptr;
    static inline KeyPair* key_ = nullptr;
    static inline KeyPair* other_key_ = nullptr;

    // Declared before the other members and therefore destroyed after them. The Updaters refer to
    // it and to http_, but they are locals of the tests and helpers and are gone by then.
    Runtime runtime_{2};
    HttpClient http_;
    std::unique_ptr<fakes::ScratchDir> dir_;
    std::unique_ptr<fakes::ScratchDir> downloads_;
    fs::path root_;
    Snapshot before_;
    // Guards events_ while an update runs. The tests read events_ without it only after the call
    // that filled it has returned.
    std::mutex events_mutex_;
    std::vector<Json> events_;
};

TEST_F(UpdaterTest, TheFeedIsAskedInOrderAndANewerVersionIsAnUpdate) {
    // The signature has to be genuine even though nothing is installed here: check() reads it and
    // compares the release it names with the manifest.
    const std::string signature = publish_package(whole_tree(kNewProgram));
    publish_manifest("second", manifest("v1.0.7", signature));
    // Only the second folder gets its manifest from this test, and the first endpoint answers 404,
    // so the update found below must come from the second.
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"status", 404}}));
    auto found = check(config());
    ASSERT_TRUE(found) << found.message();
    ASSERT_TRUE(found->has_value());
    // The manifest said "v1.0.7"; the leading v is dropped before the version is reported.
    EXPECT_EQ((*found)->version, "1.0.7");
    EXPECT_EQ((*found)->notes, "notes");
    EXPECT_EQ((*found)->url, service_->url("/package.tar"));
    EXPECT_TRUE((*found)->installable);
    EXPECT_EQ((*found)->note, "");
}

TEST_F(UpdaterTest, RedirectsAreFollowedToHttpsOnly) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    // The manifest names moved.tar with the signature made for package.tar. That works because the
    // signature covers the bytes and the release, not the address, and the redirect leads to those
    // bytes.
    publish_manifest("second", manifest("1.0.7", signature, "moved.tar"));
    // A relative location, resolved against the address that was asked: from /first/latest.json,
    // "../second/latest.json" is /second/latest.json.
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

    // The refusal quotes the address as the server sent it, bytes that are not UTF-8 as U+FFFD:
    // the service writes a header's characters as Latin-1 bytes, é and ÿ as 0xE9 and 0xFF.
    const std::string r = "\xEF\xBF\xBD";
    // `quoted` is what the message must contain. In the second case each of the two non-ASCII
    // bytes becomes one U+FFFD, and the "-" between them stays.
    const struct {
        std::string location;
        std::string quoted;
    } refusals[] = {
        {"http://127.0.0.1:9/latest.json", "http://127.0.0.1:9/latest.json"},
        {"http://127.0.0.1/caf\u00e9-\u00ff", "http://127.0.0.1/caf" + r + "-" + r},
    };
    // With both endpoints, the refusal of the first would be followed by the second, whose
    // manifest is good, and the check would succeed. One endpoint makes the refusal the result.
    UpdaterConfig only_first = config();
    only_first.endpoints.resize(1);
    for (const auto& c : refusals) {
        // The redirect faults added before for the same path are still there. This relies on the
        // fault added last being served first.
        ASSERT_TRUE(service_->add_fault(
            {{"path", "/first/latest.json"}, {"status", 302}, {"headers", {{"location", c.location}}}}));
        auto refused = check(only_first);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.message(),
                  fill_text(text::kCheckFailed, {service_->url("/first/latest.json"),
                                                 fill_text(text::kRedirectNotHttps, {c.quoted})}));
    }
}

TEST_F(UpdaterTest, ManifestsThatNameNoUpdateOrCannotBeRead) {
    struct Case {
        const char* what;
        std::string body;
        bool update_none;  // true: no update; false: the check fails
        std::string failure;
    };
    // The first three bodies carry the signature "x", which is none, and still mean "no update":
    // the version is compared before the signature is read. The last body has a newer version and
    // so gets as far as the signature. As in semantic versioning, 1.0.6-rc.1 is below 1.0.6, and
    // "1.0" lacks its third number.
    const std::vector<Case> cases{
        {"an equal version", manifest("1.0.6", "x").dump(), true, ""},
        {"an older version", manifest("1.0.5", "x").dump(), true, ""},
        {"a pre-release of the running version", manifest("1.0.6-rc.1", "x").dump(), true, ""},
        {"not JSON", "<html>", false, std::string(text::kManifestNotObject)},
        {"no semantic version", manifest("1.0", "x").dump(), false, std::string(text::kManifestBadVersion)},
        {"no entry for this platform",
         Json{{"version", "1.0.7"},
              {"platforms", {{"windows-x86_64", {{"url", "https://x/"}, {"signature", "x"}}}}}}
             .dump(),
         false, fill_text(text::kManifestNoPackage, {"linux-x86_64"})},
        {"a signature that is none", manifest("1.0.7", "x").dump(), false, std::string(text::kBadSignature)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both endpoints get the same body. A good manifest left at one of them would otherwise
        // answer for the bad one.
        for (const char* where : {"first", "second"}) {
            fs::create_directories(service_->root() / where);
            // Written as it is, not through publish_manifest, because one of the bodies is not
            // JSON.
            fakes::write_file(service_->root() / where / "latest.json", c.body);
        }
        auto found = check(config());
        if (c.update_none) {
            ASSERT_TRUE(found) << found.message();
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_FALSE(found);
            // The last endpoint's failure, in the user's words.
            EXPECT_EQ(found.message(),
                      fill_text(text::kCheckFailed, {service_->url("/second/latest.json"), c.failure}));
        }
    }
}

TEST_F(UpdaterTest, BothEndpointsFailingIsTheChecksFailure) {
    // Two different statuses, so that the 404 in the message shows which endpoint's failure is
    // reported.
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"status", 500}}));
    ASSERT_TRUE(service_->add_fault({{"path", "/second/latest.json"}, {"status", 404}}));
    auto found = check(config());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.message(), fill_text(text::kCheckFailed, {service_->url("/second/latest.json"),
                                                              fill_text(text::kStatus, {"404"})}));
    // Only https is used.
    UpdaterConfig plain = config();
    // The refusal comes from the address alone: the message is about https, not about a server
    // that could not be reached.
    plain.endpoints = {"http://127.0.0.1:9/latest.json"};
    auto refused = check(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              fill_text(text::kCheckFailed, {"http://127.0.0.1:9/latest.json", text::kNotHttps}));
    // A server that is not there.
    UpdaterConfig absent = config();
    absent.endpoints = {"https://127.0.0.1:9/latest.json"};
    auto unreachable = check(absent);
    ASSERT_FALSE(unreachable);
    // Only the beginning of the message is compared; the cause that follows in the parentheses
    // depends on the system.
    EXPECT_THAT(unreachable.message(), HasSubstr("无法连接服务器（"));
}

TEST_F(UpdaterTest, AHangingFirstEndpointLeavesTimeForTheSecond) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    publish_manifest("second", manifest("1.0.7", signature));
    // The first accepts the connection and never answers.
    ASSERT_TRUE(service_->add_fault({{"path", "/first/latest.json"}, {"delayMs", 600000}}));
    // The first endpoint would take ten minutes and the check has 12 seconds. The second can be
    // asked only if the first is given up after a part of that time.
    auto found = check(config(), 12s);
    ASSERT_TRUE(found) << found.message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.0.7");
    EXPECT_EQ(requests_for("/second/latest.json").size(), 1u);

    // Alone, it has the whole time, and the failure says what happened.
    UpdaterConfig only_first = config();
    only_first.endpoints.resize(1);
    // The delay on the first endpoint is still in force. The limit of 500 ms appears in the
    // message as seconds, "0.5".
    auto hanging = check(only_first, 500ms);
    ASSERT_FALSE(hanging);
    EXPECT_EQ(hanging.message(), fill_text(text::kCheckFailed, {service_->url("/first/latest.json"),
                                                                fill_text(text::kNoAnswerWithin, {"0.5"})}));
}

// The trusted comment is part of what minisign signs, so it cannot be replaced without the secret
// key. The manifest's version is not signed, and is believed only when the comment names the same
// version and platform.
TEST_F(UpdaterTest, AReleaseIsBelievedOnlyAsFarAsItsSignatureNamesIt) {
    struct Case {
        const char* what;
        std::string manifest_version;
        std::string comment;
        bool believed;
    };
    // The comparison is exact: " beta" added to the right comment is enough for a refusal. The "v"
    // of "v1.0.7" is the manifest's way of writing and is taken off before the expected comment is
    // built.
    const std::vector<Case> cases{
        {"an old release listed as a newer one", "9.9.9", release_comment("1.0.5"), false},
        {"another platform's release", "1.0.7", "KAVRO 1.0.7 windows-x86_64", false},
        {"a comment with more in it", "1.0.7", release_comment("1.0.7") + " beta", false},
        {"a comment of another kind", "1.0.7", "timestamp:1700000000\tfile:package.tar", false},
        {"the release itself, listed with a v", "v1.0.7", release_comment("1.0.7"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string signature =
            publish_package(whole_tree(kNewProgram), nullptr, false, "package.tar", c.comment);
        for (const char* where : {"first", "second"})
            publish_manifest(where, manifest(c.manifest_version, signature));
        auto found = check(config());
        if (c.believed) {
            ASSERT_TRUE(found && found->has_value()) << found.message();
            continue;
        }
        ASSERT_FALSE(found);
        const std::string version = c.manifest_version;
        // The message quotes both comments, the one that was signed and the one the listed version
        // would need.
        EXPECT_EQ(found.message(),
                  fill_text(text::kCheckFailed,
                            {service_->url("/second/latest.json"),
                             fill_text(text::kSignedForOther, {c.comment, release_comment(version)})}));
    }

    // Handed the old release as 9.9.9 all the same, the updater refuses it before downloading.
    const std::string old_signature =
        publish_package(whole_tree(kOldProgram), nullptr, false, "old.tar", release_comment("1.0.5"));
    // update_of skips check(), so this shows that the installation compares the signature's
    // comment itself and does not rely on an earlier check.
    auto downgrade = install(update_of(old_signature, "old.tar", "9.9.9"), config());
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(
        downgrade.message(),
        fill_text(text::kInstallFailed,
                  {fill_text(text::kSignedForOther, {release_comment("1.0.5"), release_comment("9.9.9")})}));
    // And as what it is: not above the running version.
    auto older = install(update_of(old_signature, "old.tar", "1.0.5"), config());
    ASSERT_FALSE(older);
    EXPECT_EQ(older.message(),
              fill_text(text::kInstallFailed, {fill_text(text::kNotNewer, {"1.0.5", "1.0.6"})}));
    expect_untouched();
    // The server's log is the proof here; an empty download folder could also mean that a file was
    // fetched and deleted again.
    EXPECT_TRUE(requests_for("/old.tar").empty()) << "nothing of a refused release is downloaded";
    EXPECT_TRUE(names_in(downloads_->path()).empty());
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheInstallWithProgressEvents) {
    // Minisign has two formats: the legacy one signs the file itself, the pre-hashed one its
    // BLAKE2b hash. Both must be accepted.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        // The first round has replaced the tree and filled events_, so the second needs the old
        // program back and an empty list.
        if (legacy) {
            fs::remove_all(root_);
            make_install_tree(root_, kOldProgram);
            events_.clear();
        }
        const std::string signature = publish_package(whole_tree(kNewProgram), nullptr, legacy);
        // Without the small, delayed pieces this little package could arrive in one read, and the
        // expectation of several "Progress" events below would depend on chance.
        ASSERT_TRUE(service_->add_fault(
            {{"path", "/package.tar"}, {"pieceBytes", 1024}, {"pieceDelayMs", 30}, {"times", 1}}));
        auto done = install(update_of(signature), config());
        ASSERT_TRUE(done) << done.message();
        EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
        EXPECT_EQ(fakes::read_file(root_ / "lib" / "kavro" / "current"), "new resource\n");
        // Nothing is left beside the install, nor of the download.
        EXPECT_EQ(names_in(dir_->path()), std::vector<std::string>{"kavro"});
        EXPECT_TRUE(names_in(downloads_->path()).empty());

        const auto size = fs::file_size(service_->root() / "package.tar");
        // Stops the test before front(), back() and the loop are used on a list that is too short.
        ASSERT_GE(events_.size(), 3u);
        EXPECT_EQ(events_.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
        EXPECT_EQ(events_.back(), (Json{{"event", "Finished"}}));
        std::uint64_t received = 0;
        // Skips the first and last events, which are compared above. The condition is written as i
        // + 1 < size because size() is unsigned.
        for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
            EXPECT_EQ(json_at(events_[i], {"event"}), "Progress");
            received += json_at(events_[i], {"data", "chunkLength"}).get<std::uint64_t>();
        }
        EXPECT_EQ(received, size);
        EXPECT_GT(events_.size(), 3u) << "the package came in pieces";
    }
}

TEST_F(UpdaterTest, EveryFaultLeavesTheInstallAsItWas) {
    const std::string good = publish_package(whole_tree(kNewProgram));
    // A genuine signature by the right key and for the right release, but of other bytes. Only the
    // comparison with the file can refuse it.
    const std::string other_file =
        publish_package({{"x", '0', "other bytes", "", 0644}}, nullptr, false, "other.tar");
    const std::string wrong_key =
        publish_package(whole_tree(kNewProgram), other_key_, false, "wrong-key.tar");
    // Appends the extra entries to a complete tree and signs the result properly. The signature
    // check therefore passes, and it has to be the unpacking that refuses, at a point where the
    // rest of the tree has been seen already.
    auto with = [&](std::vector<TarEntry> extra, const std::string& name) {
        auto entries = whole_tree(kNewProgram);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return publish_package(entries, nullptr, false, name);
    };
    auto installing = [](std::string_view cause) { return fill_text(text::kInstallFailed, {cause}); };
    struct Case {
        const char* what;
        std::string name;
        std::string signature;
        Json fault;
        std::string failure;
    };
    // The packages are written while this list is built, each under its own name.
    // "lib/../../escaped" goes into lib, back to the top and then one above it. "lib/here"
    // pointing to "." stays inside the tree and is not refused for itself; the entry written
    // through it is. The hard link also names a file inside the tree and is refused for its kind.
    const std::vector<Case> cases{
        {"the signature of another file", "package.tar", other_file, nullptr,
         installing(text::kSignatureFails)},
        {"a signature by another key", "wrong-key.tar", wrong_key, nullptr, installing(text::kOtherKey)},
        {"no signature at all", "package.tar", base64("untrusted comment: x\nnot a signature\n"), nullptr,
         installing(text::kBadSignature)},
        {"the package is missing", "package.tar", good, Json{{"path", "/package.tar"}, {"status", 404}},
         fill_text(text::kDownloadFailed, {fill_text(text::kStatus, {"404"})})},
        {"a name with ..", "dots.tar", with({{"lib/../../escaped", '0', "x", "", 0644}}, "dots.tar"), nullptr,
         installing(fill_text(text::kOutsideTree, {"lib/../../escaped"}))},
        {"an absolute name", "absolute.tar",
         with({{(dir_->path() / "escaped").string(), '0', "x", "", 0644}}, "absolute.tar"), nullptr,
         installing(fill_text(text::kOutsideTree, {(dir_->path() / "escaped").string()}))},
        {"a link leading out", "link-out.tar", with({{"lib/out", '2', "", "../../..", 0777}}, "link-out.tar"),
         nullptr, installing(fill_text(text::kLinksOutside, {"lib/out -> ../../.."}))},
        {"an absolute link", "link-abs.tar", with({{"lib/etc", '2', "", "/etc", 0777}}, "link-abs.tar"),
         nullptr, installing(fill_text(text::kLinksOutside, {"lib/etc -> /etc"}))},
        {"a write through a link", "through.tar",
         with({{"lib/here", '2', "", ".", 0777}, {"lib/here/x", '0', "x", "", 0644}}, "through.tar"), nullptr,
         installing(fill_text(text::kThroughLink, {"lib/here/x"}))},
        {"a hard link", "hard.tar", with({{"lib/hard", '1', "", "bin/kavro", 0644}}, "hard.tar"), nullptr,
         installing(fill_text(text::kUnsupportedEntry, {"lib/hard"}))},
        {"not a whole tree", "partial.tar",
         publish_package({{"lib/kavro/resource.txt", '0', "x", "", 0644}}, nullptr, false, "partial.tar"),
         nullptr, installing(text::kNotWholeTree)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service_->clear_faults());
        // A null fault stands for a server that behaves; the refusal then has to come from the
        // package or its signature.
        if (!c.fault.is_null()) {
            ASSERT_TRUE(service_->add_fault(c.fault));
        }
        auto done = install(update_of(c.signature, c.name), config());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.message(), c.failure);
        expect_untouched();
        EXPECT_TRUE(names_in(downloads_->path()).empty());
    }
    // Looked for by name at the place where both the ".." entry and the absolute one would have
    // landed.
    EXPECT_FALSE(fs::exists(dir_->path() / "escaped"));
}

TEST_F(UpdaterTest, ADownloadEndsWhenNothingArrivesNotWhenItTakesLong) {
    // 196608 bytes in pieces of 2048 are 96 pieces; at 40 ms each they take about 3.8 seconds,
    // longer than the 2 seconds without progress that are allowed below.
    const std::string signature = publish_package(big_tree(192 * 1024));
    UpdaterConfig c = config();
    c.no_progress_limit = 2s;
    // Steady pieces: the whole download takes longer than the window without progress.
    ASSERT_TRUE(service_->add_fault(
        {{"path", "/package.tar"}, {"pieceBytes", 2048}, {"pieceDelayMs", 40}, {"times", 1}}));
    auto done = install(update_of(signature), c);
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
    // A single request shows that the window was renewed as bytes arrived. Had it run out, a
    // second request for the rest would be in the log.
    EXPECT_EQ(requests_for("/package.tar").size(), 1u);

    // A server that never answers: a few attempts, then the failure says why.
    fs::remove_all(root_);
    make_install_tree(root_, kOldProgram);
    before_ = snapshot(dir_->path());
    // No "times" here, so each attempt is left without an answer.
    ASSERT_TRUE(service_->add_fault({{"path", "/package.tar"}, {"delayMs", 600000}}));
    // The window counts from the attempt's start, its connection and TLS handshake included: long
    // enough for each request to reach the server on a loaded machine, so that it sees every attempt.
    c.no_progress_limit = 3s;
    c.attempts_without_progress = 2;
    auto stalled = install(update_of(signature), c);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.message(), fill_text(text::kDownloadFailed, {fill_text(text::kNoProgress, {"3"})}));
    // The server writes a request down as it reads it, which can come after the client gave up.
    (void)testing::eventually([&] { return requests_for("/package.tar").size() >= 3u; }, 10s);
    // One request from the steady download above, and two from the two attempts allowed without
    // progress.
    EXPECT_EQ(requests_for("/package.tar").size(), 3u);
    expect_untouched();
    EXPECT_TRUE(names_in(downloads_->path()).empty()) << "nothing arrived, nothing is kept";
}

TEST_F(UpdaterTest, AnInterruptedDownloadGoesOnWhereItStopped) {
    const std::string signature = publish_package(big_tree());
    const auto size = fs::file_size(service_->root() / "package.tar");
    constexpr std::uint64_t kCut = 30000;
    struct Case {
        const char* what;
        std::vector<Json> faults;
        bool ranged;  // the second request asks for the rest
        int started;  // "Started" events
    };
    // The faults are added one by one, and the one added last is served first. In the third case
    // the first answer is thus cut at 30000 bytes, and the second ignores the range and sends the
    // whole file. That makes a second "Started", although the request itself did ask for the rest.
    const std::vector<Case> cases{
        {"a transfer that stalls", {{{"path", "/package.tar"}, {"stallAt", kCut}, {"times", 1}}}, true, 1},
        {"a connection cut", {{{"path", "/package.tar"}, {"truncateAt", kCut}, {"times", 1}}}, true, 1},
        {"a server without ranges",
         {{{"path", "/package.tar"}, {"noRange", true}, {"times", 1}},
          {{"path", "/package.tar"}, {"truncateAt", kCut}, {"times", 1}}},
         true,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        make_install_tree(root_, kOldProgram);
        events_.clear();
        ASSERT_TRUE(service_->clear_faults());
        // Requests are counted from here, because the log still holds those of the earlier cases.
        auto before = requests_for("/package.tar").size();
        for (const Json& f : c.faults) ASSERT_TRUE(service_->add_fault(f));
        UpdaterConfig cfg = config();
        cfg.no_progress_limit = 2s;
        auto done = install(update_of(signature), cfg);
        ASSERT_TRUE(done) << done.message();
        EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
        auto requests = requests_for("/package.tar");
        ASSERT_EQ(requests.size(), before + 2);
        const Json& second = requests.back();
        EXPECT_EQ(json_at(second, {"headers"}).value("range", ""), "bytes=" + std::to_string(kCut) + "-");
        // If-Range ties the range to the file the first bytes came from. When that file has
        // changed, a server that heeds the header sends the new one whole, and the two are not
        // joined.
        EXPECT_FALSE(json_at(second, {"headers"}).value("if-range", "").empty());
        // The page's count ends at the package's size, whichever way it got there.
        EXPECT_EQ(progress(), std::make_pair(static_cast<std::uint64_t>(size), c.started));
        EXPECT_TRUE(names_in(downloads_->path()).empty());
    }
}

TEST_F(UpdaterTest, ADownloadThatCannotFinishEndsSayingWhyAfterAtMostThreePasses) {
    const std::string signature = publish_package(big_tree());
    const auto size = fs::file_size(service_->root() / "package.tar");
    // Every answer is cut after this many bytes, so that the download has to go on from there.
    constexpr std::uint64_t kCut = 30000;
    struct Case {
        const char* what;
        Json fault;
        std::string_view cause;
    };
    // `cause` appears twice in what follows: as the reason given with each start over, and in the
    // final failure.
    const std::vector<Case> cases{
        {"a server that ignores ranges", {{"noRange", true}}, text::kRangesIgnored},
        {"a range answered from another first byte", {{"badRange", "first"}}, text::kRangeMismatch},
        {"a range answered with another total", {{"badRange", "total"}}, text::kPackageChanged},
        {"a range answered with bytes past it", {{"badRange", "extra"}}, text::kRangeMismatch},
        {"a file that changes between attempts", {{"changing", true}}, text::kPackageChanged},
        {"a range answered from a changed file",
         {{"changing", true}, {"ignoreIfRange", true}},
         text::kPackageChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        ASSERT_TRUE(service_->clear_faults());
        const auto before = requests_for("/package.tar").size();
        Json fault = c.fault;
        // The path and the cut are the same for all cases and are added here. Without "times" the
        // fault applies to each answer until it is cleared, so no pass can finish in a single
        // answer.
        fault["path"] = "/package.tar";
        fault["truncateAt"] = kCut;
        ASSERT_TRUE(service_->add_fault(fault));
        // Kept for both attempts of the case, so that the second would take up a partial file if
        // the first had left one.
        Updater updater(runtime_, http_, config());
        auto failed = install_with(updater, update_of(signature));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.message(), fill_text(text::kDownloadFailed, {c.cause}));
        // At most three passes from the first byte, each fetching a byte of the package at most once.
        EXPECT_LE(fetched(), 3 * size);
        // fetched() counts what the updater reported, this what the server sent. The second bound
        // also covers bytes that arrived and were thrown away unreported.
        std::uint64_t sent = 0;
        const auto served = requests_for("/package.tar");
        for (std::size_t i = before; i < served.size(); ++i)
            sent += json_at(served[i], {"sent"}).get<std::uint64_t>();
        EXPECT_LE(sent, 3 * size) << "bytes the server sent";
        // Each start over is announced with its reason, for the progress that goes back with it.
        const auto started = started_events();
        // At least two, because the download must have tried again from the start; at most three,
        // the limit on passes.
        ASSERT_GE(started.size(), 2u);
        EXPECT_LE(started.size(), 3u);
        EXPECT_FALSE(json_at(started.front(), {"data"}).contains("reason"));
        for (std::size_t i = 1; i < started.size(); ++i)
            EXPECT_EQ(json_at(started[i], {"data"}).value("reason", ""),
                      fill_text(text::kStartedOver, {c.cause}));
        // Nothing of it stays, and the next attempt, the server mended, starts afresh and succeeds.
        expect_untouched();
        EXPECT_TRUE(names_in(downloads_->path()).empty());
        ASSERT_TRUE(service_->clear_faults());
        auto again = install_with(updater, update_of(signature));
        ASSERT_TRUE(again) << again.message();
        // No Range header: the attempt began at the first byte and not at the 30000 where an
        // answer of the failed one was cut.
        EXPECT_EQ(json_at(requests_for("/package.tar").back(), {"headers"}).value("range", ""), "");
        EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
        // The successful attempt has installed the new program, so the old tree is put back for
        // the next case.
        fs::remove_all(root_);
        make_install_tree(root_, kOldProgram);
    }
}

// Here a single range goes wrong and then the server behaves, so starting over leads to an install
// and not to a failure.
TEST_F(UpdaterTest, EveryAnswerIsCheckedAgainstTheFirstAnswersValidator) {
    const std::string signature = publish_package(big_tree());
    constexpr std::uint64_t kCut = 30000;
    // The first answer is cut; the range that follows comes from a file changed in between, from a
    // server that does not heed If-Range; then the file stays as it is.
    ASSERT_TRUE(
        service_->add_fault(Json::array({{{"path", "/package.tar"}, {"truncateAt", kCut}, {"times", 1}},
                                         {{"path", "/package.tar"},
                                          {"changing", true},
                                          {"ignoreIfRange", true},
                                          {"truncateAt", kCut},
                                          {"times", 1}}})));
    const auto before = requests_for("/package.tar").size();
    auto done = install(update_of(signature), config());
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
    const auto requests = requests_for("/package.tar");
    // The three are the first answer cut at 30000, the range answered from the changed file, and
    // the whole package fetched again.
    ASSERT_EQ(requests.size(), before + 3);
    // The range carried the first answer's ETag, and after the changed 206 the download began again.
    const Json& ranged = json_at(requests[before + 1], {"headers"});
    EXPECT_EQ(ranged.value("range", ""), "bytes=" + std::to_string(kCut) + "-");
    EXPECT_EQ(ranged.value("if-range", "").front(), '"') << "a strong ETag, not a date";
    // After the change the partial file is worthless, so the third request asks for everything.
    EXPECT_EQ(json_at(requests[before + 2], {"headers"}).value("range", ""), "");
    const auto started = started_events();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(json_at(started[1], {"data"}).value("reason", ""),
              fill_text(text::kStartedOver, {text::kPackageChanged}));
}

TEST_F(UpdaterTest, ADownloadBelowTheFloorOnItsPaceEndsKeepingWhatTheServerCanGoOnFrom) {
    // Six megabytes, so that a steady download takes longer than twice the window. The window
    // leaves room for the stalls of a busy machine: a steady download at eight times the floor
    // still has its pace over any window with a stall of four seconds in it.
    const std::string signature = publish_package(big_tree(6 << 20));
    // A floor of 64 KB per second, measured over 5 seconds. Both numbers return in the expected
    // message.
    UpdaterConfig c = config();
    c.pace_window = 5s;
    c.pace_floor = 64 * 1024;
    // Connections that end quickly are not sped up by the pause between them.
    c.resume_pause = 200ms;
    const std::string too_slow = fill_text(text::kDownloadFailed, {fill_text(text::kTooSlow, {"5", "64"})});
    struct Case {
        const char* what;
        Json fault;
    };
    // The two cases get round the other limits in different ways: one has a single connection that
    // keeps delivering, the other many short ones that each add something. The pace has to be
    // measured across connections to end the second.
    const std::vector<Case> cases{
        // Bytes keep coming, so the window without progress never ends it: 10 KB/s.
        {"a trickle", {{"pieceBytes", 1024}, {"pieceDelayMs", 100}}},
        // Each answer goes further than the one before, so no attempt is without progress: at most
        // 4 KB per 200 ms.
        {"4 KB per connection, then cut", {{"truncateAt", 4096}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_TRUE(service_->clear_faults());
        events_.clear();
        Json fault = each.fault;
        fault["path"] = "/package.tar";
        ASSERT_TRUE(service_->add_fault(fault));
        Updater updater(runtime_, http_, c);
        const auto start = std::chrono::steady_clock::now();
        auto failed = install_with(updater, update_of(signature));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.message(), too_slow);
        // The pace is judged over a full window, so a slow beginning alone does not end a
        // download.
        EXPECT_GE(took, c.pace_window);
        // Ended by the window, minutes before the download could end at its pace.
        EXPECT_LT(took, 4 * c.pace_window);
        expect_untouched();
        // The server answers ranges: what arrived is kept, and the next attempt goes on from there.
        EXPECT_EQ(names_in(downloads_->path()).size(), 1u);
        // There was no start over in this attempt, so the sum of the reported pieces equals the
        // length of the partial file. The range asked for below must begin exactly there.
        const std::uint64_t arrived = fetched();
        EXPECT_GT(arrived, 0u);
        ASSERT_TRUE(service_->clear_faults());
        auto again = install_with(updater, update_of(signature));
        ASSERT_TRUE(again) << again.message();
        EXPECT_EQ(json_at(requests_for("/package.tar").back(), {"headers"}).value("range", ""),
                  "bytes=" + std::to_string(arrived) + "-");
        EXPECT_TRUE(names_in(downloads_->path()).empty());
        fs::remove_all(root_);
        make_install_tree(root_, kOldProgram);
    }

    // Steady at eight times the floor, over twice the window: it installs.
    ASSERT_TRUE(service_->clear_faults());
    // 16384 bytes every 31 ms are about 516 KB per second, eight times the floor. The six
    // megabytes are 384 such pieces and take about 11.9 seconds, more than the two windows of 10.
    // With a stall of 4 seconds, the one second left in a window still averages about 103 KB per
    // second.
    ASSERT_TRUE(service_->add_fault(
        {{"path", "/package.tar"}, {"pieceBytes", 16384}, {"pieceDelayMs", 31}, {"times", 1}}));
    const auto start = std::chrono::steady_clock::now();
    auto done = install(update_of(signature), c);
    ASSERT_TRUE(done) << done.message();
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * c.pace_window);
    EXPECT_EQ(fakes::read_file(root_ / "bin" / "kavro"), kNewProgram);
}

TEST_F(UpdaterTest, StoppingEndsADownloadAtOnceAndInstallsNothing) {
    const std::string signature = publish_package(big_tree());
    // A download that would take minutes.
    ASSERT_TRUE(service_->add_fault({{"path", "/package.tar"}, {"pieceBytes", 256}, {"pieceDelayMs", 100}}));
    Updater updater(runtime_, http_, config());
    std::promise<Result<InstallReport>> result;
    auto ended = result.get_future();
    std::atomic<bool> progressed{false};
    // Started detached, not through install_with, because this thread has to stay free to call
    // stop(). co_spawn is given the lambda itself, not the coroutine it returns, and so keeps the
    // closure for as long as the coroutine runs.
    asio::co_spawn(
        runtime_.executor(),
        [&]() -> awaitable<void> {
            result.set_value(co_await updater.download_and_install(update_of(signature), [&](const Json& e) {
                progressed = progressed || json_at(e, {"event"}) == "Progress";
            }));
        },
        asio::detached);
    // Waits up to 5 seconds for the first piece, so that stop() meets a transfer under way and not
    // one still connecting.
    for (int i = 0; i < 500 && !progressed; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(progressed);
    const auto stopped = std::chrono::steady_clock::now();
    updater.stop();
    // The 5 seconds only keep the test from hanging; the requirement is the limit of one second on
    // the next line.
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_FALSE(ended.get());
    expect_untouched();
    // Nothing starts once stopped.
    ASSERT_TRUE(service_->clear_faults());
    // Counted before the second attempt; the faults are cleared, so that attempt would succeed if
    // it were allowed to start.
    const auto requests = requests_for("/package.tar").size();
    // Goes through the same Updater, because being stopped is a state that stays with it.
    EXPECT_FALSE(install_with(updater, update_of(signature)));
    EXPECT_EQ(requests_for("/package.tar").size(), requests);
    expect_untouched();
    // Stopping is not required to delete what had arrived. This call takes away whatever the
    // Updater still keeps.
    updater.remove_own_downloads();
    EXPECT_TRUE(names_in(downloads_->path()).empty());
}

TEST_F(UpdaterTest, AnExitAskedForBeforeTheInstallBeginsInstallsNothing) {
    const std::string signature = publish_package(big_tree());
    Updater updater(runtime_, http_, config());
    // The exit is asked for the moment the package is whole, while its signature is checked.
    auto done = install_with(updater, update_of(signature), [this] {
        // False until "Finished" is the latest event, so the download itself is not cut short. The
        // lock can be taken here because the sink has returned, and released it, before this
        // question is asked.
        std::lock_guard lock(events_mutex_);
        return !events_.empty() && json_at(events_.back(), {"event"}) == "Finished";
    });
    ASSERT_FALSE(done);
    // The package had arrived whole, so it was the question about the exit, and not the download,
    // that prevented the install.
    EXPECT_EQ(events_.back(), (Json{{"event", "Finished"}}));
    expect_untouched();
    EXPECT_TRUE(names_in(downloads_->path()).empty());
}

TEST_F(UpdaterTest, OnlyAPartialTheServerCanGoOnFromIsKept) {
    const std::string signature = publish_package(big_tree());
    UpdaterConfig c = config();
    c.no_progress_limit = 2s;
    // The first answer brings bytes and so does not count as an attempt without progress. The
    // second brings nothing and ends the download at once.
    c.attempts_without_progress = 1;
    Updater updater(runtime_, http_, c);
    // Twenty thousand bytes from a server that offers no ranges, then no answer at all.
    ASSERT_TRUE(service_->add_fault(
        Json::array({{{"path", "/package.tar"}, {"stallAt", 20000}, {"noRange", true}, {"times", 1}},
                     {{"path", "/package.tar"}, {"delayMs", 600000}, {"times", 1}}})));
    auto failed = install_with(updater, update_of(signature));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.message(), fill_text(text::kDownloadFailed, {fill_text(text::kNoProgress, {"2"})}));
    // The bytes did arrive, so the empty folder below means that they were deleted, not that
    // nothing was written.
    EXPECT_EQ(fetched(), 20000u);
    EXPECT_TRUE(names_in(downloads_->path()).empty()) << "nothing it could go on from is kept";
    expect_untouched();
}

TEST_F(UpdaterTest, AnEndlessBodyEndsOnTheLimitOrBeforeTheSpaceRunsOutAndLeavesNothing) {
    const std::string signature = publish_package(big_tree());
    ASSERT_TRUE(service_->add_fault({{"path", "/package.tar"}, {"endless", true}}));
    UpdaterConfig limited = config();
    // One megabyte, the "1" in the expected message.
    limited.package_limit = 1 << 20;
    auto over = install(update_of(signature), limited);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.message(), fill_text(text::kDownloadFailed, {fill_text(text::kOverLimit, {"1"})}));
    EXPECT_TRUE(names_in(downloads_->path()).empty());
    EXPECT_EQ(requests_for("/package.tar").size(), 1u) << "a size failure is not tried again";

    // On a small file system of its own, the download stops before the reserve is reached: the file
    // system never fills, and nothing is left on it.
    constexpr std::uint64_t kFileSystem = 8 << 20;
    constexpr std::uint64_t kReserve = 4 << 20;
    // Declared in the test and so unmounted before the fixture removes the download folder that
    // contains it.
    SmallFileSystem small(downloads_->path() / "small", kFileSystem);
    // Mounting needs a privilege the machine may not give. The part above has been checked by
    // then; only the part on the small file system is skipped.
    if (!small.mounted()) GTEST_SKIP() << small.refusal();
    UpdaterConfig tight = config();
    tight.download_parent = downloads_->path() / "small";
    tight.space_reserve = kReserve;
    events_.clear();
    std::atomic<bool> done{false};
    // Starts at the full size and only goes down. It is atomic because the watching thread writes
    // it while the test thread owns it.
    std::atomic<std::uint64_t> least_free{kFileSystem};
    std::thread watch([&] {
        while (!done) {
            if (auto free = free_bytes(tight.download_parent); free && *free < least_free) least_free = *free;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto full = install(update_of(signature), tight);
    // The thread is ended and joined before the first ASSERT: a return that destroys a thread
    // still joinable would end the whole process.
    done = true;
    watch.join();
    ASSERT_FALSE(full);
    EXPECT_THAT(full.message(), HasSubstr("磁盘空间不足：需要 "));
    // Four of the eight megabytes are reserve, so at most 4 MB may be fetched. The next line asks
    // for at least 3 MB, so that a download refused too early fails the test.
    EXPECT_LE(fetched(), kFileSystem - kReserve);
    EXPECT_GE(fetched(), kFileSystem - kReserve - (1 << 20)) << "it stopped near the reserve, not before";
    // A page of the file system may be taken beyond the bytes written.
    EXPECT_GE(least_free.load(), kReserve - std::uint64_t{64} * 1024);
    EXPECT_TRUE(names_in(tight.download_parent).empty());
    expect_untouched();
}

TEST_F(UpdaterTest, ALaterAttemptOfTheSameReleaseTakesUpWhatArrived) {
    const std::string signature = publish_package(big_tree());
    const auto size = fs::file_size(service_->root() / "package.tar");
    // One Updater serves the attempts below, and it is through this one that the kept part is
    // found again.
    UpdaterConfig c = config();
    // Long enough for the first bytes to arrive on a loaded machine.
    c.no_progress_limit = 2s;
    c.attempts_without_progress = 1;
    Updater updater(runtime_, http_, c);
    // Twenty thousand bytes, then nothing; then no answer at all.
    ASSERT_TRUE(
        service_->add_fault(Json::array({{{"path", "/package.tar"}, {"stallAt", 20000}, {"times", 1}},
                                         {{"path", "/package.tar"}, {"delayMs", 600000}, {"times", 1}}})));
    auto first = install_with(updater, update_of(signature));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.message(), fill_text(text::kDownloadFailed, {fill_text(text::kNoProgress, {"2"})}));
    expect_untouched();
    EXPECT_EQ(names_in(downloads_->path()).size(), 1u) << "what arrived is kept while the program runs";

    // The counts below are to cover the second attempt alone.
    events_.clear();
    auto second = install_with(updater, update_of(signature));
    ASSERT_TRUE(second) << second.message();
    EXPECT_EQ(json_at(requests_for("/package.tar").back(), {"headers"}).value("range", ""), "bytes=20000-");
    // The sum is the whole size although only the rest was fetched, because the 20000 kept bytes
    // are reported as the first "Progress" event.
    EXPECT_EQ(progress(), std::make_pair(static_cast<std::uint64_t>(size), 1));
    // Its first two events say how far it already is: the whole size, then what was kept.
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_[0], (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
    EXPECT_EQ(events_[1], (Json{{"event", "Progress"}, {"data", {{"chunkLength", 20000}}}}));
    EXPECT_TRUE(names_in(downloads_->path()).empty());

    // An ordinary quit takes what is kept with it.
    ASSERT_TRUE(
        service_->add_fault(Json::array({{{"path", "/package.tar"}, {"stallAt", 20000}, {"times", 1}},
                                         {{"path", "/package.tar"}, {"delayMs", 600000}, {"times", 1}}})));
    ASSERT_FALSE(install_with(updater, update_of(signature)));
    EXPECT_EQ(names_in(downloads_->path()).size(), 1u);
    updater.remove_own_downloads();
    EXPECT_TRUE(names_in(downloads_->path()).empty());
}

TEST_F(UpdaterTest, APackageAboveTheLimitOrTheFreeSpaceIsRefusedBeforeItIsWritten) {
    const std::string signature = publish_package(big_tree());
    // Fifty gigabytes announced.
    ASSERT_TRUE(
        service_->add_fault({{"path", "/package.tar"}, {"announceBytes", 53687091200}, {"times", 1}}));
    auto huge = install(update_of(signature), config());
    ASSERT_FALSE(huge);
    // 53687091200 bytes are 51200 MB, the first number in the message; the second is the limit
    // that applies when the configuration sets none.
    EXPECT_EQ(huge.message(),
              fill_text(text::kDownloadFailed, {fill_text(text::kTooLarge, {"51200", "256"})}));
    EXPECT_TRUE(events_.empty()) << "not a byte was written";
    const auto served = requests_for("/package.tar");
    ASSERT_EQ(served.size(), 1u);
    // The server may have sent a little before the client closed the connection, hence a bound of
    // 10 MB and not zero.
    EXPECT_LT(json_at(served[0], {"sent"}).get<std::uint64_t>(), 10u << 20);

    // No size announced: the limit holds as the bytes arrive.
    UpdaterConfig small = config();
    // 64 KB are 0.0625 MB and appear in the message rounded to "0.1". The package holds more than
    // 96 KB, so it passes this limit on the way.
    small.package_limit = 64 * 1024;
    ASSERT_TRUE(service_->add_fault({{"path", "/package.tar"}, {"chunked", true}, {"times", 1}}));
    auto over = install(update_of(signature), small);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.message(), fill_text(text::kDownloadFailed, {fill_text(text::kOverLimit, {"0.1"})}));

    // More than the disk has left.
    UpdaterConfig full = config();
    // A reserve of 2 to the power of 60 bytes is more than a disk has free, so the check for space
    // refuses without the disk having to be filled.
    full.space_reserve = std::uint64_t{1} << 60;
    auto no_space = install(update_of(signature), full);
    ASSERT_FALSE(no_space);
    EXPECT_THAT(no_space.message(), HasSubstr("磁盘空间不足：需要 "));
    expect_untouched();
    EXPECT_TRUE(names_in(downloads_->path()).empty());
}

TEST_F(UpdaterTest, UnpackedFilesKeepNoWriteBitOfOthers) {
    auto entries = whole_tree(kNewProgram);
    // The modes are chosen so that each has something to lose: 0666 becomes 0644, and 04777 and
    // 01777 both become 0755, without the setuid or the sticky bit.
    entries.push_back({"./lib/kavro/open.txt", '0', "x", "", 0666});
    entries.push_back({"./lib/kavro/setuid", '0', "x", "", 04777});
    entries.push_back({"./share/", '5', "", "", 0777});
    entries.push_back({"./tmp/", '5', "", "", 01777});
    const std::string signature = publish_package(entries);
    auto done = install(update_of(signature), config());
    ASSERT_TRUE(done) << done.message();
    auto mode = [&](const char* name) {
        // Zeroed, so that a path that does not exist gives mode 0 and fails the comparison.
        struct stat st {};
        ::lstat((root_ / name).c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("lib/kavro/open.txt"), 0644u);
    EXPECT_EQ(mode("lib/kavro/setuid"), 0755u);
    EXPECT_EQ(mode("share"), 0755u);
    EXPECT_EQ(mode("tmp"), 0755u);
    EXPECT_EQ(mode("bin/kavro"), 0755u);
}

TEST_F(UpdaterTest, TheEnginesCapabilityIsKeptOrTheUserIsTold) {
    const fs::path engine = root_ / kEngineInTree;
    fs::create_directories(engine.parent_path());
    fakes::write_file(engine, "old engine");
    grant_net_admin(engine);
    // Stops the test here if the attribute could not be set, since the failed ASSERT in
    // grant_net_admin returns only from that helper.
    ASSERT_TRUE(file_grants_net_admin(engine));
    auto entries = whole_tree(kNewProgram);
    entries.push_back({"./lib/kavro/sing-box/sing-box", '0', "new engine", "", 0755});
    const std::string signature = publish_package(entries);
    publish_manifest("first", manifest("1.0.7", signature));
    before_ = snapshot(dir_->path());

    // A program that may not give capabilities says so with the update, and installs it without.
    ASSERT_TRUE(in_child([&] {
        // The capability is dropped in a child process, so the parent still has it for the second
        // half. The second condition confirms that the drop took effect.
        if (!drop_setfcap() || process_can_set_file_capabilities()) return false;
        // Made after the drop, so its threads start without the capability as well. The fixture's
        // runtime_ cannot be used, because its threads were not copied by the fork.
        Runtime runtime{1};
        HttpClient http;
        Updater updater(runtime, http, config());
        std::optional<Result<std::optional<AvailableUpdate>>> found;
        run_sync(runtime.executor(),
                 [&]() -> awaitable<void> { found.emplace(co_await updater.check(15s)); }());
        // The layers are the optional filled by the coroutine, the Result inside it, and the
        // optional update inside that. Failures return false because an ASSERT in the child would
        // not be seen by the parent.
        if (!*found || !**found) return false;
        const AvailableUpdate& update = ***found;
        // Losing the capability does not block the update: it stays installable and carries a note
        // naming the engine's path.
        if (!update.installable || update.note != fill_text(text::kCapabilityLost, {engine.string()}))
            return false;
        std::optional<Result<InstallReport>> done;
        run_sync(runtime.executor(), [&]() -> awaitable<void> {
            done.emplace(co_await updater.download_and_install(update, [](const Json&) {}));
        }());
        return *done && (*done)->capability_not_kept && fakes::read_file(engine) == "new engine" &&
               !file_has_capabilities(engine);
    }));

    // One that may keeps it, and has nothing to say.
    fs::remove_all(root_);
    make_install_tree(root_, kOldProgram);
    fs::create_directories(engine.parent_path());
    fakes::write_file(engine, "old engine");
    fs::permissions(engine, fs::perms::owner_all);  // the user's own opt-in: only they may run it
    // Granted last, after the content is written: the kernel removes a file's capability when the
    // file is written to.
    grant_net_admin(engine);
    ASSERT_TRUE(process_can_set_file_capabilities()) << "the tests run with CAP_SETFCAP";
    auto found = check(config());
    ASSERT_TRUE(found && found->has_value()) << found.message();
    EXPECT_EQ((*found)->note, "");
    auto done = install(**found, config());
    ASSERT_TRUE(done) << done.message();
    EXPECT_FALSE(done->capability_not_kept);
    EXPECT_EQ(fakes::read_file(engine), "new engine");
    EXPECT_TRUE(file_grants_net_admin(engine));
    // The package lists the engine with mode 0755, so 0700 here means that the old file's
    // restriction was carried over to the new one.
    EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms::owner_all)
        << "the capable engine stays runnable by its owner alone";
}

TEST_F(UpdaterTest, OnlyLeftoversProvablyOursAreRemoved) {
    const fs::path tmp = downloads_->path();
    const fs::path beside = dir_->path();
    // Makes a folder with something in it, and a marker when one is named. The content matters: a
    // folder without a marker is treated differently when it is empty.
    auto folder = [](const fs::path& dir, const char* marker) {
        fs::create_directories(dir / "inner");
        fakes::write_file(dir / "inner" / "data", "x");
        if (marker) fakes::write_file(dir / marker, "");
    };
    // This one meets the conditions: the fixed prefix, sixteen lowercase hex digits and a marker
    // that is a regular file. Those after it each miss one: no marker, fifteen digits, capital
    // letters, a link in place of the folder, a marker that is a link, and a foreign owner.
    folder(tmp / "kavro-update-0123456789abcdef", ".kavro-update-download");
    folder(tmp / "kavro-update-00000000000000aa", nullptr);
    folder(tmp / "kavro-update-0123456789abcde", ".kavro-update-download");
    folder(tmp / "kavro-update-0123456789ABCDEF", ".kavro-update-download");
    folder(tmp / "target", ".kavro-update-download");
    fs::create_directory_symlink(tmp / "target", tmp / "kavro-update-00000000000000bb");
    folder(tmp / "kavro-update-00000000000000cc", nullptr);
    fs::create_symlink(tmp / "target" / ".kavro-update-download",
                       tmp / "kavro-update-00000000000000cc" / ".kavro-update-download");
    folder(tmp / "kavro-update-00000000000000dd", ".kavro-update-download");
    // Changes the owner of the folder alone; its name and marker are right. Giving a folder to
    // another user needs root.
    ASSERT_EQ(::chown((tmp / "kavro-update-00000000000000dd").c_str(), 65534, 65534), 0);
    folder(tmp / "kavro-update-00000000000000ee", ".kavro-update-download");
    // Made a moment before its owner was killed: nothing in it yet.
    fs::create_directory(tmp / "kavro-update-00000000000000ff");
    fs::create_directory(beside / ".kavro.update-00000000000e");
    fakes::write_file(tmp / "kavro-update-0123456789abcdef.tar.gz", "\x1f\x8b not provably ours");
    // The folders beside the install have their own pattern: a dot, the tree's name, ".update-"
    // and twelve hex digits. Either marker will do, that of the staging or that of a complete
    // install tree. A folder named after another program is left alone.
    folder(beside / ".kavro.update-0123456789ab", ".kavro-update-staging");
    folder(beside / ".kavro.update-00000000000a", ".kavro-install-tree");
    folder(beside / ".kavro.update-00000000000b", nullptr);
    folder(beside / ".other.update-00000000000c", ".kavro-update-staging");
    fs::create_directory_symlink(beside / ".kavro.update-00000000000a" / "inner",
                                 beside / ".kavro.update-00000000000d");

    // One in use by a download or an installation under way (here or in another program).
    auto held = DirectoryLock::acquire(tmp / "kavro-update-00000000000000ee");
    ASSERT_TRUE(held) << held.message();

    Updater(runtime_, http_, config()).remove_leftovers();
    // Of the folders in the download parent, the first one made and the empty one ending in ff are
    // gone. The others fail one condition each and stay.
    EXPECT_EQ(
        names_in(tmp),
        (std::vector<std::string>{
            "kavro-update-00000000000000aa", "kavro-update-00000000000000bb", "kavro-update-00000000000000cc",
            "kavro-update-00000000000000dd", "kavro-update-00000000000000ee", "kavro-update-0123456789ABCDEF",
            "kavro-update-0123456789abcde", "kavro-update-0123456789abcdef.tar.gz", "target"}));
    // The link to this folder was not followed; deleting through it would have taken the content.
    EXPECT_TRUE(fs::exists(tmp / "target" / "inner" / "data"));
    EXPECT_EQ(names_in(beside),
              (std::vector<std::string>{".kavro.update-00000000000b", ".kavro.update-00000000000d",
                                        ".other.update-00000000000c", "kavro"}));

    *held = DirectoryLock();
    Updater(runtime_, http_, config()).remove_leftovers();
    EXPECT_FALSE(fs::exists(tmp / "kavro-update-00000000000000ee"));
}

TEST_F(UpdaterTest, AnInstallationKilledMidwayLeavesNothingAfterTheNextStart) {
    // The package is a pipe nobody writes to: the installation waits with its folder made and
    // marked.
    const fs::path package = downloads_->path() / "package.tar";
    // Opening a pipe for reading blocks until a writer appears, so the installation stops at a
    // known point without any timing.
    ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
    auto tree = locate_install_tree(root_ / "bin" / "kavro");
    ASSERT_TRUE(tree) << tree.message();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child calls the installation directly and not through an Updater, so it does not need
    // the runtime's threads, which do not exist after a fork.
    if (child == 0) _exit(install_update_package(*tree, package) ? 0 : 1);
    // The marker and not just the folder is waited for, because the case here is an installation
    // killed after its folder was marked.
    auto staging = [&] {
        for (const auto& name : names_in(dir_->path()))
            if (name.rfind(".kavro.update-", 0) == 0) return fs::exists(dir_->path() / name / kStagingMarker);
        return false;
    };
    for (int i = 0; i < 3000 && !staging(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(staging());
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Confirms that the signal ended the child, and not an installation that failed by itself and
    // might have cleaned up.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(names_in(dir_->path()).size(), 2u) << "the killed installation left its folder";

    Updater(runtime_, http_, config()).remove_leftovers();
    // before_ was taken without the staging folder, so this also shows that the folder is gone and
    // that the install beside it was not touched.
    expect_untouched();
}

TEST_F(UpdaterTest, ACopyThatCannotReplaceItselfIsToldHowItGetsUpdates) {
    const std::string signature = publish_package(whole_tree(kNewProgram));
    publish_manifest("first", manifest("1.0.7", signature));
    // A program whose folder is not a tree of its own (no marker) is never swapped away.
    fs::remove(root_ / ".kavro-install-tree");
    before_ = snapshot(dir_->path());
    // The check still reports the new version; it is only marked as not installable, with a note
    // saying why.
    auto found = check(config());
    ASSERT_TRUE(found && found->has_value()) << found.message();
    EXPECT_FALSE((*found)->installable);
    EXPECT_EQ((*found)->note, text::kNotInstallTree);
    // update_of claims that the update can be installed, so the refusal has to come from the
    // installation looking at the tree itself. The log below shows that this happens before
    // anything is downloaded.
    auto done = install(update_of(signature), config());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), text::kNotInstallTree);
    expect_untouched();
    EXPECT_TRUE(requests_for("/package.tar").empty());
}

TEST_F(UpdaterTest, AnInstallTheUserCannotWriteIsLeftToThePackageManager) {
    // Written by root, read by an ordinary user: a system package as its user sees it.
    fs::permissions(dir_->path(), fs::perms(0755));
    EXPECT_TRUE(in_child([&] {
        // The group is changed before the user: once root is given up, the process may no longer
        // change its group. It runs in a child because the step cannot be undone.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
        auto tree = locate_install_tree(root_ / "bin" / "kavro");
        return !tree && tree.message() == text::kSystemPackage;
    }));
    expect_untouched();
}

}  // namespace
}  // namespace kavro
