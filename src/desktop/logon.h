// Launch at logon: an entry of the desktop session's autostart folder starts the program when the
// user logs on. An entry under the name of earlier editions still counts as present and is
// removed whenever the setting changes.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/autostart.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kLogonEntryName = "KAVRO";
inline constexpr std::string_view kLegacyLogonEntryName = "TikoAccelerator";
inline constexpr std::string_view kLogonSetupFailed = "开机启动设置失败。";
inline constexpr std::string_view kPortableCopyRefused =
    "从构建目录运行的 KAVRO 不支持开机启动；请先按 README 安装后再开启。";

// Where a packaged program lives: folders that only the administrator can write to.
std::vector<std::filesystem::path> default_install_locations();

// True when `executable` (resolved to its canonical path when possible) is an installed copy:
// <prefix>/bin/kavro beside its resources in <prefix>/lib/kavro, under any prefix. The autostart
// entry runs as the user who set it, so a prefix the user can write to is as safe as any other;
// only a copy run from its build tree, which a rebuild replaces, is refused.
bool installed_layout(const std::filesystem::path& executable);

struct LogonSetup {
    AutostartEntries& entries;
    std::function<Result<std::filesystem::path>()> executable_path;
    std::vector<std::filesystem::path> install_locations;
};

// True when the entry of this edition or of an earlier one exists (`get_startup_enabled`).
bool startup_task_exists(const AutostartEntries& entries);

// Creates the entry (only for an installed program) or removes it; the legacy entry goes either way.
Result<void> set_startup_enabled(LogonSetup& setup, bool enabled);

// True when `executable` (resolved to its canonical path when possible) lies inside one of the
// locations; a location matches only up to a path separator.
bool install_location_allows(const std::filesystem::path& executable,
                             const std::vector<std::filesystem::path>& locations);

}  // namespace kavro
