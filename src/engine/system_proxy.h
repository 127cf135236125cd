// The user's system proxy in system-proxy mode: pointed at the engine's local mixed inbound while
// a connection lasts, and put back exactly as it was afterwards.
//
// The backup file "windows-proxy-backup.json" in the data directory is the one source of truth:
// it is written once, before the first change, and while it exists its values are the user's own.
// Every restore that finds it puts those values back and deletes it; a restore that cannot put
// every value back keeps it, so that the next restore (disconnect, a status query that finds the
// engine ended, the next start-up) tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_proxy.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kSystemProxyBackupFile = "windows-proxy-backup.json";

// Points the system proxy at 127.0.0.1:`port`, after saving the user's values in the backup file
// of `dir` unless one is there already. When a step fails, whatever was changed is put back at
// once from the backup.
Result<void> enable_system_proxy_in_dir(const std::filesystem::path& dir, std::uint16_t port);

// Puts back the values of the backup file in `dir`, if there is one. Reports nothing.
void restore_system_proxy_in_dir(const std::filesystem::path& dir);

// The same on a given settings store.
Result<void> enable_system_proxy_with(DesktopProxySettings& settings, const std::filesystem::path& dir,
                                      std::uint16_t port);
void restore_system_proxy_with(DesktopProxySettings& settings, const std::filesystem::path& dir);

// What enable sets: the proxy for plain and TLS traffic at 127.0.0.1:`port`, with the local
// addresses left out.
DesktopProxyValues system_proxy_values(std::uint16_t port);

// The backup file's content: one compact JSON object, no line break at the end.
std::string backup_text(const DesktopProxyValues& values);
// Reads a backup leniently: a member that is missing or of another type takes its empty value
// (mode "none", empty host, port 0, no hosts), and a text that is not a JSON object gives the
// proxy switched off with every value empty.
DesktopProxyValues parse_backup(std::string_view text);

}  // namespace kavro
