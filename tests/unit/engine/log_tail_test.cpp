// The engine log's last lines, as the early-exit analysis reads them.

#include <gtest/gtest.h>

#include "engine/engine_start.h"
#include "support/fakes.h"

using namespace kavro;
namespace fx = kavro::fakes;

TEST(ReadLogTail, LastEightLinesJoinedByLineFeeds) {
    fx::ScratchDir dir("tail");
    struct Case {
        std::string text;
        std::string tail;
    };
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    // A final line feed ends the last line and adds no empty one, while blank lines inside the
    // text count. Ten lines lose their first two. Bytes that are not UTF-8 empty the whole tail,
    // even if other lines are readable.
    const Case cases[] = {
        {"", ""},
        {"\n", ""},
        {"a\nb\nc", "a\nb\nc"},
        {"a\nb\nc\n", "a\nb\nc"},
        {"a\r\nb\r\n\r\nc\r\n", "a\nb\n\nc"},
        {"a\n\n\nb\n", "a\n\n\nb"},
        {ten, "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10"},
        {"ok\nnot utf-8 \xff\n", ""},
        {"中文日志\n第二行", "中文日志\n第二行"},
    };
    for (const auto& c : cases) {
        fx::write_file(dir / "sing-box.log", c.text);
        EXPECT_EQ(read_log_tail(dir / "sing-box.log"), c.tail) << c.text;
    }
    // A path that cannot be read gives an empty tail, not an error.
    EXPECT_EQ(read_log_tail(dir / "missing.log"), "");
    EXPECT_EQ(read_log_tail(dir.path()), "");
}
