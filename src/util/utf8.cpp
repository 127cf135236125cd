#include "util/utf8.h"

#include "util/unicode_text.h"

#include <optional>

namespace kavro {
namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// One code point starting at `pos`, or none when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return Decoded{b0, 1};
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
        return std::nullopt;
    }
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Decoded{code, len};
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t field_start = std::string_view::npos;
    while (pos < text.size()) {
        auto d = decode_at(text, pos);
        const std::size_t len = d ? d->length : 1;
        if (d && is_unicode_whitespace(d->code)) {
            if (field_start != std::string_view::npos) {
                fields.push_back(text.substr(field_start, pos - field_start));
                field_start = std::string_view::npos;
            }
        } else if (field_start == std::string_view::npos) {
            field_start = pos;
        }
        pos += len;
    }
    if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
    return fields;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    // Valid text is copied a run at a time: some texts that come through here, the answers to the
    // page among them, are megabytes long.
    std::size_t run = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (auto d = decode_at(bytes, pos)) {
            pos += d->length;
            continue;
        }
        out.append(bytes.substr(run, pos - run));
        // Replace the longest prefix of a valid sequence (at least one byte) by one U+FFFD.
        const auto b0 = static_cast<unsigned char>(bytes[pos]);
        const std::size_t want = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
        std::size_t skip = 1;
        if (b0 >= 0xC2 && b0 <= 0xF4) {
            while (skip < want && pos + skip < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[pos + skip]);
                // The second byte's range depends on the lead byte; later ones are plain continuations.
                unsigned char lo = 0x80;
                unsigned char hi = 0xBF;
                if (skip == 1) {
                    if (b0 == 0xE0) lo = 0xA0;
                    if (b0 == 0xED) hi = 0x9F;
                    if (b0 == 0xF0) lo = 0x90;
                    if (b0 == 0xF4) hi = 0x8F;
                }
                if (b < lo || b > hi) break;
                ++skip;
            }
        }
        out.append("\xEF\xBF\xBD");
        pos += skip;
        run = pos;
    }
    out.append(bytes.substr(run));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace kavro
