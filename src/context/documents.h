// The page's documents, compiled into the program as Brotli streams keyed by path, and the
// answer to a request of the page's private origin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {

struct DocumentEntry {
    std::string_view path;  // as the page requests it, beginning with "/"
    const unsigned char* data;
    std::size_t size;
};

struct DocumentTable {
    // Sorted by path (the generator writes them so).
    std::span<const DocumentEntry> documents;
    // Script hash sources ('sha256-...') added to the policy of every HTML document; the host
    // injects no inline script, so the built table carries none.
    std::span<const std::string_view> script_hashes;
};

// The table the build generated from the page's output folder (linked into the program only).
const DocumentTable& embedded_document_table();

// Decompresses one document anew. Nothing when the path is not in the table or the stream does
// not decompress.
std::optional<std::string> load_document(const DocumentTable& table, std::string_view path);

// One whole Brotli stream, refused when damaged, truncated or larger than `limit`.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream,
                                             std::size_t limit = 64u << 20);

struct DocumentServing {
    std::string origin;                   // the page's own origin, "kavro://kavro.localhost"
    std::string content_security_policy;  // empty: no policy header
};

struct DocumentResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

DocumentResponse serve_document_request(const DocumentTable& table, std::string_view address,
                                        const DocumentServing& serving);

// The content type of a served document, from the requested path and its bytes.
std::string_view document_mime_type(std::string_view path, std::string_view bytes);

}  // namespace kavro
