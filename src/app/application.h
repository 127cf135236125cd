// The application as every entry point builds it: the context that commands receive and the
// dispatcher with every command of this edition. The window host and the command harness both
// start from here, so they run the same program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "commands/dispatcher.h"
#include "core/app_context.h"
#include "platform/instance_lock.h"

namespace kavro {

class Application {
  public:
    static std::unique_ptr<Application> create(ShellHost& host, const AppOptions& options = {});

    AppContext& context() { return *context_; }
    Dispatcher& dispatcher() { return *dispatcher_; }

    // Before anything else touches the data directory: takes it for this process (fails with the
    // text to print while another process of the program holds it), then clears what a process
    // that ended mid-way left in it.
    Result<void> claim_data_directory();
    // Setup's first step, before the first command is served: a system proxy that a crash left
    // pointing at a dead engine is put back. Never fails.
    void restore_after_crash();
    // Setup's MCP step: the local MCP service starts when its stored settings say enabled.
    void start_mcp_when_enabled();
    // The exit handler: call once on the main thread after the event loop has ended, with the
    // moment the quit was asked for. Task commands called from now on are refused; connect
    // attempts, measurements and list downloads under way are stopped; those that write the user's
    // files end next, routing changes still verifying are cut short, then the connection is cleaned
    // up. It returns within the exit's bound (exit_handler.h), every call under way answered.
    void on_exit(std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now());

  private:
    explicit Application(std::unique_ptr<AppContext> context);

    std::unique_ptr<AppContext> context_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::optional<InstanceLock> data_lock_;
};

}  // namespace kavro
