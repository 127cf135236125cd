// File primitives whose failures must carry the system's own error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

// Creates or truncates `path` with permission bits `mode` (for a new file), writes `bytes` and
// flushes them to the disk, so that a rename afterwards never exposes half a file.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode = 0644);

// The whole content of a regular file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// What tells one state of a file from another without reading it: any write, replacement or change
// of its times gives another identity (the change time cannot be set back by a program).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (links followed).
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The text of a system error number, as the system words it ("No such file or directory").
std::string system_error_text(int error_number);

}  // namespace kavro
