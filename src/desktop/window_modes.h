// The main window's two sizes (the full window and the mini bar that stays on top) and the tray
// entries' labels in the page's language. The window and tray calls go through the window host;
// everything here that needs no window is plain data and arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_state.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

// Logical (device-independent) pixels.
struct LogicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// Positions are physical pixels (`WindowPosition`).
struct PhysicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// The whole monitor (not its work area), physical pixels.
struct MonitorArea {
    WindowPosition position;
    PhysicalSize size;
};

struct WindowGeometry {
    LogicalSize min_size;
    std::optional<LogicalSize> max_size;
    LogicalSize size;
};

// Mini bar (expanded or not) and full window.
WindowGeometry mini_geometry(bool expanded);
WindowGeometry full_geometry();

// Where the full window goes so that it stays on its monitor: each axis is kept as it is when the
// window is larger than the monitor on that axis, else pushed inside the monitor's edges.
WindowPosition clamp_to_monitor(WindowPosition position, PhysicalSize outer_size, const MonitorArea& monitor);

// The main window as mini mode changes it. Called on the main thread; every operation may fail
// with the host's own message.
class ModeWindow {
  public:
    virtual ~ModeWindow() = default;
    // Top-left corner of the frame, and the frame's size, physical pixels.
    virtual Result<WindowPosition> outer_position() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    // The monitor that holds the window, if any.
    virtual std::optional<MonitorArea> current_monitor() = 0;
    virtual Result<void> set_min_size(std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_max_size(std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_size(LogicalSize size) = 0;
    virtual Result<void> set_position(WindowPosition position) = 0;
    virtual Result<void> set_always_on_top(bool on_top) = 0;
};

inline constexpr std::string_view kWindowStateUnavailable = "窗口状态不可用。";

// Body of `set_mini_mode`: the bar (mini) or the full window, remembering where the full window
// stood and bringing it back there, kept on its monitor. `window` may be null for a host that
// shows no window: its reads then fail and its changes have nothing to do.
Result<void> set_mini_mode_window(ModeWindow* window, DesktopState& state, bool mini, bool expanded,
                                  bool always_on_top);

// Body of `set_tray_language`: relabels the two tray entries and gives the menu the language's
// text direction. Never fails.
void set_tray_language(DesktopState& state, std::string_view lang);

struct TrayLabels {
    std::string_view show;
    std::string_view quit;
    bool right_to_left = false;  // the language is written right to left (Arabic, Persian)
    bool operator==(const TrayLabels&) const = default;
};

// Trims Unicode white space and lower-cases ASCII letters; other characters are kept.
std::string normalize_language_code(std::string_view lang);

// The labels of the two tray entries for a language code (English for every unknown code).
TrayLabels tray_labels_for(std::string_view lang);

// The labels the entries get at start-up.
TrayLabels default_tray_labels();

}  // namespace kavro
