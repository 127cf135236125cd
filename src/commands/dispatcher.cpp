#include "commands/dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/app_context.h"
#include "util/async.h"

namespace kavro {

const std::array<CommandName, 41> kPageCommands = {{
    {"close", CommandRuns::Main, CommandWrites::Nothing},
    {"minimize", CommandRuns::Main, CommandWrites::Nothing},
    {"get_tray_available", CommandRuns::Main, CommandWrites::Nothing},
    {"exit_app", CommandRuns::Main, CommandWrites::Nothing},
    {"get_session", CommandRuns::Main, CommandWrites::Nothing},
    {"set_session", CommandRuns::Main, CommandWrites::UserFiles},
    {"clear_session", CommandRuns::Main, CommandWrites::UserFiles},
    {"get_api_base_url", CommandRuns::Main, CommandWrites::Nothing},
    {"set_mini_mode", CommandRuns::Main, CommandWrites::Nothing},
    {"set_tray_language", CommandRuns::Main, CommandWrites::Nothing},
    {"get_startup_enabled", CommandRuns::Main, CommandWrites::Nothing},
    {"set_startup_enabled", CommandRuns::Main, CommandWrites::UserFiles},
    {"open_checkout", CommandRuns::Main, CommandWrites::Nothing},
    {"get_tunnel_mode", CommandRuns::Main, CommandWrites::Nothing},
    {"get_vpn_status", CommandRuns::Main, CommandWrites::Nothing},
    {"save_subscription", CommandRuns::Main, CommandWrites::UserFiles},
    {"connect", CommandRuns::Task, CommandWrites::Nothing},
    {"disconnect", CommandRuns::Task, CommandWrites::Nothing},
    {"set_tunnel_mode", CommandRuns::Task, CommandWrites::UserFiles},
    {"build_mobile_config", CommandRuns::Task, CommandWrites::Nothing},
    {"ping_nodes", CommandRuns::Task, CommandWrites::Nothing},
    {"test_connection", CommandRuns::Task, CommandWrites::Nothing},
    {"measure_download", CommandRuns::Task, CommandWrites::Nothing},
    {"get_subscription", CommandRuns::Task, CommandWrites::Nothing},
    {"fetch_subscription", CommandRuns::Task, CommandWrites::Nothing},
    {"remove_subscription", CommandRuns::Task, CommandWrites::UserFiles},
    {"get_rule_status", CommandRuns::Task, CommandWrites::Nothing},
    {"update_rules", CommandRuns::Task, CommandWrites::Nothing},
    {"get_adblock_settings", CommandRuns::Task, CommandWrites::Nothing},
    {"set_adblock_settings", CommandRuns::Task, CommandWrites::UserFiles},
    {"update_adblock_rules", CommandRuns::Task, CommandWrites::Nothing},
    {"preview_custom_routing", CommandRuns::Task, CommandWrites::UserFiles},
    {"apply_custom_routing", CommandRuns::Task, CommandWrites::UserFiles},
    {"rollback_custom_routing", CommandRuns::Task, CommandWrites::UserFiles},
    {"remove_custom_rule", CommandRuns::Task, CommandWrites::UserFiles},
    {"resolve_mcp_confirmation", CommandRuns::Task, CommandWrites::UserFiles},
    {"get_mcp_state", CommandRuns::Task, CommandWrites::Nothing},
    {"set_mcp_enabled", CommandRuns::Task, CommandWrites::UserFiles},
    {"create_mcp_agent", CommandRuns::Task, CommandWrites::UserFiles},
    {"update_mcp_agent", CommandRuns::Task, CommandWrites::UserFiles},
    {"revoke_mcp_agent", CommandRuns::Task, CommandWrites::UserFiles},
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

struct Dispatcher::CallsUnderWay {
    std::mutex mutex;
    std::condition_variable writers_ended;
    int writers = 0;
    bool taking_tasks = true;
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
        if (--calls->writers == 0) calls->writers_ended.notify_all();
    }

    std::shared_ptr<CallsUnderWay> calls_;
};

Dispatcher::Dispatcher(AppContext& app) : app_(app), calls_(std::make_shared<CallsUnderWay>()) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::stop_taking_tasks() {
    std::lock_guard lock(calls_->mutex);
    calls_->taking_tasks = false;
}

bool Dispatcher::wait_for_writing_calls(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(calls_->mutex);
    return calls_->writers_ended.wait_until(lock, deadline, [this] { return calls_->writers == 0; });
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
    entry.writes = known->writes;
    if (!commands_.emplace(std::string(name), std::move(entry)).second)
        registration_fault(name, "registered twice");
}

void Dispatcher::add_main(std::string_view name, MainCommand body) {
    add(name, Entry{CommandRuns::Main, CommandWrites::Nothing, std::move(body), {}});
}

void Dispatcher::add_task(std::string_view name, TaskCommand body) {
    add(name, Entry{CommandRuns::Task, CommandWrites::Nothing, {}, std::move(body)});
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
        if (!refused && entry.writes == CommandWrites::UserFiles) {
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
    asio::co_spawn(
        app_.runtime().executor(),
        [body = entry.task, call, &app = app_, respond = std::move(respond),
         writing = std::move(writing)]() mutable -> awaitable<void> {
            // Counted until the answer has gone; a task dropped unrun lets go with its closure.
            const WritingCall counted = std::move(writing);
            Result<Json> answer = fail("");
            const CommandArgs args(call->name, call->args);
            try {
                answer = co_await body(app, args);
            } catch (...) {
                answer = fail(exception_text(std::current_exception()));
            }
            respond(std::move(answer));
        },
        asio::detached);
    return true;
}

}  // namespace kavro
