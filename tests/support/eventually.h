// Waiting in a test for something another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kavro::testing {

// Whether `done` comes true within `limit`, asked every `every`.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace kavro::testing
