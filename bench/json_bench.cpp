/*
 * Times the JSON helpers on a generated document: one benchmark parses it and pretty prints it
 * again, the other only parses it strictly. Both turn the document into text before their timed
 * loop, so neither building nor first writing it is measured.
 */
#include <benchmark/benchmark.h>

#include "util/json.h"

using namespace kavro;

namespace {

// A document shaped like an engine configuration: nested objects, arrays of strings, numbers.
Json sample_document() {
    Json doc;
    doc["log"] = {{"level", "info"}, {"timestamp", true}};
    Json rules = Json::array();
    for (int i = 0; i < 200; ++i) {
        // Odd rules go to "direct" and even ones to "proxy": i = 3 gives "example3.cn" with
        // "direct".
        rules.push_back({{"domain_suffix", Json::array({"example" + std::to_string(i) + ".cn", "x.cn"})},
                         {"outbound", i % 2 ? "direct" : "proxy"}});
    }
    doc["route"] = {{"rules", rules}, {"final", "proxy"}, {"auto_detect_interface", true}};
    Json outbounds = Json::array();
    for (int i = 0; i < 50; ++i) {
        outbounds.push_back({{"type", "vless"},
                             {"tag", "proxy-" + std::to_string(i)},
                             {"server", "server" + std::to_string(i) + ".example.com"},
                             {"server_port", 443},
                             {"uuid", "11111111-1111-4111-8111-111111111111"},
                             {"tls", {{"enabled", true}, {"server_name", "example.com"}}}});
    }
    doc["outbounds"] = outbounds;
    return doc;
}

void BM_JsonRoundTrip(benchmark::State& state) {
    const std::string text = dump_pretty(sample_document());
    for (auto _ : state) {
        auto parsed = parse_json(text);
        benchmark::DoNotOptimize(dump_pretty(*parsed));
    }
    // Counts the input text once per iteration; the text written back is not added.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRoundTrip);

void BM_JsonStrictParse(benchmark::State& state) {
    // This input comes from dump_compact, the round trip's from dump_pretty, so the two byte rates
    // rest on different texts.
    const std::string text = dump_compact(sample_document());
    for (auto _ : state) benchmark::DoNotOptimize(parse_json_strict(text, {true, true}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonStrictParse);

}  // namespace
