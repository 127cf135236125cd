// Files and folders that the program can prove its own: a real folder (never a link) of the user
// the program runs as, held with an exclusive lock while the program works in it, so that a second
// program that finds it knows it is in use. The lock ends with the process however it ends, so a
// folder left by a process that was killed is free to be removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "util/result.h"

namespace kavro {

class DirectoryLock {
  public:
    DirectoryLock() = default;

    // Locks `dir`, waiting for another holder to let go. Refuses a link and anything but a folder
    // of the running user.
    static Result<DirectoryLock> acquire(const std::filesystem::path& dir);
    // The same without waiting: no value when `dir` is not such a folder or someone holds it.
    static std::optional<DirectoryLock> try_acquire(const std::filesystem::path& dir);

    bool held() const { return static_cast<bool>(fd_); }

  private:
    explicit DirectoryLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

// A regular file (not a link) of the running user.
bool is_own_regular_file(const std::filesystem::path& path);
// A folder (not a link) of the running user.
bool is_own_directory(const std::filesystem::path& path);

// Removes `dir` only when it holds nothing (a folder made a moment before its owner was killed).
void remove_if_empty(const std::filesystem::path& dir);

// The bytes an ordinary user may still write on the file system that holds `dir`.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir);

}  // namespace kavro
