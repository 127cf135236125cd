#include "platform/file_capability.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"

namespace kavro {

namespace {

constexpr const char* kCapabilityAttribute = "security.capability";

std::uint32_t little_endian_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool file_grants_net_admin(const std::filesystem::path& program) {
    // The kernel keeps file capabilities in this attribute as little-endian struct vfs_cap_data:
    // a revision word with the effective flag, then (permitted, inheritable) pairs of 32 bits.
    unsigned char data[XATTR_CAPS_SZ_3];
    const ssize_t size = ::getxattr(program.c_str(), kCapabilityAttribute, data, sizeof data);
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

bool file_has_capabilities(const std::filesystem::path& file) {
    return ::getxattr(file.c_str(), kCapabilityAttribute, nullptr, 0) > 0;
}

bool process_can_set_file_capabilities() {
    // The kernel's own interface (what libcap wraps): version 3 gives two 32-bit words per set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    static_assert(CAP_SETFCAP < 64);
    return (data[CAP_SETFCAP / 32].effective & (1u << (CAP_SETFCAP % 32))) != 0;
}

Result<void> copy_file_capabilities(const std::filesystem::path& from, const std::filesystem::path& to) {
    unsigned char data[XATTR_CAPS_SZ_3];
    const ssize_t size = ::lgetxattr(from.c_str(), kCapabilityAttribute, data, sizeof data);
    if (size < 0) return fail(system_error_text(errno));
    // Neither name may be a link: the attribute goes on the file itself.
    if (::lsetxattr(to.c_str(), kCapabilityAttribute, data, static_cast<std::size_t>(size), 0) != 0)
        return fail(system_error_text(errno));
    return ok();
}

}  // namespace kavro
