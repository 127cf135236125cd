#include "app/application.h"

#include <algorithm>

#include "app/data_directory.h"
#include "app/exit_handler.h"
#include "commands/command_table.h"
#include "engine/system_proxy.h"
#include "mcp/listener.h"

namespace kavro {

std::unique_ptr<Application> Application::create(ShellHost& host, const AppOptions& options) {
    return std::unique_ptr<Application>(new Application(AppContext::create(host, options)));
}

Application::Application(std::unique_ptr<AppContext> context)
    : context_(std::move(context)), dispatcher_(std::make_unique<Dispatcher>(*context_)) {
    register_commands(*dispatcher_);
}

Result<void> Application::claim_data_directory() {
    auto lock = kavro::claim_data_directory(*context_);
    if (!lock) return std::move(lock).error();
    data_lock_.emplace(std::move(*lock));
    tidy_data_directories(*context_);
    return ok();
}

void Application::restore_after_crash() {
    restore_system_proxy_at_startup(*context_);
}

void Application::start_mcp_when_enabled() {
    start_mcp_service_when_enabled(*context_);
}

void Application::on_exit(std::chrono::steady_clock::time_point asked_at) {
    // Nothing starts now that the end of the process would cut in half.
    dispatcher_->stop_taking_tasks();
    // What nobody asked to keep, and what would start or switch something on the way out, stops
    // first: it would hold the connection that the writes below wait for. A routing change that is
    // restarting the engine goes on for now. The agents' service takes no new connection and runs
    // no request that comes from now on.
    stop_connection_work_for_exit(*context_);
    dispatcher_->stop_calls_for_exit();
    stop_mcp_service_at_exit(*context_);
    // What the page and the agents asked to have saved is saved before anything is taken down, and
    // every call under way, stopped or not, answers.
    const auto wait_for_calls = [this](std::chrono::steady_clock::time_point until) {
        const bool page = dispatcher_->wait_for_calls_at_exit(until);
        return wait_for_mcp_calls_at_exit(*context_, until) && page;
    };
    const auto bound = asked_at + kExitBound;
    if (!wait_for_calls(asked_at + kExitWaitForCommands)) {
        // A routing change still verifying (a slow or hanging engine check, a slow restart) stops
        // where it is and answers, keeping what it answers.
        cut_routing_changes_for_exit(*context_);
        (void)wait_for_calls(bound);
    }
    run_exit_handler(*context_, bound);
    // A call that the clean-up cut short answers how it ended, and its audit entry is written with
    // the rest.
    const auto answered = std::max(bound, std::chrono::steady_clock::now() + kExitWaitForAnswers);
    (void)wait_for_calls(answered);
    flush_mcp_settings_at_exit(*context_, answered);
}

}  // namespace kavro
