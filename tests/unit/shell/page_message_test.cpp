// The calls of the page as the host reads them: the text the page's bridge posts, which is
// JSON.stringify of {token, kind, name, args}. JSON.stringify writes a lone surrogate half of a
// string as an escape, and the server list travels whole with every connect, latency batch and
// connection test, so one such name must not cost the call.
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge_script.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;

namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

// A connect of server "sg" with `nodes` (JSON text) as the page's server list.
std::string connect_call(const std::string& nodes) {
    return R"({"token":"t","kind":"invoke","name":"connect","args":{"nodeId":"sg","smartSplit":false,"token":"s","nodes":)" +
           nodes + R"(,"chainNodeId":null}})";
}

TEST(PageMessage, EveryLoneSurrogateHalfReadsAsAReplacementCharacter) {
    const struct {
        const char* what;
        std::string nodes;
        Json read;
    } cases[] = {
        {"in the chosen server's name",
         R"([{"id":"sg","name":"Singapore \ud800"},{"id":"jp","name":"Tokyo"}])",
         Json::parse(R"([{"id":"sg","name":"Singapore )" + r + R"("},{"id":"jp","name":"Tokyo"}])")},
        {"in another server's name", R"([{"id":"sg","name":"Singapore"},{"id":"jp","name":"Tokyo \ud800"}])",
         Json::parse(R"([{"id":"sg","name":"Singapore"},{"id":"jp","name":"Tokyo )" + r + R"("}])")},
        // '🇸🇬 Singapore'.slice(0, 1) and .slice(0, 3): the flag's first indicator cut in half, and
        // the first indicator whole before the second one cut in half.
        {"in a name cut inside an emoji", R"([{"id":"sg","name":"\ud83c"},{"id":"jp","name":"🇸\ud83c"}])",
         Json::parse(R"([{"id":"sg","name":")" + r + R"("},{"id":"jp","name":"🇸)" + r + R"("}])")},
        {"a lone low half", R"([{"id":"sg","name":"\udde6 Hong Kong"}])",
         Json::parse(R"([{"id":"sg","name":")" + r + R"( Hong Kong"}])")},
        {"in an object key", R"([{"id":"sg","name":"Singapore","tags":{"\ud800":"\udc00"}}])",
         Json::parse(R"([{"id":"sg","name":"Singapore","tags":{")" + r + R"(":")" + r + R"("}}])")},
        {"a well-formed pair, as JSON.stringify writes it and as escapes",
         R"([{"id":"sg","name":"🇸🇬 Singapore"},{"id":"jp","name":"\ud83c\uddef\ud83c\uddf5 Tokyo"}])",
         Json::parse(R"([{"id":"sg","name":"🇸🇬 Singapore"},{"id":"jp","name":"🇯🇵 Tokyo"}])")},
    };
    for (const auto& c : cases) {
        auto message = read_page_message(connect_call(c.nodes));
        ASSERT_TRUE(message) << c.what << ": " << message.message();
        EXPECT_EQ(message->token, "t") << c.what;
        EXPECT_EQ(message->kind, "invoke") << c.what;
        EXPECT_EQ(message->name, "connect") << c.what;
        EXPECT_EQ(json_at(message->args, {"nodeId"}), "sg") << c.what;
        EXPECT_EQ(json_at(message->args, {"nodes"}), c.read) << c.what;
    }
    // the command's own name too: it is answered as a command that does not exist
    auto named = read_page_message(R"({"token":"t","kind":"invoke","name":"get_session\ud800","args":{}})");
    ASSERT_TRUE(named) << named.message();
    EXPECT_EQ(named->name, "get_session" + r);
}

TEST(PageMessage, TextThatIsNotACallIsAnsweredWithASentenceForTheUser) {
    using namespace std::string_literals;
    for (const std::string& text : {
             "not json"s,
             "[]"s,
             R"({"kind":"invoke"})"s,
             R"({"token":"t","kind":"invoke","name":1,"args":{}})"s,
             R"({"token":"t","kind":"invoke","name":"x","args":{}} {})"s,
             R"({"token":"t","kind":"invoke","name":"x","args":{}})"s + '\0' + "garbage",
             R"({"token":"t","kind":"invoke","name":"x\ud8","args":{}})"s,
             "{\"token\":\"t\",\"kind\":\"invoke\",\"name\":\"caf\xE9\",\"args\":{}}"s,
         }) {
        auto message = read_page_message(text);
        ASSERT_FALSE(message) << text;
        EXPECT_EQ(message.message(), kUnreadableMessage) << text;
    }
    // arguments left out are none; arguments of another type are the command's to refuse
    auto bare = read_page_message(R"({"token":"t","kind":"plugin","name":"plugin:app|version"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, Json::object());
    auto listed = read_page_message(R"({"token":"t","kind":"invoke","name":"get_session","args":[1]})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->args, Json::array({1}));
}

}  // namespace
