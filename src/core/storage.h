// Protected files of the current user ("session.bin", "subscription.bin"), the one-time adoption
// of copies an earlier edition of the program left in its legacy folder, and the session token.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/protected_storage.h"
#include "util/result.h"

namespace kavro {

class AppContext;

inline constexpr std::string_view kSessionFileName = "session.bin";
inline constexpr std::string_view kProtectedStorageFailed = "安全存储操作失败。";
inline constexpr std::string_view kInvalidSessionToken = "登录状态格式无效。";
inline constexpr std::size_t kMaxSessionTokenBytes = 8192;

// The plain bytes of a protected file; none when it is missing, unreadable or not ours to open.
std::optional<std::string> read_protected_file(const ProtectedStorage& storage,
                                               const std::filesystem::path& path);

// Protects `plain` and writes it through a unique temporary file beside `path`.
// Fails with kProtectedStorageFailed (nothing written) or the I/O error's text (target untouched).
Result<void> write_protected_file(const ProtectedStorage& storage, const std::filesystem::path& path,
                                  std::string_view plain);

// `dir`/`name`, else the copy of that name in the legacy folder, adopted into `dir` (copied byte for
// byte) the first time it is found. After one adoption, or after `forgo_legacy_copy`, the legacy
// folder is never looked at again for that name, so a removed file stays removed.
std::optional<std::string> read_protected_file_with_migration(
    const ProtectedStorage& storage, const std::optional<std::filesystem::path>& legacy_dir,
    const std::filesystem::path& dir, std::string_view name);

// Records that the legacy copy of `name` must never be adopted into `dir`.
Result<void> forgo_legacy_copy(const std::filesystem::path& dir, std::string_view name);

// The record file behind the rule above.
std::filesystem::path legacy_adoption_record(const std::filesystem::path& dir, std::string_view name);

// The protected file `name` of the application data directory (with adoption); none when the
// directory or the user's key is not available.
std::optional<std::string> read_data_file_protected(const AppContext& app, std::string_view name);

// The session token stored in `dir`, when it is valid UTF-8.
std::optional<std::string> read_session_token(const AppContext& app, const std::filesystem::path& dir);

// The storage side of the session commands.
std::optional<std::string> get_session(const AppContext& app);
Result<void> set_session(const AppContext& app, std::string_view token);
Result<void> clear_session(const AppContext& app);

bool is_valid_utf8(std::string_view text);

}  // namespace kavro
