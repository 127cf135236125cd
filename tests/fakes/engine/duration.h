// Durations as the engine's options read them: Go's time.ParseDuration, with the engine's extra
// unit "d" (days). Pure functions; any thread may call them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace standin {

// The duration a text names, or none where the engine refuses it ("time: invalid duration"): an
// empty text, a number without its unit (other than "0"), an unknown unit, or a value beyond what
// a signed 64-bit count of nanoseconds holds.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace standin
