#include "util/unicode_text.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(UnicodeText, TrimAndDetectWhiteSpace) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\n\u00a0\u2003x y\u3000\u2028"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace(" \u0085 "), "");
    EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");  // damaged bytes are kept, never white space
    EXPECT_TRUE(contains_unicode_whitespace("a\u1680b"));
    EXPECT_FALSE(contains_unicode_whitespace("a\xe2\x80"));  // a truncated sequence
    EXPECT_FALSE(contains_unicode_whitespace("中文"));
}

TEST(UnicodeText, AsciiLower) {
    EXPECT_EQ(ascii_lower("AbC中É"), "abc中É");
}
