#include "util/unicode_text.h"

namespace kavro {

namespace {

struct Decoded {
    char32_t code;  // meaningful only when valid
    std::size_t length;
    bool valid;
};

// One step of a UTF-8 decoder that never reads past the end and never fails: an invalid or
// truncated sequence consumes one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t code = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, code = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, code = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, code = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 1, false};
    }
    if (i + len > s.size()) return {0, 1, false};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 1, false};
    return {code, len, true};
}

bool whitespace_at(std::string_view s, std::size_t i, std::size_t& length) {
    const Decoded d = decode_at(s, i);
    length = d.length;
    return d.valid && is_unicode_whitespace(d.code);
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t len = 0;
    while (begin < text.size() && whitespace_at(text, begin, len)) begin += len;
    // From the end, step back one character at a time. A lead byte is never a continuation byte,
    // so the character found this way is the one a forward decode would find; trailing bytes that
    // do not form a valid character are not white space and end the trim.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Decoded d = decode_at(text, start);
        if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool contains_unicode_whitespace(std::string_view text) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < text.size(); i += len) {
        if (whitespace_at(text, i, len)) return true;
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kavro
