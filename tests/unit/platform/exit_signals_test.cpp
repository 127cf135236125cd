// The signals to end: the first starts the exit path and a bound on it; a second one moments later
// neither ends the process at once nor changes how it ends.

#include "platform/exit_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// An exit path that never ends (a clean-up that hangs), after both signals of a session's end.
[[noreturn]] void hang_after_signals(int first, int second) {
    watch_exit_signals([](int) { std::this_thread::sleep_for(24h); }, 300ms);
    ::kill(::getpid(), first);
    std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), second);
    for (;;) std::this_thread::sleep_for(1h);
}

// An exit path that ends the process with 0 once the second signal has surely arrived.
[[noreturn]] void leave_after_signals(int first, int second) {
    watch_exit_signals(
        [](int) {
            std::this_thread::sleep_for(100ms);
            ::_exit(0);
        },
        60s);
    ::kill(::getpid(), first);
    ::kill(::getpid(), second);
    for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

TEST(ExitSignals, ASecondSignalLeavesTheExitPathToEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(leave_after_signals(SIGTERM, SIGHUP), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(leave_after_signals(SIGTERM, SIGTERM), ::testing::ExitedWithCode(0), "");
}

TEST(ExitSignals, AnExitPathThatHangsIsEndedAtTheBoundWithTheFirstSignalsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hang_after_signals(SIGTERM, SIGHUP), ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EXIT(hang_after_signals(SIGHUP, SIGINT), ::testing::ExitedWithCode(128 + SIGHUP), "");
}
