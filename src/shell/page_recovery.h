// The window's page when its web process ends: how often the window host loads it again, what
// closing the window does while no page hears the close, and the sentence the window shows in the
// page's place when the page cannot come back. Plain rules and texts, without GTK or WebKit.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// How often the page is loaded again: at most kReloadLimit times within kReloadWindow. A page
// whose web process ends more often than that (it runs out of memory at every start, or takes
// WebKit down every time) is given up until `reset`.
class PageRecovery {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kReloadLimit = 3;
    static constexpr std::chrono::seconds kReloadWindow{60};

    // At an end of the page's web process: true when the page is to be loaded again (counted),
    // false when it has been given up.
    bool may_reload(Clock::time_point now);
    bool given_up() const { return given_up_; }
    // Reloads counted within the window, as of the last may_reload.
    int recent_reloads() const { return static_cast<int>(reloads_.size()); }
    // The page may come back again as if it had never ended (the user asks for the window anew).
    void reset();

  private:
    std::deque<Clock::time_point> reloads_;
    bool given_up_ = false;
};

// What the user chose for closing the window, as the page remembers it.
enum class CloseChoice { tray, minimize, exit };

// The page's name of a remembered choice; none for anything else (nothing remembered).
std::optional<CloseChoice> close_choice_named(std::string_view name);

// What a close of the window (its close button, the window manager's close, Alt+F4) does.
enum class CloseAction {
    ask_page,       // the page hears "close-requested" and follows the user's choice itself
    wait_for_page,  // the page is on its way: it hears the close once it listens
    hide_to_tray,
    minimize,
    exit,
};

struct CloseSituation {
    // The page listens to "close-requested" now.
    bool page_listens = false;
    // The page has been given up: no page will listen again.
    bool page_given_up = false;
    // The choice the page last said it remembers.
    std::optional<CloseChoice> choice;
    // A tray host shows the program's icon, from which a hidden window comes back.
    bool tray_shown = false;
};

// A page that listens decides, as it always does. Without one the user's remembered choice holds,
// as the page would follow it: "tray" hides the window while a tray can bring it back and
// minimises it otherwise. Without a remembered choice the close waits for a page on its way, so
// that the user is asked; with no page to come, the close ends the program, which nothing else on
// the desktop could do for a window that shows no page.
CloseAction close_action(const CloseSituation& situation);

// The window's sentence when its page cannot come back, in the page's language `lang` (a code as
// the page names it to the tray); English for a language without one.
std::string_view page_lost_message(std::string_view lang);

// The page's language code for the first of the system's locale names (as "de_DE.UTF-8", "zh_TW",
// "C") that one of the sentences is written for; empty when none is.
std::string language_of_locales(const std::vector<std::string>& locale_names);

}  // namespace kavro
