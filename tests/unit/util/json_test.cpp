/*
 * Checks how JSON text is read and written back: key order, dumping, typed reads, repair of broken
 * escapes, and the limits on depth and error length. Text goes through a lenient, an ordered and a
 * strict reader, which answer with a value or an error message, and through an outline pass that
 * only counts values. Several tables feed one text to more than one of them, so a change made in
 * one reader alone shows up as a mismatch. Repair has to run before reading, because the readers
 * refuse lone surrogate halves. The tests share no state.
 */
#include "util/json.h"
#include "support/json_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kavro::testing::json_at;

using namespace kavro;

TEST(Json, SortedAndOrderedObjects) {
    Json sorted;
    // The keys go in against alphabetical order, so that sorted and insertion order give different
    // text.
    sorted["zeta"] = 1;
    sorted["alpha"] = 2;
    EXPECT_EQ(dump_compact(sorted), R"({"alpha":2,"zeta":1})");

    OrderedJson ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = 2;
    EXPECT_EQ(dump_compact(ordered), R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(dump_compact(to_sorted(ordered)), R"({"alpha":2,"zeta":1})");
    // Insertion order is lost once an object is sorted: converting back keeps alpha first and
    // cannot bring zeta forward again.
    EXPECT_EQ(dump_compact(to_ordered(sorted)), R"({"alpha":2,"zeta":1})");
}

TEST(Json, PrettyHasTwoSpacesAndNoTrailingNewline) {
    Json v = {{"a", Json::array({1, 2})}, {"b", "中文"}};
    EXPECT_EQ(dump_pretty(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"中文\"\n}");
}

TEST(Json, LenientParseNeverThrows) {
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})"));
    // With a repeated key the last value wins, here 2; only the strict reader can refuse the
    // repeat.
    EXPECT_EQ(json_at((*parse_json(R"({"a":1,"a":2})")), {"a"}), 2);
    // Besides broken syntax, the list holds a byte that is not UTF-8 and 1e400, which is well
    // formed but too large for a double.
    for (const char* bad : {"", "{", "[1,]", "\xff", "{\"a\":1e400}", "nul"}) {
        auto r = parse_json(bad);
        EXPECT_FALSE(r) << bad;
        EXPECT_FALSE(r.message().empty()) << bad;
    }
}

TEST(Json, StrictReaderRefusals) {
    struct Case {
        const char* text;
        StrictJsonOptions options;
        bool ok;
        const char* error_part;
    };
    // The first option refuses repeated keys, the second refuses numbers that are not integers.
    // The rows below show each switched off as well: loose takes {"a":1,"a":2}, and dup takes 1.5.
    const StrictJsonOptions dup{true, false};
    const StrictJsonOptions ints{true, true};
    const StrictJsonOptions loose{false, false};
    // The integer check goes by notation and range, not by value. 1e3 is refused although it
    // equals 1000, and 18446744073709551616 is refused because it is one more than the largest
    // unsigned 64-bit number. The two extremes that fit, -9223372036854775808 and
    // 18446744073709551615, pass.
    const Case cases[] = {
        {R"({"a":1,"b":[true,null,"x"]})", ints, true, ""},
        {R"({"a":1,"a":2})", dup, false, "duplicate key \"a\""},
        {R"({"o":{"k":1,"k":1}})", dup, false, "duplicate key \"k\""},
        {R"([{"k":1},{"k":2}])", dup, true, ""},  // same key in sibling objects is fine
        {R"({"a":1,"a":2})", loose, true, ""},
        {R"({"n":1.5})", ints, false, "not an integer"},
        {R"({"n":1e3})", ints, false, "not an integer"},
        {R"({"n":18446744073709551616})", ints, false, "not an integer"},
        {R"({"n":1.5})", dup, true, ""},
        {R"({"n":-9223372036854775808,"u":18446744073709551615})", ints, true, ""},
        {R"({"a":)", dup, false, "parse error"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text, c.options);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // error_part is compared for refused rows only, so accepted rows leave it empty.
        if (!c.ok) {
            EXPECT_NE(r.message().find(c.error_part), std::string::npos) << c.text << " -> " << r.message();
        }
    }
}

TEST(Json, StrictReaderKeepsOrderAndNesting) {
    // Neither z, m nor y, x is alphabetical, so a reader that sorted at the top or in a nested
    // object would change the dumped text.
    auto r = parse_json_strict(R"({"z":{"b":[1,{"y":2,"x":3}],"a":null},"m":"s"})");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(dump_compact(*r), R"({"z":{"b":[1,{"y":2,"x":3}],"a":null},"m":"s"})");
}

TEST(Json, InvalidUtf8OnDump) {
    // Building the value does not check the bytes; the bad one is noticed only on dumping.
    // try_dump then reports failure, while dump_compact always gives text and writes U+FFFD (EF BF
    // BD) in its place.
    Json v = std::string("a\xff");
    EXPECT_FALSE(try_dump(v));
    EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, TypedAccessors) {
    Json v = {{"s", "x"}, {"b", true}, {"i", -3}, {"u", 5}, {"f", 1.5}};
    EXPECT_EQ(get_string(v, "s"), "x");
    // A value of another type gives nullopt and is not converted, so callers cannot tell a wrong
    // type from a missing key.
    EXPECT_EQ(get_string(v, "b"), std::nullopt);
    EXPECT_EQ(get_bool(v, "b"), true);
    EXPECT_EQ(get_int(v, "i"), -3);
    // A negative number is refused, not wrapped to a huge unsigned one; in the same way 1.5 below
    // is not cut to 1.
    EXPECT_EQ(get_uint(v, "i"), std::nullopt);
    EXPECT_EQ(get_uint(v, "u"), 5u);
    EXPECT_EQ(get_int(v, "f"), std::nullopt);
    // Asking something that is not an object is allowed and finds nothing.
    EXPECT_EQ(get_string(Json::array(), "s"), std::nullopt);
}

// A text cut inside a surrogate pair reaches the readers as a lone escape; no caller may get a
// half-read value back, only an error that says what is wrong.
TEST(Json, LoneSurrogateEscapesAreRefused) {
    for (const char* text : {R"({"name":"ab\ud83c"})", R"({"name":"\ud83cx"})", R"({"name":"\udde6"})",
                             R"({"name":"\ud83c\ud83c"})"}) {
        auto lenient = parse_json(text);
        ASSERT_FALSE(lenient) << text;
        EXPECT_NE(lenient.message().find("surrogate"), std::string::npos) << lenient.message();
        auto strict = parse_json_strict(text);
        ASSERT_FALSE(strict) << text;
        EXPECT_NE(strict.message().find("surrogate"), std::string::npos) << strict.message();
    }
    // the whole pair is read as one character
    auto pair = parse_json(R"({"name":"\ud83c\udde6"})");
    ASSERT_TRUE(pair);
    // The halves combine as 0x10000 + 0x3C * 0x400 + 0x1E6 = 0x1F1E6, where 0x3C is D83C - D800
    // and 0x1E6 is DDE6 - DC00.
    EXPECT_EQ(json_at(*pair, {"name"}), "\U0001F1E6");
}

// A reader that must take such text instead writes each lone half as U+FFFD first; the pairs, and
// backslashes that begin no \u escape, stay.
TEST(Json, LoneSurrogateEscapesMendToReplacementCharacters) {
    const struct {
        const char* what;
        std::string text;
        std::string mended;
    } cases[] = {
        {"a high half at the end of a string", R"(["ab\ud83c"])", R"(["ab\ufffd"])"},
        {"a high half before a letter", R"(["\ud83cx"])", R"(["\ufffdx"])"},
        {"a high half before another escape", R"(["\ud83c\u0041"])", R"(["\ufffd\u0041"])"},
        {"a low half", R"(["\udde6"])", R"(["\ufffd"])"},
        {"upper-case digits", R"(["\uD83C"])", R"(["\ufffd"])"},
        {"a high half before a pair", R"(["\ud83c\ud83c\udde6"])", R"(["\ufffd\ud83c\udde6"])"},
        {"a pair", R"(["\ud83c\udde6"])", R"(["\ud83c\udde6"])"},
        {"a key", R"({"\udc00":1})", R"({"\ufffd":1})"},
        {"an escaped backslash before the letters", R"(["\\ud83c"])", R"(["\\ud83c"])"},
        {"an escaped backslash, then a half", R"(["\\\ud83c"])", R"(["\\\ufffd"])"},
        {"an escape cut short", R"(["\ud8"])", R"(["\ud8"])"},
        {"a backslash at the very end", "[\"\\", "[\"\\"},
    };
    for (const auto& c : cases) {
        // Mending changes the string in place, so each row works on a copy.
        std::string text = c.text;
        mend_lone_surrogate_escapes(text);
        EXPECT_EQ(text, c.mended) << c.what;
    }
    // A high half, a low half and a high half: the first two stay as the pair U+1F1F8 and only the
    // last becomes U+FFFD. The strict reader then accepts the text.
    std::string name = R"({"name":"\ud83c\uddf8\ud83c"})";
    mend_lone_surrogate_escapes(name);
    auto read = parse_json_strict(name);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(json_at(*read, {"name"}), "\U0001F1F8\uFFFD");
}

TEST(Json, EveryReaderRefusesTextNestedTooDeepBeforeBuildingAnything) {
    // Wraps a single 1 in depth levels: nested(3, "[", "]") gives [[[1]]].
    const auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    const std::string too_deep = "JSON nested deeper than 128 levels";
    struct Case {
        std::string text;
        bool refused;
    };
    // Arrays and objects count towards one limit: 128 levels pass and 129 fail, also when one
    // array encloses 128 objects. Surplus closing brackets, as in []]]], must not upset the count,
    // so that text has to fail for its syntax.
    const Case cases[] = {
        {nested(100000, "[", "]"), true},
        {nested(100000, "{\"a\":", "}"), true},
        {nested(129, "[", "]"), true},
        {"[" + nested(128, "{\"a\":", "}") + "]", true},
        // An unclosed document is as deep as it got.
        {std::string(100000, '['), true},
        {nested(128, "[", "]"), false},
        {nested(127, "{\"k\":", "}"), false},
        // Brackets inside strings are text, escaped quotes included.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", false},
        {"[]]]]" + nested(120, "[", "]"), false},
    };
    for (const auto& c : cases) {
        // Failure output gets only the first 40 characters, since the largest case is 600,001
        // characters long.
        const std::string shown = c.text.substr(0, 40);
        const auto lenient = parse_json(c.text);
        const auto ordered = parse_ordered_json(c.text);
        const auto strict = parse_json_strict(c.text);
        if (c.refused) {
            EXPECT_EQ(lenient.message(), too_deep) << shown;
            EXPECT_EQ(ordered.message(), too_deep) << shown;
            EXPECT_EQ(strict.message(), too_deep) << shown;
        } else if (c.text.starts_with("[]]")) {
            EXPECT_FALSE(lenient) << shown;  // refused as bad JSON, not for its depth
            EXPECT_NE(lenient.message(), too_deep);
        } else {
            EXPECT_TRUE(lenient) << shown << ": " << lenient.message();
            EXPECT_TRUE(ordered) << shown;
            EXPECT_TRUE(strict) << shown;
        }
    }
}

TEST(Json, ErrorTextsQuoteAtMost200CharactersOfTheInput) {
    const std::string long_token(5 * 1024 * 1024, 'x');
    for (const std::string& text : {long_token, "\"" + long_token}) {
        const auto lenient = parse_json(text);
        ASSERT_FALSE(lenient);
        // The bound is in bytes and covers the whole message, wording included. 200 ASCII
        // characters and a three-byte ellipsis already make 203.
        EXPECT_LE(lenient.message().size(), 210u);
    }
    // The third text is well formed and fails only for its repeated key, so the strict reader
    // refuses repeats by default and must shorten the key it names.
    for (const std::string& text :
         {long_token, "\"" + long_token, "{\"" + long_token + "\":1,\"" + long_token + "\":2}"}) {
        const auto strict = parse_json_strict(text);
        ASSERT_FALSE(strict);
        EXPECT_LE(strict.message().size(), 210u);
    }
    EXPECT_EQ(quoted_excerpt("short"), "short");
    // Exactly 200 characters are quoted whole; the ellipsis appears from 201 on.
    EXPECT_EQ(quoted_excerpt(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(quoted_excerpt(std::string(201, 'a')), std::string(200, 'a') + "…");
    // Characters, not bytes: a character is never cut in half.
    std::string chinese;
    // Each of these characters takes three bytes, so a cut after 200 bytes would fall inside the
    // 67th.
    for (int i = 0; i < 300; ++i) chinese += "中";
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "中";
    EXPECT_EQ(quoted_excerpt(chinese), first200 + "…");
    // Whatever was sent, the quote is UTF-8: each bad sequence is one U+FFFD, and counts as one.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(quoted_excerpt("http://127.0.0.1/caf\xE9-\xFF"), "http://127.0.0.1/caf" + r + "-" + r);
    // The two bytes are the start of an unfinished three-byte character and count as one, which
    // makes 200 in all and needs no ellipsis.
    EXPECT_EQ(quoted_excerpt(std::string(199, 'a') + "\xE4\xB8"), std::string(199, 'a') + r);
    std::string replacements;
    for (int i = 0; i < 200; ++i) replacements += r;
    EXPECT_EQ(quoted_excerpt(std::string(5000, '\xFF')), replacements + "…");
    std::string faces;
    for (int i = 0; i < 300; ++i) faces += "\xF0\x9F\x98\x80";
    // Four bytes a character: the first 200 characters are 800 bytes.
    EXPECT_EQ(quoted_excerpt(faces), faces.substr(0, 800) + "…");
    EXPECT_EQ(quoted_excerpt(faces.substr(0, 800)), faces.substr(0, 800));
}

// The underlying reader takes a NUL byte for the end of the text, so "{}\0anything" would read as
// "{}": every reader must see the whole text and take exactly one value with nothing after it.
TEST(Json, EveryReaderTakesOneValueAndNothingAfterIt) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool ok;
    };
    // The s suffix keeps the length of the literal; built from a plain char pointer, the string
    // would end at the first NUL. The space in "\0 2" matters too, because "\02" would be a single
    // octal escape.
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1} \t\r\n", true},
        {"{\"a\":1}\0garbage"s, false},
        {"{\"a\":1}\0"s, false},
        {"\0{\"a\":1}"s, false},
        {"\0"s, false},
        {"[1,\0 2]"s, false},
        {"\"a\0b\""s, false},
        {R"({"a":1} {"b":2})", false},
        {R"({"a":1}garbage)", false},
        {"1 2", false},
        {"[] ]", false},
        {R"("a\u0000b")", true},  // an escaped NUL is text like any other
    };
    for (const auto& c : cases) {
        const std::string shown = dump_compact(Json(c.text));
        const bool nul = c.text.find('\0') != std::string::npos;
        const auto lenient = parse_json(c.text);
        const auto ordered = parse_ordered_json(c.text);
        const auto strict = parse_json_strict(c.text);
        const auto outline = outline_json(c.text);
        EXPECT_EQ(lenient.has_value(), c.ok) << shown;
        EXPECT_EQ(ordered.has_value(), c.ok) << shown;
        EXPECT_EQ(strict.has_value(), c.ok) << shown;
        EXPECT_EQ(outline.has_value(), c.ok) << shown;
        if (c.ok) continue;
        EXPECT_EQ(outline.message(), lenient.message()) << shown;
        // Bytes are counted from 1: in {"a":1} followed by a NUL, find gives 7 and the message
        // says byte 8. The NUL is named as the cause wherever it stands, even inside a string.
        if (nul) {
            const std::string expected = "parse error at byte " + std::to_string(c.text.find('\0') + 1) +
                                         ": a NUL byte is not JSON text";
            EXPECT_EQ(lenient.message(), expected) << shown;
            EXPECT_EQ(ordered.message(), expected) << shown;
            EXPECT_EQ(strict.message(), expected) << shown;
        }
    }
}

// Error texts travel on inside JSON answers (the MCP endpoint's "Parse error: ..."), which cannot
// carry bytes that are not UTF-8.
TEST(Json, ErrorTextsAreUtf8WhateverTheInput) {
    // Bad bytes appear outside strings, in values and in a key. Among them are a two-byte
    // character cut short (C3) and a surrogate encoded as bytes (ED A0 80), which UTF-8 forbids.
    for (const std::string text :
         {"\xff", "\"\xff\"", "{\"a\":\"\xc3\"}", "[\"\xed\xa0\x80\"]", "{\"\xff\":1}", "[1,\xc3\xa4\xff]"}) {
        const auto lenient = parse_json(text);
        const auto strict = parse_json_strict(text);
        const auto outline = outline_json(text);
        ASSERT_FALSE(lenient);
        ASSERT_FALSE(strict);
        ASSERT_FALSE(outline);
        // try_dump fails on bytes that are not UTF-8, so it serves here as the check on each
        // message.
        for (const std::string& message : {lenient.message(), strict.message(), outline.message()})
            EXPECT_TRUE(try_dump(Json(message))) << message;
    }
}

TEST(Json, OutlineCountsValuesAndTheTopArrayWithoutBuilding) {
    struct Case {
        std::string text;
        std::size_t values;
        std::optional<std::size_t> elements;
    };
    // Every container and scalar counts as a value, keys do not. {"a":[1,2,3],"b":{"c":"d"}} gives
    // 7: two objects, one array, three numbers and one string. The element count covers the
    // outermost array only: 0 when it is empty, nullopt when the top value is no array.
    const Case cases[] = {
        {"[]", 1, 0},
        {" [ ] ", 1, 0},
        {R"([1])", 2, 1},
        {R"( [1, [2, 3], {"a": [4, 5]}, "x],[", null, {}] )", 12, 6},
        {R"([[[[]]]])", 4, 1},
        {"{}", 1, std::nullopt},
        {R"({"a":[1,2,3],"b":{"c":"d"}})", 7, std::nullopt},
        {"7", 1, std::nullopt},
        {R"("[1,2]")", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto outline = outline_json(c.text);
        ASSERT_TRUE(outline) << c.text << ": " << outline.message();
        EXPECT_EQ(outline->values, c.values) << c.text;
        EXPECT_EQ(outline->array_elements, c.elements) << c.text;
    }
    // What parse_json refuses is refused with its text.
    for (const std::string& text :
         std::vector<std::string>{"[1,]", "[1", "[1e400]", "[1] [2]", "", std::string(200, '[')}) {
        // The outline must apply the same limits although it builds nothing: 1e400 is still out of
        // range, and 200 open brackets are still too deep.
        const auto outline = outline_json(text);
        ASSERT_FALSE(outline) << text;
        EXPECT_EQ(outline.message(), parse_json(text).message()) << text;
    }
}
