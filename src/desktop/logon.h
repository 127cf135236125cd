// Launch at logon: an entry of the desktop session's autostart folder starts the program when the
// user logs on. The entry is named after the application identifier, as the program's desktop
// entry is. Entries under the names of earlier editions still count when they start this copy,
// and are removed whenever the setting changes.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "platform/autostart.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kLogonEntryName = kAppIdentifier;
inline constexpr std::array<std::string_view, 2> kLegacyLogonEntryNames = {"KAVRO", "TikoAccelerator"};
// What the entry shows in the session's settings: the product and its icon in the icon theme.
inline constexpr std::string_view kLogonEntryTitle = "KAVRO";
inline constexpr std::string_view kLogonEntryIcon = "kavro";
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

// True when the entry of this edition or of an earlier one starts `executable`
// (`get_startup_enabled`): an entry that starts another copy of the program does not count.
bool startup_task_exists(const AutostartEntries& entries, const std::filesystem::path& executable);

// Creates the entry (only for an installed program) or removes it; the legacy entries go either way.
Result<void> set_startup_enabled(LogonSetup& setup, bool enabled);

// True when `executable` (resolved to its canonical path when possible) lies inside one of the
// locations; a location matches only up to a path separator.
bool install_location_allows(const std::filesystem::path& executable,
                             const std::vector<std::filesystem::path>& locations);

}  // namespace kavro
