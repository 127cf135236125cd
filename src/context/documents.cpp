/*
 * Answers requests of the page's private origin out of the embedded table. An address is reduced
 * to its path, percent-decoded and tried under up to four keys; the first key whose stream
 * decompresses supplies the body. The content type is worked out from the requested path and the
 * bytes, and an HTML key also gets the security policy with the script hashes added. Nothing is
 * kept between calls, so a repeated request searches and decompresses again.
 */
#include "context/documents.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace kavro {
namespace {

constexpr std::string_view kEntryDocument = "/index.html";
constexpr std::string_view kNoDocumentText = "The page's documents are missing from this build.";

// The binary search relies on the table being sorted by path in plain byte order; an entry out of
// place may not be found. The pointer returned points into the table's own storage.
const DocumentEntry* find_entry(const DocumentTable& table, std::string_view path) {
    auto it = std::lower_bound(table.documents.begin(), table.documents.end(), path,
                               [](const DocumentEntry& e, std::string_view p) { return e.path < p; });
    if (it == table.documents.end() || it->path != path) return nullptr;
    return &*it;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Reads bytes as unsigned, since a plain char may be signed and would make the range tests
    // below fail for values from 0x80 up.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
    // characters.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the last code point. For example, ED A0
    // 80 has the right bit pattern but yields 0xD800, a surrogate, and F4 90 80 80 yields
    // 0x110000.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

// Percent-decodes, then replaces every byte sequence that is not UTF-8 by U+FFFD.
std::string percent_decode_lossy(std::string_view in) {
    std::string raw;
    raw.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the input: "%41" becomes "A", while "%4" at the end, or
        // "%zz", is kept literally.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(in[i]);
    }
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = utf8_sequence(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so a cut-off sequence such as E2 82 at the end gives two
            // replacement characters, and a valid character right after a bad byte is still kept.
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    return out;
}

// The path part of an address of the private origin: query and fragment cut, origin removed.
std::string_view address_path(std::string_view address) {
    // Cut first, so that a "://" inside a query is not mistaken for the end of the scheme.
    address = address.substr(0, address.find_first_of("?#"));
    if (auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
        auto rest = address.substr(scheme_end + 3);
        auto slash = rest.find('/');
        return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return address;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast is needed because tolower is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view signature, std::size_t offset = 0) {
    // The length test comes first because substr throws when the offset lies past the end.
    return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

// Content recognised by its bytes; empty when nothing more specific than text is known.
std::string_view sniff(std::string_view bytes) {
    using namespace std::string_view_literals;
    struct Signature {
        std::string_view bytes;
        std::size_t offset;
        std::string_view type;
    };
    // The sv suffix keeps the zero bytes in a signature, where a plain C string would end. The
    // WebAssembly entry is split into two literals because the hex escape would otherwise swallow
    // the "a" of "asm".
    static constexpr std::array<Signature, 16> signatures{{
        {"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
        {"\xFF\xD8\xFF"sv, 0, "image/jpeg"},
        {"GIF87a"sv, 0, "image/gif"},
        {"GIF89a"sv, 0, "image/gif"},
        {"WEBP"sv, 8, "image/webp"},
        {"BM"sv, 0, "image/bmp"},
        {"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"},
        {"%PDF-"sv, 0, "application/pdf"},
        {"wOFF"sv, 0, "font/woff"},
        {"wOF2"sv, 0, "font/woff2"},
        {"\x00\x01\x00\x00\x00"sv, 0, "font/ttf"},
        {"OTTO"sv, 0, "font/otf"},
        {"\x00"
         "asm"sv,
         0, "application/wasm"},
        {"PK\x03\x04"sv, 0, "application/zip"},
        {"\x1F\x8B"sv, 0, "application/gzip"},
        {"ftyp"sv, 4, "video/mp4"},
    }};
    for (const auto& s : signatures)
        if (starts_with_bytes(bytes, s.bytes, s.offset)) {
            // "WEBP" at offset 8 counts only inside a RIFF container, so the start is checked as
            // well.
            if (s.type == "image/webp" && !starts_with_bytes(bytes, "RIFF")) continue;
            return s.type;
        }

    // HTML by its opening tags, after leading white space.
    std::size_t i = 0;
    while (i < bytes.size() &&
           (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\f'))
        ++i;
    // Sixteen bytes are enough for the longest tag below, which has 14, plus the byte that must
    // follow it.
    std::string head = lower_ascii(bytes.substr(i, 16));
    static constexpr std::array<std::string_view, 17> tags{
        "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
        "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
    for (auto tag : tags) {
        // The byte after the tag must exist and end the name. Thus "<br>" does not match "<b",
        // whose next byte is "r", and goes on to match "<br".
        if (head.size() > tag.size() && head.compare(0, tag.size(), tag) == 0) {
            char next = head[tag.size()];
            if (next == ' ' || next == '>') return "text/html";
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, std::size_t limit) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    BrotliDecoderResult result;
    // The whole stream is handed over at once, so a request for more input means it is truncated;
    // that ends the loop and counts as failure.
    do {
        std::uint8_t* next_out = buffer.data();
        std::size_t avail_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
        // Checked after each piece, so the output never passes the limit by more than one buffer
        // of 16384 bytes. It also overrides a success reported together with the last piece.
        if (out.size() > limit) result = BROTLI_DECODER_RESULT_ERROR;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the stream's end also make it unusable.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::string> load_document(const DocumentTable& table, std::string_view path) {
    const DocumentEntry* entry = find_entry(table, path);
    if (!entry) return std::nullopt;
    return brotli_decompress({entry->data, entry->size});
}

std::string_view document_mime_type(std::string_view path, std::string_view bytes) {
    // Comes before sniffing, since an SVG that opens with a comment would otherwise be recognised
    // as HTML by its "<!-- ".
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (auto sniffed = sniff(bytes); !sniffed.empty()) return sniffed;

    auto slash = path.rfind('/');
    // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension and is
    // served as a byte stream.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext = lower_ascii(name.substr(dot + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> by_extension{{
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
        {"", "application/octet-stream"},
    }};
    for (const auto& [e, type] : by_extension)
        if (ext == e) return type;
    return "text/html";
}

namespace {

// Adds the script hash sources to the script-src directive; other directives stay as they are.
std::string policy_for_html(const std::string& policy, std::span<const std::string_view> script_hashes) {
    if (script_hashes.empty()) return policy;
    std::string out;
    std::string_view rest = policy;
    for (;;) {
        auto sep = rest.find("; ");
        std::string_view directive = rest.substr(0, sep);
        out += directive;
        // The space in the prefix keeps longer names such as script-src-elem from matching. With
        // one hash, "script-src 'self'" becomes "script-src 'self' 'sha256-...'"; a policy without
        // this directive comes out unchanged.
        if (directive == "script-src" || directive.starts_with("script-src "))
            for (auto hash : script_hashes) {
                out += ' ';
                out += hash;
            }
        if (sep == std::string_view::npos) break;
        out += "; ";
        rest = rest.substr(sep + 2);
    }
    return out;
}

}  // namespace

DocumentResponse serve_document_request(const DocumentTable& table, std::string_view address,
                                        const DocumentServing& serving) {
    std::string_view raw_path = address_path(address);
    if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
    // Decoding follows the cutting, so an escaped "%3F" stays part of the path instead of starting
    // a query.
    std::string p = percent_decode_lossy(raw_path);
    if (p.empty())
        p = "index.html";
    else if (p.front() == '/')
        p.erase(0, 1);

    DocumentResponse response;
    // Set before the search, so the failure answer carries it too.
    response.headers.emplace_back("Access-Control-Allow-Origin", serving.origin);

    // For "about" the order is "/about", "/about.html", "/about/index.html", "/index.html". An
    // unknown path therefore ends at the entry document with status 200.
    const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                      std::string(kEntryDocument)};
    for (const auto& key : candidates) {
        auto bytes = load_document(table, key);
        if (!bytes) continue;
        // Tests the key that matched, not the requested path, so the policy also goes out when
        // "about" is answered with the entry document.
        if (ends_with(key, ".html") && !serving.content_security_policy.empty())
            response.headers.emplace_back(
                "Content-Security-Policy",
                policy_for_html(serving.content_security_policy, table.script_hashes));
        response.content_type = std::string(document_mime_type(p, *bytes));
        response.body = std::move(*bytes);
        return response;
    }
    // Reached only when even the entry document is absent or does not decompress; a damaged stream
    // is passed over like a missing one.
    response.status = 500;
    response.content_type = "text/plain";
    response.body = std::string(kNoDocumentText);
    return response;
}

}  // namespace kavro
