// Programs that the desktop session starts when the user logs on, one named entry each, written
// as the Desktop Entry and Autostart specifications say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

// What an entry shows and starts.
struct AutostartEntry {
    std::string name;               // the Name the session's settings show
    std::filesystem::path program;  // started without arguments
    std::string icon;               // a name of the icon theme
};

class AutostartEntries {
  public:
    // `dir` is the per-user folder of such entries.
    explicit AutostartEntries(std::filesystem::path dir);

    // The folder of the current user's session (XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
    static Result<std::filesystem::path> user_folder();

    bool exists(std::string_view name) const;
    // True when the entry `name` is there, is neither hidden nor switched off, and starts
    // `program` (both resolved to their canonical paths where they can be).
    bool starts(std::string_view name, const std::filesystem::path& program) const;
    // Creates or replaces the entry `name` (the file name without ".desktop").
    Result<void> create(std::string_view name, const AutostartEntry& entry);
    // Fails with the system's text, also when there is no such entry.
    Result<void> remove(std::string_view name);

    std::filesystem::path entry_path(std::string_view name) const;

  private:
    std::filesystem::path dir_;
};

// The Exec value that starts `program` with no arguments: quoted and escaped so that blanks,
// quotes, dollar signs, percent signs and backslashes reach the program path unchanged. A path
// with a percent sign is started through /usr/bin/env, since GLib looks for the Exec key's first
// word as it stands, before "%%" becomes "%", and would not load the entry at all.
std::string desktop_exec_value(const std::filesystem::path& program);

// A text as a string value of a desktop entry (backslashes and control characters escaped).
std::string desktop_string_value(std::string_view text);

// The program an Exec value (its string escapes already undone) starts: field codes expanded as
// a launcher does ("%%" to "%", the others dropped), the arguments split by the Exec key's
// quoting rules, and an /usr/bin/env in front (with its variable assignments) skipped. No value
// for an empty or badly quoted value.
std::optional<std::filesystem::path> desktop_exec_program(std::string_view exec);

}  // namespace kavro
