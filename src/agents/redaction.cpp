#include "agents/redaction.h"

#include <array>

#include "core/file_helpers.h"
#include "util/unicode_text.h"
#include "util/utf8.h"

namespace kavro {

namespace {

constexpr std::array<std::string_view, 5> kTriggerWords = {"private_key", "password", "uuid", "token",
                                                           "Authorization"};
constexpr std::string_view kAgentTokenPrefix = "kavro_mcp_";
constexpr std::string_view kAgentTokenMarker = "kavro_mcp_[REDACTED]";
constexpr std::size_t kAgentTokenCharacters = 64;
constexpr std::string_view kJwtStart = "eyJ";
constexpr std::string_view kJwtMarker = "[JWT_REDACTED]";
constexpr std::string_view kUserInfoMarker = "[REDACTED]";

// Byte length of the character that starts at `i` of valid UTF-8.
std::size_t character_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    return i + n > s.size() ? s.size() - i : n;
}

char32_t code_point(std::string_view s, std::size_t i, std::size_t length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (length == 1) return b0;
    char32_t code = b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return code;
}

void mask_agent_token(std::string& text) {
    std::size_t pos = text.find(kAgentTokenPrefix);
    // A token masked in an earlier round is not a token any more.
    while (pos != std::string::npos && text.compare(pos, kAgentTokenMarker.size(), kAgentTokenMarker) == 0)
        pos = text.find(kAgentTokenPrefix, pos + kAgentTokenMarker.size());
    if (pos == std::string::npos) return;
    std::size_t end = pos + kAgentTokenPrefix.size();
    for (std::size_t n = 0; n < kAgentTokenCharacters && end < text.size(); ++n)
        end += character_length(text, end);
    text.replace(pos, end - pos, kAgentTokenMarker);
}

void mask_json_web_token(std::string& text) {
    const std::size_t pos = text.find(kJwtStart);
    if (pos == std::string::npos) return;
    std::size_t end = pos;
    while (end < text.size()) {
        const std::size_t len = character_length(text, end);
        const char32_t c = code_point(text, end, len);
        if (c == U'"' || c == U'\'' || is_unicode_whitespace(c)) break;
        end += len;
    }
    text.replace(pos, end - pos, kJwtMarker);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every agent token left, whatever words stand around it: a token is a credential wherever it
// shows up (a header quoted without its name, a tool name, an agent's name).
void mask_every_agent_token(std::string& text) {
    std::size_t pos = text.find(kAgentTokenPrefix);
    while (pos != std::string::npos) {
        std::size_t end = pos + kAgentTokenPrefix.size();
        std::size_t digits = 0;
        while (end < text.size() && digits < kAgentTokenCharacters && is_hex_digit(text[end]))
            ++end, ++digits;
        if (digits == 0) {
            pos = text.find(kAgentTokenPrefix, end);
            continue;
        }
        text.replace(pos, end - pos, kAgentTokenMarker);
        pos = text.find(kAgentTokenPrefix, pos + kAgentTokenMarker.size());
    }
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' ||
           c == '\t' || c == '\r' || c == '\n';
}

// The user information of every URL ("scheme://user:password@host"): it is a password in clear.
void mask_url_user_info(std::string& text) {
    constexpr std::string_view kSchemeEnd = "://";
    std::size_t pos = text.find(kSchemeEnd);
    while (pos != std::string::npos) {
        const std::size_t start = pos + kSchemeEnd.size();
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end &&
            text.compare(start, at - start, kUserInfoMarker) != 0) {
            text.replace(start, at - start, kUserInfoMarker);
            end = start + kUserInfoMarker.size() + 1;
        }
        pos = text.find(kSchemeEnd, end);
    }
}

}  // namespace

std::string redact_secrets(std::string_view input) {
    std::string text = utf8_lossy(input);
    for (std::string_view word : kTriggerWords) {
        if (ascii_lower(text).find(ascii_lower(word)) == std::string::npos) continue;
        mask_agent_token(text);
        mask_json_web_token(text);
    }
    mask_every_agent_token(text);
    mask_url_user_info(text);
    return cut_to_characters(text, kAuditSummaryCharacters);
}

}  // namespace kavro
