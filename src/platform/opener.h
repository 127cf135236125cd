// Hands an address to the user's default browser.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/result.h"

namespace kavro {

class BrowserOpener {
public:
    // The desktop's own opener program.
    static std::filesystem::path default_program();

    explicit BrowserOpener(std::filesystem::path program = default_program());
    BrowserOpener(const BrowserOpener&) = delete;
    BrowserOpener& operator=(const BrowserOpener&) = delete;

    // Starts the opener with `address` as its only argument and does not wait for it. Fails with
    // the system's text when the program cannot be started.
    Result<void> open(const std::string& address);

    const std::filesystem::path& program() const { return program_; }

private:
    std::filesystem::path program_;
    // Openers still running; those that have ended are reaped at the next start.
    std::mutex mutex_;
    std::vector<ChildProcess> running_;
};

}  // namespace kavro
