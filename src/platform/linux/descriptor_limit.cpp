/*
 * Lifts the process's soft limit on open descriptors to its hard limit, and reports that limit
 * beside the number of descriptors now open.
 */
#include "platform/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace kavro {

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise is no failure: `limit` then keeps the old pair and the old soft limit is
        // answered. Zero means the limit could not be read.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<DescriptorUse> descriptor_use() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++entries;
    ::closedir(dir);
    // The directory's own descriptor is among the entries.
    return DescriptorUse{static_cast<std::uint64_t>(limit.rlim_cur), entries > 0 ? entries - 1 : 0};
}

}  // namespace kavro
