/*
 * Checks how rule text is split into lines and which lines count as IPv4 blocks, including the
 * minimum of 1000 blocks.
 */
#include <gtest/gtest.h>

#include "routing/rule_sets.h"

using namespace kavro;

namespace {

// `count` canonical blocks, distinct.
std::string blocks(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    return text;
}

}  // namespace

TEST(RouteLists, LinesAreTrimmedAndCommentsSkipped) {
    // The three bytes are an ideographic space, trimmed like ASCII blanks. The literal is split
    // because the 2 would otherwise be read as part of the hex escape.
    const auto lines = rule_text_lines(
        "# head\r\n  1.0.0.0/8  \r\n\r\n\t# indented comment\n\xE3\x80\x80"
        "2.0.0.0/8");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1.0.0.0/8");
    EXPECT_EQ(lines[1], "2.0.0.0/8");
}

TEST(RouteLists, ChnroutesValidation) {
    EXPECT_FALSE(validate_chnroutes_text(blocks(999)));
    EXPECT_TRUE(validate_chnroutes_text(blocks(1000)));
    EXPECT_TRUE(validate_chnroutes_text("# comment\n\n" + blocks(1000) + "\n"));
    // Comments and blank lines are not counted.
    EXPECT_FALSE(validate_chnroutes_text(blocks(999) + "# 1.1.1.0/24\n\n"));

    struct Case {
        const char* line;
        bool valid;
    };
    // Each line follows 1000 good blocks, so it alone decides the result. A prefix may carry a
    // plus or leading zero, an octet may not, and host bits are accepted.
    const Case cases[] = {
        {"  8.8.8.0/24  ", true}, {"8.8.8.0/+24", true},   {"8.8.8.0/024", true},   {"8.8.8.9/24", true},
        {"0.0.0.0/0", true},      {"8.8.8.0/33", false},   {"08.8.8.0/24", false},  {"8.8.8.0/24 # x", false},
        {"8.8.8.0", false},       {"8.8.8.0/24/1", false}, {"8.8.8.0/", false},     {"8.8.8.0/+", false},
        {"8.8.8.0/-1", false},    {"8.8.8/24", false},     {"256.1.1.1/24", false}, {"::1/128", false},
        {"8.8.8.0 /24", false},   {"8.8.8.0/2 4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_chnroutes_text(blocks(1000) + c.line + "\n"), c.valid) << c.line;
}
