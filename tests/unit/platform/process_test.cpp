/*
 * Starts real child processes, mostly small /bin/sh scripts, and checks what reaches them, where
 * their output goes and how they end. run_to_completion starts a child, collects its output and
 * waits within a bound; ChildProcess::spawn hands back an object through which the test waits,
 * kills or lets go. The later tests are about lifetime: a child must not outlive its object or its
 * parent, while giving up a wait leaves it running.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "util/async.h"

using namespace kavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// Signal 0 sends nothing and only checks that the process exists. An ended child that nobody has
// waited for still counts, so false also means that it was reaped.
bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

}  // namespace

TEST(Process, CapturesOutputAndExitCode) {
    auto o = sh("printf out; printf err >&2; exit 3");
    o.separate_stderr = true;
    auto r = run_to_completion(o, 5s);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE(r->status);
    EXPECT_EQ(r->status->code, 3);
    EXPECT_EQ(r->output.out, "out");
    EXPECT_EQ(r->output.err, "err");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    SpawnOptions o;
    o.program = "/bin/echo";
    // A shell would expand $HOME and run what follows the semicolon; echo prints both arguments as
    // they are, joined by a blank.
    o.args = {"$HOME; rm -rf /", "a b"};
    auto r = run_to_completion(o, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.out, "$HOME; rm -rf / a b\n");
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    auto dir = fs::temp_directory_path() / ("kavro-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // read meets the end of input at once and leaves x empty, so the child does not hang on the
    // test's own input.
    auto o = sh("printf '%s|' \"$KAVRO_TEST_VALUE\"; pwd; read x; echo \"stdin=[$x]\"");
    o.env = {{"KAVRO_TEST_VALUE", "v 1;$(x)"}};
    o.cwd = dir;
    auto r = run_to_completion(o, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.out, "v 1;$(x)|" + dir.string() + "\nstdin=[]\n");
    fs::remove_all(dir);
}

TEST(Process, OutputToFileTruncates) {
    // The old text is longer than the 8 bytes the child writes, so a file that was not truncated
    // would keep a tail of it.
    auto file = fs::temp_directory_path() / ("kavro-proc-log-" + std::to_string(::getpid()));
    { std::ofstream(file) << "old content that is long"; }
    auto o = sh("echo one; echo two >&2");
    o.output = OutputMode::File;
    o.file = file;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait().success());
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "one\ntwo\n");
    fs::remove(file);
}

TEST(Process, OutputToAnOpenFileLeavesItTheCallers) {
    auto file = fs::temp_directory_path() / ("kavro-proc-fd-" + std::to_string(::getpid()));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto o = sh("echo one; echo two >&2");
    o.output = OutputMode::Descriptor;
    o.output_fd = fd;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child) << child.message();
    EXPECT_TRUE(child->wait().success());
    // This lands behind the child's lines because both write at one shared file position; a child
    // that opened the file anew would leave the position here at 0.
    EXPECT_EQ(::write(fd, "three\n", 6), 6);  // still open here
    ::close(fd);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "one\ntwo\nthree\n");
    fs::remove(file);
}

TEST(Process, AnOutputFileIsNotWrittenThroughALink) {
    auto dir = fs::temp_directory_path() / ("kavro-proc-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "victim") << "untouched"; }
    fs::create_symlink(dir / "victim", dir / "engine.log");
    auto o = sh("echo written");
    o.output = OutputMode::File;
    o.file = dir / "engine.log";
    // Appending does not empty the file, so a write through the link would show as text added to
    // "untouched".
    o.append = true;
    EXPECT_FALSE(ChildProcess::spawn(o));
    std::ifstream in(dir / "victim");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "untouched");
    fs::remove_all(dir);
}

TEST(Process, MissingProgramFailsWithSystemText) {
    SpawnOptions o;
    o.program = "/nonexistent/engine";
    // The failure comes from spawn itself, not later as the exit code of a child.
    auto r = ChildProcess::spawn(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "No such file or directory");
}

TEST(Process, TimeOutKillsAndKillReaps) {
    auto r = run_to_completion(sh("sleep 30"), 100ms);
    ASSERT_TRUE(r);
    // Running out of time is not an error of the call: the result is there, but without a status.
    EXPECT_FALSE(r->status);

    auto child = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    int pid = child->pid();
    EXPECT_FALSE(child->try_wait());
    child->kill();
    // kill has already reaped the child, and try_wait still has to give its status afterwards.
    auto st = child->try_wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(alive(pid));
}

TEST(Process, DestructorKillsARunningChild) {
    // The number is kept outside the block because the child object is gone when it is checked.
    int pid = 0;
    {
        auto child = ChildProcess::spawn(sh("sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
}

TEST(Process, AsyncWaitAndCancelledWait) {
    Runtime rt(2);
    auto child = ChildProcess::spawn(sh("sleep 0.1; exit 7"));
    ASSERT_TRUE(child);
    auto st = run_sync(rt.executor(), child->async_wait());
    EXPECT_EQ(st.code, 7);

    auto slow = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(slow);
    auto r = run_sync(rt.executor(), with_timeout(slow->async_wait(), 50ms));
    EXPECT_FALSE(r);
    EXPECT_TRUE(alive(slow->pid()));  // a cancelled wait leaves the child running
    slow->kill();
}

TEST(Process, ChildDiesWithItsParent) {
    // A middle process starts a grandchild through the wrapper's rules and is then killed; the
    // grandchild must not survive it.
    auto pidfile = fs::temp_directory_path() / ("kavro-proc-gc-" + std::to_string(::getpid()));
    fs::remove(pidfile);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    // The copy of the test program must leave through _exit, or it would run the remaining tests a
    // second time. It pauses so that child stays in scope: its destructor would kill the
    // grandchild and hide what is being tested.
    if (middle == 0) {
        auto child = ChildProcess::spawn(sh("sleep 30"));
        if (!child) ::_exit(1);
        std::ofstream(pidfile) << child->pid();
        ::pause();
        ::_exit(0);
    }
    int grandchild = 0;
    // The number stays 0 while the file is missing or still empty; the loop gives up after 6000
    // rounds of 10 ms, about a minute.
    for (int i = 0; i < 6000 && grandchild == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(pidfile);
        in >> grandchild;
    }
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(alive(grandchild));
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        // The grandchild is re-parented and reaped by init (or the sub-reaper); it is gone or a zombie.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        // The state letter follows the program's name in parentheses, so ") Z" marks a zombie; an
        // empty text means that the process's entry is gone.
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        gone = s.empty() || s.find(") Z") != std::string::npos;
    }
    EXPECT_TRUE(gone);
    fs::remove(pidfile);
}
