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
inline constexpr std::string_view kLogonSetupFailed = "Windows 开机启动设置失败。";
inline constexpr std::string_view kPortableCopyRefused =
    "便携版位于普通用户可写目录，出于安全保护不支持注册最高权限开机自启；请使用 MSI 安装版安装至 Program "
    "Files 后开启。";

// Where an installed program lives: folders that only the administrator can write to.
std::vector<std::filesystem::path> default_install_locations();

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
