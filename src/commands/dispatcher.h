// The one entry of the page's commands: picks the command by its name, takes its arguments, runs
// it and answers exactly once. Short commands run inside `invoke` on the calling (main) thread;
// the others become one task of the run time each and answer when they end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_args.h"
#include "core/desktop_state.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

enum class CommandRuns { Main, Task };

// What the exit does with a call under way, in its order. Every call is answered once.
// - Stop: first, the calls that nobody asked to keep and that hold the connection or download
//   what is not the user's: the measurements and the downloads of subscriptions (the refresh of
//   the stored one's figures too) and of rule and hosts lists (the mobile export's refresh of the
//   rule sets too). They are cancelled and answered with `kEndingText`.
// - Finish: then it waits for the rest of the tasks, the short commands that write the user's
//   files, and the calls it stopped. Those that change what the user keeps on disk (the settings,
//   the session, the subscription, the routing policy, the MCP settings and agents, the logon
//   entry) end as asked; a connect ends by itself, as cancelled, once the exit has closed
//   connecting.
// - Cut: the short commands that keep nothing; they have answered before the exit can begin.
enum class AtExit { Cut, Stop, Finish };

// Every command name of the page with where it runs and what the exit does with it. Commands are
// registered when their feature exists; a name that is not registered is answered as unknown.
struct CommandName {
    std::string_view name;
    CommandRuns runs;
    AtExit at_exit;
};
extern const std::array<CommandName, 41> kPageCommands;

class Dispatcher {
  public:
    // Called exactly once per handled call, possibly from a worker thread.
    using Responder = std::function<void(Result<Json>)>;
    using MainCommand = std::function<Result<Json>(AppContext&, const CommandArgs&)>;
    using TaskCommand = std::function<boost::asio::awaitable<Result<Json>>(AppContext&, const CommandArgs&)>;

    explicit Dispatcher(AppContext& app);
    ~Dispatcher();

    // Registration; a name outside the page's table, of the other kind or registered twice is a
    // programming error and ends the program.
    void add_main(std::string_view name, MainCommand body);
    void add_task(std::string_view name, TaskCommand body);

    // False (and nothing run) when `name` is not a registered command; the host then answers
    // not_found_text(name). True otherwise, also when the arguments are wrong.
    bool invoke(std::string_view name, const Json& args, Responder respond);

    bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

    // For the exit. From now on a command that would run as a task is answered with
    // `kEndingText` and not started, so that nothing begins which the end of the process would
    // cut in half; short commands still run (they end before `invoke` returns). Any thread.
    void stop_taking_tasks();
    // Cancels the calls under way of the commands the exit stops; each is answered with
    // `kEndingText` as soon as it has let go of what it holds. Does not wait. Any thread.
    void stop_calls_for_exit();
    // Waits until no call of a command that the exit lets finish or stops runs (each counts from
    // its dispatch until it has answered), or until `deadline`. True when none runs.
    bool wait_for_calls_at_exit(std::chrono::steady_clock::time_point deadline);

    // "Command X not found".
    static std::string not_found_text(std::string_view name);
    // The answer to a task command called after the exit began.
    static constexpr std::string_view kEndingText = kNotRunAtExit;

  private:
    struct Entry {
        CommandRuns runs;
        AtExit at_exit;
        MainCommand main;
        TaskCommand task;
    };
    void add(std::string_view name, Entry entry);

    AppContext& app_;
    // Ordered by name with transparent comparison: a look-up allocates nothing.
    std::map<std::string, Entry, std::less<>> commands_;
    // The calls the exit waits for: every task, and the short commands that write the user's files.
    ExitGate calls_;
};

}  // namespace kavro
