/*
 * Parses URL text by the URL Standard's state machine and writes it back in normalised form. The
 * input is decoded from UTF-8, trimmed and scanned into a `Record`, whose parts `parse_url` moves
 * into a `Url` and joins into the full text. A base URL goes the other way, from `Url` back to a
 * `Record`, so that relative references can copy its parts. The host of a special scheme passes
 * through percent-decoding, IDNA conversion with libidn2, a label-by-label fallback where needed,
 * and last the IPv4 test. The first failure ends the parse, and no mutable state outlives a call.
 */
#include "net/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kavro {
namespace {

namespace messages {
constexpr const char* kNoBase = "invalid URL: no scheme, and no base URL to resolve it against";
constexpr const char* kOpaqueBase =
    "invalid URL: a relative reference cannot be resolved against a URL "
    "without a hierarchical path";
constexpr const char* kMissingHost = "invalid URL: the host is missing";
constexpr const char* kInvalidPort = "invalid URL: the port is not a number";
constexpr const char* kPortRange = "invalid URL: the port is greater than 65535";
constexpr const char* kUnclosedIpv6 = "invalid URL: the IPv6 address has no closing ']'";
constexpr const char* kInvalidIpv6 = "invalid URL: the IPv6 address is malformed";
constexpr const char* kInvalidIpv4 = "invalid URL: the host ends in a number but is not a valid IPv4 address";
constexpr const char* kForbiddenHost = "invalid URL: the host contains a forbidden character";
constexpr const char* kEmptyDomain = "invalid URL: the host is empty after IDNA processing";
constexpr const char* kIdna = "invalid URL: the host is not a valid internationalised domain name";
}  // namespace messages

// Lies far above U+10FFFF, so no decoded character can equal it. The IPv6 parser and the state
// machine read through small accessors that return it past the end, which lets them look ahead
// without a bounds check and treat the end as one more character.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// ---------------------------------------------------------------------------------------------
// Code points and UTF-8

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
// Only meaningful for a hexadecimal digit; callers test with `is_ascii_hex` first. Anything up to
// '9' is taken as a decimal digit without a further check.
unsigned hex_value(char32_t c) {
    if (c <= '9') return c - '0';
    return (ascii_lower(c) - 'a') + 10;
}

bool is_ascii(std::u32string_view s) {
    for (char32_t c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Cuts each code point to one byte, so the text must be ASCII. `domain_to_ascii` calls it only
// after `is_ascii` has agreed.
std::string ascii_lowercase(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) out += static_cast<char>(ascii_lower(c));
    return out;
}

bool starts_with_xn(std::u32string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// Picks the sequence length by the size of the value. U+00E9 takes two bytes: 0xC0 | 3 gives C3
// and 0x80 | 0x29 gives A9. Surrogates and values above U+10FFFF are not tested for, which holds
// because both decoders here refuse to produce them.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The Encoding Standard's UTF-8 decoder: every maximal invalid subsequence becomes one U+FFFD, so
// the result is what a browser would hand its URL parser. Surrogates cannot come out of it.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // The range allowed for the next continuation byte. It is narrower than 80..BF only directly
    // after certain lead bytes, and goes back to the full range as soon as one continuation byte
    // has been taken.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out += b;
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // After E0 a second byte below A0 would spell a value that fits in two bytes, and
                // after ED one above 9F would spell a surrogate. Narrowing the range makes both
                // fail at the second byte.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // The same for four bytes: F0 needs at least 90, or the value would fit in three
                // bytes, and F4 at most 8F, or it would pass U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                out += kReplacement;
            }
            continue;
        }
        // For the bytes E2 82 41, the first two start a three-byte sequence and 41 breaks it. One
        // U+FFFD is written, `i` stays put, and the next round reads 41 as 'A'.
        if (b < lower || b > upper) {
            // The byte is read again as the start of the next sequence.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += kReplacement;
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            out += cp;
            cp = 0;
            needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gives one U+FFFD for the whole unfinished part.
    if (needed != 0) out += kReplacement;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

constexpr bool in_encode_set(unsigned char b, EncodeSet set) {
    // These bytes are encoded in every set, which is why `c0_control` has nothing to add below.
    // '%' is in none of the sets, so escapes already present in the input, such as "%41", pass
    // through without being encoded twice.
    if (b < 0x20 || b > 0x7E) return true;
    auto query = [b] { return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; };
    auto path = [&] { return query() || b == '?' || b == '`' || b == '{' || b == '}'; };
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::query:
            return query();
        case EncodeSet::special_query:
            return query() || b == '\'';
        case EncodeSet::path:
            return path();
        case EncodeSet::userinfo:
            return path() || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                   (b >= '[' && b <= '^') || b == '|';
    }
    return true;
}

using EncodeTable = std::array<bool, 256>;

// The counter is wider than a byte on purpose: an unsigned char could never reach 256 and the loop
// would not end.
constexpr EncodeTable make_table(EncodeSet set) {
    EncodeTable t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = in_encode_set(static_cast<unsigned char>(b), set);
    return t;
}

// Indexed by the numeric value of `EncodeSet`, so the rows must stay in the order of the
// enumerators.
constexpr std::array<EncodeTable, 6> kEncodeTables = {
    make_table(EncodeSet::c0_control),    make_table(EncodeSet::fragment), make_table(EncodeSet::query),
    make_table(EncodeSet::special_query), make_table(EncodeSet::path),     make_table(EncodeSet::userinfo),
};

void percent_encode_byte(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// UTF-8 percent-encodes one code point.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    const EncodeTable& table = kEncodeTables[static_cast<std::size_t>(set)];
    if (c < 0x80) {
        if (table[c]) {
            percent_encode_byte(out, static_cast<unsigned char>(c));
        } else {
            out += static_cast<char>(c);
        }
        return;
    }
    // Non-ASCII needs no table look-up, as every set encodes bytes above 0x7E. U+00E9 becomes the
    // bytes C3 A9 and is written as "%C3%A9".
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes) percent_encode_byte(out, static_cast<unsigned char>(b));
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hexadecimal digits after it is copied as it is, so "%zz" and a final
        // "%4" survive. "%41" gives 4 * 16 + 1 = 65, 'A'; the result may be arbitrary bytes, not
        // necessarily valid UTF-8.
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

struct Host {
    HostKind kind = HostKind::none;
    std::string text;  // serialised
};

bool is_forbidden_host_code_point(char32_t c) {
    // The explicit length is needed because the list starts with a NUL, at which a plain C string
    // would end. Adding a character means raising the 17 too.
    static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    // The range test has to come before the cast, which would otherwise cut a large code point
    // down to an unrelated ASCII character.
    return c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char32_t c) {
    // A '%' can still be here after the host was percent-decoded once: "%2541" turns into "%41",
    // and the host is then refused instead of being decoded a second time.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits are
// clamped, which keeps them failing every range check.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" passes and counts as zero, since no digits are left to fail. A lone "0" is read
    // as decimal because both prefixes need two characters, and "08" fails because 8 is not an
    // octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        const unsigned digit = is_ascii_hex(ch) ? hex_value(ch) : radix;
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // The clamp value is above 32 bits yet small enough that multiplying it by 16 in the next
        // round stays well within 64 bits, however many digits follow.
        if (value > 0xFFFFFFFFull) value = 0x1FFFFFFFFull;
    }
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Whether a domain is to be read as an IPv4 address: its last label (a trailing dot aside) is all
// digits or a valid IPv4 number, so "example.1" fails rather than pass as a domain.
bool ends_in_number(std::string_view domain) {
    std::vector<std::string_view> parts = split(domain, '.');
    // `split` returns at least one piece even for empty text, so `back()` can be called without a
    // test.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // The digits test is not covered by the number parser: "09" is no valid octal number, but the
    // domain must still be treated as an IPv4 address and then fail in `parse_ipv4`.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all bytes the earlier ones leave open.
// "127.1" has the parts 127 and 1, giving 1 + (127 << 24), which is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view s) {
    std::vector<std::string_view> parts = split(s, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(messages::kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(messages::kInvalidIpv4);
        numbers.push_back(*n);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(messages::kInvalidIpv4);
    }
    // The last part may use 5 - n bytes for n parts: one part allows up to 2^32 - 1, two parts up
    // to 2^24 - 1, four parts up to 255. The 64-bit type is needed for the one-part limit of 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(messages::kInvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    return out;
}

// Takes the text between the brackets. Pieces are filled from the left; if a "::" was met, the
// pieces after it are moved to the right end at the close. Zeros need no writing because the array
// starts out cleared.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

    // A leading colon is only valid as half of "::". Both characters are consumed here, since the
    // loop below expects a single colon to have been taken by the piece before it.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(messages::kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail(messages::kInvalidIpv6);
        if (at(p) == ':') {
            if (compress) return fail(messages::kInvalidIpv6);
            ++p;
            // The "::" takes up one piece of its own, so it stands for at least one zero piece.
            // `compress` holds the index of the first piece after it.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return fail(messages::kInvalidIpv6);
            // The digits just read as hexadecimal were really the first decimal number, so the
            // scan goes back and reads them again.
            p -= length;
            // An IPv4 tail needs two free pieces, so at most six may be filled before it.
            if (piece > 6) return fail(messages::kInvalidIpv6);
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail(messages::kInvalidIpv6);
                    }
                }
                if (!is_ascii_digit(at(p))) return fail(messages::kInvalidIpv6);
                while (is_ascii_digit(at(p))) {
                    const unsigned digit = at(p) - '0';
                    if (!v4) {
                        // Starting from the first digit lets the next branch spot a leading zero:
                        // in "01" the value is already 0 when the 1 arrives, and the address is
                        // refused. A plain "0" passes.
                        v4 = digit;
                    } else if (*v4 == 0) {
                        return fail(messages::kInvalidIpv6);
                    } else {
                        *v4 = *v4 * 10 + digit;
                    }
                    if (*v4 > 255) return fail(messages::kInvalidIpv6);
                    ++p;
                }
                // Two decimal numbers share one piece: for "1.2" the piece goes from 1 to 1 *
                // 0x100 + 2 = 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail(messages::kInvalidIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", promises a piece that never comes.
            if (at(p) == kEof) return fail(messages::kInvalidIpv6);
        } else if (at(p) != kEof) {
            return fail(messages::kInvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // For "1::2" the loop leaves 1 in piece 0 and 2 in piece 2, with `compress` at 2 and
        // `piece` at 3. One swap exchanges pieces 2 and 7, and zeros fill the middle. Working from
        // the right keeps the order of several moved pieces.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(messages::kInvalidIpv6);
    }
    return address;
}

// Lower-case hexadecimal, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Index 8 means no run was found. Starting the best length at 1 keeps a single zero piece from
    // being shortened, and the strict comparison below lets the first of two equal runs win.
    std::size_t best_start = 8;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // In the middle of the address the piece before has already written its own colon, so
            // one more completes the "::"; at the start both are needed.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        const std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written regardless, so a zero piece
            // outside the shortened run appears as "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Domain to ASCII
//
// libidn2 does UTS #46 mapping and validation, then IDNA2008's own label tests, which the URL
// Standard does not have: hyphen rules, DNS lengths, CONTEXTO rules, and IDNA2008's much smaller set
// of valid code points (no symbols). When libidn2 refuses a domain only for such a reason, the
// domain is redone label by label with libidn2 as the judge of the UTS #46 rules it does apply to
// A-labels on their own (mapping status, NFC, leading combining marks). The rules it applies only to
// U-labels (joiners, bidi) cannot be asked for separately, so that path refuses every label with a
// joiner and every domain with right-to-left text: never a wrong host, at worst a refusal.

constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

// libidn2's status code; `out` holds the ASCII form on IDN2_OK.
int idna_to_ascii(const std::string& utf8, std::string& out, int flags = kIdnaFlags) {
    // libidn2 allocates the result with malloc, so it has to go back through `free`; the owner
    // does that on each return path. The text is passed as a C string, hence the NUL check that
    // `domain_to_ascii` makes beforehand.
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(utf8.c_str(), &ascii, flags);
    const std::unique_ptr<char, decltype(&std::free)> owned(ascii, &std::free);
    if (rc == IDN2_OK) out = ascii;
    return rc;
}
int idna_to_ascii(std::u32string_view domain, std::string& out) {
    return idna_to_ascii(to_utf8(domain), out);
}

Error idna_error(int rc) {
    // The fixed message comes first and libidn2's own description of the status becomes the cause.
    return Error(messages::kIdna, {idn2_strerror(rc)});
}

// Refusals that may come from IDNA2008's rules or from libidn2's own Punycode decoder and A-label
// round trip, rather than from UTS #46.
bool may_be_libidn2_only_refusal(int rc) {
    // A status on this list only earns the domain a second look, label by label; it is not an
    // acceptance. Statuses left out are final.
    switch (rc) {
        case IDN2_PUNYCODE_BAD_INPUT:
        case IDN2_DISALLOWED:
        case IDN2_2HYPHEN:
        case IDN2_HYPHEN_STARTEND:
        case IDN2_CONTEXTO:
        case IDN2_CONTEXTO_NO_RULE:
        case IDN2_TOO_BIG_LABEL:
        case IDN2_TOO_BIG_DOMAIN:
        case IDN2_ALABEL_ROUNDTRIP_FAILED:
            return true;
        default:
            return false;
    }
}

namespace punycode {
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;

char digit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Computes the bias for the next number from the size of the last delta. Encoder and decoder must
// call it with the same values in the same order, or their digit thresholds drift apart. A first
// delta of 124 with one point gives 124 / 700 = 0, so the new bias is 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}
}  // namespace punycode

// RFC 3492 encoding of a label (without the "xn--" prefix); none on overflow.
std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const std::size_t basic = out.size();
    // Counts the code points already represented in the output; the ASCII ones are done from the
    // start.
    std::size_t handled = basic;
    // The separator is written only when there is a basic part. For "ü(" the output starts as
    // "(-"; for "ü" alone it starts empty.
    if (basic > 0) out += '-';
    using namespace punycode;
    std::uint32_t n = kInitialN;
    std::uint32_t bias = kInitialBias;
    std::uint64_t delta = 0;
    while (handled < input.size()) {
        // Finds the smallest code point not yet handled. One exists as long as `handled` is below
        // the input size, because everything below `n` has been dealt with.
        char32_t m = 0x10FFFF;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Moving from one code point value to the next costs one step per insertion position, that
        // is `handled + 1` positions. For "ü" alone this is (252 - 128) * 1 = 124. The sum is kept
        // in 64 bits so that it can be compared with the 32-bit limit before it is narrowed.
        delta += static_cast<std::uint64_t>(m - n) * (handled + 1);
        if (delta > 0xFFFFFFFFu) return std::nullopt;
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta > 0xFFFFFFFFu) return std::nullopt;
            if (c != n) continue;
            auto q = static_cast<std::uint32_t>(delta);
            for (std::uint32_t k = kBase;; k += kBase) {
                // Digit threshold, held between 1 and 26. With the initial bias of 72 it is 1 for
                // `k` = 36 and 72, and 26 for 108. A value below the threshold ends the number, so
                // 124 is written as digits 19, 3 and 0, which gives "tda".
                const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digit(q);
            bias = adapt(static_cast<std::uint32_t>(delta), static_cast<std::uint32_t>(handled + 1),
                         handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// RFC 3492 decoding of the part of an A-label after "xn--"; none when it does not decode to code
// points. Any ASCII may stand in the basic part: libidn2's decoder takes letters, digits and '-'
// only, but the URL Standard writes "ü(" as "xn--(-dha" and must read that back.
std::optional<std::u32string> punycode_decode(std::u32string_view in) {
    using namespace punycode;
    std::u32string out;
    std::size_t pos = 0;
    // The last '-' separates the basic part from the encoded numbers, so earlier ones are ordinary
    // characters of the label. Without a '-' the whole text is numbers.
    if (const std::size_t dash = in.rfind('-'); dash != std::u32string_view::npos) {
        for (std::size_t k = 0; k < dash; ++k) {
            if (in[k] >= 0x80) return std::nullopt;
            out += in[k];
        }
        pos = dash + 1;
    }
    std::uint32_t n = kInitialN;
    std::uint32_t bias = kInitialBias;
    std::uint64_t i = 0;
    while (pos < in.size()) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            // Text that ends in the middle of a number is refused, as the last digit has to be
            // below its threshold.
            if (pos >= in.size()) return std::nullopt;
            const char32_t c = ascii_lower(in[pos++]);
            std::uint32_t digit = 0;
            if (c >= 'a' && c <= 'z') {
                digit = c - 'a';
            } else if (is_ascii_digit(c)) {
                digit = c - '0' + 26;
            } else {
                return std::nullopt;
            }
            // Digits arrive lowest first, each weighted by `w`. For "tda" that is 19 * 1 + 3 * 35
            // + 0 = 124. Both `i` and `w` are held to 32 bits, which keeps the 64-bit products
            // from overflowing.
            i += digit * w;
            if (i > 0xFFFFFFFFu) return std::nullopt;
            const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (digit < t) break;
            w *= kBase - t;
            if (w > 0xFFFFFFFFu) return std::nullopt;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(static_cast<std::uint32_t>(i - old_i), length, old_i == 0);
        // One number carries both the character and its place: the quotient raises the code point,
        // the remainder is the position. For "(-dha", `i` is 248 and `length` 2, so the code point
        // is 128 + 124 = U+00FC, inserted at position 0 to give "ü(".
        const std::uint64_t code_point = n + i / length;
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::nullopt;
        n = static_cast<std::uint32_t>(code_point);
        i %= length;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// The label an A-label stands for. None when it does not decode or decodes to ASCII only: such an
// A-label could only be a second spelling of an ASCII label.
std::optional<std::u32string> decode_a_label(std::u32string_view a_label) {
    // The four characters skipped are the "xn--" prefix, so callers must have tested for it with
    // `starts_with_xn`.
    auto label = punycode_decode(a_label.substr(4));
    if (!label || is_ascii(*label)) return std::nullopt;
    return label;
}

// Whether libidn2 accepts `label` written as an A-label. It then judges the label by UTS #46 alone
// (mapping status, NFC, leading combining marks, hyphen rules), without IDNA2008's rules, and
// without the joiner and bidi rules either.
bool accepted_as_a_label(std::u32string_view label) {
    auto encoded = punycode_encode(label);
    std::string ignored;
    return encoded &&
           idna_to_ascii("xn--" + *encoded, ignored, kIdnaFlags | IDN2_NO_ALABEL_ROUNDTRIP) == IDN2_OK;
}

// UTS #46 mapping of one code point, read off libidn2: either it maps the code point to something
// IDNA2008 accepts, or the code point is valid as it stands (as an A-label of its own shows).
std::optional<std::u32string> map_code_point(char32_t c) {
    // ASCII is answered here without libidn2, which would object to some punctuation on its own. A
    // '.' maps to itself, so dots in the domain survive as label separators.
    if (c < 0x80) return std::u32string(1, ascii_lower(c));
    std::string ascii;
    // The character is converted as a whole domain of its own, and the ASCII result is turned back
    // into Unicode. 'Ü' comes back as "xn--tda", which decodes to 'ü'. A mapping may contain dots,
    // so the result is taken apart and decoded label by label.
    if (idna_to_ascii(std::u32string(1, c), ascii) == IDN2_OK) {
        std::u32string mapped;
        const std::vector<std::string_view> labels = split(ascii, '.');
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) mapped += '.';
            const std::u32string text = decode_utf8(labels[i]);
            if (starts_with_xn(text)) {
                auto decoded = decode_a_label(text);
                if (!decoded) return std::nullopt;
                mapped += *decoded;
            } else {
                mapped += text;
            }
        }
        return mapped;
    }
    if (accepted_as_a_label(std::u32string(1, c))) return std::u32string(1, c);
    return std::nullopt;
}

// Looks for U+200C and U+200D, the zero-width non-joiner and joiner, whose validity depends on the
// neighbouring characters.
bool has_joiner(std::u32string_view label) {
    return label.find(char32_t{0x200C}) != std::u32string_view::npos ||
           label.find(char32_t{0x200D}) != std::u32string_view::npos;
}

// A superset of the right-to-left and Arabic-number code points: the scripts and blocks that hold
// them.
bool has_right_to_left(std::u32string_view s) {
    for (char32_t c : s) {
        if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
            (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF)) {
            return true;
        }
    }
    return false;
}

// Whether a label (already mapped, without joiners or right-to-left text) passes the UTS #46
// validity criteria with the URL Standard's settings. ASCII punctuation stands in as U+2212, which is
// valid, has the bidi class of '-' and composes with nothing, since libidn2 would refuse it for the
// hyphen rules or in its Punycode decoder. '=' stays, as it composes with U+0338.
bool passes_uts46_label_checks(std::u32string label) {
    for (char32_t& c : label) {
        if (c < 0x80 && !is_ascii_alpha(c) && !is_ascii_digit(c) && c != '=') c = 0x2212;
    }
    return accepted_as_a_label(label);
}

// An A-label ("xn--" and at least one character per code point) longer than this is refused by
// libidn2 whatever else it holds; saying so early keeps long hostile labels cheap.
constexpr std::size_t kMaxUnicodeLabel = 63 - 4;

Result<std::string> domain_to_ascii_by_label(std::u32string_view domain, int refusal) {
    std::u32string mapped;
    std::unordered_map<char32_t, std::optional<std::u32string>> seen;
    for (char32_t c : domain) {
        // Each distinct character is put to libidn2 once, however often it occurs. An empty
        // optional records a refused character, and the error then reports the refusal of the
        // whole domain that led here.
        auto [it, fresh] = seen.try_emplace(c);
        if (fresh) it->second = map_code_point(c);
        if (!it->second) return idna_error(refusal);
        mapped += *it->second;
    }
    std::vector<std::u32string> labels;
    for (std::size_t start = 0;;) {
        // `find` returns npos for the last label; taking the minimum turns that into the end of
        // the text. Empty labels are kept, so the dots come out where they were.
        const std::size_t end = std::min(mapped.find('.', start), mapped.size());
        labels.emplace_back(mapped.substr(start, end - start));
        if (end == mapped.size()) break;
        start = end + 1;
    }
    // The Unicode form of every label, for the right-to-left test across the whole domain.
    std::vector<std::u32string> unicode(labels.size());
    bool right_to_left = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // An A-label given in the input is decoded first, so that the checks below see the
        // characters it stands for and not just harmless-looking ASCII.
        if (starts_with_xn(labels[i]) && is_ascii(labels[i])) {
            if (labels[i].size() > kMaxUnicodeLabel + 4) return idna_error(IDN2_TOO_BIG_LABEL);
            auto decoded = decode_a_label(labels[i]);
            if (!decoded) return idna_error(IDN2_PUNYCODE_BAD_INPUT);
            unicode[i] = std::move(*decoded);
        } else {
            unicode[i] = labels[i];
        }
        // Gathered over all labels before any is converted, because right-to-left text in one
        // label puts conditions on the others.
        right_to_left = right_to_left || has_right_to_left(unicode[i]);
    }

    std::string result;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) result += '.';
        // Plain ASCII labels are copied without asking libidn2, so its hyphen and length rules do
        // not apply to them. Forbidden characters are left to the final check in
        // `domain_to_ascii`.
        if (is_ascii(labels[i]) && !starts_with_xn(labels[i])) {
            result += to_utf8(labels[i]);
            continue;
        }
        if (unicode[i].size() > kMaxUnicodeLabel) return idna_error(IDN2_TOO_BIG_LABEL);
        std::string ascii;
        const int rc = idna_to_ascii(labels[i], ascii);
        if (rc == IDN2_OK) {
            result += ascii;
            continue;
        }
        // All conditions have to hold for a refused label to be let through: the refusal is of a
        // kind UTS #46 may not share, no right-to-left text occurs anywhere in the domain, the
        // label has no joiner, and it passes the substitute check.
        if (!may_be_libidn2_only_refusal(rc) || right_to_left || has_joiner(unicode[i]) ||
            !passes_uts46_label_checks(unicode[i])) {
            return idna_error(rc);
        }
        // Encodes the Unicode form, also when the label came in as an A-label: "xn--(-dha" was
        // decoded to "ü(" and is written as "xn--(-dha" again.
        auto encoded = punycode_encode(unicode[i]);
        if (!encoded) return idna_error(IDN2_PUNYCODE_OVERFLOW);
        result += "xn--" + *encoded;
    }
    return result;
}

bool has_a_label(std::u32string_view domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        if (starts_with_xn(domain.substr(start))) return true;
        const std::size_t dot = domain.find('.', start);
        if (dot == std::u32string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// Domain to ASCII with beStrict false: UTS #46 ToASCII, non-transitional, without hyphen, STD3 or
// DNS length checks.
Result<std::string> domain_to_ascii(std::u32string_view domain) {
    // Checked before libidn2 as well as after: a NUL would cut its C string short, and ASCII code
    // points map to themselves, so the outcome is the same.
    for (char32_t c : domain) {
        if (is_forbidden_domain_code_point(c)) return fail(messages::kForbiddenHost);
    }
    std::string result;
    if (is_ascii(domain) && !has_a_label(domain)) {
        // Lower-casing is all that ToASCII does to such a domain.
        result = ascii_lowercase(domain);
    } else {
        const int rc = idna_to_ascii(domain, result);
        if (rc != IDN2_OK) {
            // Any other refusal stands. Otherwise the slower label-by-label way decides, and it
            // gets the first status along for its error text.
            if (!may_be_libidn2_only_refusal(rc)) return idna_error(rc);
            auto by_label = domain_to_ascii_by_label(domain, rc);
            if (!by_label) return by_label.error();
            result = std::move(*by_label);
        }
    }
    if (result.empty()) return fail(messages::kEmptyDomain);
    // Mapping can bring in characters the first check could not see, since UTS #46 turns some
    // non-ASCII characters into ASCII ones, such as U+FF0F into '/'. Passing one on would change
    // where the host ends when the URL is read again.
    for (char& ch : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch)))
            return fail(messages::kForbiddenHost);
        ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    }
    return result;
}

// Hosts of schemes that are not special get no IDNA, no percent-decoding and no IPv4 reading; only
// controls and non-ASCII characters are escaped. An empty host is allowed here and gets its own
// kind.
Result<Host> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return fail(messages::kForbiddenHost);
        percent_encode(out, c, EncodeSet::c0_control);
    }
    // Members in braces are initialised from left to right, so `out` is tested before it is moved
    // from.
    return Host{out.empty() ? HostKind::empty : HostKind::opaque, std::move(out)};
}

Result<Host> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" is refused by the first test already, as its last character is not ']'.
        if (input.back() != ']' || input.size() < 2) return fail(messages::kUnclosedIpv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return address.error();
        return Host{HostKind::ipv6, serialize_ipv6(*address)};
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding works on bytes, so the text goes to UTF-8 and back. It has to precede IDNA
    // for an escaped character to be mapped like one written plainly.
    const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii.error();
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return address.error();
        return Host{HostKind::ipv4, serialize_ipv4(*address)};
    }
    return Host{HostKind::domain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------------------------
// The URL record and the state machine

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};
// "file" is special but has no default port, so a missing port in this table does not mean an
// unknown scheme.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return true;
    }
    return false;
}

struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    Host host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    bool opaque_path = false;
    std::string opaque_path_text;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool special = false;
};

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::u32string_view in, std::size_t p) {
    if (p + 2 > in.size()) return false;
    if (!is_ascii_alpha(in[p]) || (in[p + 1] != ':' && in[p + 1] != '|')) return false;
    // The letter and colon count only as a complete segment, so "C:" and "C:/x" match while "C:x"
    // does not.
    if (p + 2 == in.size()) return true;
    const char32_t c = in[p + 2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is folded, so `b` must already be in lower case.
        if (ascii_lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}
bool is_single_dot(std::string_view s) {
    // Segments reach this test already percent-encoded and the encoder leaves '%' alone, so an
    // escaped dot still appears as "%2e" or "%2E" and has to be recognised in that spelling.
    return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The basic URL parser without state override, over code points already stripped of leading and
// trailing C0 controls and spaces and of every tab and newline.
Result<Record> basic_parse(std::u32string_view in, const Record* base) {
    Record url;
    State state = State::scheme_start;
    // Cleared whenever a state has used its text, because the next state expects to start with an
    // empty one.
    std::u32string buffer;  // scheme, authority, host and port text
    std::string segment;    // the path segment being built, already percent-encoded
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> char32_t {
        return i >= 0 && i < n ? in[static_cast<std::size_t>(i)] : kEof;
    };

    // Each round hands one character to the current state. A state that wants its successor to see
    // the same character steps `p` back, which the loop's increment undoes. `p` is signed because
    // stepping back from the first character gives -1.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_ascii_alpha(c)) {
                    buffer += ascii_lower(c);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += ascii_lower(c);
                } else if (c == ':') {
                    url.scheme = to_utf8(buffer);
                    url.special = is_special_scheme(url.scheme);
                    buffer.clear();
                    if (url.scheme == "file") {
                        // From here on the scheme decides the route. A special scheme equal to the
                        // base's allows the old relative form "http:page"; other special schemes
                        // go on to a host; the rest have a path, an authority or opaque text.
                        state = State::file;
                    } else if (url.special && base != nullptr && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (url.special) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // The text so far was no scheme after all, as in "page/x:y", so reading starts
                    // again at the first character.
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (base == nullptr) return fail(messages::kNoBase);
                // An opaque path has no segments to resolve against. Only a fragment can be
                // applied to it, and then everything else is copied from the base.
                if (base->opaque_path && c != '#') return fail(messages::kOpaqueBase);
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.special = base->special;
                    url.opaque_path = true;
                    url.opaque_path_text = base->opaque_path_text;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                // `base` is not null here: each transition into this state has tested it.
                url.scheme = base->scheme;
                url.special = base->special;
                if (c == '/' || (url.special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    // If the reference ends at this point, the copies stand and the result is the
                    // base without its fragment. A '?' or '#' replaces just the query or the
                    // fragment.
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A relative path replaces the last segment of the base: "c" against
                        // "/a/b" leaves "a" and then adds "c".
                        shorten_path(url);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (url.special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    // After a single slash the path starts from the root, so everything up to the
                    // port is taken from the base and its path and query are not.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // A second '@' shows that the earlier one belonged to the credentials. In
                    // "a@b@h" the user name is "a" after the first '@', and the second adds
                    // "%40b", giving "a%40b".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first ':' separates name and password; later ones fall through
                        // and are escaped as part of the password.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, cp,
                                       EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(messages::kMissingHost);
                    // What is in the buffer was the host and port, not credentials. Stepping back
                    // over it, and one more for the loop's increment, lets the host state read it
                    // from its first character.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += c;
                }
                break;

            case State::host:
                // Inside brackets a colon belongs to the IPv6 address and must not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(messages::kMissingHost);
                    auto host = parse_host(buffer, !url.special);
                    if (!host) return host.error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    --p;
                    if (url.special && buffer.empty()) return fail(messages::kMissingHost);
                    auto host = parse_host(buffer, !url.special);
                    if (!host) return host.error();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            if (port > 65535) return fail(messages::kPortRange);
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail(messages::kInvalidPort);
                }
                break;

            case State::file:
                url.scheme = "file";
                url.special = true;
                url.host = Host{HostKind::empty, ""};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A reference that starts with a drive letter names a place of its own, so
                        // the base's path is dropped whole instead of losing its last segment.
                        if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(p))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(in, static_cast<std::size_t>(p)) &&
                            !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    const std::string text = to_utf8(buffer);
                    // `segment` is handed over already filled, and the path state finishes it at
                    // the next slash or at the end.
                    if (is_windows_drive_letter(text)) {
                        // "file://C:/": the drive letter is the first path segment, not a host.
                        segment = text;
                        buffer.clear();
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = Host{HostKind::empty, ""};
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return host.error();
                        // "localhost" means this machine, just as an empty host does, so both
                        // spellings end up with the same text.
                        if (host->text == "localhost") *host = Host{HostKind::empty, ""};
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += c;
                }
                break;

            case State::path_start:
                if (url.special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (url.special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.special && c == '\\');
                    // Dot segments at the very end leave an empty segment behind so that the path
                    // keeps its final slash: "/a/b/.." drops "b", adds an empty segment and gives
                    // "/a/".
                    if (is_double_dot(segment)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(segment)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Rewrites "C|" as "C:". `shorten_path` recognises only the form with the
                        // colon, so without this a later ".." would remove the drive.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment)) {
                            segment[1] = ':';
                        }
                        url.path.push_back(std::move(segment));
                    }
                    // Needed even after the move above, since a moved-from string has no
                    // guaranteed content, and the dot cases have not moved it at all.
                    segment.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    percent_encode(segment, c, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    // Just controls and non-ASCII characters are escaped, so a space inside
                    // "mailto:a b" stays as it is.
                    percent_encode(url.opaque_path_text, c, EncodeSet::c0_control);
                }
                break;

            case State::query:
                // The query is always UTF-8 here, so each code point can be encoded as it comes.
                if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    // Special schemes also escape the apostrophe in a query; other schemes leave
                    // it alone.
                    percent_encode(*url.query, c, url.special ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            case State::fragment:
                if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
                break;
        }
        // Tested after the state has run, so the end of the input is itself handed to a state,
        // which closes open segments and hosts. A state that stepped back is one short of `n`
        // here, and its successor gets to see the end as well.
        if (p >= n) break;
    }
    return url;
}

bool is_c0_control_or_space(char32_t c) {
    return c <= 0x20;
}

std::u32string preprocess(std::string_view input) {
    std::u32string decoded = decode_utf8(input);
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = decoded[i];
        if (c != 0x09 && c != 0x0A && c != 0x0D) out += c;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Url

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return s.port;
    }
    return std::nullopt;
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

std::string_view Url::bare_hostname() const {
    std::string_view h = host_;
    // An IPv6 host is stored with its brackets, so it has at least two characters to cut off.
    if (host_kind_ == HostKind::ipv6) h = h.substr(1, h.size() - 2);
    return h;
}

std::string Url::host_and_port() const {
    // A stored port differs from the scheme's default, because the parser drops the default one,
    // so this text contains a port only when it matters.
    if (!port_) return host_;
    return host_ + ":" + std::to_string(*port_);
}

std::uint16_t Url::port_or_default() const {
    if (port_) return *port_;
    // Zero stands for a scheme without a known default, which includes "file".
    return default_port(scheme_).value_or(0);
}

std::string_view Url::search() const {
    // A lone "?" counts as an empty query here, although the URL's full text keeps it. The same
    // goes for a lone "#" below.
    return query_.size() <= 1 ? std::string_view() : query_;
}
std::string_view Url::hash() const {
    return fragment_.size() <= 1 ? std::string_view() : fragment_;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob: URL carries the origin of the URL it wraps, when that one has a real origin.
        auto inner = parse_url(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        return scheme_ + "://" + host_and_port();
    }
    return "null";
}

Result<Url> parse_url(std::string_view input, const Url* base) {
    std::optional<Record> base_record;
    // A base that holds no parsed URL is treated like no base at all, so a relative input then
    // fails instead of resolving to something empty.
    if (base != nullptr && !base->href_.empty()) {
        Record& b = base_record.emplace();
        b.scheme = base->scheme_;
        b.special = is_special_scheme(b.scheme);
        b.username = base->username_;
        b.password = base->password_;
        b.host = Host{base->host_kind_, base->host_};
        b.port = base->port_;
        b.opaque_path = base->opaque_path_;
        // An opaque path may contain slashes of its own and must not be split.
        if (b.opaque_path) {
            b.opaque_path_text = base->path_;
        } else if (!base->path_.empty()) {
            // Segments never hold a '/', so the serialised path splits back into them.
            for (std::string_view s : split(std::string_view(base->path_).substr(1), '/'))
                b.path.emplace_back(s);
        }
        // The stored text includes the leading '?' or '#', which the record leaves out. A lone "?"
        // therefore turns into an empty query that is present, not an absent one.
        if (!base->query_.empty()) b.query = base->query_.substr(1);
        if (!base->fragment_.empty()) b.fragment = base->fragment_.substr(1);
    }

    auto parsed = basic_parse(preprocess(input), base_record ? &*base_record : nullptr);
    if (!parsed) return parsed.error();
    Record& r = *parsed;

    Url url;
    url.scheme_ = std::move(r.scheme);
    url.username_ = std::move(r.username);
    url.password_ = std::move(r.password);
    url.host_kind_ = r.host.kind;
    url.host_ = std::move(r.host.text);
    url.port_ = r.port;
    url.opaque_path_ = r.opaque_path;
    if (r.opaque_path) {
        url.path_ = std::move(r.opaque_path_text);
    } else {
        // Each segment gets a slash in front, so a single empty segment gives "/" and an empty
        // list gives an empty path.
        for (const std::string& segment : r.path) {
            url.path_ += '/';
            url.path_ += segment;
        }
    }
    if (r.query) url.query_ = "?" + *r.query;
    if (r.fragment) url.fragment_ = "#" + *r.fragment;

    std::string& out = url.href_;
    out = url.scheme_ + ":";
    if (url.host_kind_ != HostKind::none) {
        out += "//";
        if (url.has_credentials()) {
            out += url.username_;
            if (!url.password_.empty()) out += ":" + url.password_;
            out += '@';
        }
        out += url.host_and_port();
    } else if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) {
        // Without this, "//" at the start of the path would read back as an authority.
        out += "/.";
    }
    // The "/." that may have been added above belongs to the full text only and is not part of
    // `path_`. Reading the text again drops it as a dot segment, so the same path comes back.
    out += url.path_;
    out += url.query_;
    out += url.fragment_;
    return url;
}

}  // namespace kavro
