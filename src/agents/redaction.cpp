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

}  // namespace

std::string redact_secrets(std::string_view input) {
    std::string text = utf8_lossy(input);
    for (std::string_view word : kTriggerWords) {
        if (ascii_lower(text).find(ascii_lower(word)) == std::string::npos) continue;
        mask_agent_token(text);
        mask_json_web_token(text);
    }
    return cut_to_characters(text, kAuditSummaryCharacters);
}

}  // namespace kavro
