// The text that carries an answer to the page: WebKit takes it as a C string and reads it as UTF-8,
// dropping it whole when it is not (the page's call then resolves with undefined, a failure read as
// a success) and ending it at a NUL. The page's bridge reads a marked value, a marked failure, or an
// unmarked failure.
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_script.h"

using namespace kavro;
using namespace std::string_literals;

namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(BridgeAnswer, EveryAnswerReachesThePageWholeAndAsUtf8) {
    struct Case {
        const char* what;
        bool ok;
        std::string text;
        std::string answer;
    };
    const Case cases[] = {
        {"a value", true, R"({"a":"中文"})",
         "\x1evalue:"
         R"({"a":"中文"})"},
        {"a failure", false, "Command Close not found", "Command Close not found"},
        {"a failure in Chinese", false, "登录状态格式无效。", "登录状态格式无效。"},
        {"a Latin-1 address", false, "跳转：http://127.0.0.1/caf\xE9-\xFF",
         "跳转：http://127.0.0.1/caf" + r + "-" + r},
        {"a cut three-byte sequence at the end", false, "cut \xE4\xB8", "cut " + r},
        {"a cut four-byte sequence before more", false, "\xF0\x9F\x98 then", r + " then"},
        {"a surrogate", false, "\xED\xA0\x80", r + r + r},
        {"a NUL", false, "Command a\0b not found"s, "Command a" + r + "b not found"},
        {"NULs at both ends", false, "\0x\0"s, r + "x" + r},
        {"a failure that begins with the mark", false, "\x1evalue:1",
         "\x1e"
         "failure:\x1evalue:1"},
        {"a failure that begins with the mark after bad bytes", false, "\xFF\x1evalue:1", r + "\x1evalue:1"},
        {"a NUL before the mark", false, "\0\x1evalue:1"s, r + "\x1evalue:1"},
        {"an empty failure", false, "", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = bridge_answer_text(c.ok, c.text);
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(answer.find('\0'), std::string::npos) << c.what;
    }
}

}  // namespace
