// The engine start with the stand-in engine and the fake endpoints: both tunnel modes, every early
// exit, refusals before the engine runs, cancellation and the public check.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/engine_file.h"
#include "engine/system_proxy.h"
#include "engine_fixture.h"
#include "support/json_reads.h"

using namespace kavro;
using namespace kavro::testing;
namespace fx = kavro::fakes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What the tests expect to read back whenever the system proxy was left alone or restored. SetUp
// writes the mode, the HTTP and HTTPS pairs and the ignored hosts; the other fields are compared
// too, so the desktop must already hold them.
const DesktopProxyValues kUserValues{"none", "", 0,    "", 0, {"localhost", "127.0.0.0/8", "::1"},
                                     "",     0,  true, ""};

bool process_exists(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. The guard keeps out 0 and
    // negative numbers, which kill takes as process groups. A refusal such as EPERM still means
    // the process exists, and so does an unreaped child, so a false answer for an engine also
    // shows that it was reaped.
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Another program's socket on 127.0.0.1:`port`, bound as a program does without asking to share it,
// and listening when `listens`; closed with the object.
class PortHolder {
  public:
    // SO_REUSEADDR and SO_REUSEPORT stay unset, so the engine's later bind to the same port fails.
    // With `listens` the kernel completes connections into the backlog although nothing here
    // accepts them, which is enough to answer a plain connection attempt. A failed step leaves
    // held_ false.
    PortHolder(std::uint16_t port, bool listens) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                (!listens || ::listen(fd_, 16) == 0);
    }
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

// The port that the document of an engine invocation reserved.
std::uint16_t reserved_port(const Json& invocation) {
    // The record keeps the document as a string inside the invocation's JSON, so it is parsed a
    // second time. An unreadable document or a missing listen_port gives 0.
    auto doc = parse_json(json_at(invocation, {"config"}).get<std::string>());
    if (!doc) return 0;
    return json_at(*doc, {"inbounds", 0}).value("listen_port", std::uint16_t{0});
}

// What another program does with the port it takes.
enum class Taking { binds, listens, proxies };

// Another program's working HTTP and SOCKS proxy on 127.0.0.1:`port`: a stand-in engine of its own,
// unrecorded and unheld, routing everything direct.
class ProxyOnPort {
  public:
    ProxyOnPort(const fs::path& dir, std::uint16_t port) {
        fs::create_directories(dir);
        const Json document{
            {"inbounds",
             Json::array(
                 {{{"type", "mixed"}, {"tag", "other-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
            {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
        fx::EngineRun::Options options;
        // These override what the test process has set for the engine under test. This proxy must
        // stay out of the record, which the tests count, and must not wait for a release from the
        // PortTaker thread, which is itself busy starting it.
        options.env = {{"KAVRO_FAKE_ENGINE_RECORD", ""},
                       {"KAVRO_FAKE_ENGINE_CHECK_HOLD", ""},
                       {"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "0"}};
        auto run = fx::EngineRun::start(dir, document, options);
        if (!run) {
            ADD_FAILURE() << run.message();
            return;
        }
        run_.emplace(std::move(*run));
        // An open port alone could belong to some other process, so the proxy must also still be
        // running.
        held_ = fx::wait_for_port(port, 30s) && !run_->process().try_wait();
    }
    bool held() const { return held_; }

  private:
    std::optional<fx::EngineRun> run_;
    bool held_ = false;
};

// While it lives, holds every check of the stand-in engine (KAVRO_FAKE_ENGINE_CHECK_HOLD) until it
// has taken the reserved port of the first `count` of them, then lets it go on.
class PortTaker {
  public:
    // The environment variable is set first and the thread starts last, so the thread finds every
    // member ready. Create this before the start it is to disturb: only checks launched while the
    // variable is set are held.
    PortTaker(fs::path record, fs::path held, std::size_t count, Taking taking)
        : env_("KAVRO_FAKE_ENGINE_CHECK_HOLD", held.string()), record_(std::move(record)) {
        fs::create_directories(held);
        // Invocations recorded before this point belong to earlier starts and are skipped. Once
        // the thread runs, it alone touches seen_.
        seen_ = engine_invocations(record_).size();
        thread_ = std::thread([this, held, count, taking] {
            std::size_t checks = 0;
            while (!done_) {
                auto runs = engine_invocations(record_);
                for (; seen_ < runs.size(); ++seen_) {
                    if (json_at(runs[seen_], {"args", 0}) != "check") continue;
                    // With a count of 1, the first check sees 0 < 1 and loses its port; the second
                    // sees 1 < 1 and is only released. Checks beyond the count must still be
                    // released below, or their starts would hang.
                    if (checks++ < count) {
                        const std::uint16_t port = reserved_port(runs[seen_]);
                        if (taking == Taking::proxies) {
                            proxies_.push_back(std::make_unique<ProxyOnPort>(
                                held / ("proxy-" + std::to_string(checks)), port));
                            EXPECT_TRUE(proxies_.back()->held()) << "the port could not be taken";
                        } else {
                            holders_.push_back(std::make_unique<PortHolder>(port, taking == Taking::listens));
                            EXPECT_TRUE(holders_.back()->held()) << "the port could not be taken";
                        }
                    }
                    // A file named after the check's pid lets that check go on. It is written
                    // after the port is taken, so the engine cannot reach its bind before the
                    // other program has the port.
                    fx::write_file(held / std::to_string(json_at(runs[seen_], {"pid"}).get<int>()), "");
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // The thread is joined before the members go, since it uses them until its last round. The
    // taken ports are freed only afterwards, so they stay occupied as long as this object lives.
    ~PortTaker() {
        done_ = true;
        thread_.join();
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;

  private:
    ScopedEnv env_;
    fs::path record_;
    std::size_t seen_ = 0;
    std::atomic<bool> done_{false};
    std::vector<std::unique_ptr<PortHolder>> holders_;
    std::vector<std::unique_ptr<ProxyOnPort>> proxies_;
    std::thread thread_;
};

class EngineStart : public EngineFixture {
  protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        auto opened = DesktopProxySettings::open();
        ASSERT_TRUE(opened) << opened.message();
        settings_ = std::move(*opened);
        ASSERT_TRUE(settings_->set_mode(kUserValues.mode));
        ASSERT_TRUE(settings_->set_http(kUserValues.http_host, kUserValues.http_port));
        ASSERT_TRUE(settings_->set_https(kUserValues.https_host, kUserValues.https_port));
        ASSERT_TRUE(settings_->set_ignore_hosts(kUserValues.ignore_hosts));
        settings_->sync();
    }

    // Every target of the endpoints table answers `status`.
    void fault_every_probe(const Json& fault) {
        // The three probe targets differ only in the number in their path, so each gets its own
        // copy of the fault. A fault given with "times" therefore counts separately for each
        // target.
        for (int i = 1; i <= 3; ++i) {
            Json f = fault;
            f["path"] = "/probe-" + std::to_string(i) + "/generate_204";
            ASSERT_TRUE(shared_endpoints().add_fault(f));
        }
    }

    // Sums the requests to the three probe paths since the log was last cleared. A log that cannot
    // be read adds nothing.
    std::size_t probe_requests() {
        std::size_t n = 0;
        for (int i = 1; i <= 3; ++i) {
            auto log = shared_endpoints().request_log("/probe-" + std::to_string(i) + "/generate_204");
            if (log) n += log->size();
        }
        return n;
    }

    std::unique_ptr<DesktopProxySettings> settings_;
};

}  // namespace

TEST_F(EngineStart, ProxyModeHandsOverAListeningEngineWithTheSystemProxyPointingAtIt) {
    const Json config = proxy_document();
    auto outcome = start(config, true);
    ASSERT_TRUE(outcome.started) << outcome.error;
    CoreStartResult& r = *outcome.started;
    EXPECT_EQ(r.mode, "proxy");
    ASSERT_TRUE(r.local_proxy_port);
    // In proxy mode one port serves both purposes: it is where the engine listens and where the
    // system proxy points.
    EXPECT_EQ(r.system_proxy_port, r.local_proxy_port);
    const std::uint16_t port = *r.local_proxy_port;
    EXPECT_TRUE(fx::wait_for_port(port, 30s));
    EXPECT_FALSE(r.engine_child.try_wait());

    // The system proxy points at the engine; the user's values wait in the backup.
    EXPECT_EQ(settings_->read(), system_proxy_values(port, kUserValues.ignore_hosts));
    // The backup must hold the values from before the switch, since the restore at the end of this
    // test brings them back.
    EXPECT_EQ(parse_backup(fx::read_file(data_dir_ / "windows-proxy-backup.json")), kUserValues);

    // The document is gone, the caller's value unchanged; the engine ran exactly this command line.
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(config, proxy_document());
    auto runs = engine_invocations(record_);
    // One check and one run: a start that succeeds at first try invokes the engine twice, with the
    // same document path.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(json_at(runs[0], {"args"}), Json({"check", "-c", config_path().string()}));
    EXPECT_EQ(json_at(runs[1], {"args"}), Json({"run", "-c", config_path().string()}));
    EXPECT_EQ(json_at(runs[1], {"cwd"}), runtime_dir().string());
    EXPECT_EQ(json_at(runs[1], {"pid"}), r.engine_child.pid());
    const std::string text = json_at(runs[1], {"config"});
    // The document is written as pretty-printed JSON without a final newline; the comparison with
    // dump_pretty below settles the exact bytes.
    EXPECT_NE(text.back(), '\n');
    Json written = Json::parse(text);
    EXPECT_EQ(text, dump_pretty(written));
    // The start replaces all inbounds with a single mixed one on the reserved port. It keeps
    // set_system_proxy false because the program switches the system proxy itself. Everything else
    // must arrive as the caller gave it.
    Json expected = config;
    expected["inbounds"] = Json::array({{{"listen", "127.0.0.1"},
                                         {"listen_port", port},
                                         {"set_system_proxy", false},
                                         {"tag", "mixed-in"},
                                         {"type", "mixed"}}});
    EXPECT_EQ(written, expected);

    // The engine serves: a request through it reaches the endpoints, and the log holds its lines.
    fx::CurlRequest request;
    request.url = shared_endpoints().https_url("/cdn-cgi/trace");
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.ca_file = shared_endpoints().ca_file();
    auto through = fx::curl_request(request);
    ASSERT_TRUE(through) << through.message();
    EXPECT_EQ(through->status, 200);
    EXPECT_NE(fx::read_file(log_path()).find("sing-box started"), std::string::npos);
    // Only a lower bound, because one answering target can be enough for the public check to pass.
    EXPECT_GE(probe_requests(), 1u);

    restore_system_proxy_in_dir(data_dir_);
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, TunModeAddsTheProbeInboundAndLeavesTheSystemProxyAlone) {
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    const Json config = tun_only_document();
    auto outcome = start(config, false);
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.started->mode, "tun");
    EXPECT_EQ(outcome.started->system_proxy_port, std::nullopt);
    ASSERT_TRUE(outcome.started->local_proxy_port);
    EXPECT_EQ(settings_->read(), kUserValues);
    EXPECT_FALSE(fs::exists(data_dir_ / "windows-proxy-backup.json"));

    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 2u);
    // The caller's TUN inbound stays first and unchanged, and the probe inbound is appended behind
    // it. Its port is the one reported as local_proxy_port, while system_proxy_port stays empty.
    Json inbounds = json_at(Json::parse(json_at(runs[1], {"config"}).get<std::string>()), {"inbounds"});
    ASSERT_EQ(inbounds.size(), 2u);
    EXPECT_EQ(json_at(inbounds, {0}), fx::tun_inbound());
    EXPECT_EQ(json_at(inbounds, {1, "tag"}), "mixed-probe-in");
    EXPECT_EQ(json_at(inbounds, {1, "listen_port"}), *outcome.started->local_proxy_port);
    EXPECT_EQ(json_at(inbounds, {1, "set_system_proxy"}), false);
}

TEST_F(EngineStart, TunModeWithoutPrivilegeEndsWithThePrivilegeCode) {
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "deny");
    auto outcome = start(tun_only_document(), false);
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error.rfind("PRIVILEGE_REQUIRED: ", 0), 0u) << outcome.error;
    // The answer is the code, a colon and the tail of the engine's log, so a caller can recognise
    // the case by its prefix and still show the engine's words.
    EXPECT_EQ(outcome.error, "PRIVILEGE_REQUIRED: " + read_log_tail(log_path()));
    EXPECT_NE(outcome.error.find("operation not permitted"), std::string::npos);
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, EngineThatEndsAtOnceIsExplainedByTheTailOfItsLog) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "INFO[0000] line " + std::to_string(i) + "\n";
    struct Case {
        std::string log;
        std::string exit;
        std::string expected;
    };
    // Each case gives the engine's log, its exit code and the expected answer. A refused cache
    // file has a text of its own, although its log also says "permission denied". Denied access to
    // the adapter and the helper's complaint get the privilege code. The rest get the exit code
    // with the log tail, which is empty for an empty log and for one that is not valid UTF-8. The
    // capitalised "Permission Denied" does not count as a missing privilege.
    const Case cases[] = {
        {"FATAL[0000] start service: initialize cache-file: open cache.db: permission denied\n", "1",
         "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 sing-box.log。"},
        {"FATAL[0000] start service: open \\\\.\\TikoVPN: Access is denied.\n", "1",
         "PRIVILEGE_REQUIRED: FATAL[0000] start service: open \\\\.\\TikoVPN: Access is denied."},
        {"x\nkavro-tun-helper: not installed\n", "2",
         "PRIVILEGE_REQUIRED: x\nkavro-tun-helper: not installed"},
        {ten + "FATAL[0000] something else\n", "3",
         "VPN 核心启动失败（退出码 3）：INFO[0000] line 4\nINFO[0000] line 5\nINFO[0000] line 6\nINFO[0000] "
         "line "
         "7\nINFO[0000] line 8\nINFO[0000] line 9\nINFO[0000] line 10\nFATAL[0000] something else"},
        {"", "1", "VPN 核心启动失败（退出码 1）："},
        {"bad \xff bytes\n", "1", "VPN 核心启动失败（退出码 1）："},
        {"Permission Denied\n", "7", "VPN 核心启动失败（退出码 7）：Permission Denied"},
    };
    for (const auto& c : cases) {
        // Both variables are set anew for each case and put back at the end of the round, so no
        // case sees the values of another.
        ScopedEnv log("KAVRO_FAKE_ENGINE_RUN_LOG", c.log);
        ScopedEnv code("KAVRO_FAKE_ENGINE_RUN_EXIT", c.exit);
        auto outcome = start(proxy_document(), true);
        ASSERT_FALSE(outcome.started) << c.log;
        EXPECT_EQ(outcome.error, c.expected) << c.log;
        EXPECT_FALSE(fs::exists(config_path()));
        // The log path is the same for all cases, so this equality fails if a start appends to the
        // log of the one before.
        EXPECT_EQ(fx::read_file(log_path()), c.log) << "the log holds only this start's output";
    }
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, RefusedDocumentNeverStartsAnEngine) {
    Json config = proxy_document();
    config["outbounds"][0]["type"] = "warp-drive";
    auto outcome = start(config, true);
    ASSERT_FALSE(outcome.started);
    EXPECT_NE(outcome.error.find("unknown outbound type: warp-drive"), std::string::npos) << outcome.error;
    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json_at(runs[0], {"args", 0}), "check");
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(EngineStart, TamperedEngineIsRefusedBeforeItRuns) {
    fs::path copy = scratch_ / "tampered" / "sing-box";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fx::engine_path(), copy);
    {
        // One byte appended at the end changes the digest but leaves the program able to run. The
        // refusal therefore comes from the digest and not from a program that fails to load.
        std::ofstream out(copy, std::ios::binary | std::ios::app);
        out << '\0';
    }
    auto outcome = start(proxy_document(), true, std::nullopt, copy);
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error,
              "核心组件完整性校验未通过（SHA-256 不匹配：" + copy.string() + "），请重新安装官方安装包。");
    // Its check ran (the digest is proved again just before the start), its run never did.
    for (const auto& run : engine_invocations(record_)) EXPECT_NE(json_at(run, {"args", 0}), "run");
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(EngineStart, PortTakenBeforeTheEngineBindsItIsReservedAnewOnce) {
    // Another program takes the reserved port while the document is checked, that is after the
    // port was released and before the engine binds it. One that also listens there answers the
    // readiness connection in the engine's place, until the public check finds nothing behind it;
    // one that is a working proxy passes the public check too, while the engine, slow to start,
    // has not yet found its port taken.
    const std::pair<Taking, const char*> takings[] = {{Taking::binds, "the other program only binds"},
                                                      {Taking::listens, "the other program listens"},
                                                      {Taking::proxies, "the other program is a proxy"}};
    for (const auto& [taking, what] : takings) {
        SCOPED_TRACE(what);
        std::optional<ScopedEnv> slow;
        // The delay keeps the engine from finding its port taken until after the other proxy has
        // answered the readiness connection and the public check. The variable lasts until the end
        // of this round, so it covers the second start as well.
        if (taking == Taking::proxies) slow.emplace("KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "500");
        // The record grows across the three rounds, so each round indexes from the number of
        // invocations before it.
        const std::size_t earlier = engine_invocations(record_).size();
        auto outcome = [&] {
            // The taker lives until start has returned, so the first port stays occupied during
            // the second try too. It takes only the first check's port and lets the second check
            // pass untouched.
            PortTaker taker(record_, scratch_ / ("held-" + std::string(what)), 1, taking);
            return start(proxy_document(), true);
        }();
        auto runs = engine_invocations(record_);
        // Two full tries of check and run. A different number would mean that the lost port went
        // unnoticed or that the start tried more than once again.
        ASSERT_EQ(runs.size(), earlier + 4);
        const std::string args[] = {"check", "run", "check", "run"};
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(json_at(runs[earlier + i], {"args", 0}), args[i]);
        // The engine that lost its port must be gone and reaped, and not left beside its
        // successor.
        EXPECT_FALSE(process_exists(json_at(runs[earlier + 1], {"pid"}).get<int>()));

        ASSERT_TRUE(outcome.started) << outcome.error;
        const std::uint16_t port = *outcome.started->local_proxy_port;
        // The first check names the lost port and the third invocation, the second check, names
        // the new one. The result has to report the new one, and the system proxy must point
        // there.
        EXPECT_NE(port, reserved_port(runs[earlier]));
        EXPECT_EQ(port, reserved_port(runs[earlier + 2]));
        EXPECT_EQ(outcome.started->system_proxy_port, port);
        EXPECT_EQ(settings_->read(), system_proxy_values(port, kUserValues.ignore_hosts));
        EXPECT_EQ(json_at(runs[earlier + 3], {"pid"}), outcome.started->engine_child.pid());
        EXPECT_FALSE(outcome.started->engine_child.try_wait()) << "the engine handed over runs";
        EXPECT_EQ(fx::read_file(log_path()).find("address already in use"), std::string::npos)
            << "the log holds the output of the engine that runs";
        EXPECT_FALSE(fs::exists(config_path()));

        // Dropping the result stops the engine, and the restore then puts the user's values back,
        // so the next round starts from the same state as the first.
        outcome.started.reset();
        restore_system_proxy_in_dir(data_dir_);
    }
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, APortTakenOnEveryTryEndsWithTheEnginesWords) {
    // The second start finds its port taken as well: its failure is the answer.
    auto outcome = [&] {
        // A count of 2 takes the port of both checks, so the retry fails in the same way as the
        // first try.
        PortTaker taker(record_, scratch_ / "held", 2, Taking::binds);
        return start(proxy_document(), true);
    }();
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error.rfind("VPN 核心启动失败（退出码 1）：", 0), 0u) << outcome.error;
    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 4u) << "one start more, not two";
    // The third invocation is the second check, so its port is the one that the last engine failed
    // to bind. Finding it in the error shows that the answer comes from the retry and not from the
    // first failure.
    EXPECT_NE(outcome.error.find(std::to_string(reserved_port(runs[2])) + ": bind: address already in use"),
              std::string::npos)
        << outcome.error;
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, CancelDuringReadinessKillsTheEngineAndRemovesItsDocument) {
    // The engine runs but does not open its port, which keeps the start waiting in its readiness
    // phase long enough to be cancelled there.
    ScopedEnv never("KAVRO_FAKE_ENGINE_NEVER_LISTEN", "1");
    auto state = app_->state();
    std::atomic<bool> stop{false};
    std::thread disconnect([&] {
        // As a disconnect does, once the engine runs: a new number, then the wake.
        while (!stop && !wait_for_invocation(record_, "run", 100ms)) {
        }
        state->supersede_connect_attempts();
    });
    auto outcome = start(proxy_document(), true);
    stop = true;
    disconnect.join();
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, "CONNECT_CANCELLED");
    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(process_exists(json_at(runs[1], {"pid"}).get<int>()));
    EXPECT_FALSE(fs::exists(config_path()));
    // The cancellation arrives before the system proxy is switched, so the user's values are
    // untouched and no backup exists.
    EXPECT_EQ(settings_->read(), kUserValues);
    EXPECT_FALSE(fs::exists(data_dir_ / "windows-proxy-backup.json"));
}

TEST_F(EngineStart, CancelDuringTheCheckKillsTheCheck) {
    // The check hangs until it is killed, so the start can end early only through the
    // cancellation.
    ScopedEnv hang("KAVRO_FAKE_ENGINE_CHECK_HANG", "1");
    auto state = app_->state();
    std::thread disconnect([&] {
        wait_for_invocation(record_, "check", 60s);
        state->supersede_connect_attempts();
    });
    auto outcome = start(proxy_document(), true);
    disconnect.join();
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, "CONNECT_CANCELLED");
    auto runs = engine_invocations(record_);
    // Only the check was invoked, and its process must be gone: a cancelled start may not leave it
    // behind or go on to the run.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(process_exists(runs[0]["pid"].get<int>()));
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(EngineStart, NewerAttemptSupersedesWithoutAWake) {
    ScopedEnv never("KAVRO_FAKE_ENGINE_NEVER_LISTEN", "1");
    auto state = app_->state();
    std::thread newer([&] {
        wait_for_invocation(record_, "run", 60s);
        // The counter moved on as a newer number moves it, without the wake that comes with one.
        state->connect_attempt.fetch_add(1);
    });
    auto outcome = start(proxy_document(), true);
    newer.join();
    EXPECT_EQ(outcome.error, "CONNECT_CANCELLED");
    EXPECT_FALSE(fs::exists(config_path()));

    // A number that is already old answers before the engine is started, or even asked to check.
    const std::size_t invoked = engine_invocations(record_).size();
    // One below the counter is a number that has already been superseded. The count of invocations
    // must not move, which shows that the number is compared before the engine is touched.
    auto stale = start(proxy_document(), true, state->connect_attempt.load() - 1);
    EXPECT_EQ(stale.error, "CONNECT_CANCELLED");
    EXPECT_EQ(engine_invocations(record_).size(), invoked);
}

TEST_F(EngineStart, FailedPublicCheckStopsTheEngine) {
    fault_every_probe({{"status", 503}});
    auto outcome = start(proxy_document(), true);
    ASSERT_FALSE(outcome.started);
    // The text says that the tunnel was up and only the public check failed; what follows the
    // prefix names the HTTP status.
    const std::string prefix = "VPN 隧道已启动，但公网连通性检查失败：";
    ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find(" 返回 HTTP 503"), std::string::npos);
    // Two tries in system-proxy mode, three targets each.
    EXPECT_EQ(probe_requests(), 6u);
    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 2u);
    // A failed public check comes after the engine is running, so the start has to stop the engine
    // itself. The system proxy must still hold the user's values.
    EXPECT_FALSE(process_exists(json_at(runs[1], {"pid"}).get<int>()));
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_EQ(settings_->read(), kUserValues);
}

TEST_F(EngineStart, TunModeTriesThePublicCheckThreeTimes) {
    ScopedEnv tun("KAVRO_FAKE_ENGINE_TUN", "allow");
    // Every target fails once: the first try fails, the second succeeds.
    fault_every_probe({{"status", 503}, {"times", 1}});
    auto outcome = start(tun_only_document(), false);
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.started->mode, "tun");
    // The first try spends the single fault of all three targets, and the second needs at least
    // one good answer: 3 + 1 = 4 requests.
    EXPECT_GE(probe_requests(), 4u);

    // The log is emptied so that the count below covers the failing start alone. These faults have
    // no "times" and last through it: three tries of three targets make 9 requests.
    ASSERT_TRUE(shared_endpoints().clear_log());
    fault_every_probe({{"status", 404}});
    auto failed = start(tun_only_document(), false);
    ASSERT_FALSE(failed.started);
    EXPECT_NE(failed.error.find(" 返回 HTTP 404"), std::string::npos) << failed.error;
    EXPECT_EQ(probe_requests(), 9u);
}

TEST_F(EngineStart, EngineThatNeverListensStillGetsThePublicCheck) {
    // A port that does not open is no failure by itself: the start goes on to the public check.
    // That check goes through the closed port, so the error is one of sending and not an HTTP
    // status.
    ScopedEnv never("KAVRO_FAKE_ENGINE_NEVER_LISTEN", "1");
    auto outcome = start(proxy_document(), true);
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error.rfind("VPN 隧道已启动，但公网连通性检查失败：", 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find("error sending request"), std::string::npos) << outcome.error;
    auto runs = engine_invocations(record_);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(process_exists(json_at(runs[1], {"pid"}).get<int>()));
}

TEST_F(EngineStart, DroppedResultStopsTheEngine) {
    int pid = 0;
    {
        auto outcome = start(proxy_document(), true);
        ASSERT_TRUE(outcome.started) << outcome.error;
        // The pid is copied out because the result, which owns the engine process, is gone when
        // the scope closes.
        pid = outcome.started->engine_child.pid();
        EXPECT_TRUE(process_exists(pid));
    }
    EXPECT_FALSE(process_exists(pid));
    // Dropping the result stops the engine but does not undo the switch of the system proxy, so
    // the test restores the user's values itself.
    restore_system_proxy_in_dir(data_dir_);
}

TEST_F(EngineStart, SystemProxyThatCannotBeSwitchedStopsTheEngine) {
    // The backup cannot be written below a regular file.
    fx::write_file(scratch_ / "not-a-dir", "x");
    fs::path dir = scratch_ / "not-a-dir" / "data";
    // Where the runtime directory falls back to the data directory, the document could not be
    // written either. The start would then fail before reaching the system proxy, which is the
    // step under test.
    if (runtime_dir_or(dir) == dir) GTEST_SKIP() << "the runtime directory is the data directory here";
    auto state = app_->state();
    // The fixture's own start is tied to data_dir_, so this test calls the engine start directly
    // with its unusable directory. The lambda captures by reference and must outlive its
    // coroutine; it does, because run_sync waits for the end.
    auto run = [&]() -> awaitable<StartOutcome> {
        auto r = co_await start_vpn_core(nullptr, dir, fx::engine_path(), state, state->take_connect_number(),
                                         proxy_document(), true);
        StartOutcome out;
        if (r)
            out.started.emplace(std::move(r).value());
        else
            out.error = r.message();
        co_return out;
    };
    auto outcome = run_sync(app_->runtime().executor(), run());
    ASSERT_FALSE(outcome.started);
    EXPECT_EQ(outcome.error, "配置系统代理失败。");
    auto runs = engine_invocations(record_);
    // Both check and run took place, so the failure came after the engine had started. It must
    // therefore be stopped again, and the desktop must keep the user's values.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(process_exists(json_at(runs[1], {"pid"}).get<int>()));
    EXPECT_EQ(settings_->read(), kUserValues);
}
