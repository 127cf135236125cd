// What the program does when its event loop has ended, before the process goes: the clean-up of
// the connection. The window host and the command harness both call it once, on the main thread.
#pragma once

#include <chrono>

namespace kavro {

class AppContext;

// How long the exit waits for the calls under way of the page and of the agents to end: those
// that write the user's files (a setting, the subscription, the routing policy, an agent) and
// those it stopped, which answer at once. A routing change may itself restart the engine on the
// changed policy, which takes a few seconds on a loaded machine; one that is still running after
// this is cut short by the clean-up and puts the earlier policy back.
inline constexpr std::chrono::seconds kExitWaitForCommands{5};

// How much longer the calls that the clean-up cut short have to answer: after the clean-up, the
// exit waits for them until this long past the wait above.
inline constexpr std::chrono::seconds kExitWaitForAnswers{1};

// How long the exit waits for a connection change under way to give way before it cleans up
// regardless. A superseded connect lets go at its next check, normally within milliseconds.
inline constexpr std::chrono::seconds kExitWaitForConnectLock{5};

// How long the exit waits for an update download or installation under way to end. A download
// ends at once; an installation that has begun swapping the install tree is let finish.
inline constexpr std::chrono::seconds kExitWaitForUpdater{3};

// How long the program may take to end after a signal asked it to: the clean-up above (the waits
// for the updater, the commands and the connection lock one after the other, then the proxy
// restore, the engine's end and the MCP settings' flush) fits within it; past it the process ends
// regardless. Further signals meanwhile do not cut the clean-up short.
inline constexpr std::chrono::seconds kExitCleanupLimit{15};

// The exit's first step, before it waits for the commands that write the user's files: connect
// attempts end as cancelled (a routing reload under way goes on) and the refresh of rule sets that
// a connect started beside itself stops.
void stop_connection_work_for_exit(AppContext& app);

// The clean-up: every connect attempt, a routing reload's too, is superseded, and once it has let
// go of the connection, the engine stops and the desktop's proxy is put back. Never fails:
// whatever goes wrong is ignored, the program still ends.
void run_exit_handler(AppContext& app);

}  // namespace kavro
