// kavro-invoke: the program's commands without a window. Reads one request per line on standard
// input, {"id": ..., "cmd": "name", "args": {...}}, and writes one line per answer,
// {"id": ..., "ok": true, "value": ...} or {"id": ..., "ok": false, "error": "text"}, and one line
// per event, {"event": "name", "payload": ...}.
//
// Requests start as soon as they are read, as the page starts them: short commands in order on this
// harness's main thread, the others as tasks of the run time, so several can be under way at once.
// Before the first request, as the program's setup does, a system proxy that a crash left behind
// is restored. At the end of the input the harness waits for the running commands, runs the
// program's exit handler and exits 0; `exit_app` ends it as it ends the program, and so do SIGTERM,
// SIGHUP and SIGINT (a second one while the exit handler runs does not cut it short). Requests after
// `exit_app`, and those read once a signal has come, are neither run nor answered; those read before
// the signal run, as calls under way at the exit, as a window's calls that came before it do. While another process
// of the program holds the data directory the harness refuses to start: it says so on standard error and
// exits 1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/exit_handler.h"
#include "core/shell_host.h"
#include "platform/exit_signals.h"
#include "util/json.h"

namespace {

using namespace kavro;

// Every line leaves whole: answers and events come from several threads.
class LineWriter {
  public:
    void write(const Json& value) {
        std::string line = dump_compact(value);
        line += '\n';
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

// The harness's main thread: runs what is posted to it, in order.
class MainQueue {
  public:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    void run() {
        while (!done_) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    // Called from a job: the loop ends after it.
    void finish() { done_ = true; }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool done_ = false;
};

class HeadlessHost final : public ShellHost {
  public:
    HeadlessHost(LineWriter& out, MainQueue& main) : out_(out), main_(main) {}

    void set_exit(std::function<void(int, std::chrono::steady_clock::time_point)> exit) {
        exit_ = std::move(exit);
    }

    void emit_event(std::string_view name, const Json& payload) override {
        out_.write(Json{{"event", name}, {"payload", payload}});
    }
    // There is no window to hide or minimise: the operation has nothing to do.
    Result<void> hide_main_window() override { return ok(); }
    Result<void> minimize_main_window() override { return ok(); }
    // Asked by a call (`exit_app`): the calls behind it are never served.
    void request_exit(int code) override {
        asked_by_call_ = true;
        end(code);
    }
    // Asked by a signal: the calls read before it are served first, as they come before this in
    // the main thread's queue.
    void request_exit_on_signal(int code) { end(code); }
    bool exit_requested() const { return exit_requested_; }
    bool asked_by_call() const { return asked_by_call_; }

  private:
    void end(int code) {
        // The exit's bound counts from the request, not from the moment the main thread gets to it.
        const auto asked_at = std::chrono::steady_clock::now();
        exit_requested_ = true;
        main_.post([this, code, asked_at] { exit_(code, asked_at); });
    }

    LineWriter& out_;
    MainQueue& main_;
    std::function<void(int, std::chrono::steady_clock::time_point)> exit_;
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> asked_by_call_{false};
};

class Harness {
  public:
    Harness() : host_(out_, main_) {
        host_.set_exit(
            [this](int code, std::chrono::steady_clock::time_point asked_at) { exit_now(code, asked_at); });
        app_ = Application::create(host_);
    }

    int run() {
        if (auto claimed = app_->claim_data_directory(); !claimed) {
            std::fprintf(stderr, "kavro-invoke: %s\n", claimed.message().c_str());
            return 1;
        }
        // A line is taken, and a signal's exit queued, under one lock: a request read before the
        // signal is in the queue ahead of the exit, and one read after it is never queued.
        watch_exit_signals(
            [this](int) {
                std::lock_guard lock(reading_);
                signalled_ = true;
                host_.request_exit_on_signal(0);
            },
            kExitCleanupLimit);
        // As the program's setup does, before the first request is read.
        app_->restore_after_crash();
        app_->start_mcp_when_enabled();
        std::thread reader([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(reading_);
                if (!signalled_) main_.post([this, line] { handle(line); });
            }
            main_.post([this] {
                input_ended_ = true;
                finish_when_idle();
            });
        });
        main_.run();
        reader.join();
        app_.reset();
        return 0;
    }

  private:
    void answer(const Json& id, Result<Json> result) {
        if (result)
            out_.write(Json{{"id", id}, {"ok", true}, {"value", std::move(*result)}});
        else
            out_.write(Json{{"id", id}, {"ok", false}, {"error", result.message()}});
    }

    void handle(const std::string& line) {
        if (host_.asked_by_call()) return;
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        auto request = parse_json(line);
        if (!request || !request->is_object()) {
            answer(nullptr, fail("invalid request: " +
                                 (request ? std::string("not a JSON object") : request.message())));
            return;
        }
        Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
        auto cmd = get_string(*request, "cmd");
        if (!cmd) {
            answer(id, fail("invalid request: \"cmd\" must be a string"));
            return;
        }
        Json args = request->contains("args") ? (*request)["args"] : Json::object();

        ++running_;
        bool handled = app_->dispatcher().invoke(*cmd, args, [this, id](Result<Json> result) {
            answer(id, std::move(result));
            if (--running_ == 0) main_.post([this] { finish_when_idle(); });
        });
        if (!handled) {
            --running_;
            answer(id, fail(Dispatcher::not_found_text(*cmd)));
        }
    }

    void finish_when_idle() {
        if (!input_ended_ || running_ != 0 || finished_ || host_.exit_requested()) return;
        finished_ = true;
        app_->on_exit();
        main_.finish();
    }

    // As the program ends on an exit request: the exit handler, then the process, whatever still runs.
    [[noreturn]] void exit_now(int code, std::chrono::steady_clock::time_point asked_at) {
        app_->on_exit(asked_at);
        std::fflush(stdout);
        std::_Exit(code);
    }

    LineWriter out_;
    MainQueue main_;
    HeadlessHost host_;
    std::unique_ptr<Application> app_;
    std::mutex reading_;
    bool signalled_ = false;
    std::atomic<int> running_{0};
    bool input_ended_ = false;
    bool finished_ = false;
};

}  // namespace

int main() {
    Harness harness;
    return harness.run();
}
