/*
 * Checks lossy UTF-8 decoding, splitting on Unicode white space and ASCII-only case folding
 * against byte-level input.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD encoded as UTF-8; the number of r in an expected string is the number of
    // replacements.
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain 中文 ✓", "plain 中文 ✓"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE4\xB8", r},  // a cut three-byte sequence is one replacement
        {"\xE4\xB8"
         "x",
         r + "x"},
        {"\xF0\x9F\x98", r},                  // so is a cut four-byte one
        {"\xED\xA0\x80", r + r + r},          // a surrogate is three bad bytes
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, FieldsAndCaseFolding) {
    // U+3000 and U+00A0 separate fields just as tabs do, and runs or trailing separators give no
    // empty fields. The literal is split because "\x80c" would read c as another hex digit.
    EXPECT_EQ(split_unicode_whitespace(" a\t\tb\xE3\x80\x80"
                                       "c\xC2\xA0 \r"),
              (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(split_unicode_whitespace("\xFF a"), (std::vector<std::string_view>{"\xFF", "a"}));
    EXPECT_TRUE(split_unicode_whitespace(" \n ").empty());
    EXPECT_TRUE(ascii_iequals("OpenAI", "openai"));
    EXPECT_FALSE(ascii_iequals("Ä", "ä"));
    EXPECT_FALSE(ascii_iequals("open", "openai"));
}
