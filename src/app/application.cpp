#include "app/application.h"

#include "app/command_table.h"
#include "app/exit_handler.h"
#include "engine/system_proxy.h"

namespace kavro {

std::unique_ptr<Application> Application::create(ShellHost& host, const AppOptions& options) {
    return std::unique_ptr<Application>(new Application(AppContext::create(host, options)));
}

Application::Application(std::unique_ptr<AppContext> context)
    : context_(std::move(context)), dispatcher_(std::make_unique<Dispatcher>(*context_)) {
    register_commands(*dispatcher_);
}

void Application::restore_after_crash() {
    restore_system_proxy_at_startup(*context_);
}

void Application::on_exit() {
    run_exit_handler(*context_);
}

}  // namespace kavro
