/*
 * Times kavro::parse_url on each entry of the input table and on one relative reference resolved
 * against a fixed base. Each result goes through DoNotOptimize, since the compiler could otherwise
 * drop a parse whose value is unused.
 */
#include <benchmark/benchmark.h>

#include "net/url.h"

namespace {

// Typical of what the program parses: subscription addresses, share links, probe endpoints.
const char* const kInputs[] = {
    "https://sub.example.com/api/v1/client/subscribe?token=0123456789abcdef0123456789abcdef",
    ("vless://8d3f2a0e-1b2c-4d5e-8f90-a1b2c3d4e5f6@edge.example.net:443?security=reality&sni=www.example.com"
     "&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG&type=tcp#%E9%A6%99%E6%B8%AF%2001"),
    "http://[2001:db8::1]:8080/generate_204",
    "https://\xE4\xB8\xAD\xE6\x96\x87.example/path/../to/./page?q=1#top",
};

void BM_ParseUrl(benchmark::State& state) {
    const char* input = kInputs[state.range(0)];
    for (auto _ : state) {
        auto url = kavro::parse_url(input);
        benchmark::DoNotOptimize(url);
    }
    state.SetLabel(input);
}
// DenseRange includes both ends, so four inputs give the arguments 0 to 3.
BENCHMARK(BM_ParseUrl)->DenseRange(0, std::size(kInputs) - 1);

void BM_ParseRelativeUrl(benchmark::State& state) {
    // Parsed once, outside the timed loop, so only the relative parse is measured.
    auto base = kavro::parse_url("https://sub.example.com/api/v1/client/subscribe?token=abc");
    for (auto _ : state) {
        auto url = kavro::parse_url("../../v2/nodes?format=json", &*base);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseRelativeUrl);

}  // namespace
