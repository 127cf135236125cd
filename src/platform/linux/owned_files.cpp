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
int open_own_directory(const std::filesystem::path& dir, int& error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        error = EPERM;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool own(const std::filesystem::path& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid();
}

}  // namespace

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& dir) {
    int error = 0;
    const int fd = open_own_directory(dir, error);
    if (fd < 0) return fail(system_error_text(error));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        ::close(fd);
        return fail(system_error_text(error));
    }
    return DirectoryLock(fd);
}

std::optional<DirectoryLock> DirectoryLock::try_acquire(const std::filesystem::path& dir) {
    int error = 0;
    const int fd = open_own_directory(dir, error);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return DirectoryLock(fd);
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
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace kavro
