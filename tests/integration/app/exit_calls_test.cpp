// The calls under way when the program is asked to end, through the command harness: measurements
// that the exit stops, a connection whose proxy it puts back, the agents' requests it answers, and
// all of them at once, by every way of quitting. Every call is answered once, the program ends with
// 0, what was asked to be saved is there at the next start, and no engine is left.
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "app/exit_handler.h"
#include "commands/dispatcher.h"
#include "integration/app/exit_harness.h"
#include "integration/fakes/documents.h"
#include "integration/mcp/raw_http.h"

using namespace kavro;
using namespace kavro::testing;
namespace fx = kavro::fakes;

namespace {

enum class Quit { exit_app, sigterm, sigint, sighup };
constexpr std::array<Quit, 4> kEveryQuit{Quit::exit_app, Quit::sigterm, Quit::sigint, Quit::sighup};

const char* quit_name(Quit how) {
    switch (how) {
        case Quit::exit_app:
            return "exit_app";
        case Quit::sigterm:
            return "SIGTERM";
        case Quit::sigint:
            return "SIGINT";
        case Quit::sighup:
            return "SIGHUP";
    }
    return "?";
}

// Servers "direct:s1" to "direct:sN" of a subscription, all played by the stand-in engine.
Json servers(int count) {
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(Json{{"id", "s" + std::to_string(i)},
                            {"name", "线路 s" + std::to_string(i)},
                            {"region", "SG"},
                            {"outbounds", Json::array({fx::vless("proxy", "fast.kavro.test")})}});
    return list;
}

Json latency_batch(int count, const std::string& run_id) {
    Json ids = Json::array();
    for (int i = 1; i <= count; ++i) ids.push_back("direct:s" + std::to_string(i));
    return Json{{"nodeIds", ids}, {"runId", run_id}, {"token", nullptr}, {"nodes", Json::array()}};
}

Json server_choice(const std::string& id) {
    return Json{{"nodeId", id},
                {"smartSplit", false},
                {"nodes", Json::array()},
                {"chainNodeId", nullptr},
                {"token", nullptr}};
}

// The answer of one agent's tool call: the tool's own answer, or the refusal of the request.
struct AgentAnswer {
    bool answered = false;  // a whole HTTP reply came before the connection closed
    bool refused = false;   // a JSON-RPC error: the request was not run
    bool is_error = false;  // the tool answered with a failure
    Json payload;           // the tool's answer, or the error's message
};

AgentAnswer read_agent_answer(const std::optional<RawReply>& reply) {
    AgentAnswer out;
    if (!reply || reply->status != 200) return out;
    auto body = parse_json(reply->body);
    if (!body || !body->is_object()) return out;
    out.answered = true;
    if (auto error = body->find("error"); error != body->end()) {
        out.refused = true;
        out.payload = member(*error, "message");
        return out;
    }
    const Json result = member(*body, "result");
    out.is_error = result.is_object() && result.value("isError", false);
    out.payload = member(result, "structuredContent");
    return out;
}

// Lets the stand-in engine's checks go on, each a pause after it began: the pause in force when the
// check is first seen, none at all while it is "never". The engine holds every check until its file
// is there (KAVRO_FAKE_ENGINE_CHECK_HOLD), so that a test holds the checks of one step only. Once a
// test has said which check to hold (`hold_one`), the first one that its arguments pick is never
// let go, and `holding()` says that it came.
class CheckReleaser {
  public:
    using Pause = std::optional<std::chrono::milliseconds>;
    using Pick = std::function<bool(const Json& args)>;

    CheckReleaser(fs::path record, fs::path held) : record_(std::move(record)), held_(std::move(held)) {
        fs::create_directories(held_);
        thread_ = std::thread([this] { run(); });
    }
    ~CheckReleaser() {
        done_ = true;
        thread_.join();
    }
    void pause_next_checks(Pause pause) {
        std::lock_guard lock(mutex_);
        pause_ = pause;
    }
    void hold_one(Pick pick) {
        std::lock_guard lock(mutex_);
        pick_ = std::move(pick);
    }
    bool holding() const { return holding_; }

  private:
    void run() {
        std::size_t read = 0;
        std::vector<std::pair<std::chrono::steady_clock::time_point, int>> due;
        while (!done_) {
            for (const Json& invocation : fx::engine_records(record_, read)) {
                ++read;
                // One that is no JSON object has failed the test already.
                if (!invocation.is_object()) continue;
                const Json args = invocation.value("args", Json::array());
                if (!args.is_array() || args.empty() || args.front() != "check") continue;
                std::lock_guard lock(mutex_);
                if (pick_ && pick_(args)) {
                    pick_ = nullptr;
                    holding_ = true;
                    continue;
                }
                if (pause_)
                    due.emplace_back(std::chrono::steady_clock::now() + *pause_, invocation.value("pid", 0));
            }
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(due, [&](const auto& check) {
                if (check.first > now) return false;
                write_file(held_ / std::to_string(check.second), "");
                return true;
            });
            std::this_thread::sleep_for(2ms);
        }
    }

    const fs::path record_;
    const fs::path held_;
    std::mutex mutex_;
    Pause pause_ = std::chrono::milliseconds(0);
    Pick pick_;
    std::atomic<bool> holding_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The routing changes of the page and of the agents.
enum class RoutingChange { page_apply, page_rollback, page_removal, agent_apply, agent_rollback };
constexpr std::array<RoutingChange, 5> kEveryRoutingChange{
    RoutingChange::page_apply, RoutingChange::page_rollback, RoutingChange::page_removal,
    RoutingChange::agent_apply, RoutingChange::agent_rollback};

const char* change_name(RoutingChange change) {
    switch (change) {
        case RoutingChange::page_apply:
            return "apply_custom_routing";
        case RoutingChange::page_rollback:
            return "rollback_custom_routing";
        case RoutingChange::page_removal:
            return "remove_custom_rule";
        case RoutingChange::agent_apply:
            return "apply_routing_rules";
        case RoutingChange::agent_rollback:
            return "rollback_routing_rules";
    }
    return "?";
}

bool by_agent(RoutingChange change) {
    return change == RoutingChange::agent_apply || change == RoutingChange::agent_rollback;
}

bool adds_a_rule(RoutingChange change) {
    return change == RoutingChange::page_apply || change == RoutingChange::agent_apply;
}

class ExitCalls : public ExitHarness {
  protected:
    void TearDown() override {
        ASSERT_TRUE(endpoints().clear_faults());
        ExitHarness::TearDown();
    }

    fs::path data_dir() const { return home_.path / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path proxy_settings() const { return home_.path / "config" / "glib-2.0" / "settings" / "keyfile"; }
    bool desktop_proxy_switched() const {
        return read_file(proxy_settings()).find("'manual'") != std::string::npos;
    }

    void quit(Quit how) {
        switch (how) {
            case Quit::exit_app:
                return send({{"exit", request("exit_app", {})}});
            case Quit::sigterm:
                return signal(SIGTERM);
            case Quit::sigint:
                return signal(SIGINT);
            case Quit::sighup:
                return signal(SIGHUP);
        }
    }
    void signal(int signo) { ASSERT_EQ(::kill(child_->pid(), signo), 0); }

    // The answers to `id` in the program's output so far.
    int answers_to(const std::string& id) const {
        int n = 0;
        std::istringstream lines(read_file(output_));
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            if (j && j->is_object() && j->value("id", Json()) == id) ++n;
        }
        return n;
    }

    // Starts the program and waits until it answers: a signal before then ends it as any process.
    void start_ready() {
        start();
        ASSERT_EQ(member(call("ready", "get_tunnel_mode"), "ok"), true);
    }

    // Ends the program the way asked, with every call of `ids` answered once and nothing left.
    void quit_and_check(Quit how, const std::vector<std::string>& ids) {
        const auto asked = std::chrono::steady_clock::now();
        quit(how);
        auto status = ended();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("[ exit ] %s ended in %lld ms\n", quit_name(how), static_cast<long long>(took.count()));
        ASSERT_TRUE(status && status->success()) << quit_name(how);
        // Within the exit's bound, whatever was under way.
        EXPECT_LT(took, kExitCleanupLimit);
        for (const auto& id : ids) EXPECT_EQ(answers_to(id), 1) << id;
        for (int pid : engine_pids())
            EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 10s))
                << "engine " << pid << " still runs";
    }

    void save_servers(int count) {
        ASSERT_EQ(member(call("sub", "save_subscription",
                              {{"url", "https://sub.kavro.test/link"}, {"nodes", servers(count)}}),
                         "ok"),
                  true);
    }

    // A first run of the program that leaves the user with `count` servers, system-proxy mode and,
    // if asked, an agent with every right.
    void prepare_user(int count, bool with_agent) {
        start();
        save_servers(count);
        ASSERT_EQ(member(call("mode", "set_tunnel_mode", {{"mode", "proxy"}}), "ok"), true);
        if (with_agent) enable_agent();
        send({{"exit", request("exit_app", {})}});
        ASSERT_TRUE(ended());
    }

    // ---- an agent ----

    void enable_agent() {
        // Bound again at every start of the program: chosen where no outgoing connection can take it
        // meanwhile.
        const std::uint16_t port = fx::free_port();
        const Json enabled = call("mcp-on", "set_mcp_enabled", {{"enabled", true}, {"port", port}});
        ASSERT_EQ(member(value_of(enabled), "listening"), true) << enabled;
        agent_port_ = port;
        const Json created = call("agent", "create_mcp_agent",
                                  {{"name", "exit agent"},
                                   {"clientType", "custom"},
                                   {"scopes", {"read", "modify", "diagnose"}},
                                   {"permissions",
                                    {{"allowConnect", true},
                                     {"allowSwitchNode", true},
                                     {"allowAddProxyRules", true},
                                     {"allowAddDirectRules", true},
                                     {"allowDisconnect", true}}}});
        const Json token = member(value_of(created), "plainToken");
        ASSERT_TRUE(token.is_string()) << created;
        agent_token_ = token;
    }

    // The service listens again at each start, on the port it keeps.
    void wait_for_agent_service() const {
        ASSERT_TRUE(eventually(
            [&] {
                const int fd = connect_from(agent_port_);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            60s))
            << "the agents' service does not listen on " << agent_port_ << "; the sockets on that port:\n"
            << sockets_on(agent_port_) << "the program's output:\n"
            << read_file(output_);
    }

    // What the machine's sockets on `port` are and which processes hold them, as `ss` says.
    static std::string sockets_on(std::uint16_t port) {
        const std::string command =
            "command -v ss >/dev/null || echo '(ss is not installed)'; ss -Htanp 2>&1 | grep -F ':" +
            std::to_string(port) + " '";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
            ::pclose(pipe);
        }
        return out.empty() ? "(none)\n" : out;
    }

    std::future<std::optional<RawReply>> agent_call(const std::string& tool, const Json& arguments) {
        const Json body{{"jsonrpc", "2.0"},
                        {"id", ++agent_calls_},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}};
        const std::string bytes = http_request("POST", "/mcp",
                                               "Host: 127.0.0.1:" + std::to_string(agent_port_) +
                                                   "\r\nAuthorization: Bearer " + agent_token_ + "\r\n",
                                               dump_compact(body));
        // The request is sent before this returns, as an agent's call that the quit comes after;
        // its answer is read meanwhile.
        const int fd = connect_from(agent_port_);
        if (fd < 0) return std::async(std::launch::deferred, [] { return std::optional<RawReply>(); });
        send_all(fd, bytes);
        return std::async(std::launch::async, [fd] { return std::optional<RawReply>(read_reply(fd)); });
    }

    AgentAnswer agent(const std::string& tool, const Json& arguments) {
        return read_agent_answer(agent_call(tool, arguments).get());
    }

    // An agent's plan adding `domain`, through the proxy.
    std::string agent_plan(const std::string& domain) {
        const AgentAnswer preview = agent(
            "preview_routing_rules",
            {{"operation", "add"},
             {"rules", Json::array({{{"ruleType", "domain"}, {"value", domain}, {"outbound", "proxy"}}})}});
        EXPECT_TRUE(preview.answered && !preview.is_error) << preview.payload;
        return preview.payload.is_object() ? preview.payload.value("planId", "") : "";
    }

    // The custom rules saved, by value.
    std::set<std::string> saved_rules() const {
        std::set<std::string> values;
        auto policy = parse_json(read_file(data_dir() / "custom-routing.json"));
        if (policy && policy->contains("customRules"))
            for (const Json& rule : (*policy)["customRules"]) values.insert(rule.value("value", ""));
        return values;
    }

    // The id of the saved custom rule of this value; empty when there is none.
    std::string saved_rule_id(const std::string& value) const {
        auto policy = parse_json(read_file(data_dir() / "custom-routing.json"));
        if (policy && policy->contains("customRules"))
            for (const Json& rule : (*policy)["customRules"])
                if (rule.value("value", "") == value) return rule.value("id", "");
        return "";
    }

    // The entries of the saved audit log that say `tool` succeeded.
    int audited_as_ok(const std::string& tool) const {
        int n = 0;
        auto settings = parse_json(read_file(data_dir() / "mcp-config.json"));
        if (settings && settings->contains("auditLog"))
            for (const Json& entry : (*settings)["auditLog"])
                n += entry.value("tool", "") == tool && entry.value("status", "") == "ok";
        return n;
    }

    // A plan of the page adding `domain`, going direct.
    std::string page_plan(const std::string& domain) {
        const Json plan = call(
            "preview", "preview_custom_routing",
            {{"operation", "add"},
             {"rules", Json::array({{{"ruleType", "domain"}, {"value", domain}, {"outbound", "direct"}}})}});
        const Json id = member(value_of(plan), "planId");
        EXPECT_TRUE(id.is_string()) << plan;
        return id.is_string() ? id.get<std::string>() : "";
    }

    // One change of the routing policy while connected, its engine checks held for `pause` (or for
    // good) from the moment it is asked for; then the quit: once the change has answered when
    // `finish_first`, else 300 ms after it was asked for. The change answers once, and the next start
    // finds what it answered: a change answered ok is in force and audited; an apply that was not is
    // undone; a rollback or a removal that was not stays saved, unaudited, and says so.
    void routing_change_at_quit(RoutingChange change, Quit how, CheckReleaser& checks,
                                CheckReleaser::Pause pause, bool finish_first) {
        const std::string tool = change_name(change);
        const std::string domain = "change" + std::to_string(++routing_rounds_) + ".kavro.test";
        start();
        wait_for_agent_service();
        checks.pause_next_checks(0ms);
        ASSERT_EQ(member(value_of(call("connect", "connect", server_choice("direct:s1"))), "ok"), true);

        // The change's arguments; a rollback and a removal take away the rule added just before.
        Json args = Json::object();
        switch (change) {
            case RoutingChange::page_apply:
                args = {{"planId", page_plan(domain)}};
                break;
            case RoutingChange::agent_apply:
                args = {{"planId", agent_plan(domain)}};
                break;
            case RoutingChange::page_rollback:
            case RoutingChange::page_removal:
                ASSERT_EQ(
                    member(call("added", "apply_custom_routing", {{"planId", page_plan(domain)}}), "ok"),
                    true);
                if (change == RoutingChange::page_removal) args = {{"ruleId", saved_rule_id(domain)}};
                break;
            case RoutingChange::agent_rollback: {
                const AgentAnswer added = agent("apply_routing_rules", {{"planId", agent_plan(domain)}});
                ASSERT_TRUE(added.answered && !added.is_error) << added.payload;
                break;
            }
        }
        ASSERT_EQ(saved_rules().contains(domain), !adds_a_rule(change));
        const int audited = audited_as_ok(tool);

        checks.pause_next_checks(pause);
        std::future<std::optional<RawReply>> agent_reply;
        if (by_agent(change)) {
            agent_reply = agent_call(tool, args);
            if (finish_first) agent_reply.wait();
        } else {
            send({{"change", request(tool, args)}});
            if (finish_first) (void)answer("change");
        }
        if (!finish_first) std::this_thread::sleep_for(300ms);
        quit_and_check(how,
                       by_agent(change) ? std::vector<std::string>{} : std::vector<std::string>{"change"});

        bool ok = false;
        std::string said;
        if (by_agent(change)) {
            const AgentAnswer answered = read_agent_answer(agent_reply.get());
            ASSERT_TRUE(answered.answered) << "the agent heard nothing";
            ok = !answered.refused && !answered.is_error;
            said = dump_compact(answered.payload);
        } else {
            const Json answered = answer("change", 0s);
            ok = member(answered, "ok") == true;
            said = dump_compact(answered);
        }
        std::printf("[ change ] %s, %s: %s\n", tool.c_str(), quit_name(how), ok ? "ok" : said.c_str());
        if (finish_first) {
            EXPECT_TRUE(ok) << said;
        }
        // A check that never ends: only the quit ends the change.
        if (!pause) {
            EXPECT_FALSE(ok) << said;
        }
        EXPECT_EQ(audited_as_ok(tool), audited + (ok ? 1 : 0)) << said;
        if (adds_a_rule(change)) {
            EXPECT_EQ(saved_rules().contains(domain), ok) << said;
        } else {
            EXPECT_FALSE(saved_rules().contains(domain)) << said;
            if (!ok) {
                EXPECT_NE(said.find("已保存"), std::string::npos) << said;
            }
        }
        EXPECT_FALSE(desktop_proxy_switched()) << read_file(proxy_settings());
    }

    // Every change once, by both ways of quitting in turn.
    void every_routing_change_at_quit(CheckReleaser::Pause pause, bool finish_first) {
        CheckReleaser checks(home_.path / "engines", home_.path / "held-checks");
        extra_env_ = {{"KAVRO_FAKE_ENGINE_CHECK_HOLD", (home_.path / "held-checks").string()}};
        prepare_user(2, true);
        for (std::size_t i = 0; i < kEveryRoutingChange.size(); ++i) {
            const Quit how = i % 2 == 0 ? Quit::sigterm : Quit::exit_app;
            SCOPED_TRACE(std::string(change_name(kEveryRoutingChange[i])) + ", " + quit_name(how));
            routing_change_at_quit(kEveryRoutingChange[i], how, checks, pause, finish_first);
        }
    }

    // Whether the audit log saved holds an applied plan `plan_id` of the agent.
    bool audited_as_applied(const std::string& plan_id) const {
        auto settings = parse_json(read_file(data_dir() / "mcp-config.json"));
        if (!settings || !settings->contains("auditLog")) return false;
        for (const Json& entry : (*settings)["auditLog"])
            if (entry.value("tool", "") == "apply_routing_rules" && entry.value("status", "") == "ok" &&
                entry.value("summary", "").find(plan_id) != std::string::npos)
                return true;
        return false;
    }

    std::uint16_t agent_port_ = 0;
    std::string agent_token_;
    int agent_calls_ = 0;
    int routing_rounds_ = 0;
};

}  // namespace

// The mobile export with smart split refreshes the rule sets from sources that do not answer when
// the program is asked to end: the exit stops the refresh as it stops the other downloads, and the
// export is answered once, with the exit's text.
TEST_F(ExitCalls, AMobileExportWaitingForTheRuleSetsIsAnsweredAtTheQuit) {
    prepare_user(2, false);
    for (const Quit how : {Quit::sigterm, Quit::exit_app, Quit::sigint}) {
        SCOPED_TRACE(quit_name(how));
        start_ready();
        ASSERT_TRUE(endpoints().clear_faults());
        ASSERT_TRUE(endpoints().clear_log());
        for (const char* path : {"/cdn/rule-set/geosite-cn.srs", "/raw/rule-set/geosite-cn.srs",
                                 "/cdn/master/chnroutes.txt", "/raw/master/chnroutes.txt"})
            ASSERT_TRUE(endpoints().add_fault({{"path", path}, {"delayMs", 20000}, {"times", 2}}));
        send({{"export", request("build_mobile_config", {{"nodeId", "direct:s1"},
                                                         {"smartSplit", true},
                                                         {"token", nullptr},
                                                         {"nodes", Json::array()},
                                                         {"chainNodeId", nullptr}})}});
        ASSERT_TRUE(eventually([&] {
            auto log = endpoints().request_log("/cdn/rule-set/geosite-cn.srs");
            return log && !log->empty();
        })) << "the refresh never started";
        quit_and_check(how, {"export"});
        const Json answered = answer("export", 0s);
        EXPECT_EQ(member(answered, "error"), Dispatcher::kEndingText) << answered;
    }
}

// A latency batch and a connection test just begun, or under way, when the program is asked to end.
TEST_F(ExitCalls, MeasurementsUnderWayAreAnsweredAndTheProgramEndsWell) {
    int round = 0;
    for (const Quit how : {Quit::exit_app, Quit::sigterm}) {
        for (const auto delay : {0ms, 20ms, 50ms}) {
            SCOPED_TRACE(std::string(quit_name(how)) + " after " + std::to_string(delay.count()) + " ms");
            start_ready();
            if (round++ == 0) {
                save_servers(40);
            }
            // Once the short read sent behind them has been answered, both have been taken.
            send({{"ping", request("ping_nodes", latency_batch(40, "run"))},
                  {"test", request("test_connection", server_choice("direct:s1"))}});
            ASSERT_EQ(member(call("taken", "get_tunnel_mode"), "ok"), true);
            std::this_thread::sleep_for(delay);
            quit_and_check(how, {"ping", "test"});
        }
    }
}

// A batch of servers slow to answer, stopped while its probes wait on them; nothing of it is left.
TEST_F(ExitCalls, ABatchOfSlowServersStoppedMidWayLeavesNothing) {
    for (const char* path : {"/latency-http/generate_204", "/latency-https/generate_204"})
        ASSERT_TRUE(endpoints().add_fault({{"path", path}, {"delayMs", 4000}, {"times", 1000}}));
    int round = 0;
    for (const auto delay : {500ms, 700ms, 900ms, 1100ms}) {
        const Quit how = round % 2 == 0 ? Quit::exit_app : Quit::sigterm;
        SCOPED_TRACE(std::string(quit_name(how)) + " after " + std::to_string(delay.count()) + " ms");
        start_ready();
        if (round++ == 0) {
            save_servers(12);
        }
        send({{"ping", request("ping_nodes", latency_batch(12, "slow"))}});
        ASSERT_EQ(member(call("taken", "get_tunnel_mode"), "ok"), true);
        std::this_thread::sleep_for(delay);
        quit_and_check(how, {"ping"});
        for (const fs::path& dir : {home_.path / "var-lib", data_dir()}) {
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
                EXPECT_FALSE(entry.path().filename().string().starts_with("probe")) << entry.path();
        }
    }
}

// Connected through the desktop's proxy, a latency batch, then the end of the session: the proxy is
// the user's again.
TEST_F(ExitCalls, ConnectedThroughTheProxyTheBatchStoppedAndTheProxyPutBack) {
    prepare_user(40, false);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        start();
        const Json connected = call("connect", "connect", server_choice("direct:s1"));
        ASSERT_EQ(member(value_of(connected), "ok"), true) << connected;
        ASSERT_TRUE(desktop_proxy_switched());
        send({{"ping", request("ping_nodes", latency_batch(40, "run"))}});
        ASSERT_EQ(member(call("taken", "get_tunnel_mode"), "ok"), true);
        std::this_thread::sleep_for(20ms);
        quit_and_check(Quit::sigterm, {"ping"});
        EXPECT_FALSE(desktop_proxy_switched()) << read_file(proxy_settings());
        EXPECT_FALSE(fs::exists(data_dir() / "windows-proxy-backup.json"));
    }
}

// An agent's routing change under way when the program is asked to end: the agent hears how it
// ended, and the next start agrees.
TEST_F(ExitCalls, AnAgentsRoutingChangeIsAnsweredAndTheNextStartAgrees) {
    // Each restarted engine takes a moment to listen, so that the quit meets the change at every step.
    extra_env_ = {{"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "400"}};
    prepare_user(2, true);

    int round = 0;
    for (const Quit how : {Quit::sigterm, Quit::exit_app}) {
        for (const auto delay : {100ms, 350ms, 600ms}) {
            SCOPED_TRACE(std::string(quit_name(how)) + " after " + std::to_string(delay.count()) + " ms");
            const std::string domain = "agent" + std::to_string(++round) + ".kavro.test";
            start();
            wait_for_agent_service();
            const Json connected = call("connect", "connect", server_choice("direct:s1"));
            ASSERT_EQ(member(value_of(connected), "ok"), true) << connected;
            const std::string plan = agent_plan(domain);
            ASSERT_FALSE(plan.empty());

            auto applying = agent_call("apply_routing_rules", {{"planId", plan}});
            std::this_thread::sleep_for(delay);
            quit_and_check(how, {});
            const AgentAnswer applied = read_agent_answer(applying.get());
            ASSERT_TRUE(applied.answered) << "the agent heard nothing";
            const bool kept =
                !applied.refused && !applied.is_error && applied.payload.value("status", "") == "applied";
            std::printf("[ agent ] %s after %lld ms: %s\n", quit_name(how),
                        static_cast<long long>(delay.count()),
                        kept ? "applied" : dump_compact(applied.payload).c_str());
            EXPECT_EQ(saved_rules().contains(domain), kept) << applied.payload;
            EXPECT_EQ(audited_as_applied(plan), kept) << applied.payload;
            EXPECT_FALSE(desktop_proxy_switched());
        }
    }
}

// Everything at once: a latency batch, a held speed test, the list downloads, a connect whose
// engine is slow, a routing change of the page, three settings, and an agent's connect and routing
// change; by every way of quitting.
TEST_F(ExitCalls, EverythingUnderWayAtOnceByEveryWayOfQuitting) {
    extra_env_ = {{"KAVRO_FAKE_ENGINE_LISTEN_DELAY_MS", "300"}};
    prepare_user(32, true);

    std::mt19937 pick(20261215);
    std::string expected_mode = "proxy";
    Json expected_adblock;
    std::string expected_session;
    for (int round = 0; round < 10; ++round) {
        const Quit how = kEveryQuit[static_cast<std::size_t>(round) % kEveryQuit.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + quit_name(how));
        start();
        wait_for_agent_service();
        // What the last round asked to be saved is there.
        if (round > 0) {
            EXPECT_EQ(member(value_of(call("mode-read", "get_tunnel_mode")), "preferredMode"), expected_mode);
            const Json adblock = value_of(call("adblock-read", "get_adblock_settings"));
            EXPECT_EQ(member(adblock, "allowlist"), member(expected_adblock, "allowlist")) << adblock;
            EXPECT_EQ(value_of(call("session-read", "get_session")), expected_session);
        }
        const Json connected = call("connect", "connect", server_choice("direct:s1"));
        ASSERT_EQ(member(value_of(connected), "ok"), true) << connected;
        const std::string page_domain = "page" + std::to_string(round) + ".kavro.test";
        const Json page_plan =
            call("preview", "preview_custom_routing",
                 {{"operation", "add"},
                  {"rules",
                   Json::array({{{"ruleType", "domain"}, {"value", page_domain}, {"outbound", "direct"}}})}});
        const Json page_plan_id = member(value_of(page_plan), "planId");
        ASSERT_TRUE(page_plan_id.is_string()) << page_plan;
        const std::string agent_domain = "agent" + std::to_string(round) + ".kavro.test";
        const std::string agent_plan_id = agent_plan(agent_domain);

        ASSERT_TRUE(endpoints().clear_faults());
        ASSERT_TRUE(endpoints().add_fault({{"path", "/__down"}, {"delayMs", 20000}, {"times", 1}}));
        for (const char* path :
             {"/cdn/rule-set/geosite-cn.srs", "/raw/rule-set/geosite-cn.srs", "/cdn/master/chnroutes.txt",
              "/raw/master/chnroutes.txt", "/raw/data/hosts", "/cdn/data/hosts"})
            ASSERT_TRUE(endpoints().add_fault({{"path", path}, {"delayMs", 20000}, {"times", 2}}));

        expected_mode = round % 2 == 0 ? "tun" : "proxy";
        expected_adblock = Json{{"enabled", false},
                                {"allowlist", Json::array({"round" + std::to_string(round) + ".example"})}};
        expected_session = "session-of-round-" + std::to_string(round);
        send({{"speed", request("measure_download", Json::object())},
              {"ping", request("ping_nodes", latency_batch(32, "run-" + std::to_string(round)))},
              {"rules", request("update_rules", Json::object())},
              {"hosts", request("update_adblock_rules", Json::object())},
              {"connect-slow", request("connect", server_choice("direct:s2"))},
              {"apply", request("apply_custom_routing", {{"planId", page_plan_id}})},
              {"mode", request("set_tunnel_mode", {{"mode", expected_mode}})},
              {"adblock", request("set_adblock_settings", expected_adblock)},
              {"session", request("set_session", {{"token", expected_session}})}});
        ASSERT_EQ(member(call("taken", "get_tunnel_mode"), "ok"), true);
        auto agent_connect = agent_call("connect_vpn", {{"nodeId", "direct:s2"}});
        auto agent_apply = agent_call("apply_routing_rules", {{"planId", agent_plan_id}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick() % 500));

        quit_and_check(
            how, {"speed", "ping", "rules", "hosts", "connect-slow", "apply", "mode", "adblock", "session"});
        for (const char* id : {"mode", "adblock", "session"})
            EXPECT_EQ(member(answer(id, 0s), "ok"), true) << answer(id, 0s);
        EXPECT_FALSE(desktop_proxy_switched()) << read_file(proxy_settings());
        EXPECT_FALSE(fs::exists(data_dir() / "windows-proxy-backup.json"));

        const AgentAnswer connect = read_agent_answer(agent_connect.get());
        ASSERT_TRUE(connect.answered) << "the agent's connect heard nothing";
        if (!connect.refused) {
            EXPECT_EQ(connect.payload.value("error", ""), "CONNECT_CANCELLED") << connect.payload;
        }
        const AgentAnswer applied = read_agent_answer(agent_apply.get());
        ASSERT_TRUE(applied.answered) << "the agent's routing change heard nothing";
        const bool agent_kept =
            !applied.refused && !applied.is_error && applied.payload.value("status", "") == "applied";
        EXPECT_EQ(saved_rules().contains(agent_domain), agent_kept) << applied.payload;
        EXPECT_EQ(audited_as_applied(agent_plan_id), agent_kept) << applied.payload;
        const bool page_kept = member(answer("apply", 0s), "ok") == true;
        EXPECT_EQ(saved_rules().contains(page_domain), page_kept) << answer("apply", 0s);
    }
}

// The quit meets an agent's change whose reload failed after stopping the engine, while the restore
// brings the connection back, its start held at its check: that start ends at once, as a connect's
// does (the engine would be stopped anyway), not after the wait for the calls under way, and the
// agent is told that the quit cut its change short, the rules before it put back.
TEST_F(ExitCalls, TheQuitEndsAConnectionBeingBroughtBackAtOnce) {
    prepare_user(2, true);
    CheckReleaser checks(home_.path / "engines", home_.path / "held-checks");
    extra_env_ = {{"KAVRO_FAKE_ENGINE_CHECK_HOLD", (home_.path / "held-checks").string()}};

    start();
    wait_for_agent_service();
    ASSERT_EQ(member(value_of(call("connect", "connect", server_choice("direct:s1"))), "ok"), true);
    const std::string plan = agent_plan("back.kavro.test");
    ASSERT_FALSE(plan.empty());
    // The reload's public check fails: two tries of the three targets in system-proxy mode.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(endpoints().add_fault(
            {{"path", "/probe-" + std::to_string(i) + "/generate_204"}, {"status", 503}, {"times", 2}}));
    // The check of a started engine's document: the reload's is the first, the start that brings the
    // connection back the second.
    checks.hold_one([starts = 0](const Json& args) mutable {
        return args.size() >= 3 && args[2].is_string() &&
               args[2].get<std::string>().ends_with("connection.json") && ++starts == 2;
    });
    auto applying = agent_call("apply_routing_rules", {{"planId", plan}});
    ASSERT_TRUE(eventually([&] { return checks.holding(); }, 60s));

    const auto asked = std::chrono::steady_clock::now();
    quit_and_check(Quit::sigterm, {});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kExitWaitForCommands / 2);
    const AgentAnswer applied = read_agent_answer(applying.get());
    ASSERT_TRUE(applied.answered) << "the agent heard nothing";
    EXPECT_TRUE(applied.is_error) << applied.payload;
    EXPECT_TRUE(applied.payload.value("error", "").starts_with("APP_EXITING")) << applied.payload;
    EXPECT_FALSE(saved_rules().contains("back.kavro.test"));
    EXPECT_FALSE(desktop_proxy_switched());
}

// A routing change of the page or of an agent when the program is asked to end, the engine's check
// taking its time as on a loaded machine, or hanging: the change ends whole within the exit's bound.
TEST_F(ExitCalls, RoutingChangesFinishedBeforeTheQuitAreKept) {
    every_routing_change_at_quit(0ms, true);
}

TEST_F(ExitCalls, RoutingChangesAtTheQuitWithTheEnginesCheckTakingASecondAndAHalf) {
    every_routing_change_at_quit(1500ms, false);
}

TEST_F(ExitCalls, RoutingChangesAtTheQuitWithTheEnginesCheckTakingThreeSeconds) {
    every_routing_change_at_quit(3000ms, false);
}

TEST_F(ExitCalls, RoutingChangesAtTheQuitWithTheEnginesCheckHanging) {
    every_routing_change_at_quit(std::nullopt, false);
}
