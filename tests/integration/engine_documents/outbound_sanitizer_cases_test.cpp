// The outbound cases shared with the page's sanitiser (tests/fixtures/outbound-sanitizer-cases.json):
// the native sanitiser gives each case's output, and every output is an outbound the stand-in
// engine's strict `check` accepts.
#include <gtest/gtest.h>

#include "engine/outbound_sanitizer.h"
#include "support/fakes.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;
using namespace kavro::fakes;

namespace {

const fs::path kCases = fs::path(KAVRO_SOURCE_DIR) / "tests" / "fixtures" / "outbound-sanitizer-cases.json";

Json shared_cases() {
    auto parsed = parse_json(read_file(kCases));
    EXPECT_TRUE(parsed) << kCases;
    return parsed ? json_at(*parsed, {"cases"}) : Json::array();
}

}  // namespace

TEST(OutboundSanitizerCases, NativeSanitiserGivesEachOutput) {
    const Json cases = shared_cases();
    ASSERT_FALSE(cases.empty());
    for (const Json& c : cases) {
        const std::string name = json_at(c, {"name"}).get<std::string>();
        auto r = sanitize_outbound(json_at(c, {"input"}), false);
        if (json_at(c, {"output"}).is_null()) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.message(), json_at(c, {"error"}).get<std::string>()) << name;
            continue;
        }
        ASSERT_TRUE(r) << name << ": " << r.message();
        EXPECT_EQ(*r, json_at(c, {"output"}))
            << name << "\n got      " << r->dump() << "\n expected " << json_at(c, {"output"}).dump();
    }
}

// Each output in a document of its own, so that a refusal names its case.
TEST(OutboundSanitizerCases, TheEngineAcceptsEveryOutput) {
    ScratchDir dir("sanitizer-cases");
    for (const Json& c : shared_cases()) {
        if (json_at(c, {"output"}).is_null()) continue;
        const Json document = {
            {"outbounds", Json::array({json_at(c, {"output"}), Json{{"type", "direct"}, {"tag", "direct"}}})},
            {"route", {{"final", "proxy"}}}};
        write_file(dir / "case.json", dump_pretty(document));
        auto outcome = engine_check(dir / "case.json");
        ASSERT_TRUE(outcome) << outcome.message();
        EXPECT_TRUE(outcome->status && outcome->status->success())
            << json_at(c, {"name"}).get<std::string>() << " refused by check: " << outcome->output.err;
    }
}
