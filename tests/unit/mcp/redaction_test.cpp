#include <gtest/gtest.h>

#include "agents/redaction.h"

using namespace kavro;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(RedactSecrets, Table) {
    const std::string hex64 = repeat("0123456789abcdef", 4);
    const std::string token = "kavro_mcp_" + hex64;
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // Agent tokens and URL user information are masked wherever they stand.
        {"nothing secret " + token + " " + jwt, "nothing secret kavro_mcp_[REDACTED] " + jwt},
        {"x-kavro-mcp-token:" + token + "," + token,
         "x-kavro-mcp-token:kavro_mcp_[REDACTED],kavro_mcp_[REDACTED]"},
        {"kavro_mcp_ nothing here, kavro_mcp_xyz", "kavro_mcp_ nothing here, kavro_mcp_xyz"},
        {"origin http://alice:hunter2@evil.example/a@b", "origin http://[REDACTED]@evil.example/a@b"},
        {"socks5://u@h:1 and https://h/p?u=a@b and ftp://:@x",
         "socks5://[REDACTED]@h:1 and https://h/p?u=a@b and ftp://[REDACTED]@x"},
        {"Authorization: Bearer " + token, "Authorization: Bearer kavro_mcp_[REDACTED]"},
        {"TOKEN " + token + " tail", "TOKEN kavro_mcp_[REDACTED] tail"},
        {"token kavro_mcp_12", "token kavro_mcp_[REDACTED]"},
        {"token kavro_mcp_ab and then some more words", "token kavro_mcp_[REDACTED]"},
        {"password Bearer " + jwt + " more words", "password Bearer [JWT_REDACTED] more words"},
        {"password \"" + jwt + "\" x", "password \"[JWT_REDACTED]\" x"},
        {"password '" + jwt + "'", "password '[JWT_REDACTED]'"},
        {"password " + jwt, "password [JWT_REDACTED]"},
        {"password " + jwt + "\u3000after", "password [JWT_REDACTED]\u3000after"},
        {"token " + jwt + " " + jwt, "token [JWT_REDACTED] " + jwt},
        {"password token " + jwt + " " + jwt, "password token [JWT_REDACTED] [JWT_REDACTED]"},
        {"password token " + token + " " + token, "password token kavro_mcp_[REDACTED] kavro_mcp_[REDACTED]"},
        {"token kavro_mcp_[REDACTED] " + token, "token kavro_mcp_[REDACTED] kavro_mcp_[REDACTED]"},
        {"token kavro_mcp_[REDACTED] and text", "token kavro_mcp_[REDACTED] and text"},
        {"uuid EYJabc", "uuid EYJabc"},
        {"private_KEY " + jwt, "private_KEY [JWT_REDACTED]"},
        {"令牌 token kavro_mcp_" + repeat("密", 70), "令牌 token kavro_mcp_[REDACTED]" + repeat("密", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactSecrets, CutsToCharactersNotBytes) {
    EXPECT_EQ(redact_secrets(std::string(600, 'x')), std::string(480, 'x'));
    EXPECT_EQ(redact_secrets(std::string(480, 'x')), std::string(480, 'x'));
    const std::string cut = redact_secrets(repeat("汉", 600));
    EXPECT_EQ(cut, repeat("汉", 480));
    EXPECT_EQ(cut.size(), 1440u);
}
