// The command harness (kavro-invoke) as the exit's tests run it: one program on a user of its own,
// the build's resources (the pinned stand-in engine) and the fake endpoints, fed through a named
// pipe; each `start` is one run of the program on the same user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <source_location>
#include <sstream>
#include <thread>

#include "engine/engine_file.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/json_reads.h"
#include "unit/app/app_fixture.h"
#include "util/json.h"

namespace kavro::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a test reads of an answer: a member it expects, or null and a failure that shows the whole
// value when the member is not there.
inline Json member(const Json& object, std::string_view key,
                   std::source_location where = std::source_location::current()) {
    return json_at(object, {key}, where);
}

// The value a call of the harness answered, {"ok": true, "value": ...}; null and a failure that
// shows the answer when the call failed.
inline Json value_of(const Json& answer) {
    if (answer.is_object() && answer.value("ok", false) == true) return member(answer, "value");
    ADD_FAILURE() << "the call answered no value: " << dump_compact(answer);
    return Json();
}

inline std::optional<std::pair<char, int>> state_and_parent(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return std::pair{state, parent};
}

// A process that has ended but was never waited for counts as ended.
inline bool process_running(int pid) {
    auto seen = state_and_parent(pid);
    return seen && seen->first != 'Z' && seen->first != 'X';
}

// Started once for the whole program, on first use.
inline fakes::FakeEndpoints& endpoints() {
    static fakes::ScratchDir dir("exit-endpoints");
    static std::unique_ptr<fakes::FakeEndpoints> server = [] {
        auto started = fakes::FakeEndpoints::start(dir.path());
        if (!started) {
            ADD_FAILURE() << "fake endpoints: " << started.message();
            std::abort();
        }
        return std::move(*started);
    }();
    return *server;
}

// kavro-invoke on a user of its own, the build's resources (the pinned stand-in engine) and the
// fake endpoints; each session is one run of the program, fed through a named pipe.
class ExitHarness : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string pinned = read_file(fakes::test_resource_dir() / "sing-box" / "sing-box.sha256");
        if (pinned.substr(0, 64) != pinned_engine_digest())
            GTEST_SKIP() << "this build pins another engine than the stand-in";
        auto file = endpoints().write_endpoints_override(home_.path / "endpoints.json");
        ASSERT_TRUE(file) << file.message();
        endpoints_file_ = *file;
    }

    // Starts the program; requests go in with `send`.
    void start() {
        ++runs_;
        const std::filesystem::path input = home_.path / ("input-" + std::to_string(runs_));
        output_ = home_.path / ("output-" + std::to_string(runs_));
        ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  input.string()};
        o.env = {{"HOME", home_.path.string()},
                 {"XDG_DATA_HOME", (home_.path / "data").string()},
                 {"XDG_CONFIG_HOME", (home_.path / "config").string()},
                 {"KAVRO_RUNTIME_BASE", (home_.path / "var-lib").string()},
                 {"GSETTINGS_BACKEND", "keyfile"},
                 {"KAVRO_RESOURCE_DIR", (fs::path(KAVRO_BINARY_DIR) / "resources").string()},
                 {"KAVRO_ENDPOINTS", endpoints_file_.string()},
                 {"KAVRO_FAKE_ENGINE_LOOPBACK_ONLY", "1"},
                 {"KAVRO_FAKE_ENGINE_RECORD", (home_.path / "engines").string()}};
        o.env.insert(o.env.end(), extra_env_.begin(), extra_env_.end());
        o.output = OutputMode::File;
        o.file = output_;
        auto child = ChildProcess::spawn(o);
        ASSERT_TRUE(child) << child.message();
        child_.emplace(std::move(*child));
        input_ = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(input_, 0);
    }

    void TearDown() override {
        if (input_ >= 0) ::close(input_);
        if (child_) (void)child_->wait_for(60s);
    }

    // Several requests in one write, as one script sends them.
    void send(const std::vector<std::pair<std::string, Json>>& requests) {
        std::string lines;
        for (const auto& [id, request] : requests) {
            Json line = request;
            line["id"] = id;
            lines += dump_compact(line) + "\n";
        }
        ASSERT_EQ(::write(input_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

    Json answer(const std::string& id, std::chrono::milliseconds limit = 120s) {
        Json found;
        eventually(
            [&] {
                std::istringstream lines(read_file(output_));
                for (std::string line; std::getline(lines, line);) {
                    auto j = parse_json(line);
                    if (j && j->is_object() && j->value("id", Json()) == id) found = *j;
                }
                return !found.is_null();
            },
            limit);
        return found;
    }

    Json call(const std::string& id, const std::string& cmd, const Json& args = Json::object()) {
        send({{id, Json{{"cmd", cmd}, {"args", args}}}});
        return answer(id);
    }

    // Asks the program to end as the desktop does at logout.
    void terminate() { ASSERT_EQ(::kill(child_->pid(), SIGTERM), 0); }

    // The end of the program the last `exit_app` or signal asked for.
    std::optional<ExitStatus> ended() {
        ::close(input_);
        input_ = -1;
        auto status = child_->wait_for(60s);
        child_.reset();
        if (!status) return std::nullopt;
        return *status;
    }

    std::vector<int> engine_pids() const {
        std::vector<int> pids;
        for (const Json& run : fakes::engine_records(home_.path / "engines")) {
            if (!run.is_object()) continue;
            const Json args = run.value("args", Json::array());
            if (args.is_array() && !args.empty() && args.front() == "run")
                pids.push_back(run.value("pid", 0));
        }
        return pids;
    }

    static Json request(const std::string& cmd, const Json& args) {
        return Json{{"cmd", cmd}, {"args", args}};
    }

    TempDir home_{"exit-harness"};
    std::vector<std::pair<std::string, std::string>> extra_env_;
    fs::path endpoints_file_;
    fs::path output_;
    std::optional<ChildProcess> child_;
    int input_ = -1;
    int runs_ = 0;
};

}  // namespace kavro::testing
