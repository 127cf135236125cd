#include "platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kavro {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> g_received{0};
int g_pipe_write = -1;

// Only async-signal-safe calls here: the real work happens on the watching thread.
void on_exit_signal(int signal) {
    // A later signal finds the exit under way, and its time bound already running.
    int none = 0;
    if (!g_received.compare_exchange_strong(none, signal)) return;
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(g_pipe_write, &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

void watch_exit_signals(std::function<void(int)> on_first, std::chrono::milliseconds cleanup_limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    g_pipe_write = ends[1];
    std::thread([read_end = ends[0], on_first = std::move(on_first), cleanup_limit] {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        // The bound runs whatever `on_first` does; the exit path ends the process long before it,
        // unless it hangs.
        std::thread([byte, cleanup_limit] {
            std::this_thread::sleep_for(cleanup_limit);
            ::_exit(128 + byte);
        }).detach();
        on_first(byte);
    }).detach();
    struct sigaction action {};
    action.sa_handler = &on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kExitSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace kavro
