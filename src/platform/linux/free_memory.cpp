#include "platform/free_memory.h"

#include <malloc.h>

#include <atomic>

namespace kavro {

namespace {

// The calls waiting for the running trim, itself included; 0 when none runs.
std::atomic<int> asked{0};

}  // namespace

void return_free_memory() {
    if (asked.fetch_add(1) != 0) return;
    for (;;) {
        // Every pool of the allocator, not only the main heap, and the free pages in the middle of
        // each as well as at its top.
        (void)::malloc_trim(0);
        int alone = 1;
        if (asked.compare_exchange_strong(alone, 0)) return;
        // Asked again meanwhile: one more round covers every such call.
        asked.store(1);
    }
}

}  // namespace kavro
