#include "platform/opener.h"

#include <algorithm>

namespace kavro {

std::filesystem::path BrowserOpener::default_program() {
    return "/usr/bin/xdg-open";
}

BrowserOpener::BrowserOpener(std::filesystem::path program) : program_(std::move(program)) {}

Result<void> BrowserOpener::open(const std::string& address) {
    SpawnOptions options;
    options.program = program_;
    options.args = {address};
    auto child = ChildProcess::spawn(options);
    if (!child) return std::move(child).error();

    // The opener hands the address to the browser and ends; nobody waits for it, but it must
    // not linger as a zombie, so finished ones are collected here.
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [](ChildProcess& c) { return c.try_wait().has_value(); });
    running_.push_back(std::move(*child));
    return ok();
}

}  // namespace kavro
