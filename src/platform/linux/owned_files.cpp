/*
 * Answers ownership questions about files and folders of the running user and locks a folder
 * between programs. Both ways of locking open the folder through `open_own_directory` and put the
 * `flock` on that descriptor, which the `DirectoryLock` then holds.
 */
#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace kavro {
namespace {

// The folder's descriptor, opened without following a link, when it is one of the running user.
Result<FileDescriptor> open_own_directory(const std::filesystem::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(system_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return fail(system_error_text(EPERM));
    return fd;
}

// `lstat` looks at a link itself, so a link to an own file or folder counts as neither.
bool own(const std::filesystem::path& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid();
}

}  // namespace

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& dir) {
    auto fd = open_own_directory(dir);
    if (!fd) return std::move(fd).error();
    // A signal may interrupt the wait for another holder; only then is the lock asked for again.
    while (::flock(fd->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(system_error_text(errno));
    }
    return DirectoryLock(std::move(*fd));
}

std::optional<DirectoryLock> DirectoryLock::try_acquire(const std::filesystem::path& dir) {
    auto fd = open_own_directory(dir);
    // A lock held elsewhere and a folder that cannot be opened both give an empty result.
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return DirectoryLock(std::move(*fd));
}

bool is_own_regular_file(const std::filesystem::path& path) {
    return own(path, S_IFREG);
}

bool is_own_directory(const std::filesystem::path& path) {
    return own(path, S_IFDIR);
}

void remove_if_empty(const std::filesystem::path& dir) {
    ::rmdir(dir.c_str());
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    // Widened before multiplying: 1000 available blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace kavro
