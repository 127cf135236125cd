/*
 * Replaces getaddrinfo for this program and parks lookups of chosen names on a condition variable.
 * One mutex guards the number of parked lookups and a round number. The test side reads or awaits
 * the count, and a release advances the round, which frees the lookups parked until then.
 */
#include "hanging_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace kavro::test {
namespace {

std::mutex mutex;
std::condition_variable changed;
int held = 0;
unsigned long long round = 0;

bool hangs(const char* node) {
    if (node == nullptr) return false;
    const std::string_view name(node);
    constexpr std::string_view suffix = ".hangs.test";
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

int hanging_lookups() {
    std::lock_guard lock(mutex);
    return held;
}

bool wait_for_hanging_lookups(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return held == count; });
}

void release_hanging_lookups() {
    std::lock_guard lock(mutex);
    ++round;
    changed.notify_all();
}

}  // namespace kavro::test

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) noexcept {
    using namespace kavro::test;
    if (hangs(node)) {
        std::unique_lock lock(mutex);
        // Waiting for the round to differ from this one ignores stray wake-ups and lets a lookup
        // begun after a release park anew.
        const unsigned long long mine = round;
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return round != mine; });
        --held;
        changed.notify_all();
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT looks past this definition, so the call does not come back here.
    static const auto system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return system_lookup(node, service, hints, result);
}
