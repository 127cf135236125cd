// Agent credentials: the digest that stands for a token wherever one is kept, the making of a new
// token, and the ready-to-paste client configurations that carry a token (or a stand-in text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace kavro {

inline constexpr std::string_view kAgentTokenPrefix = "kavro_mcp_";

// SHA-256 of the text's UTF-8 bytes after Unicode white space is trimmed from both ends, as 64
// lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

// Equality of two digests that takes the same time wherever they differ, so that a caller timing
// the endpoint learns nothing about a stored digest.
bool digests_equal(std::string_view a, std::string_view b);

struct AgentToken {
    std::string token;    // "kavro_mcp_" and 64 hexadecimal digits of 32 random bytes
    std::string preview;  // "kavro_mcp_", the first 4 of those digits and "..."
    std::string hash;     // sha256_hex(token)
};

// A fresh token from the system's random source; fails with
// "系统随机数生成失败（getrandom 错误码 {}）。" and the source's error number when it cannot give one.
Result<AgentToken> generate_agent_token();

// `AgentClientConfigs`: {claudeCode {cliCommand, mcpJson}, codex {configToml, stdioConfigToml},
// endpoint, universalStdio {mcpJson}} for "http://127.0.0.1:<port>/mcp". `token` is placed as it
// is, so a preview or a hint text may stand in for it. Never fails.
Json build_agent_client_configs(std::uint16_t port, std::string_view token, std::string_view script_path);

}  // namespace kavro
