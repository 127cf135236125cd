// What the native commands need of the host that shows the page: the window host of the program,
// or the headless host of the command harness.
#pragma once

#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

class ModeWindow;

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Sends an event to every listener of the page. Any thread; a JSON null means no payload.
    virtual void emit_event(std::string_view name, const Json& payload) = 0;

    // Window operations on the main window. Called on the main thread; a failure carries the
    // host's own message.
    virtual Result<void> hide_main_window() = 0;
    virtual Result<void> minimize_main_window() = 0;
    // A tray host shows the program's tray icon now, so that a hidden window can be brought back
    // from it. Main thread; a host without a tray answers false.
    virtual bool tray_available() { return false; }

    // Asks the host to leave its event loop and end the program with `code` after the exit
    // handler has run. Any thread; returns at once.
    virtual void request_exit(int code) = 0;

    // The language the page shows, as it names it for the tray: what the host shows of its own,
    // where the page cannot, follows it. Main thread.
    virtual void set_page_language(std::string_view) {}

    // The main window's size, position and keep-on-top operations of mini mode (main thread);
    // null when the host shows no window.
    virtual ModeWindow* mode_window() { return nullptr; }
};

}  // namespace kavro
