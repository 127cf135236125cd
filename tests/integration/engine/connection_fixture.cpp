#include "connection_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "engine/engine_start.h"
#include "platform/files.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

namespace kavro::testing {
namespace fs = std::filesystem;
namespace fx = kavro::fakes;
using namespace std::chrono_literals;

// A SOCKS proxy and an auto-configuration address of the user's own, which the switch replaces too.
const DesktopProxyValues kUserProxyValues{"auto",
                                          "corp.example",
                                          3128,
                                          "corp.example",
                                          3129,
                                          {"localhost", "*.corp.example"},
                                          "socks.corp.example",
                                          1080,
                                          false,
                                          "http://corp.example/proxy.pac"};

fs::path build_resource_dir() {
    return fs::path(KAVRO_BINARY_DIR) / "resources";
}

// Two nodes that differ in id and host, so the server named in an engine document tells which of
// them was used.
Json subscription_servers() {
    auto server = [](const char* id, const char* host) {
        return Json{{"id", id},
                    {"name", std::string("线路 ") + id},
                    {"region", "SG"},
                    {"outbounds", Json::array({fx::vless("proxy", host)})}};
    };
    return Json::array({server("s1", "fast.kavro.test"), server("s2", "exit.kavro.test")});
}

namespace {

// A /proc file of a process that may end while it is read (the read then fails with ESRCH):
// empty when the process is gone.
std::string read_proc_file(const fs::path& file) {
    return read_whole_file(file).value_or(std::string());
}

// A thread still listed counts until it is a zombie: one that is dead ("X") is still being
// released, and until it is gone its process cannot be reaped.
bool task_running(const fs::path& stat_file) {
    std::string stat = read_proc_file(stat_file);
    // The line reads "pid (name) state parent ...", and the name may itself hold spaces and
    // parentheses. Searching from the end copes with that: in "42 (a) b) S 1" the last ")" is
    // followed by a space and then the state, two characters on.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z';
}

}  // namespace

bool process_alive(int pid) {
    // Zero and negative numbers name no single process, so they count as not alive.
    if (pid <= 0) return false;
    // The main thread of a killed process turns zombie while its other threads are still ending;
    // only when every thread has ended can the parent reap it.
    std::error_code ec;
    // With the error code passed in, a process that has already gone gives an empty range and not
    // an exception, and the result is false.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (task_running(task.path() / "stat")) return true;
    }
    return false;
}

bool wait_until_ended(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The state is looked at before the clock, so a process that has already ended gives true even
    // with a limit of zero. False means it was still running after the deadline.
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

namespace {

// The state letter and the parent of a process; none when it is gone.
std::optional<std::pair<char, int>> state_and_parent(int pid) {
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    // Starts at the state letter, so for "42 (sh) S 7 ..." the two reads give 'S' and 7.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return std::pair{state, parent};
}

}  // namespace

std::vector<int> zombie_children(int parent) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process directories have purely numeric names; entries such as "self" or "meminfo" are
        // passed over, which also keeps stoi() from throwing on them.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        auto seen = state_and_parent(pid);
        // A process may vanish between the listing and this read. It then has no state and is left
        // out.
        if (seen && seen->first == 'Z' && seen->second == parent) out.push_back(pid);
    }
    return out;
}

void use_unrefreshed_rule_sets(const fs::path& data_dir) {
    const fs::path rules = data_dir / "rules";
    // Puts the bundled rule sets in place as the installed ones, replacing what an earlier test
    // left there.
    fs::create_directories(rules);
    for (const char* name : {"geosite-cn.srs", "chnroutes.txt"})
        fs::copy_file(build_resource_dir() / "route-rules" / "sing-box" / name, rules / name,
                      fs::copy_options::overwrite_existing);
    std::error_code ec;
    // The manifest goes too, so nothing recorded about a previous refresh applies to the copied
    // files. The error code is ignored because the file may not exist.
    fs::remove(data_dir / "rules-manifest.json", ec);
}

// Two servers share one port number on different loopback addresses, so a probe's answer tells
// which address was really contacted. Callers have to check for an empty result, which is returned
// when no common port was found.
RebindingServers start_rebinding_servers() {
    RebindingServers servers;
    for (int attempt = 0; attempt < 20 && !servers.local; ++attempt) {
        test::TestHttpServer::Options public_side;
        public_side.address = "127.0.0.2";
        servers.accepted = std::make_unique<test::TestHttpServer>(public_side);
        try {
            test::TestHttpServer::Options local_side;
            local_side.port = servers.accepted->port();
            servers.local = std::make_unique<test::TestHttpServer>(local_side);
        } catch (const std::exception&) {
            servers.accepted.reset();
        }
    }
    if (!servers.local) return {};
    // The replies differ on purpose: an empty 204 from the one side, a recognisable body from the
    // other.
    test::ScriptedResponse no_content;
    no_content.status = 204;
    servers.accepted->route("/probe", no_content);
    test::ScriptedResponse local_service;
    local_service.body = "a service of this machine";
    servers.local->route("/probe", local_service);
    return servers;
}

std::size_t requests_to(const std::string& path) {
    auto log = shared_endpoints().request_log(path);
    // A log that cannot be read also yields 0, so the failure is recorded here; otherwise a test
    // expecting no requests would pass by mistake.
    EXPECT_TRUE(log) << log.message();
    return log ? log->size() : 0;
}

bool wait_until_reaped(int parent, int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto seen = state_and_parent(pid);
        // A zombie still has its entry and its parent, so it counts as not yet reaped, unlike in
        // wait_until_ended(). A different parent means the number no longer stands for this
        // parent's child.
        if (!seen || seen->second != parent) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

// One GVariant text value of `gsettings`: 'text', a number, ['a', 'b'] or @as [].
std::string unquote(std::string v) {
    // 'auto' becomes auto, while 3128 has no quotes and stays as it is. The length check keeps a
    // lone quote from being taken for both ends.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string> string_list(std::string v) {
    std::vector<std::string> out;
    auto open = v.find('[');
    auto close = v.rfind(']');
    // "@as []" has its brackets side by side, so close equals open + 1 and the list is empty.
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return out;
    // The text is split at every comma, which suits host patterns but not values that contain a
    // comma themselves.
    std::stringstream items(v.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(items, item, ',');) {
        auto first = item.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        out.push_back(unquote(item.substr(first)));
    }
    return out;
}

}  // namespace

std::string desktop_proxy_listing_of_test_user() {
    SpawnOptions o;
    o.program = "/usr/bin/gsettings";
    o.args = {"list-recursively", "org.gnome.system.proxy"};
    // gsettings has to run in the test user's environment, or it would list another user's
    // settings.
    o.env = test_home_environment();
    auto r = run_to_completion(o, 60s);
    // The failure is returned as text so that it shows up in a comparison.
    // desktop_proxy_of_test_user() tests for this exact string, so the two must change together.
    if (!r || !r->status || !r->status->success()) return "<gsettings failed>";
    return r->output.out;
}

DesktopProxyValues desktop_proxy_of_test_user() {
    const std::string listing = desktop_proxy_listing_of_test_user();
    DesktopProxyValues v;
    // Set before parsing, so after a failed listing the result cannot equal a real configuration
    // by accident.
    v.mode = "<gsettings failed>";
    if (listing == "<gsettings failed>") return v;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream parts(line);
        std::string schema, key, value;
        parts >> schema >> key;
        // Lines look like "org.gnome.system.proxy.http port 3128". The value is the whole rest of
        // the line, because a list has spaces inside it; the blank left in front is removed next.
        std::getline(parts, value);
        value.erase(0, value.find_first_not_of(' '));
        if (schema == "org.gnome.system.proxy" && key == "mode") v.mode = unquote(value);
        if (schema == "org.gnome.system.proxy" && key == "ignore-hosts") v.ignore_hosts = string_list(value);
        if (schema == "org.gnome.system.proxy.http" && key == "host") v.http_host = unquote(value);
        if (schema == "org.gnome.system.proxy.http" && key == "port") v.http_port = std::stoi(value);
        if (schema == "org.gnome.system.proxy.https" && key == "host") v.https_host = unquote(value);
        if (schema == "org.gnome.system.proxy.https" && key == "port") v.https_port = std::stoi(value);
        if (schema == "org.gnome.system.proxy.socks" && key == "host") v.socks_host = unquote(value);
        if (schema == "org.gnome.system.proxy.socks" && key == "port") v.socks_port = std::stoi(value);
        if (schema == "org.gnome.system.proxy" && key == "use-same-proxy") v.use_same_proxy = value == "true";
        if (schema == "org.gnome.system.proxy" && key == "autoconfig-url") v.autoconfig_url = unquote(value);
    }
    return v;
}

// ---- the commands in this process ----

void ConnectionFixture::SetUp() {
    // Skipping returns from SetUp() here, so app_ is never created. TearDown() copes, since
    // resetting an empty pointer does nothing.
    if (!stand_in_is_pinned()) GTEST_SKIP() << "this build pins another engine than the stand-in";
    auto& endpoints = shared_endpoints();
    // The endpoints are shared between tests, so faults and logged requests of an earlier one have
    // to go before requests_to() can be relied on.
    ASSERT_TRUE(endpoints.clear_faults());
    ASSERT_TRUE(endpoints.clear_log());
    // Both variables have to be in place before the Application is created further down and before
    // an engine is started.
    resources_env_ = std::make_unique<ScopedEnv>("KAVRO_RESOURCE_DIR", build_resource_dir().string());
    record_env_ = std::make_unique<ScopedEnv>("KAVRO_FAKE_ENGINE_RECORD", record_.string());

    // The user's files of an earlier test in this process go; the rule sets stay installed.
    for (const char* name : {"tunnel-mode.json", "subscription.bin", "windows-proxy-backup.json"}) {
        std::error_code ec;
        // A file that is not there is fine, hence the ignored error code.
        fs::remove(data_dir() / name, ec);
    }

    auto opened = DesktopProxySettings::open();
    ASSERT_TRUE(opened) << opened.message();
    settings_ = std::move(*opened);
    // From here the desktop holds exactly the values that expect_clean_machine() wants back. They
    // are written before the Application exists, so it finds them as the user's own.
    ASSERT_TRUE(settings_->set_mode(kUserProxyValues.mode));
    ASSERT_TRUE(settings_->set_http(kUserProxyValues.http_host, kUserProxyValues.http_port));
    ASSERT_TRUE(settings_->set_https(kUserProxyValues.https_host, kUserProxyValues.https_port));
    ASSERT_TRUE(settings_->set_ignore_hosts(kUserProxyValues.ignore_hosts));
    ASSERT_TRUE(settings_->set_socks(kUserProxyValues.socks_host, kUserProxyValues.socks_port));
    ASSERT_TRUE(settings_->set_use_same_proxy(kUserProxyValues.use_same_proxy));
    ASSERT_TRUE(settings_->set_autoconfig_url(kUserProxyValues.autoconfig_url));
    settings_->sync();

    app_ = Application::create(host_);
}

void ConnectionFixture::TearDown() {
    // An engine still recorded dies with the state.
    app_.reset();
}

fs::path ConnectionFixture::data_dir() const {
    return *app_data_dir();
}

Result<Json> ConnectionFixture::call(const std::string& name, const Json& args) {
    // Blocks until the command has answered, with no time limit. A test that has to act in the
    // meantime uses start().
    return start(name, args).get();
}

std::future<Result<Json>> ConnectionFixture::start(const std::string& name, const Json& args) {
    // The promise is shared with the callback, which may run after this function has returned.
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    auto future = answered->get_future();
    // When invoke() returns false the name is unknown and no callback will come, so the promise is
    // filled here; otherwise get() would wait forever. A promise takes one value, so the two ways
    // of answering must exclude each other.
    if (!app_->dispatcher().invoke(name, args,
                                   [answered](Result<Json> r) { answered->set_value(std::move(r)); }))
        answered->set_value(fail(Dispatcher::not_found_text(name)));
    return future;
}

// nodes, chain and token are taken as JSON so that a test can also pass null or a value of the
// wrong type.
Json ConnectionFixture::connect_args(const std::string& node_id, bool smart_split, const Json& nodes,
                                     const Json& chain, const Json& token) {
    return Json{{"nodeId", node_id},
                {"smartSplit", smart_split},
                {"nodes", nodes},
                {"chainNodeId", chain},
                {"token", token}};
}

void ConnectionFixture::use_tunnel_mode(const std::string& mode) {
    auto set = call("set_tunnel_mode", {{"mode", mode}});
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the old
    // mode.
    ASSERT_TRUE(set) << set.message();
}

void ConnectionFixture::save_subscription() {
    auto saved = call("save_subscription",
                      {{"url", "https://sub.kavro.test/link"}, {"nodes", subscription_servers()}});
    ASSERT_TRUE(saved) << saved.message();
}

std::vector<int> ConnectionFixture::engine_pids() const {
    std::vector<int> pids;
    for (const auto& run : engine_invocations(record_)) {
        if (json_at(run, {"args"}).is_array() && !json_at(run, {"args"}).empty() &&
            json_at(run, {"args", 0}) == "run")
            pids.push_back(json_at(run, {"pid"}));
    }
    return pids;
}

bool ConnectionFixture::wait_for_engine_runs(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Counts all runs since the record began, including those that have ended, so a second
    // connection has to wait for 2 and not for 1.
    while (engine_pids().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool ConnectionFixture::wait_for_engine_invocations(std::size_t count,
                                                    std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Unlike wait_for_engine_runs(), this counts checks as well.
    while (engine_invocations(record_).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string proxy_server_of(const Json& document) {
    const Json& outbounds = json_at(document, {"outbounds"});
    if (!outbounds.is_array()) return {};
    for (const auto& outbound : outbounds)
        if (outbound.value("tag", "") == "proxy") return outbound.value("server", "");
    return {};
}

bool routes_domain(const Json& document, const std::string& domain, const std::string& outbound) {
    const Json& rules = json_at(document, {"route", "rules"});
    if (!rules.is_array()) return false;
    for (const auto& rule : rules) {
        const auto domains = rule.find("domain");
        if (rule.value("outbound", "") == outbound && domains != rule.end() && domains->is_array() &&
            std::find(domains->begin(), domains->end(), Json(domain)) != domains->end())
            return true;
    }
    return false;
}

bool splits_domestic(const Json& document) {
    const Json& sets = json_at(document, {"route", "rule_set"});
    if (!sets.is_array()) return false;
    return std::any_of(sets.begin(), sets.end(),
                       [](const Json& set) { return set.value("tag", "") == "geosite-cn"; });
}

bool ConnectionFixture::let_held_check_go(const fs::path& held, std::size_t index) {
    // The index counts from zero over all invocations, so index 2 waits until three have been
    // recorded.
    if (!wait_for_engine_invocations(index + 1, 60s)) {
        ADD_FAILURE() << "the stand-in was never started a " << index + 1 << "th time";
        return false;
    }
    const Json invocation = engine_invocations(record_).at(index);
    if (json_at(invocation, {"args", 0}) != "check") {
        ADD_FAILURE() << "the stand-in's invocation " << index
                      << " is no check: " << json_at(invocation, {"args"});
        return false;
    }
    // The check is released by an empty file named after its process id, for example held/4321.
    // Its existence is the signal, not its content.
    fx::write_file(held / std::to_string(json_at(invocation, {"pid"}).get<int>()), "");
    return true;
}

void ConnectionFixture::let_every_held_check_go(const fs::path& held) {
    // Covers the checks recorded up to now; one that starts later needs another call.
    for (const auto& invocation : engine_invocations(record_))
        if (json_at(invocation, {"args", 0}) == "check")
            fx::write_file(held / std::to_string(json_at(invocation, {"pid"}).get<int>()), "");
}

Json ConnectionFixture::newest_run_document() const {
    Json document;
    // Later runs overwrite earlier ones, so the last in the record remains. The result is null
    // when there was no run, or when the last one's document does not parse.
    for (const auto& invocation : engine_invocations(record_))
        if (json_at(invocation, {"args", 0}) == "run")
            document = parse_json(json_at(invocation, {"config"}).get<std::string>()).value_or(Json());
    return document;
}

std::string ConnectionFixture::engine_log_tail() const {
    return read_log_tail(runtime_dir_or(data_dir()) / kEngineLog);
}

void ConnectionFixture::expect_clean_machine() {
    // Everything below is checked once, without waiting, so a test must let its disconnect finish
    // first.
    auto status = call("get_vpn_status");
    ASSERT_TRUE(status) << status.message();
    // Nothing connected and no change under way; how the last change ended is each test's own.
    Json connection = *status;
    connection.erase("lastFailure");
    connection.erase("disconnectedBy");
    EXPECT_EQ(connection, Json({{"connected", false}, {"mode", nullptr}}));
    EXPECT_FALSE(state().engine_child.lock()->has_value());
    // Goes through all engines of this test, not just the latest, so one left behind by a
    // reconnect is found too.
    for (int pid : engine_pids()) EXPECT_FALSE(process_alive(pid)) << "engine " << pid << " still runs";
    // An engine that ended but was never waited for would remain as a zombie child of this
    // process.
    EXPECT_EQ(zombie_children(::getpid()), std::vector<int>{});
    EXPECT_EQ(settings_->read(), kUserProxyValues);
    // The backup has to go together with the restore, or a later start would still find a proxy
    // change to undo.
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_FALSE(fs::exists(runtime_dir_or(data_dir()) / "connection.json"));
}

// ---- the harness as a program of its own ----

std::unique_ptr<HarnessSession> HarnessSession::start(const fs::path& dir, const fx::Environment& extra_env,
                                                      const HarnessLaunch& launch) {
    std::unique_ptr<HarnessSession> s(new HarnessSession());
    fs::create_directories(dir);
    const fs::path input = dir / "input";
    // mkfifo() fails if the name exists, and a test may start a second session in the same
    // directory.
    fs::remove(input);
    // A wrapper may run the harness as another user, who must be able to open the pipe. The chmod
    // is separate because the umask would cut a mode given to mkfifo().
    if (::mkfifo(input.c_str(), 0600) != 0 ||
        (!launch.wrapper.empty() && ::chmod(input.c_str(), 0666) != 0)) {
        ADD_FAILURE() << "mkfifo failed";
        return nullptr;
    }
    s->output_ = dir / "output";
    const fs::path program =
        launch.program.empty() ? fs::path(KAVRO_BINARY_DIR) / "kavro-invoke" : launch.program;
    // The wrapper's words come before the shell's. A wrapper {"w", "x"} makes w the program, with
    // x, /bin/sh, -c and the rest as its arguments; without one, /bin/sh is the program.
    std::vector<std::string> command = launch.wrapper;
    command.insert(command.end(),
                   {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", program.string(), input.string()});
    SpawnOptions o;
    o.program = command.front();
    o.args.assign(command.begin() + 1, command.end());
    o.env = test_home_environment();
    o.env.emplace_back("KAVRO_RESOURCE_DIR", build_resource_dir().string());
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    // Output goes to a file so that answer() can reread it from the start at any time, and no pipe
    // can fill up while a test is busy elsewhere.
    o.output = OutputMode::File;
    o.file = s->output_;
    auto child = ChildProcess::spawn(o);
    if (!child) {
        ADD_FAILURE() << child.message();
        return nullptr;
    }
    s->child_.emplace(std::move(*child));
    // Opens once the harness has opened its end.
    s->input_ = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
    if (s->input_ < 0) ADD_FAILURE() << "the harness's input cannot be opened";
    return s;
}

HarnessSession::~HarnessSession() {
    if (input_ >= 0) ::close(input_);
}

void HarnessSession::send(const std::string& id, const std::string& cmd, const Json& args) {
    std::string line = dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // write() may accept just part of a long line, so the rest is sent until nothing is left.
        ssize_t n = ::write(input_, p, left);
        if (n <= 0) {
            ADD_FAILURE() << "the harness no longer reads its input";
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

Json HarnessSession::answer(const std::string& id, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole file is read again in each round. A line caught half written does not parse,
        // is skipped, and is found complete the next time.
        std::istringstream lines(fx::read_file(output_));
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            if (j && j->is_object() && j->contains("id") && json_at(*j, {"id"}) == id) return *j;
        }
        // The deadline is checked after a full look at the output, so even a limit of zero finds
        // an answer that is already there. Null means that none came.
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(5ms);
    }
}

Json HarnessSession::call(const std::string& cmd, const Json& args) {
    // The counter makes the id unique within the session, as in "get_vpn_status-3", so the answer
    // to an earlier call of the same command cannot be mistaken for this one.
    const std::string id = cmd + "-" + std::to_string(++next_id_);
    send(id, cmd, args);
    Json a = answer(id);
    EXPECT_FALSE(a.is_null()) << "no answer to " << cmd << "; output:\n" << output();
    return a;
}

void HarnessSession::kill() {
    ::kill(child_->pid(), SIGKILL);
    // SIGKILL gives the harness no chance to clean up, which is how tests get an interrupted run.
    // Waiting afterwards reaps it, so it is no zombie child of the test.
    child_->wait();
}

std::optional<ExitStatus> HarnessSession::end_by_signal(int signo, std::chrono::milliseconds limit) {
    child_->signal(signo);
    auto status = child_->wait_for(limit);
    // No status means the signal did not end the harness in time. It is killed so that it does not
    // outlive the test, and the empty result tells the caller.
    if (!status) child_->kill();
    return status;
}

std::optional<ExitStatus> HarnessSession::end_by_signals(const std::vector<int>& signals,
                                                         std::chrono::milliseconds gap,
                                                         std::chrono::milliseconds limit) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
        // The pause lies between signals, not before the first: three signals with a gap of 100 ms
        // go out at about 0, 100 and 200 ms.
        if (i > 0) std::this_thread::sleep_for(gap);
        child_->signal(signals[i]);
    }
    auto status = child_->wait_for(limit);
    if (!status) child_->kill();
    return status;
}

std::optional<ExitStatus> HarnessSession::finish(std::chrono::milliseconds limit) {
    if (input_ >= 0) ::close(input_);
    // Marks the descriptor as closed. The destructor would otherwise close the same number again,
    // which may by then belong to another file.
    input_ = -1;
    auto status = child_->wait_for(limit);
    if (!status) child_->kill();
    return status;
}

std::string HarnessSession::output() const {
    return fx::read_file(output_);
}

}  // namespace kavro::testing
