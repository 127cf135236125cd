// Token digests, fresh tokens and the client snippets built around a token.
#include <gtest/gtest.h>

#include <set>

#include "agents/agent_tokens.h"
#include "support/json_reads.h"

using kavro::testing::json_at;

using namespace kavro;

TEST(McpAgentTokens, DigestOfTrimmedText) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Trimming covers Unicode white space too: U+3000 is the ideographic space.
    EXPECT_EQ(sha256_hex(" \t\nabc\r\n\u3000"), sha256_hex("abc"));
    // The SHA-256 digest of no bytes at all; empty text is hashed like any other and is not an
    // error.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(digests_equal(sha256_hex("a"), sha256_hex("a")));
    EXPECT_FALSE(digests_equal(sha256_hex("a"), sha256_hex("b")));
    // Texts of different length are unequal even when one is the start of the other.
    EXPECT_FALSE(digests_equal("abc", "abcd"));
}

TEST(McpAgentTokens, FreshTokensHaveTheirFormAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = generate_agent_token();
        ASSERT_TRUE(t);
        // The prefix has 10 characters and 64 hex digits follow, which makes 74. The check must
        // stop the test, since substr(10) below throws on a text shorter than 10.
        ASSERT_EQ(t->token.size(), 74u);
        ASSERT_TRUE(t->token.starts_with("kavro_mcp_"));
        for (char c : t->token.substr(10))
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t->token;
        // The preview shows the prefix and the first 4 digits, so 60 of the 64 digits stay hidden.
        EXPECT_EQ(t->preview, t->token.substr(0, 14) + "...");
        // The digest covers the whole token with its prefix, not just the digits.
        EXPECT_EQ(t->hash, sha256_hex(t->token));
        seen.insert(t->token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(McpAgentTokens, SnippetsByteForByte) {
    // The backslashes in the path matter: the TOML snippet turns them into forward slashes, as a
    // backslash starts an escape in a TOML basic string, while the JSON snippet keeps them and
    // doubles each one.
    const Json configs = build_agent_client_configs(8080, "TOKEN", "C:\\kavro\\scripts\\kavro-mcp-stdio.mjs");
    EXPECT_EQ(json_at(configs, {"endpoint"}), "http://127.0.0.1:8080/mcp");
    EXPECT_EQ(json_at(configs, {"claudeCode", "cliCommand"}),
              "claude mcp add --transport http kavro http://127.0.0.1:8080/mcp --header \"Authorization: "
              "Bearer TOKEN\"");
    // JSON snippets are indented by two spaces, with keys ascending and no newline at the end; the
    // TOML snippets below do end with one.
    EXPECT_EQ(
        json_at(configs, {"claudeCode", "mcpJson"}),
        "{\n  \"mcpServers\": {\n    \"kavro\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer "
        "TOKEN\"\n      },\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:8080/mcp\"\n    }\n "
        " }\n}");
    EXPECT_EQ(json_at(configs, {"codex", "configToml"}),
              "[mcp_servers.kavro]\nurl = \"http://127.0.0.1:8080/mcp\"\nhttp_headers = { \"Authorization\" "
              "= \"Bearer "
              "TOKEN\" }\n");
    EXPECT_EQ(
        json_at(configs, {"codex", "stdioConfigToml"}),
        "[mcp_servers.kavro]\ncommand = \"node\"\nargs = [\"C:/kavro/scripts/kavro-mcp-stdio.mjs\"]\nenv = { "
        "\"KAVRO_MCP_URL\" = \"http://127.0.0.1:8080/mcp\", \"KAVRO_MCP_TOKEN\" = \"TOKEN\" }\n");
    EXPECT_EQ(json_at(configs, {"universalStdio", "mcpJson"}),
              "{\n  \"mcpServers\": {\n    \"kavro\": {\n      \"args\": [\n        "
              "\"C:\\\\kavro\\\\scripts\\\\kavro-mcp-stdio.mjs\"\n      ],\n      \"command\": \"node\",\n   "
              "   \"env\": "
              "{\n        \"KAVRO_MCP_TOKEN\": \"TOKEN\",\n        \"KAVRO_MCP_URL\": "
              "\"http://127.0.0.1:8080/mcp\"\n      "
              "}\n    }\n  }\n}");
    // Thirty characters reach just past the opening quote of the first command, enough to pin
    // which keys come first.
    EXPECT_EQ(dump_compact(configs).substr(0, 30), "{\"claudeCode\":{\"cliCommand\":\"c");
}
