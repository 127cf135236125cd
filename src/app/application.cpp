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
    // Nothing starts now that the end of the process would cut in half, and what the page asked
    // to have saved is saved before anything is taken down. The connect attempts are superseded
    // only after this: a routing change that is restarting the engine would otherwise fail and
    // put the earlier policy back.
    dispatcher_->stop_taking_tasks();
    (void)dispatcher_->wait_for_writing_calls(std::chrono::steady_clock::now() + kExitWaitForCommands);
    // No new agent connection is taken while the connection is torn down.
    stop_mcp_service_at_exit(*context_);
    run_exit_handler(*context_);
}

}  // namespace kavro
