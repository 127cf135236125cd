/*
 * Fills a buffer from the kernel's random source, going on after short reads and interrupted
 * calls, and returns 0 when it is full or the errno.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kavro {

std::uint32_t fill_system_random(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<std::uint32_t>(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace kavro
