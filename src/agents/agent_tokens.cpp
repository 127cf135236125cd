/*
 * Makes agent tokens, digests and compares them, and writes the client configurations that carry
 * them. A new token is 32 random bytes in hexadecimal behind a fixed prefix, hashed by the same
 * function that is open to callers, so that a token given later can be digested alike and
 * compared. The configurations need the token itself, which cannot be recovered from its hash.
 */
#include "agents/agent_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "platform/random.h"
#include "util/fill_text.h"
#include "util/unicode_text.h"

namespace kavro {

namespace {

constexpr std::string_view kRandomFailure = "系统随机数生成失败（getrandom 错误码 {}）。";

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xA5 becomes "a5".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string pretty_or_empty(const Json& value) {
    auto text = try_dump(value, 2);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    // Outer whitespace does not count: a token pasted with a trailing newline has the same digest
    // as without it.
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (EVP_Digest(trimmed.data(), trimmed.size(), md.data(), &length, EVP_sha256(), nullptr) != 1) {
        // libcrypto's SHA-256 does not fail on memory input; a digest that matches nothing is the
        // safe answer should it ever do so.
        return std::string(64, 'x');
    }
    return hex_lower(md.data(), length);
}

bool digests_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both sides, so unequal sizes must leave here. For equal
    // sizes its time does not depend on where the digests differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<AgentToken> generate_agent_token() {
    std::array<unsigned char, 32> bytes{};
    if (const std::uint32_t status = fill_system_random(bytes); status != 0)
        return fail(fill_text(kRandomFailure, {std::to_string(status)}));
    const std::string body = hex_lower(bytes.data(), bytes.size());
    std::fill(bytes.begin(), bytes.end(), 0);
    AgentToken out;
    out.token = std::string(kAgentTokenPrefix) + body;
    // Shows 4 of the 64 random digits, enough to tell agents apart in a list.
    out.preview = std::string(kAgentTokenPrefix) + body.substr(0, 4) + "...";
    // The digest covers the prefix as well, so a check has to hash the whole token.
    out.hash = sha256_hex(out.token);
    return out;
}

Json build_agent_client_configs(std::uint16_t port, std::string_view token, std::string_view script_path) {
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const std::string bearer = "Bearer " + std::string(token);
    std::string forward(script_path);
    // A backslash starts an escape in a quoted TOML string, so C:\a\b.js is written there as
    // C:/a/b.js. The JSON form keeps the path as given, since dumping escapes it.
    std::replace(forward.begin(), forward.end(), '\\', '/');

    const Json http_json = {
        {"mcpServers",
         {{"kavro", {{"headers", {{"Authorization", bearer}}}, {"type", "http"}, {"url", endpoint}}}}}};
    const Json stdio_json = {
        {"mcpServers",
         {{"kavro",
           {{"args", Json::array({std::string(script_path)})},
            {"command", "node"},
            {"env", {{"KAVRO_MCP_TOKEN", std::string(token)}, {"KAVRO_MCP_URL", endpoint}}}}}}}};

    return Json{
        {"claudeCode",
         {{"cliCommand",
           fill_text("claude mcp add --transport http kavro {} --header \"Authorization: Bearer {}\"",
                     {endpoint, token})},
          {"mcpJson", pretty_or_empty(http_json)}}},
        {"codex",
         {{"configToml",
           fill_text(
               "[mcp_servers.kavro]\nurl = \"{}\"\nhttp_headers = { \"Authorization\" = \"Bearer {}\" }\n",
               {endpoint, token})},
          {"stdioConfigToml",
           fill_text("[mcp_servers.kavro]\ncommand = \"node\"\nargs = [\"{}\"]\nenv = { \"KAVRO_MCP_URL\" = "
                     "\"{}\", \"KAVRO_MCP_TOKEN\" = \"{}\" }\n",
                     {forward, endpoint, token})}}},
        {"endpoint", endpoint},
        {"universalStdio", {{"mcpJson", pretty_or_empty(stdio_json)}}}};
}

}  // namespace kavro
