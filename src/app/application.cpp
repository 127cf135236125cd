#include "app/application.h"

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

void Application::on_exit() {
    // Nothing starts now that the end of the process would cut in half.
    dispatcher_->stop_taking_tasks();
    // What nobody asked to keep, and what would start or switch something on the way out, stops
    // first: it would hold the connection that the writes below wait for. A routing change that is
    // restarting the engine goes on: cut short, it would put the earlier policy back. The agents'
    // service takes no new connection and runs no request that comes from now on.
    stop_connection_work_for_exit(*context_);
    dispatcher_->stop_calls_for_exit();
    stop_mcp_service_at_exit(*context_);
    // What the page and the agents asked to have saved is saved before anything is taken down, and
    // every call under way, stopped or not, has answered.
    const auto deadline = std::chrono::steady_clock::now() + kExitWaitForCommands;
    (void)dispatcher_->wait_for_calls_at_exit(deadline);
    (void)wait_for_mcp_calls_at_exit(*context_, deadline);
    run_exit_handler(*context_);
    // A call that the clean-up cut short (a routing change still restarting the engine) answers
    // how it ended, and its audit entry is written with the rest.
    const auto answered = deadline + kExitWaitForAnswers;
    (void)dispatcher_->wait_for_calls_at_exit(answered);
    (void)wait_for_mcp_calls_at_exit(*context_, answered);
    flush_mcp_settings_at_exit(*context_);
}

}  // namespace kavro
