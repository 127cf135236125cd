#include "platform/file_capability.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace kavro {

namespace {

std::uint32_t little_endian_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool file_grants_net_admin(const std::filesystem::path& program) {
    // The kernel keeps file capabilities in this attribute as little-endian struct vfs_cap_data:
    // a revision word with the effective flag, then (permitted, inheritable) pairs of 32 bits.
    unsigned char data[XATTR_CAPS_SZ_3];
    const ssize_t size = ::getxattr(program.c_str(), "security.capability", data, sizeof data);
    if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_1)) return false;
    const std::uint32_t magic = little_endian_u32(data);
    const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
    const bool known = (revision == VFS_CAP_REVISION_1 && size == XATTR_CAPS_SZ_1) ||
                       (revision == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) ||
                       (revision == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3);
    if (!known || (magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return false;
    static_assert(CAP_NET_ADMIN < 32);
    const std::uint32_t permitted_low = little_endian_u32(data + 4);
    return (permitted_low & (1u << CAP_NET_ADMIN)) != 0;
}

bool can_execute(const std::filesystem::path& program) {
    return ::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace kavro
