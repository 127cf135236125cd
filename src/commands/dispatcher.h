// The one entry of the page's commands: picks the command by its name, takes its arguments, runs
// it and answers exactly once. Short commands run inside `invoke` on the calling (main) thread;
// the others become one task of the run time each and answer when they end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/command_args.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

class AppContext;

enum class CommandRuns { Main, Task };

// Every command name of the page with where it runs. Commands are registered when their feature
// exists; a name that is not registered is answered as unknown.
struct CommandName {
    std::string_view name;
    CommandRuns runs;
};
extern const std::array<CommandName, 41> kPageCommands;

class Dispatcher {
public:
    // Called exactly once per handled call, possibly from a worker thread.
    using Responder = std::function<void(Result<Json>)>;
    using MainCommand = std::function<Result<Json>(AppContext&, const CommandArgs&)>;
    using TaskCommand = std::function<boost::asio::awaitable<Result<Json>>(AppContext&, const CommandArgs&)>;

    explicit Dispatcher(AppContext& app) : app_(app) {}

    // Registration; a name outside the page's table, of the other kind or registered twice is a
    // programming error and ends the program.
    void add_main(std::string_view name, MainCommand body);
    void add_task(std::string_view name, TaskCommand body);

    // False (and nothing run) when `name` is not a registered command; the host then answers
    // not_found_text(name). True otherwise, also when the arguments are wrong.
    bool invoke(std::string_view name, const Json& args, Responder respond);

    bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

    // "Command X not found".
    static std::string not_found_text(std::string_view name);

private:
    struct Entry {
        CommandRuns runs;
        MainCommand main;
        TaskCommand task;
    };
    void add(std::string_view name, Entry entry);

    AppContext& app_;
    // Ordered by name with transparent comparison: a look-up allocates nothing.
    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace kavro
