#include "agents/redaction.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// What people put between the parts of a credential they split up when they quote it.
bool splits_token(char c) {
    return c == '-' || c == '_' || c == '.' || c == ':' || c == ' ' || c == '\t';
}

// A part of the text to be replaced by a marker.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view marker;
};

bool is_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every agent token, whatever words stand around it: a token is a credential wherever it shows up
// (a header quoted without its name, a tool name, an agent's name). Its hexadecimal digits (at most
// 64) count as one token also when single separators split them into parts; a part after a
// separator is a whole hexadecimal word (so "kavro_mcp_ab and" does not eat into "and").
void find_agent_tokens(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t pos = text.find(kAgentTokenPrefix); pos != std::string_view::npos;) {
        std::size_t end = pos + kAgentTokenPrefix.size();
        std::size_t digits = 0;
        while (end < text.size() && digits < kAgentTokenCharacters && is_hex_digit(text[end]))
            ++end, ++digits;
        while (digits > 0 && digits < kAgentTokenCharacters && end + 1 < text.size() &&
               splits_token(text[end])) {
            std::size_t part = end + 1;
            std::size_t more = 0;
            while (part < text.size() && digits + more < kAgentTokenCharacters && is_hex_digit(text[part]))
                ++part, ++more;
            const bool whole =
                digits + more == kAgentTokenCharacters || part == text.size() || !is_alphanumeric(text[part]);
            if (more == 0 || !whole) break;
            end = part;
            digits += more;
        }
        if (digits > 0) spans.push_back({pos, end, kAgentTokenMarker});
        pos = text.find(kAgentTokenPrefix, pos + kAgentTokenPrefix.size());
    }
}

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The schemes whose URLs have an authority however many slashes, forward or backward, follow the
// colon (none included): URL parsers read "https:/u:p@h", "https:\\u:p@h" and "https:u:p@h" alike.
bool is_special_scheme(std::string_view scheme) {
    const std::string lower = ascii_lower(scheme);
    return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp";
}

// Where the authority of a URL ends. Tabs and line breaks do not end it: URL parsers drop them, so
// "pass<TAB>word" is a password too.
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ';
}

// The user information of every URL ("scheme://user:password@host"): it is a password in clear.
void find_url_user_info(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        std::size_t scheme_start = colon;
        while (scheme_start > 0 && is_scheme_character(text[scheme_start - 1])) --scheme_start;
        const std::string_view scheme = text.substr(scheme_start, colon - scheme_start);
        if (scheme.empty()) continue;
        std::size_t start = colon + 1;
        while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
        if (start == colon + 1 && !is_special_scheme(scheme)) continue;
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const std::size_t at = text.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos && text.substr(start, at) != kUserInfoMarker)
            spans.push_back({start, start + at, kUserInfoMarker});
        if (end > colon) colon = end - 1;
    }
}

void find_credentials(std::string_view text, std::vector<Span>& spans) {
    find_agent_tokens(text, spans);
    find_url_user_info(text, spans);
}

// Replaces the spans (positions in `text`); overlapping ones become one, under the first's marker.
void apply_spans(std::string& text, std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> kept;
    for (const Span& span : spans) {
        if (!kept.empty() && span.begin < kept.back().end)
            kept.back().end = std::max(kept.back().end, span.end);
        else
            kept.push_back(span);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        text.replace(it->begin, it->end - it->begin, it->marker);
}

// One round of percent-decoding: the decoded bytes, and per decoded byte where it starts in `text`
// (one more entry for the end).
std::pair<std::string, std::vector<std::size_t>> percent_decode(std::string_view text) {
    std::string decoded;
    std::vector<std::size_t> origin;
    for (std::size_t i = 0; i < text.size();) {
        origin.push_back(i);
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 3;
        } else {
            decoded += text[i++];
        }
    }
    origin.push_back(text.size());
    return {std::move(decoded), std::move(origin)};
}

// The credentials written percent-encoded ("kavro%5Fmcp%5F...", "https%3A%2F%2Fu%3Ap%40h"), also
// encoded more than once: found in the decoded text, as spans of the text as written.
void find_percent_encoded_credentials(std::string_view text, std::vector<Span>& spans) {
    constexpr int kDecodingRounds = 3;
    std::string view(text);
    std::vector<std::size_t> origin(text.size() + 1);
    for (std::size_t i = 0; i < origin.size(); ++i) origin[i] = i;
    for (int round = 0; round < kDecodingRounds && view.find('%') != std::string::npos; ++round) {
        auto [decoded, step] = percent_decode(view);
        if (decoded.size() == view.size()) break;
        for (auto& at : step) at = origin[at];
        view = std::move(decoded);
        origin = std::move(step);
        std::vector<Span> found;
        find_credentials(view, found);
        for (Span& span : found) spans.push_back({origin[span.begin], origin[span.end], span.marker});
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
    std::vector<Span> spans;
    find_credentials(text, spans);
    find_percent_encoded_credentials(text, spans);
    apply_spans(text, std::move(spans));
    return cut_to_characters(text, kAuditSummaryCharacters);
}

}  // namespace kavro
