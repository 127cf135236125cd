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

class AppContext;

inline constexpr std::string_view kSystemProxyBackupFile = "windows-proxy-backup.json";
// On KDE Plasma, the keys of kioslaverc's "Proxy Settings" group that the switch changes, with the
// same rules, save for what the user's files may do meanwhile: the restore puts the keys back in
// the file the switch changed and in the one kioslaverc leads to by then, each only while it still
// points at the engine, and keeps everything else that changed in them. When neither does any more
// (the file is gone, or the user set another proxy), the backup goes with a line in the log, so
// that it never holds up a later switch; a switch that finds a backup restores from it first.
inline constexpr std::string_view kPlasmaProxyBackupFile = "plasma-proxy-backup.json";

// Switches the system proxy on for the engine's mixed inbound at 127.0.0.1:`port`. The backup goes
// to the application's data directory, or to `dir` without an application. Called by the engine
// start in system-proxy mode once the engine is verified.
Result<void> enable_system_proxy(const AppContext* app, const std::filesystem::path& dir, std::uint16_t port);

// Puts the user's values back from the backup, if there is one; never reports. With an
// application: `restore_system_proxy_at_startup`, `dir` unused.
void restore_system_proxy(const AppContext* app, const std::filesystem::path& dir);
// Restores from the backup in the application's data directory (nothing when that cannot be
// resolved). Start-up runs it first, so that a crash never leaves the proxy pointing nowhere.
void restore_system_proxy_at_startup(const AppContext& app);

// The steps in a given directory. Points the system proxy at 127.0.0.1:`port`, after saving the user's values
// in the backup file of `dir` unless one is there already. When a step fails, whatever was changed is put
// back at once from the backup.
Result<void> enable_system_proxy_in_dir(const std::filesystem::path& dir, std::uint16_t port);

// Puts back the values of the backup file in `dir`, if there is one. Reports nothing.
void restore_system_proxy_in_dir(const std::filesystem::path& dir);

// The same on a given settings store.
Result<void> enable_system_proxy_with(DesktopProxySettings& settings, const std::filesystem::path& dir,
                                      std::uint16_t port);
void restore_system_proxy_with(DesktopProxySettings& settings, const std::filesystem::path& dir);

// What enable sets: the proxy for plain, TLS and SOCKS traffic at 127.0.0.1:`port` (the mixed
// inbound answers all three), no auto-configuration address, and as the hosts reached without the
// proxy the user's own (`users_ignore_hosts`, as saved) followed by the local addresses they lack.
DesktopProxyValues system_proxy_values(std::uint16_t port,
                                       const std::vector<std::string>& users_ignore_hosts);

// The backup file's content: one compact JSON object, no line break at the end.
std::string backup_text(const DesktopProxyValues& values);
// Reads a backup leniently: a member that is missing or of another type takes its empty value
// (mode "none", empty host, port 0, no hosts, use-same-proxy true), and a text that is not a JSON
// object gives the proxy switched off with every value empty.
DesktopProxyValues parse_backup(std::string_view text);

}  // namespace kavro
