// The command harness as the tests of every feature use it: a real child process, fed JSON lines,
// on a user of its own (temporary data, configuration and home directories).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "platform/process.h"
#include "support/json_reads.h"
#include "util/json.h"

using kavro::testing::json_at;

using namespace kavro;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What one run of the harness left behind. When run() cannot carry a run through it returns this
// untouched, so status is empty and lines has no entry: tests assert on status before they trust
// an empty lines.
struct HarnessRun {
    std::optional<ExitStatus> status;
    std::vector<Json> lines;
    std::string stderr_text;

    // The answer to request `id`; null when there is none.
    Json answer(const Json& id) const {
        // Ids compare as JSON values, so the number 1 and the string "1" are different requests.
        // If an id was answered twice, the earlier line wins.
        for (const auto& l : lines)
            if (l.contains("id") && json_at(l, {"id"}) == id) return l;
        return nullptr;
    }
};

// A missing or unreadable file comes back as an empty string and not as an error, which is why the
// session test checks for non-empty content before it searches the text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Harness : public ::testing::Test {
  protected:
    Harness() {
        // mkdtemp() replaces the X's in place, so the pattern has to sit in a writable, named
        // string. The unique directory it makes keeps tests that run at the same time apart.
        std::string pattern = (fs::temp_directory_path() / "kavro-invoke-XXXXXX").string();
        home_ = ::mkdtemp(pattern.data());
    }
    // The tree goes with the test object, whatever the harness created in it. remove_all() deletes
    // links themselves, not what they point to.
    ~Harness() override { fs::remove_all(home_); }

    fs::path data_dir() const { return home_ / "data" / "com.dorvane.tiko.accelerator"; }
    fs::path config_dir() const { return home_ / "config"; }

    // Runs the harness once over `input` (one request per line, or raw lines) and collects its output.
    HarnessRun run(const std::vector<std::string>& input,
                   const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        // The same file is rewritten for each run of a test, so an earlier run's requests never
        // reach a later harness.
        const fs::path requests = home_ / "requests.jsonl";
        {
            // The inner block closes the stream, which flushes it. Without that the child could
            // open the file before the last lines are in it.
            std::ofstream out(requests, std::ios::binary);
            for (const auto& line : input) out << line << '\n';
        }
        SpawnOptions o;
        o.program = "/bin/sh";
        // With sh -c the two words after the script become $0 and $1: the harness and its input
        // file. The quotes keep paths with spaces whole, and exec puts the harness in the shell's
        // place, so the exit status collected is the harness's own.
        o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke",
                  requests.string()};
        o.env = {{"HOME", home_.string()},
                 {"XDG_DATA_HOME", (home_ / "data").string()},
                 {"XDG_CONFIG_HOME", config_dir().string()},
                 {"KAVRO_RUNTIME_BASE", (home_ / "var-lib").string()}};
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        // The output is parsed line by line as JSON, so diagnostics must not be mixed into it;
        // they go to stderr_text for failure messages.
        o.separate_stderr = true;
        auto outcome = run_to_completion(o, 120s);
        HarnessRun r;
        if (!outcome) {
            // A run that fails or exceeds the 120 seconds marks the test as failed but still
            // returns, since ASSERT macros cannot be used in a function with a return value.
            ADD_FAILURE() << outcome.message();
            return r;
        }
        r.status = outcome->status;
        r.stderr_text = outcome->output.err;
        std::istringstream lines(outcome->output.out);
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            // A line that does not parse fails the test and is left out of lines, so a count taken
            // from lines covers parsed answers alone.
            EXPECT_TRUE(j) << "not one JSON value per line: " << line;
            if (j) r.lines.push_back(*j);
        }
        return r;
    }

    // Builds one input line without its newline, which run() adds. Leaving args out sends an empty
    // object, not a request lacking the key.
    static std::string request(const Json& id, const std::string& cmd, const Json& args = Json::object()) {
        return dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
    }

    fs::path home_;
};

// The exact shape of a success. Tests compare whole objects, so an extra or missing key in an
// answer fails them too, while the order of keys does not matter.
Json ok_line(const Json& id, const Json& value) {
    return Json{{"id", id}, {"ok", true}, {"value", value}};
}
// The counterpart for a refusal: "error" takes the place of "value". A null id stands for a line
// whose id could not be taken from the input.
Json error_line(const Json& id, const std::string& text) {
    return Json{{"id", id}, {"ok", false}, {"error", text}};
}

}  // namespace

TEST_F(Harness, SessionIsProtectedOnDiskAndClearingItSticksAcrossRestarts) {
    // The token mixes ASCII with multi-byte characters, so the round trip also shows that UTF-8
    // text comes back unchanged.
    const std::string token = "eyJ.session-token.中文";
    auto first = run({request(1, "set_session", {{"token", token}}), request(2, "get_session")});
    ASSERT_TRUE(first.status && first.status->success()) << first.stderr_text;
    EXPECT_EQ(first.answer(1), ok_line(1, nullptr));
    EXPECT_EQ(first.answer(2), ok_line(2, token));

    const std::string on_disk = read_file(data_dir() / "session.bin");
    EXPECT_FALSE(on_disk.empty());
    // The search is for the ASCII middle of the token, which would be found as it stands if the
    // file held plain text.
    EXPECT_EQ(on_disk.find("session-token"), std::string::npos);

    // An earlier edition's copy of the same session waits in the legacy folder.
    fs::create_directories(config_dir() / "Electron");
    fs::copy_file(data_dir() / "session.bin", config_dir() / "Electron" / "session.bin");

    // Reading, clearing and reading again within one process shows that the clear takes effect at
    // once, and not just for the next start.
    auto second =
        run({request("a", "get_session"), request("b", "clear_session"), request("c", "get_session")});
    EXPECT_EQ(second.answer("a"), ok_line("a", token));
    EXPECT_EQ(second.answer("b"), ok_line("b", nullptr));
    EXPECT_EQ(second.answer("c"), ok_line("c", nullptr));

    // A fresh process finds no session of its own but does find the legacy copy. The null answer
    // shows that a cleared session is not brought back from there, although the copy itself is
    // left alone.
    auto third = run({request(1, "get_session")});
    EXPECT_EQ(third.answer(1), ok_line(1, nullptr));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
    EXPECT_TRUE(fs::exists(config_dir() / "Electron" / "session.bin"));
}

TEST_F(Harness, LegacySessionIsAdoptedOnFirstRead) {
    auto first = run({request(1, "set_session", {{"token", "legacy"}})});
    ASSERT_EQ(first.answer(1), ok_line(1, nullptr));
    fs::create_directories(config_dir() / "Electron");
    // The legacy file is made by the harness itself and then moved, so it is a real protected
    // session and not a hand-written imitation.
    fs::rename(data_dir() / "session.bin", config_dir() / "Electron" / "session.bin");
    fs::remove_all(data_dir());  // a new machine's data directory, the same user's key

    auto second = run({request(1, "get_session")});
    EXPECT_EQ(second.answer(1), ok_line(1, "legacy"));
    // The adopted file equals the legacy one byte for byte, and the legacy one is still there
    // after adoption.
    EXPECT_EQ(read_file(data_dir() / "session.bin"), read_file(config_dir() / "Electron" / "session.bin"));
}

TEST_F(Harness, UnknownCommandsAndBadArgumentsChangeNothing) {
    // Ten lines go in: two unknown commands, three bad uses of set_session, a non-JSON line, JSON
    // that is no object, an object without a command, a blank line, and a last read that looks for
    // side effects.
    auto r =
        run({request(1, "Close"), request(2, "no_such_command"), request(3, "set_session", {{"token", 5}}),
             request(4, "set_session"), request(5, "set_session", {{"token", ""}}), "not json", "[1]",
             R"({"id": 6})", "", request(7, "get_session")});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    // Command names are matched exactly, and the refusal repeats the name as it was sent.
    EXPECT_EQ(r.answer(1), error_line(1, "Command Close not found"));
    EXPECT_EQ(r.answer(2), error_line(2, "Command no_such_command not found"));
    EXPECT_EQ(
        r.answer(3),
        error_line(
            3,
            "invalid args `token` for command `set_session`: invalid type: integer `5`, expected a string"));
    // A missing argument has its own wording, distinct from that for an argument of the wrong type
    // just above.
    EXPECT_EQ(r.answer(4), error_line(4, "command set_session missing required key token"));
    // An empty string has the right type and gets past the argument check; the command itself
    // turns it down.
    EXPECT_EQ(r.answer(5), error_line(5, "登录状态格式无效。"));
    // The object has an id but no command, so the refusal can still carry that id.
    EXPECT_EQ(json_at(r.answer(6), {"ok"}), false);
    EXPECT_EQ(r.answer(7), ok_line(7, nullptr));
    EXPECT_EQ(r.lines.size(), 9u);  // one line per request, the blank one aside
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
}

TEST_F(Harness, LaunchAtLogonFollowsTheUsersConfigDirectory) {
    fs::create_directories(config_dir() / "autostart");
    // A legacy entry that starts this very program counts; one of another copy does not.
    std::ofstream(config_dir() / "autostart" / "KAVRO.desktop")
        << "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=/usr/bin/kavro\n";
    // The entry's name fits, but its Exec line starts /usr/bin/kavro and not the harness that is
    // running, so start-up counts as off.
    EXPECT_EQ(run({request(1, "get_startup_enabled")}).answer(1), ok_line(1, false));
    std::ofstream(config_dir() / "autostart" / "TikoAccelerator.desktop")
        << "[Desktop Entry]\nType=Application\nName=KAVRO\nExec=\"" << KAVRO_BINARY_DIR
        << "/kavro-invoke\"\n";
    auto r =
        run({request(1, "get_startup_enabled"), request(2, "set_startup_enabled", {{"enabled", true}}),
             request(3, "set_startup_enabled", {{"enabled", false}}), request(4, "get_startup_enabled")});
    EXPECT_EQ(r.answer(1), ok_line(1, true));
    // The harness runs from the build tree, which is no install location.
    EXPECT_EQ(r.answer(2),
              error_line(2, "从构建目录运行的 KAVRO 不支持开机启动；请先按 README 安装后再开启。"));
    // Switching off works from the build tree even though switching on was just refused there.
    EXPECT_EQ(r.answer(3), ok_line(3, nullptr));
    EXPECT_EQ(r.answer(4), ok_line(4, false));
    // Switching off removes both entries, including the one that starts another copy and did not
    // count as enabled.
    EXPECT_FALSE(fs::exists(config_dir() / "autostart" / "TikoAccelerator.desktop"));
    EXPECT_FALSE(fs::exists(config_dir() / "autostart" / "KAVRO.desktop"));
}

TEST_F(Harness, ServiceAddressAndPaymentPageChecks) {
    const fs::path resources = home_ / "resources";
    fs::create_directories(resources);
    std::ofstream(resources / "app-config.json") << R"({"apiBaseUrl": "http://127.0.0.1:4310/tiko-api/"})";
    auto r = run({request(1, "get_api_base_url"),
                  request(2, "open_checkout", {{"url", "http://checkout.stripe.com/"}}),
                  request(3, "open_checkout", {{"url", nullptr}})},
                 {{"KAVRO_RESOURCE_DIR", resources.string()}});
    // Plain HTTP is accepted for the loopback address, and the trailing slash of the configured
    // value is dropped.
    EXPECT_EQ(r.answer(1), ok_line(1, "http://127.0.0.1:4310/tiko-api"));
    // The URL is refused for its http scheme, though it names a checkout host.
    EXPECT_EQ(r.answer(2), error_line(2, "支付地址不是有效的安全收银台地址。"));
    EXPECT_EQ(json_at(r.answer(3), {"ok"}), false);

    // A plain-text address elsewhere would carry the session token in the clear: not taken.
    std::ofstream(resources / "app-config.json") << R"({"apiBaseUrl": "http://accounts.example/tiko-api"})";
    auto again = run({request(1, "get_api_base_url")}, {{"KAVRO_RESOURCE_DIR", resources.string()}});
    // A refused address is not an error for the caller: the built-in default is answered in its
    // place.
    EXPECT_EQ(again.answer(1), ok_line(1, "https://api.dorvane.com/tiko-api"));
}

TEST_F(Harness, ExitAppAnswersThenEndsLikeTheProgram) {
    auto r = run({request(1, "exit_app"), request(2, "set_session", {{"token", "late"}})});
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->success());
    // One answer for two requests: the second line comes after exit_app and is neither answered
    // nor carried out, as the missing session file confirms.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], ok_line(1, nullptr));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
}

TEST_F(Harness, EmptyInputEndsCleanly) {
    // The request file is empty, so the harness meets the end of its input at once. That counts as
    // success, with nothing printed.
    auto r = run({});
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->success());
    EXPECT_TRUE(r.lines.empty());
}

namespace {

// Three levels of brackets give "[[[]]]". With braces the text is no valid JSON, since an object
// inside an object needs a key, but the depth limit is reached before that matters.
std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

// symlink_status() looks at the entry itself, so a link is not reported with its target's mode.
// The mask leaves the nine permission bits.
unsigned mode_of(const fs::path& p) {
    return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 0777;
}

}  // namespace

TEST_F(Harness, InputNestedTooDeepOrTooLongIsRefusedAndTheHarnessLivesOn) {
    // The nesting sits in the id, in the arguments and in the whole value in turn, so the limit
    // has to hold wherever the depth occurs.
    const std::string deep_id = R"({"id":)" + nested(100000, '[', ']') + R"(,"cmd":"get_session"})";
    const std::string deep_args =
        R"({"id":2,"cmd":"get_session","args":{"a":)" + nested(100000, '{', '}') + "}}";
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
    deep_objects += "1" + std::string(100000, '}');
    const std::string long_name(10 * 1024 * 1024, 'x');
    auto r = run({deep_id, deep_args, deep_objects, request(3, long_name),
                  request(4, "set_session", {{"token", 7}}),
                  R"({"id":5,"cmd":"get_session","args":{"a":)" + nested(126, '[', ']') + "}}",
                  request(6, "get_session")});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    // The id is null even for the request that has id 2: a line refused while being parsed gives
    // up no id.
    const Json too_deep = error_line(nullptr, "invalid request: JSON nested deeper than 128 levels");
    // Asserted first because the loop below indexes the first three lines.
    ASSERT_GE(r.lines.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.lines[i], too_deep) << i;
    // A value of the input is quoted back cut to 200 characters.
    const Json unknown = r.answer(3);
    EXPECT_EQ(json_at(unknown, {"error"}), "Command " + std::string(200, 'x') + "… not found");
    EXPECT_EQ(json_at(r.answer(4), {"ok"}), false);
    // 128 levels are still read.
    EXPECT_EQ(r.answer(5), ok_line(5, nullptr));
    EXPECT_EQ(r.answer(6), ok_line(6, nullptr));
    EXPECT_EQ(r.lines.size(), 7u);
}

// A line is one JSON value and nothing more: whatever follows it, behind a NUL byte or not, makes
// the whole line a refused request, and none of its commands runs.
TEST_F(Harness, ALineWithAnythingAfterItsValueIsRefusedWhole) {
    using namespace std::string_literals;
    const std::string first = request(1, "set_session", {{"token", "t"}});
    auto r = run({first + "\0"s + request(2, "set_session", {{"token", "u"}}), first + " " + request(2, "x"),
                  request(3, "get_session")});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    ASSERT_EQ(r.lines.size(), 3u);
    std::vector<std::string> refusals;
    // Refused lines share the null id, so answer() could return just the first of them. They are
    // gathered here without relying on their order.
    for (const Json& line : r.lines)
        if (json_at(line, {"id"}).is_null()) refusals.push_back(json_at(line, {"error"}).get<std::string>());
    ASSERT_EQ(refusals.size(), 2u);
    // Byte positions count from 1: after a value of 49 bytes the NUL is byte 50.
    const std::string nul_refusal = "invalid request: parse error at byte " +
                                    std::to_string(first.size() + 1) + ": a NUL byte is not JSON text";
    EXPECT_TRUE(refusals[0] == nul_refusal || refusals[1] == nul_refusal)
        << refusals[0] << " | " << refusals[1];
    // Still no session, so the valid set_session at the front of both refused lines was not
    // carried out either.
    EXPECT_EQ(r.answer(3), ok_line(3, nullptr));
}

TEST_F(Harness, StartUpClearsWhatAnInterruptedRunLeftAndKeepsTheDirectoriesPrivate) {
    // This instance's folder of the machine's runtime directory (the harness runs as root here),
    // and another instance's, whose documents are not this start's to clear.
    const fs::path shared = home_ / "var-lib" / "KAVRO" / "runtime";
    // The folder name is derived from the data directory, so two different data directories get
    // two different folders under the same shared one.
    const fs::path runtime = shared / instance_runtime_folder(data_dir());
    const fs::path another = shared / instance_runtime_folder(home_ / "another" / "data");
    fs::create_directories(data_dir());
    fs::create_directories(runtime);
    fs::create_directories(another);
    std::ofstream(another / "connection.json") << "{}";
    fs::create_directories(config_dir() / "com.dorvane.tiko.accelerator");
    // Both directories are deliberately opened to other users first, so the 0700 found later is
    // the harness's doing and not how they were created.
    fs::permissions(data_dir(), fs::perms(0755));
    fs::permissions(config_dir() / "com.dorvane.tiko.accelerator", fs::perms(0755));
    const std::vector<fs::path> left_over = {
        data_dir() / "connection.json",
        runtime / "connection.json",
        runtime / "probe.json",
        runtime / "probe-batch-7.json",
        runtime / "mcp-verify-check.json",
        data_dir() / ".mcp-config.json.tmp-a1B2c3D4e5F6",
        data_dir() / "custom-routing.tmp",
        config_dir() / "com.dorvane.tiko.accelerator" / ".storage.key.tmp-a1B2c3D4e5F6",
    };
    for (const auto& file : left_over) std::ofstream(file) << R"({"outbounds":[{"password":"secret"}]})";
    // Not a leftover but a real setting with too wide a mode. It must end up private like the
    // rest.
    std::ofstream(data_dir() / "tunnel-mode.json") << R"({"mode":"tun"})";
    fs::permissions(data_dir() / "tunnel-mode.json", fs::perms(0644));

    auto r = run(
        {request(1, "set_tunnel_mode", {{"mode", "proxy"}}), request(2, "set_session", {{"token", "t"}})});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    EXPECT_EQ(r.answer(2), ok_line(2, nullptr));
    for (const auto& file : left_over) EXPECT_FALSE(fs::exists(file)) << file;
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(another / "connection.json"));
    }
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(config_dir() / "com.dorvane.tiko.accelerator"), 0700u);
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        if (!entry.is_regular_file()) continue;
        // No bit for group or others may be set on a file here. The extension check finds plain
        // .tmp names; one with a random tail has an extension like .tmp-a1B2c3D4e5F6 and is
        // covered by the list above.
        EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << entry.path();
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST_F(Harness, ALinkAtATemporaryOrTargetPathIsNeverWrittenThrough) {
    fs::create_directories(data_dir());
    // Every link leads to this one file, so a single comparison at the end shows whether a write
    // went through any of them.
    const fs::path victim = home_ / "victim";
    std::ofstream(victim) << "untouched";
    // Every name an earlier edition wrote through, and the targets themselves.
    for (const char* name : {"tunnel-mode.tmp", "session.tmp", "mcp-config.tmp", "adblock-settings.json.tmp",
                             "custom-routing.tmp", "tunnel-mode.json", "adblock-settings.json"})
        fs::create_symlink(victim, data_dir() / name);

    auto r =
        run({request(1, "set_tunnel_mode", {{"mode", "proxy"}}), request(2, "set_session", {{"token", "t"}}),
             request(3, "set_adblock_settings", {{"enabled", true}, {"allowlist", Json::array()}}),
             request(4, "set_mcp_enabled", {{"enabled", false}})});
    ASSERT_TRUE(r.status && r.status->success()) << r.stderr_text;
    // Refusing to save would also spare the victim, so success is required: the commands have to
    // replace the link and go on.
    for (int id = 1; id <= 4; ++id) EXPECT_EQ(json_at(r.answer(id), {"ok"}), true) << r.answer(id);
    // The harness runs its requests side by side: the saved mode is read by a later run.
    auto later = run({request(1, "get_tunnel_mode")});
    ASSERT_TRUE(later.status && later.status->success()) << later.stderr_text;
    EXPECT_EQ(json_at(later.answer(1), {"value", "preferredMode"}), "proxy");
    EXPECT_EQ(read_file(victim), "untouched");
    // The name now belongs to a regular file, private to its owner, where the link used to be.
    EXPECT_FALSE(fs::is_symlink(data_dir() / "tunnel-mode.json"));
    EXPECT_EQ(mode_of(data_dir() / "tunnel-mode.json"), 0600u);
}

TEST_F(Harness, ASecondHarnessOnTheSameDataDirectoryIsRefusedWhileTheFirstRuns) {
    // The first harness reads a pipe that stays open until the test closes it.
    const fs::path input = home_ / "first-input";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    // Started by hand because run() waits for the end, and this harness has to stay alive while
    // another one starts.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" < \"$1\"", std::string(KAVRO_BINARY_DIR) + "/kavro-invoke", input.string()};
    o.env = {{"HOME", home_.string()},
             {"XDG_DATA_HOME", (home_ / "data").string()},
             {"XDG_CONFIG_HOME", config_dir().string()},
             {"KAVRO_RUNTIME_BASE", (home_ / "var-lib").string()}};
    o.output = OutputMode::Capture;
    auto first = ChildProcess::spawn(o);
    ASSERT_TRUE(first) << first.message();
    // Opening a FIFO for writing blocks until a reader has it open. Close-on-exec matters as well:
    // if the second harness inherited this descriptor, closing it here would not end the first
    // one's input.
    const int feed = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string hello = request(1, "set_session", {{"token", "first"}}) + "\n";
    ASSERT_EQ(::write(feed, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    // Once the first has answered it surely holds the directory.
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         !fs::exists(data_dir() / "session.bin") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);

    auto second = run({request(1, "set_session", {{"token", "second"}})});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 1);
    // The second harness gives up before it answers anything, and its reason goes to stderr.
    EXPECT_TRUE(second.lines.empty());
    EXPECT_NE(second.stderr_text.find("Another KAVRO process is using " + data_dir().string()),
              std::string::npos)
        << second.stderr_text;

    const std::string ask = request(2, "get_session") + "\n";
    ASSERT_EQ(::write(feed, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    ::close(feed);
    // Closing the last writing end gave the harness the end of its input, and that alone makes it
    // finish.
    auto ended = first->wait_for(60s);
    ASSERT_TRUE(ended && ended->success());
    const std::string out = first->take_output().out;
    // The token is still "first", so the refused harness did not write its own over it.
    EXPECT_NE(out.find(dump_compact(ok_line(2, "first"))), std::string::npos) << out;

    // With the first gone the directory is free again.
    auto third = run({request(3, "get_session")});
    ASSERT_TRUE(third.status && third.status->success()) << third.stderr_text;
    EXPECT_EQ(third.answer(3), ok_line(3, "first"));
}
