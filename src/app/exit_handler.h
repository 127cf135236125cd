// What the program does when its event loop has ended, before the process goes: the clean-up of
// the connection. The window host and the command harness both call it once, on the main thread.
#pragma once

#include <chrono>

namespace kavro {

class AppContext;

// The exit has one bound, counted from the moment the quit was asked for (the tray's "Quit",
// `exit_app` or a signal) to the end of the process. Its steps share it:
//  - until `kExitWaitForCommands`, the calls under way of the page and of the agents end by
//    themselves: the writes of the user's files (a setting, the session, the subscription, the
//    routing policy, an agent) and the calls the exit stopped at once, which answer at once. A
//    routing change may itself restart the engine on the changed policy;
//  - then the routing changes still verifying are cut short (`cut_routing_changes_for_exit`): they
//    stop where they wait, answer how they ended and keep what they answered, and the clean-up
//    stops the engine and puts the desktop's proxy back;
//  - everything the exit waits for after the cut ends by `kExitBound`; a call that the clean-up
//    itself cut short still has `kExitWaitForAnswers` from the clean-up's end to answer.
// A change cut short lets go of what it waits on (the engine's check, its restart, the probes
// through the new engine) at once, but on a loaded machine every hand-over between threads takes
// its time: the two seconds between the cut and the bound are for that.
inline constexpr std::chrono::seconds kExitWaitForCommands{4};
inline constexpr std::chrono::seconds kExitBound{6};
inline constexpr std::chrono::milliseconds kExitWaitForAnswers{500};

// How long the window's exit waits, within the bound, for an update download or installation
// under way to end. A download ends at once; an installation that has begun swapping the install
// tree is let finish.
inline constexpr std::chrono::seconds kExitWaitForUpdater{3};

// How long the program may take to end after a signal asked it to: the exit above ends well within
// it; past it the process ends regardless. Further signals meanwhile do not cut the exit short.
inline constexpr std::chrono::seconds kExitCleanupLimit{7};

// The exit's first step, before it waits for the commands that write the user's files: connect
// attempts end as cancelled (a routing reload under way goes on) and the refresh of rule sets that
// a connect started beside itself stops.
void stop_connection_work_for_exit(AppContext& app);

// The exit's step once its wait for the calls under way has run out: the routing changes still
// verifying answer that the quit cut them short, and none starts a reload from now on.
void cut_routing_changes_for_exit(AppContext& app);

// The clean-up: every connect attempt, a routing reload's too, is superseded, and once it has let
// go of the connection (or at `deadline`), the engine stops and the desktop's proxy is put back.
// Never fails: whatever goes wrong is ignored, the program still ends.
void run_exit_handler(AppContext& app, std::chrono::steady_clock::time_point deadline);

}  // namespace kavro
