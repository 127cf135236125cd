#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace kavro {

Result<void> secure_private_directory(const std::filesystem::path& dir, const std::string& probe_name) {
    if (auto made = create_private_directories(dir); !made) return made;

    // Everything below works on the opened directory itself, so a path swapped for a link in
    // between cannot redirect the permission change or the probe.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    auto give_up = [fd](int err) -> Result<void> {
        ::close(fd);
        return fail(system_error_text(err));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give_up(errno);
    if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) return give_up(errno);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return give_up(errno);

    int probe = ::openat(fd, probe_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (probe < 0) return give_up(errno);
    ::close(probe);
    ::unlinkat(fd, probe_name.c_str(), 0);
    ::close(fd);
    return ok();
}

}  // namespace kavro
