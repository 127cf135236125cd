// File primitives whose failures must carry the system's own error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kavro {

// Creates or truncates `path` with permission bits `mode` (for a new file), writes `bytes` and
// flushes them to the disk. A link at `path` is refused, never written through.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode = 0600);

// A new file beside `target` (same directory) under a name nobody else has (".<target's name>.tmp-"
// and twelve random letters), created exclusively and never through a link, holding `bytes`
// flushed to the disk. Answers its path; nothing is left behind on failure.
Result<std::filesystem::path> write_unique_temporary(const std::filesystem::path& target,
                                                     std::string_view bytes, unsigned mode = 0600);

// Replaces `target` with `bytes` as one step: a unique temporary beside it, flushed, renamed over
// it, the directory flushed. A reader sees the old or the new file, whole; a link at `target` is
// replaced, never followed; the temporary never outlives a failure.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     unsigned mode = 0600);

// The same for a file of the user's own that the program edits, not one of its own: the file keeps
// the permission bits it had, whatever the umask (`mode` for a new file).
Result<void> replace_users_file(const std::filesystem::path& target, std::string_view bytes,
                                unsigned mode = 0600);

// Whether `file_name` is one of the temporaries above.
bool is_temporary_file_name(std::string_view file_name);

// Deletes the temporaries directly inside `dir` that a process ended mid-write left behind.
void remove_stale_temporaries(const std::filesystem::path& dir);

// Creates `dir` with its missing parents, each new one and `dir` itself readable by the running
// user alone (0700).
Result<void> create_private_directories(const std::filesystem::path& dir);

// Creates the directory `dir` (its parent must exist) readable by the running user alone (0700),
// or takes the directory already there, whose mode is then narrowed to 0700 where the user may.
// A link at `dir` is refused, never followed: what the program writes into its own folders stays
// inside the folder the caller named.
Result<void> create_private_directory(const std::filesystem::path& dir);

// The whole content of a regular file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Swaps two existing paths (files or directories) in one step: each name then shows what the
// other showed, and no moment exists where either name is missing.
Result<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the current user may create and remove entries in the directory `dir`.
bool user_can_write_directory(const std::filesystem::path& dir);

// Replaces the running program with `program` (argument vector `args`, the environment kept),
// which inherits no descriptor but standard input, output and error. Answers only when that fails.
Result<void> replace_process_image(const std::filesystem::path& program,
                                   const std::vector<std::string>& args);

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
// The same, refused with kFileTooLarge (nothing read) past `limit` bytes.
inline constexpr std::string_view kFileTooLarge = "File too large";
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit);

// One read of a regular file that tells what the file is from what stopped the read: a file that
// is not there, or holds more than `limit` bytes, is something about the file; any other failure
// (too many open files, an I/O error, a permission refused, not a regular file) is the system's
// and says nothing about what the file holds.
struct FileRead {
    enum class Outcome { read, missing, too_large, failed };
    Outcome outcome = Outcome::failed;
    std::string bytes;  // `read`: the whole content
    std::string error;  // `failed`: the system's text
};
FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The whole content of the regular file `path`, refused when `path` itself is a link.
Result<std::string> read_file_no_follow(const std::filesystem::path& path);

// A descriptor this program owns, closed with the object.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A new, empty file `name` in the directory `dir`, open for writing (0600), made relative to that
// directory in place of whatever had the name: a link, or a second name of another file, is
// removed, never written or emptied through. The one opening of an engine's log, whose descriptor
// the engine is then handed.
Result<FileDescriptor> create_output_file(const std::filesystem::path& dir, std::string_view name);

// The text of a system error number, as the system words it ("No such file or directory").
std::string system_error_text(int error_number);

}  // namespace kavro
