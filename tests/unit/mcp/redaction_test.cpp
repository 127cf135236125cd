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

// Credentials written the ways people and URL parsers write them, masked whatever words stand
// around them; the text after them stays.
TEST(RedactSecrets, CredentialSpellings) {
    const std::string hex64 = repeat("0123456789abcdef", 4);
    const std::string half1 = hex64.substr(0, 32);
    const std::string half2 = hex64.substr(32);
    const std::string token = "kavro_mcp_" + hex64;
    std::string encoded_token;  // every character percent-encoded
    for (const char c : token) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        encoded_token += '%';
        encoded_token += kDigits[static_cast<unsigned char>(c) >> 4];
        encoded_token += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // URL user information after one slash, backslashes, a mix, none, or three.
        {"origin https:/alice:hunter2@evil.example/x", "origin https:/[REDACTED]@evil.example/x"},
        {"origin https:\\\\alice:hunter2@evil.example", "origin https:\\\\[REDACTED]@evil.example"},
        {"origin https:/\\alice:hunter2@evil.example", "origin https:/\\[REDACTED]@evil.example"},
        {"origin HTTPS:alice:hunter2@evil.example", "origin HTTPS:[REDACTED]@evil.example"},
        {"origin ws:///alice:hunter2@evil.example", "origin ws:///[REDACTED]@evil.example"},
        {"proxy socks5:\\\\alice:hunter2@h:1", "proxy socks5:\\\\[REDACTED]@h:1"},
        // A tab or a line break inside the password: URL parsers drop them.
        {"https://alice:hun\tter2@evil.example/", "https://[REDACTED]@evil.example/"},
        {"https://alice:hun\nter2@evil.example/", "https://[REDACTED]@evil.example/"},
        {"https://alice\t:\thunter2\t@evil.example", "https://[REDACTED]@evil.example"},
        // Percent-encoded: a URL inside a query, a token, a token encoded twice.
        {"next=https%3A%2F%2Falice%3Ahunter2%40evil.example%2F",
         "next=https%3A%2F%2F[REDACTED]%40evil.example%2F"},
        {"kavro%5Fmcp%5F" + hex64 + " tail", "kavro_mcp_[REDACTED] tail"},
        {"header " + encoded_token + "&x=1", "header kavro_mcp_[REDACTED]&x=1"},
        {"kavro%255Fmcp%255F" + hex64, "kavro_mcp_[REDACTED]"},
        {"kavro_mcp_" + half1 + "%2D" + half2 + " tail", "kavro_mcp_[REDACTED] tail"},
        // Split by separators: the second part goes with the first.
        {"kavro_mcp_" + half1 + "-" + half2 + " tail", "kavro_mcp_[REDACTED] tail"},
        {"kavro_mcp_" + half1 + " " + half2, "kavro_mcp_[REDACTED]"},
        {"kavro_mcp_" + hex64.substr(0, 16) + "-" + hex64.substr(16, 16) + "." + hex64.substr(32, 16) + ":" +
             hex64.substr(48),
         "kavro_mcp_[REDACTED]"},
        {"kavro_mcp_" + half1 + "-" + half2 + "-cafe", "kavro_mcp_[REDACTED]-cafe"},
        // Words after a short token are not taken for parts of it.
        {"kavro_mcp_ab and more", "kavro_mcp_[REDACTED] and more"},
        {"kavro_mcp_ab-cdefg x", "kavro_mcp_[REDACTED]-cdefg x"},
        // Texts that only look alike stay.
        {"mailto:bob@example.com and Host: a@b", "mailto:bob@example.com and Host: a@b"},
        {"note: user@example.com", "note: user@example.com"},
        {"https://example.com/p?u=a@b", "https://example.com/p?u=a@b"},
        {"100%25 done, 50%", "100%25 done, 50%"},
        {"https:/[REDACTED]@evil.example", "https:/[REDACTED]@evil.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}
