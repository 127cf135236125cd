// The tests' checked reads of JSON answers (support/json_reads.h): a path that is there gives its
// value; one that is not fails the test with the missing step and the whole value, gives null, and
// leaves the value as it was.
#include "support/json_reads.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavro::Json;
using kavro::testing::json_at;
using kavro::testing::JsonStep;

const Json kAnswer =
    Json::parse(R"({"id":"c1","ok":true,"value":{"nodes":[{"id":"a"},{"id":"b"}],"mode":"proxy"}})");

TEST(JsonReads, APathThatIsThereGivesItsValue) {
    EXPECT_EQ(json_at(kAnswer, {"value", "mode"}), "proxy");
    EXPECT_EQ(json_at(kAnswer, {"value", "nodes", 1, "id"}), "b");
    const std::string key = "ok";
    EXPECT_EQ(json_at(kAnswer, {key}), true);
    EXPECT_EQ(&json_at(kAnswer, {}), &kAnswer);
    EXPECT_EQ(&json_at(kAnswer, {"value", "nodes", std::size_t{0}}), &kAnswer["value"]["nodes"][0]);
}

struct Missing {
    const char* what;
    std::vector<JsonStep> path;
    const char* said;
};

const Missing kMissing[] = {
    {"a key an object lacks", {"value", "ok"}, R"(the value has no ["value"]["ok"] (["value"] is object))"},
    {"a key of the answer itself", {"error"}, R"(the value has no ["error"] (the value is object))"},
    {"a position past the end",
     {"value", "nodes", 2, "id"},
     R"(the value has no ["value"]["nodes"][2] (["value"]["nodes"] is array))"},
    {"a key of an array",
     {"value", "nodes", "id"},
     R"(the value has no ["value"]["nodes"]["id"] (["value"]["nodes"] is array))"},
    {"a position in an object", {"value", 0}, R"(the value has no ["value"][0] (["value"] is object))"},
    {"a key of a string",
     {"value", "mode", "x"},
     R"(the value has no ["value"]["mode"]["x"] (["value"]["mode"] is string))"},
};

TEST(JsonReads, APathThatIsNotThereFailsTheTestReadablyAndGivesNull) {
    for (const Missing& m : kMissing) {
        SCOPED_TRACE(m.what);
        const Json before = kAnswer;
        const Json* read = nullptr;
        EXPECT_NONFATAL_FAILURE(read = &json_at(kAnswer, m.path), m.said);
        // The whole value is shown with it.
        EXPECT_NONFATAL_FAILURE(
            json_at(kAnswer, m.path),
            R"({"id":"c1","ok":true,"value":{"mode":"proxy","nodes":[{"id":"a"},{"id":"b"}]}})");
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(read->is_null());
        EXPECT_EQ(kAnswer, before);
    }
}

TEST(JsonReads, ALargeValueIsShownCut) {
    const Json large = {{"text", std::string(5000, 'x')}};
    EXPECT_NONFATAL_FAILURE(json_at(large, {"value"}), std::string(1990, 'x') + "…");
}

}  // namespace
