/*
 * Keeps a second instance out with an exclusive flock on a named file, held as long as the
 * InstanceLock owns its descriptor. Closing the descriptor releases the lock, so it also ends with
 * the process, while the file itself stays behind.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace kavro {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& dir, std::string_view name) {
    // Close-on-exec: an engine started later must not keep holding the lock after the program is gone.
    const std::filesystem::path path = dir / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(system_error_text(errno));
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which becomes
    // kInstanceLockHeld so that callers can tell it from real errors.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return fail(std::string(kInstanceLockHeld));
        return fail(system_error_text(err));
    }
    return InstanceLock(fd);
}

}  // namespace kavro
