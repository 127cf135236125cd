// Work handed to the main loop's thread runs there and nowhere else: from within the loop at once,
// from other threads by the loop, and, once the loop has ended, not at all until it runs again (the
// window's exit path takes the web view down meanwhile, which another thread must not touch).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/main_thread.h"

namespace kavro {
namespace {

TEST(MainThread, WorkRunsOnlyOnTheMainLoopsThreadAlsoOnceTheLoopHasEnded) {
    const std::thread::id main = std::this_thread::get_id();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> runs{0};
    std::atomic<bool> elsewhere{false};
    auto job = [&] {
        if (std::this_thread::get_id() != main) elsewhere = true;
        ++runs;
    };

    bool at_once = false;
    std::thread worker;
    // Posted before the loop runs: by the loop.
    post_to_main_loop([&] {
        // From within the loop: at once.
        post_to_main_loop([&] { at_once = true; });
        EXPECT_TRUE(at_once);
        // From another thread while the loop runs: by the loop, which then ends.
        worker = std::thread([&] {
            post_to_main_loop(job);
            post_to_main_loop([loop] { g_main_loop_quit(loop); });
        });
    });
    EXPECT_FALSE(at_once);
    g_main_loop_run(loop);
    worker.join();
    EXPECT_EQ(runs.load(), 1);

    // The loop has ended and nobody owns the main context: a job of another thread waits.
    std::thread([&] { post_to_main_loop(job); }).join();
    EXPECT_EQ(runs.load(), 1) << "ran on the thread that posted it";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(elsewhere.load());
    g_main_loop_unref(loop);
}

}  // namespace
}  // namespace kavro
