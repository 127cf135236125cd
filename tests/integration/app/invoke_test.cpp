// The command harness as the tests of every feature use it: a real child process, fed JSON lines,
// on a user of its own (temporary data, configuration and home directories).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/process.h"
#include "util/json.h"

using namespace kavro;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct HarnessRun {
    std::optional<ExitStatus> status;
    std::vector<Json> lines;
    std::string stderr_text;

    // The answer to request `id`; null when there is none.
    Json answer(const Json& id) const {
        for (const auto& l : lines)
            if (l.contains("id") && l["id"] == id) return l;
        return nullptr;
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Harness : public ::testing::Test {
protected:
    Harness() {
        std::string pattern = (fs::temp_directory_path() / "kavro-invoke-XXXXXX").string();
        home_ = ::mkdtemp(pattern.data());
    }
    ~Harness() override { fs::remove_all(home_); }

    fs::path data_dir() const { return home_ / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path config_dir() const { return home_ / "config"; }

    // Runs the harness once over `input` (one request per line, or raw lines) and collects its output.
    HarnessRun run(const std::vector<std::string>& input,
                   const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        const fs::path requests = home_ / "requests.jsonl";
        {
            std::ofstream out(requests, std::ios::binary);
            for (const auto& line : input) out << line << '\n';
        }
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  requests.string()};
        o.env = {{"HOME", home_.string()},
                 {"XDG_DATA_HOME", (home_ / "data").string()},
                 {"XDG_CONFIG_HOME", config_dir().string()},
                 {"KAVRO_RUNTIME_BASE", (home_ / "var-lib").string()}};
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        o.separate_stderr = true;
        auto outcome = run_to_completion(o, 120s);
        HarnessRun r;
        if (!outcome) {
            ADD_FAILURE() << outcome.message();
            return r;
        }
        r.status = outcome->status;
        r.stderr_text = outcome->output.err;
        std::istringstream lines(outcome->output.out);
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            EXPECT_TRUE(j) << "not one JSON value per line: " << line;
            if (j) r.lines.push_back(*j);
        }
        return r;
    }

    static std::string request(const Json& id, const std::string& cmd, const Json& args = Json::object()) {
        return dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
    }

    fs::path home_;
};

Json ok_line(const Json& id, const Json& value) {
    return Json{{"id", id}, {"ok", true}, {"value", value}};
}
Json error_line(const Json& id, const std::string& text) {
    return Json{{"id", id}, {"ok", false}, {"error", text}};
}

}  // namespace

TEST_F(Harness, SessionIsProtectedOnDiskAndClearingItSticksAcrossRestarts) {
    const std::string token = "eyJ.session-token.中文";
    auto first = run({request(1, "set_session", {{"token", token}}), request(2, "get_session")});
    ASSERT_TRUE(first.status && first.status->success()) << first.stderr_text;
    EXPECT_EQ(first.answer(1), ok_line(1, nullptr));
    EXPECT_EQ(first.answer(2), ok_line(2, token));

    const std::string on_disk = read_file(data_dir() / "session.bin");
    EXPECT_FALSE(on_disk.empty());
    EXPECT_EQ(on_disk.find("session-token"), std::string::npos);

    // An earlier edition's copy of the same session waits in the legacy folder.
    fs::create_directories(config_dir() / "Electron");
    fs::copy_file(data_dir() / "session.bin", config_dir() / "Electron" / "session.bin");

    auto second =
        run({request("a", "get_session"), request("b", "clear_session"), request("c", "get_session")});
    EXPECT_EQ(second.answer("a"), ok_line("a", token));
    EXPECT_EQ(second.answer("b"), ok_line("b", nullptr));
    EXPECT_EQ(second.answer("c"), ok_line("c", nullptr));

    auto third = run({request(1, "get_session")});
    EXPECT_EQ(third.answer(1), ok_line(1, nullptr));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
    EXPECT_TRUE(fs::exists(config_dir() / "Electron" / "session.bin"));
}

TEST_F(Harness, LegacySessionIsAdoptedOnFirstRead) {
    auto first = run({request(1, "set_session", {{"token", "legacy"}})});
    ASSERT_EQ(first.answer(1), ok_line(1, nullptr));
    fs::create_directories(config_dir() / "Electron");
    fs::rename(data_dir() / "session.bin", config_dir() / "Electron" / "session.bin");
    fs::remove_all(data_dir());  // a new machine's data directory, the same user's key

    auto second = run({request(1, "get_session")});
    EXPECT_EQ(second.answer(1), ok_line(1, "legacy"));
    EXPECT_EQ(read_file(data_dir() / "session.bin"), read_file(config_dir() / "Electron" / "session.bin"));
}

TEST_F(Harness, UnknownCommandsAndBadArgumentsChangeNothing) {
    auto r =
        run({request(1, "Close"), request(2, "no_such_command"), request(3, "set_session", {{"token", 5}}),
             request(4, "set_session"), request(5, "set_session", {{"token", ""}}), "not json", "[1]",
             R"({"id": 6})", "", request(7, "get_session")});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    EXPECT_EQ(r.answer(1), error_line(1, "Command Close not found"));
    EXPECT_EQ(r.answer(2), error_line(2, "Command no_such_command not found"));
    EXPECT_EQ(
        r.answer(3),
        error_line(
            3,
            "invalid args `token` for command `set_session`: invalid type: integer `5`, expected a string"));
    EXPECT_EQ(r.answer(4), error_line(4, "command set_session missing required key token"));
    EXPECT_EQ(r.answer(5), error_line(5, "登录状态格式无效。"));
    EXPECT_EQ(r.answer(6)["ok"], false);
    EXPECT_EQ(r.answer(7), ok_line(7, nullptr));
    EXPECT_EQ(r.lines.size(), 9u);  // one line per request, the blank one aside
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
}

TEST_F(Harness, LaunchAtLogonFollowsTheUsersConfigDirectory) {
    fs::create_directories(config_dir() / "autostart");
    std::ofstream(config_dir() / "autostart" / "TikoAccelerator.desktop") << "[Desktop Entry]\n";
    auto r =
        run({request(1, "get_startup_enabled"), request(2, "set_startup_enabled", {{"enabled", true}}),
             request(3, "set_startup_enabled", {{"enabled", false}}), request(4, "get_startup_enabled")});
    EXPECT_EQ(r.answer(1), ok_line(1, true));
    // The harness runs from the build tree, which is no install location.
    EXPECT_EQ(r.answer(2),
              error_line(2, "从构建目录运行的 KAVRO 不支持开机启动；请先按 README 安装后再开启。"));
    EXPECT_EQ(r.answer(3), ok_line(3, nullptr));
    EXPECT_EQ(r.answer(4), ok_line(4, false));
    EXPECT_FALSE(fs::exists(config_dir() / "autostart" / "TikoAccelerator.desktop"));
}

TEST_F(Harness, ServiceAddressAndPaymentPageChecks) {
    const fs::path resources = home_ / "resources";
    fs::create_directories(resources);
    std::ofstream(resources / "app-config.json") << R"({"apiBaseUrl": "http://127.0.0.1:4310/tiko-api/"})";
    auto r = run({request(1, "get_api_base_url"),
                  request(2, "open_checkout", {{"url", "http://checkout.stripe.com/"}}),
                  request(3, "open_checkout", {{"url", nullptr}})},
                 {{"KAVRO_RESOURCE_DIR", resources.string()}});
    EXPECT_EQ(r.answer(1), ok_line(1, "http://127.0.0.1:4310/tiko-api"));
    EXPECT_EQ(r.answer(2), error_line(2, "支付地址不是有效的安全收银台地址。"));
    EXPECT_EQ(r.answer(3)["ok"], false);

    // A plain-text address elsewhere would carry the session token in the clear: not taken.
    std::ofstream(resources / "app-config.json") << R"({"apiBaseUrl": "http://accounts.example/tiko-api"})";
    auto again = run({request(1, "get_api_base_url")}, {{"KAVRO_RESOURCE_DIR", resources.string()}});
    EXPECT_EQ(again.answer(1), ok_line(1, "https://api.dorvane.com/tiko-api"));
}

TEST_F(Harness, ExitAppAnswersThenEndsLikeTheProgram) {
    auto r = run({request(1, "exit_app"), request(2, "set_session", {{"token", "late"}})});
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->success());
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], ok_line(1, nullptr));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
}

TEST_F(Harness, EmptyInputEndsCleanly) {
    auto r = run({});
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->success());
    EXPECT_TRUE(r.lines.empty());
}
