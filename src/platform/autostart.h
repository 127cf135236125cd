// Programs that the desktop session starts when the user logs on, one named entry each.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kavro {

class AutostartEntries {
public:
    // `dir` is the per-user folder of such entries.
    explicit AutostartEntries(std::filesystem::path dir);

    // The folder of the current user's session (XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
    static Result<std::filesystem::path> user_folder();

    bool exists(std::string_view name) const;
    // Creates or replaces the entry `name`, starting `program` without arguments.
    Result<void> create(std::string_view name, const std::filesystem::path& program);
    // Fails with the system's text, also when there is no such entry.
    Result<void> remove(std::string_view name);

    std::filesystem::path entry_path(std::string_view name) const;

private:
    std::filesystem::path dir_;
};

// The Exec value that starts `program` with no arguments, quoted and escaped so that blanks,
// quotes, dollar signs, percent signs and backslashes reach the program path unchanged.
std::string desktop_exec_value(const std::filesystem::path& program);

}  // namespace kavro
