// The main window's two sizes (the full window and the mini bar that stays on top) and the tray
// entries' labels in the page's language. The window and tray calls go through the window host;
// everything here that needs no window is plain data and arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

// Logical (device-independent) pixels.
struct LogicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// Physical pixels.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// The whole monitor (not its work area), physical pixels.
struct MonitorArea {
    PhysicalPosition position;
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
PhysicalPosition clamp_to_monitor(PhysicalPosition position, PhysicalSize outer_size, const MonitorArea& monitor);

struct TrayLabels {
    std::string_view show;
    std::string_view quit;
    bool operator==(const TrayLabels&) const = default;
};

// Trims Unicode white space and lower-cases ASCII letters; other characters are kept.
std::string normalize_language_code(std::string_view lang);

// The labels of the two tray entries for a language code (English for every unknown code).
TrayLabels tray_labels_for(std::string_view lang);

// The labels the entries get at start-up.
TrayLabels default_tray_labels();

}  // namespace kavro
