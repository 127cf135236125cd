/*
 * Exercises Result and Error through small helpers that return a value or a failure. sum_digits
 * forwards a parse_digit error by hand, check_twice does it through KAVRO_TRY_VOID, and the tests
 * compare the text that reaches the caller.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>

using kavro::Error;
using kavro::Result;

namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return kavro::fail("不是数字。");
    return c - '0';
}

Result<int> sum_digits(const char* s) {
    int total = 0;
    for (; *s; ++s) {
        auto d = parse_digit(*s);
        // Must come before the dereference below; the first bad character ends the loop, so "1x3"
        // never reaches '3' and its partial total of 1 is dropped.
        if (!d) return d.error();
        total += *d;
    }
    return total;
}

Result<void> check(bool good) {
    if (!good) return kavro::fail("bad");
    return kavro::ok();
}

Result<void> check_twice(bool a, bool b) {
    KAVRO_TRY_VOID(check(a));
    KAVRO_TRY_VOID(check(b));
    return kavro::ok();
}

}  // namespace

TEST(Result, CarriesValueOrUnchangedMessage) {
    auto good = sum_digits("123");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 6);
    EXPECT_EQ(good.message(), "");

    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.message(), "不是数字。");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, VoidAndPropagation) {
    EXPECT_TRUE(check_twice(true, true));
    auto r = check_twice(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "bad");
}

TEST(Result, MoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    // unique_ptr cannot be copied, so r is cast to an rvalue to let the pointer move out.
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 7);
}

TEST(Result, ErrorChainTextKeepsOrderAndLimit) {
    Error root("connection refused");
    Error e = root.wrapped("proxy error").wrapped("error sending request");
    EXPECT_EQ(e.message, "error sending request");
    EXPECT_EQ(e.chain_text(4, "："), "error sending request：proxy error：connection refused");
    // The limit counts causes after the outermost message: 1 adds "proxy error" and drops
    // "connection refused".
    EXPECT_EQ(e.chain_text(1, "："), "error sending request：proxy error");
    EXPECT_EQ(e.chain_text(0, "："), "error sending request");
}
