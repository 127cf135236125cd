// One process at a time on a data directory: two that wrote the same files would undo each
// other's saves.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kavro {

// Held while the object lives (and by nobody once the process has gone, however it went).
class InstanceLock {
  public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock file `name` in `dir` (created 0600, never through a link) without waiting.
    // Fails with kInstanceLockHeld when another process holds it, else with the system's text.
    static Result<InstanceLock> acquire(const std::filesystem::path& dir, std::string_view name);

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

inline constexpr std::string_view kInstanceLockHeld = "held by another process";

}  // namespace kavro
