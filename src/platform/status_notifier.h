// The tray icon as a StatusNotifierItem on the session bus, with its menu exported as a dbusmenu,
// so that any StatusNotifierItem host (KDE Plasma, GNOME with the AppIndicator extension, the
// trays of wlroots bars, XFCE's and others) shows it. The icon registers with the host whenever one
// is there: at creation, when a host appears later, and again after a host restarts. A host that
// refuses the registration (a watcher that owns its name a moment before it serves its object
// answers UnknownObject, and that moment may be long on a busy machine) is asked again, every 5 s
// at the longest, for as long as it owns its name, and at once whenever it announces a host. A
// watcher without a host (IsStatusNotifierHostRegistered false) holds the icon but shows nothing;
// that is asked of the watcher again whenever a host comes or goes, as the watcher's signals or
// the bus's word on the hosts' names tell it (some watchers say nothing when a host ends).
//
// Everything here runs on the thread that created the tray (the main thread with its main loop).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

struct TrayMenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct TrayIconSetup {
    std::string id;     // the item's Id: the program's package name
    std::string title;  // the item's Title and its tooltip's title
    // A name of the desktop's icon theme, and a folder the host also searches for it (the icon of
    // a program that is not installed); an empty folder adds none.
    std::string icon_name;
    std::string icon_theme_path;
    std::vector<TrayMenuEntry> entries;  // in menu order

    std::function<void(std::string_view entry_id)> on_entry;  // a menu entry was clicked
    std::function<void()> on_activate;                        // the icon was clicked (primary)
    std::function<void(bool shown)> on_shown_changed;         // a host took the icon, or lost it
};

class StatusNotifierTray {
  public:
    // Exports the icon and its menu and watches for a host. Never fails: without a session bus or
    // a host the icon is only not shown, and one line on standard error says so.
    static std::shared_ptr<StatusNotifierTray> create(TrayIconSetup setup);

    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;
    ~StatusNotifierTray();

    // A new label reaches the host at once; an unknown id changes nothing.
    void set_label(std::string_view entry_id, std::string_view label);
    // The menu's text direction (the dbusmenu's TextDirection), for right-to-left languages.
    void set_right_to_left(bool right_to_left);

    // A watcher holds the icon and says a host that draws it is registered with it.
    bool shown() const;

    struct Impl;

  private:
    explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The well-known name of the hosts' registry on the session bus.
inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
// Where the icon and its menu live on our connection.
inline constexpr std::string_view kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";

}  // namespace kavro
