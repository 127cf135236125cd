// A system resolver that never answers, for the names under "hangs.test": this test program's own
// getaddrinfo takes such a lookup and holds it until `release_hanging_lookups`; every other name
// goes to the C library's. libcurl's lookup threads and the program's own lookups call it alike.
#pragma once

#include <chrono>

namespace kavro::test {

// Lookups of such names that have started and not yet been let go.
int hanging_lookups();
// Waits until exactly `count` of them hang; false when `limit` passes first.
bool wait_for_hanging_lookups(int count, std::chrono::milliseconds limit);
// Lets every held lookup go, failing as a resolver that gave up does; later ones hang again.
void release_hanging_lookups();

}  // namespace kavro::test
