#include "commands/dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "core/app_context.h"
#include "util/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace kavro {

const std::array<CommandName, 41> kPageCommands = {{
    {"close", CommandRuns::Main, AtExit::Cut},
    {"minimize", CommandRuns::Main, AtExit::Cut},
    {"get_tray_available", CommandRuns::Main, AtExit::Cut},
    {"exit_app", CommandRuns::Main, AtExit::Cut},
    {"get_session", CommandRuns::Main, AtExit::Cut},
    {"set_session", CommandRuns::Main, AtExit::Finish},
    {"clear_session", CommandRuns::Main, AtExit::Finish},
    {"get_api_base_url", CommandRuns::Main, AtExit::Cut},
    {"set_mini_mode", CommandRuns::Main, AtExit::Cut},
    {"set_tray_language", CommandRuns::Main, AtExit::Cut},
    {"get_startup_enabled", CommandRuns::Main, AtExit::Cut},
    {"set_startup_enabled", CommandRuns::Main, AtExit::Finish},
    {"open_checkout", CommandRuns::Main, AtExit::Cut},
    {"get_tunnel_mode", CommandRuns::Main, AtExit::Cut},
    {"get_vpn_status", CommandRuns::Main, AtExit::Cut},
    {"save_subscription", CommandRuns::Main, AtExit::Finish},
    {"connect", CommandRuns::Task, AtExit::Cut},
    {"disconnect", CommandRuns::Task, AtExit::Cut},
    {"set_tunnel_mode", CommandRuns::Task, AtExit::Finish},
    {"build_mobile_config", CommandRuns::Task, AtExit::Cut},
    {"ping_nodes", CommandRuns::Task, AtExit::Stop},
    {"test_connection", CommandRuns::Task, AtExit::Stop},
    {"measure_download", CommandRuns::Task, AtExit::Stop},
    {"get_subscription", CommandRuns::Task, AtExit::Cut},
    {"fetch_subscription", CommandRuns::Task, AtExit::Cut},
    {"remove_subscription", CommandRuns::Task, AtExit::Finish},
    {"get_rule_status", CommandRuns::Task, AtExit::Cut},
    {"update_rules", CommandRuns::Task, AtExit::Stop},
    {"get_adblock_settings", CommandRuns::Task, AtExit::Cut},
    {"set_adblock_settings", CommandRuns::Task, AtExit::Finish},
    {"update_adblock_rules", CommandRuns::Task, AtExit::Stop},
    {"preview_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"apply_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"rollback_custom_routing", CommandRuns::Task, AtExit::Finish},
    {"remove_custom_rule", CommandRuns::Task, AtExit::Finish},
    {"resolve_mcp_confirmation", CommandRuns::Task, AtExit::Finish},
    {"get_mcp_state", CommandRuns::Task, AtExit::Cut},
    {"set_mcp_enabled", CommandRuns::Task, AtExit::Finish},
    {"create_mcp_agent", CommandRuns::Task, AtExit::Finish},
    {"update_mcp_agent", CommandRuns::Task, AtExit::Finish},
    {"revoke_mcp_agent", CommandRuns::Task, AtExit::Finish},
}};

namespace {

[[noreturn]] void registration_fault(std::string_view name, const char* why) {
    std::fprintf(stderr, "command registration: %.*s %s\n", static_cast<int>(name.size()), name.data(), why);
    std::abort();
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// What a task keeps of its call: the host's argument object may be gone when the task runs.
struct OwnedCall {
    std::string name;
    Json args;
};

}  // namespace

// A call that the exit stops. Its task runs on its own strand, where its cancellation signal is
// emitted and its slot is cleared, so that the two never meet on two threads.
struct Dispatcher::StoppableCall {
    explicit StoppableCall(const Executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    bool stopped = false;  // on the strand
    bool ended = false;    // on the strand
};

struct Dispatcher::CallsUnderWay {
    std::mutex mutex;
    std::condition_variable calls_ended;
    int writers = 0;
    bool taking_tasks = true;
    std::set<std::shared_ptr<StoppableCall>> stoppable;
};

// One call of a command that writes the user's files, counted while it is alive: from its
// dispatch until it has answered, or until its task is dropped without running.
// A default one counts nothing.
class Dispatcher::WritingCall {
  public:
    WritingCall() = default;
    explicit WritingCall(std::shared_ptr<CallsUnderWay> calls) : calls_(std::move(calls)) {}
    WritingCall(WritingCall&& other) noexcept : calls_(std::move(other.calls_)) {}
    WritingCall& operator=(WritingCall&& other) noexcept {
        if (this != &other) {
            end();
            calls_ = std::move(other.calls_);
        }
        return *this;
    }
    ~WritingCall() { end(); }

  private:
    void end() {
        if (!calls_) return;
        // Let go of the record only after its lock: this may be the last owner.
        const std::shared_ptr<CallsUnderWay> calls = std::move(calls_);
        std::lock_guard lock(calls->mutex);
        if (--calls->writers == 0) calls->calls_ended.notify_all();
    }

    std::shared_ptr<CallsUnderWay> calls_;
};

Dispatcher::Dispatcher(AppContext& app) : app_(app), calls_(std::make_shared<CallsUnderWay>()) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::stop_taking_tasks() {
    std::lock_guard lock(calls_->mutex);
    calls_->taking_tasks = false;
}

void Dispatcher::stop_calls_for_exit() {
    std::set<std::shared_ptr<StoppableCall>> calls;
    {
        std::lock_guard lock(calls_->mutex);
        calls = calls_->stoppable;
    }
    for (const auto& call : calls) {
        asio::post(call->strand, [call] {
            if (call->ended) return;
            call->stopped = true;
            call->signal.emit(asio::cancellation_type::terminal);
        });
    }
}

bool Dispatcher::wait_for_calls_at_exit(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(calls_->mutex);
    return calls_->calls_ended.wait_until(
        lock, deadline, [this] { return calls_->writers == 0 && calls_->stoppable.empty(); });
}

std::string Dispatcher::not_found_text(std::string_view name) {
    return "Command " + quoted_excerpt(name) + " not found";
}

void Dispatcher::add(std::string_view name, Entry entry) {
    const CommandName* known = nullptr;
    for (const auto& c : kPageCommands)
        if (c.name == name) known = &c;
    if (!known) registration_fault(name, "is not a command of the page");
    if (known->runs != entry.runs) registration_fault(name, "runs elsewhere");
    entry.at_exit = known->at_exit;
    if (!commands_.emplace(std::string(name), std::move(entry)).second)
        registration_fault(name, "registered twice");
}

void Dispatcher::add_main(std::string_view name, MainCommand body) {
    add(name, Entry{CommandRuns::Main, AtExit::Cut, std::move(body), {}});
}

void Dispatcher::add_task(std::string_view name, TaskCommand body) {
    add(name, Entry{CommandRuns::Task, AtExit::Cut, {}, std::move(body)});
}

bool Dispatcher::invoke(std::string_view name, const Json& args, Responder respond) {
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    const Entry& entry = it->second;

    WritingCall writing;
    bool refused = false;
    {
        // Counted under the same lock that the exit closes the door with: a task either is
        // waited for or never starts.
        std::lock_guard lock(calls_->mutex);
        refused = entry.runs == CommandRuns::Task && !calls_->taking_tasks;
        if (!refused && entry.at_exit == AtExit::Finish) {
            ++calls_->writers;
            writing = WritingCall(calls_);
        }
    }
    if (refused) {
        respond(fail(std::string(kEndingText)));
        return true;
    }

    if (entry.runs == CommandRuns::Main) {
        // Bad input must never take the program down: a body that throws answers with the text.
        Result<Json> answer = fail("");
        try {
            answer = entry.main(app_, CommandArgs(it->first, args));
        } catch (...) {
            answer = fail(exception_text(std::current_exception()));
        }
        respond(std::move(answer));
        return true;
    }

    auto call = std::make_shared<OwnedCall>(OwnedCall{it->first, args});
    std::shared_ptr<StoppableCall> stoppable;
    if (entry.at_exit == AtExit::Stop) {
        stoppable = std::make_shared<StoppableCall>(app_.runtime().executor());
        std::lock_guard lock(calls_->mutex);
        calls_->stoppable.insert(stoppable);
    }
    auto task = [body = entry.task, call, &app = app_, respond = std::move(respond),
                 writing = std::move(writing), stoppable, calls = calls_]() mutable -> awaitable<void> {
        // Counted until the answer has gone; a task dropped unrun lets go with its closure.
        const WritingCall counted = std::move(writing);
        Result<Json> answer = fail("");
        const CommandArgs args(call->name, call->args);
        try {
            answer = co_await body(app, args);
        } catch (...) {
            answer = fail(exception_text(std::current_exception()));
        }
        if (!stoppable) {
            respond(std::move(answer));
            co_return;
        }
        stoppable->ended = true;
        // Whatever the body made of its cancellation, the call did not do what it was asked.
        if (stoppable->stopped) answer = fail(std::string(kEndingText));
        respond(std::move(answer));
        std::lock_guard lock(calls->mutex);
        calls->stoppable.erase(stoppable);
        if (calls->stoppable.empty()) calls->calls_ended.notify_all();
    };
    if (!stoppable) {
        asio::co_spawn(app_.runtime().executor(), std::move(task), asio::detached);
        return true;
    }
    asio::co_spawn(stoppable->strand, std::move(task),
                   asio::bind_cancellation_slot(stoppable->signal.slot(), asio::detached));
    return true;
}

}  // namespace kavro
