// What the connection tests share: the program's commands in this process on the test's own user
// (the build's resource directory with the pinned stand-in engine, the fake endpoints), a
// subscription whose servers the stand-in simulates, the user's own proxy values, and the engine
// processes as the stand-in records them; and the command harness as a separate program that a
// test feeds one request at a time and can kill.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "platform/desktop_proxy.h"
#include "support/eventually.h"
#include "support/test_http_server.h"

namespace kavro::testing {

// The user's own proxy settings, which every test starts from and expects back.
extern const DesktopProxyValues kUserProxyValues;

// The build's resource directory: the pinned engine and the installed rule files.
std::filesystem::path build_resource_dir();

// Two servers the stand-in simulates (it dials the targets itself): "direct:s1" and "direct:s2".
Json subscription_servers();

// Whether a process runs (a zombie counts as ended).
bool process_alive(int pid);
// Waits until the process has ended; false when it still runs after `limit`.
bool wait_until_ended(int pid, std::chrono::milliseconds limit);

// Children of `parent` that have ended and were never waited for.
std::vector<int> zombie_children(int parent);
// Waits until `pid`, a child of `parent`, has been waited for (its entry gone); false when it is
// still there after `limit`.
bool wait_until_reaped(int parent, int pid, std::chrono::milliseconds limit);

// Puts a usable pair of rule sets (the installed copies) that was never refreshed into `data_dir`.
void use_unrefreshed_rule_sets(const std::filesystem::path& data_dir);

// Two test servers on one port, as a name's addresses share one: `accepted` on 127.0.0.2 plays the
// public address the program's resolver gives, `local` on 127.0.0.1 a service of this machine that
// the engine's own lookup of the name would reach. Both answer "/probe" (204, and "a service of
// this machine"). Both null when no port could be shared.
struct RebindingServers {
    std::unique_ptr<test::TestHttpServer> accepted;
    std::unique_ptr<test::TestHttpServer> local;
};
RebindingServers start_rebinding_servers();

// The server of an engine document's outbound "proxy" (empty when it has none), and whether one
// of its route rules sends `domain` to `outbound`.
std::string proxy_server_of(const Json& document);
bool routes_domain(const Json& document, const std::string& domain, const std::string& outbound);
// Whether an engine document holds smart split's domestic rule set.
bool splits_domestic(const Json& document);

// How many requests the fake endpoints have answered on `path`.
std::size_t requests_to(const std::string& path);

// The desktop's proxy settings as a separate process reads them from the test user's store.
DesktopProxyValues desktop_proxy_of_test_user();
// Every key of the desktop's proxy schemas with its value, as `gsettings list-recursively` prints
// them for the test user.
std::string desktop_proxy_listing_of_test_user();

class ConnectionFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // One command through the dispatcher, waited for.
    Result<Json> call(const std::string& name, const Json& args = Json::object());
    // One command through the dispatcher, answered later.
    std::future<Result<Json>> start(const std::string& name, const Json& args = Json::object());

    static Json connect_args(const std::string& node_id, bool smart_split = false,
                             const Json& nodes = Json::array(), const Json& chain = nullptr,
                             const Json& token = nullptr);

    void use_tunnel_mode(const std::string& mode);
    void save_subscription();

    // Process ids of the engines started so far ("run" invocations), oldest first.
    std::vector<int> engine_pids() const;
    // Waits until the stand-in has been started `count` times with "run".
    bool wait_for_engine_runs(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until the stand-in has been started `count` times, for a check or a run.
    bool wait_for_engine_invocations(std::size_t count, std::chrono::milliseconds limit) const;
    // Lets the stand-in's invocation `index` (0 the first) go on once it is there: a check that it
    // holds until a file named by its process id is in `held` (KAVRO_FAKE_ENGINE_CHECK_HOLD). A
    // failure of the test when it never comes or is no check.
    bool let_held_check_go(const std::filesystem::path& held, std::size_t index);
    // Lets every check recorded so far go on: a test that ends early leaves none waiting.
    void let_every_held_check_go(const std::filesystem::path& held);
    // The document of the newest engine run; null when none ran.
    Json newest_run_document() const;
    // The last lines of the log of the engine started last: why it ended, when it did.
    std::string engine_log_tail() const;
    // Nothing is connected, no engine of this test runs or waits to be reaped, the user's proxy is
    // back, no backup and no document is left.
    void expect_clean_machine();

    DesktopState& state() { return *app_->context().state(); }
    std::filesystem::path data_dir() const;
    std::filesystem::path backup_file() const { return data_dir() / "windows-proxy-backup.json"; }

    fakes::ScratchDir scratch_{"connection"};
    std::filesystem::path record_ = scratch_ / "record";
    std::unique_ptr<ScopedEnv> resources_env_;
    std::unique_ptr<ScopedEnv> record_env_;
    std::unique_ptr<DesktopProxySettings> settings_;
    RecordingHost host_;
    std::unique_ptr<Application> app_;
};

// How the harness is started: by default the build's kavro-invoke, directly.
struct HarnessLaunch {
    // Empty: the build's kavro-invoke.
    std::filesystem::path program;
    // A command line that runs the harness (another user's, say); its input is then open to all.
    std::vector<std::string> wrapper;
};

// The command harness (kavro-invoke) on the test's user, fed through a named pipe one request at
// a time, its answers read from its output file. `extra_env` adds to the test user's environment
// or replaces its variables.
class HarnessSession {
  public:
    static std::unique_ptr<HarnessSession> start(const std::filesystem::path& dir,
                                                 const fakes::Environment& extra_env = {},
                                                 const HarnessLaunch& launch = {});
    ~HarnessSession();

    // Sends a request without waiting.
    void send(const std::string& id, const std::string& cmd, const Json& args = Json::object());
    // The answer line to `id` ({"id", "ok", "value" | "error"}); null when none came in time.
    Json answer(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Sends and waits for the answer.
    Json call(const std::string& cmd, const Json& args = Json::object());

    int pid() const { return child_->pid(); }
    // kill -9 of the harness.
    void kill();
    // Sends `signo` and waits for the harness to end by itself.
    std::optional<ExitStatus> end_by_signal(int signo,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Sends the signals one after the other, `gap` apart (as the end of a session can), and waits
    // for the harness to end by itself.
    std::optional<ExitStatus> end_by_signals(const std::vector<int>& signals, std::chrono::milliseconds gap,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Ends the input and waits for the harness to end by itself.
    std::optional<ExitStatus> finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
    std::string output() const;

  private:
    HarnessSession() = default;
    std::filesystem::path output_;
    std::optional<ChildProcess> child_;
    int input_ = -1;
    int next_id_ = 0;
};

}  // namespace kavro::testing
