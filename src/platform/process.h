// Child processes: started from an argument vector (never through a shell), standard input from
// the null device, standard output and error to the null device, a file or a captured buffer.
// Every child is killed when the program dies, however it dies: the parent-death signal is tied to
// the starting thread, so start children only from threads that live as long as the program (the
// main thread, the run time's threads and its blocking pool). A program that gains privileges when
// it starts (file capabilities, set-user-ID) loses that signal; a small guard process kills it
// instead when the program ends first.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace kavro {

struct ExitStatus {
    int code = -1;   // exit code when the child exited
    int signal = 0;  // the signal that ended it, else 0
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // "exit code 3" / "signal 9": for messages.
    std::string describe() const;
};

enum class OutputMode {
    Null,        // discarded
    Inherit,     // the program's own stream
    File,        // written to `file` (truncated first unless `append`); a link there is refused
    Capture,     // kept in memory; read with `ChildProcess::take_output`
    Descriptor,  // written to the open file `output_fd`, which stays the caller's
};

struct SpawnOptions {
    std::filesystem::path program;  // full path; the search path is never used
    std::vector<std::string> args;  // without the program itself
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing in) the program's own environment, for this child only.
    std::vector<std::pair<std::string, std::string>> env;
    OutputMode output = OutputMode::Null;
    std::filesystem::path file;  // for OutputMode::File: stdout and stderr both go there
    bool append = false;
    int output_fd = -1;  // for OutputMode::Descriptor: stdout and stderr both go there
    // Capture stderr apart from stdout (only with OutputMode::Capture).
    bool separate_stderr = false;
};

struct CapturedOutput {
    std::string out;
    std::string err;  // empty unless `separate_stderr`
};

class ChildProcess {
  public:
    // Starts the child. Fails with the system's error text when it cannot be started
    // (missing file, not executable, ...).
    static Result<ChildProcess> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();  // kills and reaps a child that is still running

    int pid() const;

    // The exit status once the child has ended, without waiting.
    std::optional<ExitStatus> try_wait();
    // Waits in the calling thread; no value when the limit passed first (the child keeps running).
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    ExitStatus wait();
    // Waits without blocking a thread. Cancellable: a cancelled wait leaves the child running.
    boost::asio::awaitable<ExitStatus, boost::asio::any_io_executor> async_wait();
    // Completes once the child has ended, without reaping it. It holds a handle of its own, taken
    // now: the object may move, reap or go meanwhile. Completes at once for a child already reaped.
    boost::asio::awaitable<void, boost::asio::any_io_executor> ended() const;

    // SIGKILL, then reap. Harmless when the child has already ended.
    void kill();
    // Sends a signal without reaping.
    void signal(int signo);

    // Output captured so far (OutputMode::Capture); call after the child has ended.
    CapturedOutput take_output();

    struct State;

  private:
    explicit ChildProcess(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Runs a program to its end and captures its output. No value in `status` means the time limit
// passed and the child was killed.
struct RunOutcome {
    std::optional<ExitStatus> status;
    CapturedOutput output;
};
Result<RunOutcome> run_to_completion(SpawnOptions options, std::chrono::milliseconds limit);

}  // namespace kavro
