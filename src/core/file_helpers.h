// Small helpers the features share: the atomic JSON save, times as text and as Unix seconds, the
// one-line text of an error with its causes, and the error-text conversions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "util/json.h"
#include "util/result.h"

namespace kavro {

// `path` with its extension replaced by "tmp" ("custom-routing.json" -> "custom-routing.tmp";
// a name without an extension gets ".tmp" added): the fixed temporary name of earlier editions,
// which start-up clears away when a crash left one.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Creates the parent directories (0700), writes `value` as pretty JSON (two spaces, no final line
// break) to a unique temporary file beside `path` and renames it over `path` (0600). A reader sees
// the old or the new file, whole; no temporary stays behind.
Result<void> write_json_atomically(const std::filesystem::path& path, const Json& value);
Result<void> write_json_atomically(const std::filesystem::path& path, const OrderedJson& value);

// RFC 3339 in UTC; the fraction of the second only when it is not zero, without trailing zeros.
// A date past the year 9999 gives the Unix seconds as digits instead.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// Whole seconds since 1970-01-01T00:00:00Z; 0 for a clock set earlier.
std::uint64_t unix_now_seconds();

// A settings file larger than this is unreadable: no settings of the program come near it, and
// reading one of tens of megabytes would stall every command that needs it.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// One read of a settings file (at most kMaxSettingsFileBytes). Only what the file holds can make
// it unusable: text that does not parse, or too much of it (`too_large`). A read that the system
// could not do (`failed`: too many open files, an I/O error, a refused permission) says nothing
// about the file: it stays where it is, and nothing may be saved over it until it has been read.
FileRead read_settings_file(const std::filesystem::path& file);

// Moves a settings file whose content is unusable out of the way ("<name>.unreadable-<seconds>",
// with "-<n>" added while that name is taken), so that the defaults saved later do not destroy what
// it may still hold for a person to recover. False when the file is still there.
bool keep_unreadable_file(const std::filesystem::path& file);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// The error's message and at most four of its causes, joined by "：", cut to 320 characters
// (Unicode scalar values).
std::string error_chain_text(const Error& error);

// The first `count` characters (Unicode scalar values) of `text`.
std::string cut_to_characters(std::string_view text, std::size_t count);

std::string io_error_text(const std::error_code& ec);
std::string checkout_open_error(std::string_view system_text);
std::string batch_core_start_error(std::string_view system_text);

}  // namespace kavro
