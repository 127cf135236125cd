/*
 * Tests how compressed documents are looked up and served under the application's own scheme, and
 * which rights the built-in context gives the page. Plain strings are compressed with the brotli
 * tool into a table, and requests against that table are checked for body, type and headers. A
 * request that finds no usable document is answered with the entry document, and only when that
 * one is unusable too does the answer become a 500. The context tests compare the security policy
 * as whole text and try window label, document origin and operation name together. The document
 * tests need /usr/bin/brotli on the machine.
 */
#include "context/builtin_context.h"
#include "context/documents.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Compresses with the brotli tool, as the build does with the same format.
std::vector<unsigned char> brotli(const std::string& bytes) {
    // The process id keeps test programs running side by side apart. Calls within one process
    // reuse the name, which works because the directory is removed before the next call.
    fs::path dir = fs::temp_directory_path() / ("kavro-doc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path in = dir / "in";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(in, std::ios::binary) << bytes;
    SpawnOptions options;
    options.program = "/usr/bin/brotli";
    // "-c" sends the result to standard output, where it is captured; standard error is kept
    // separate so that messages cannot mix with the compressed bytes.
    options.args = {"-c", "-q", "11", in.string()};
    options.output = OutputMode::Capture;
    options.separate_stderr = true;
    auto outcome = run_to_completion(options, std::chrono::seconds(60));
    fs::remove_all(dir);
    EXPECT_TRUE(outcome && outcome->status && outcome->status->success());
    const std::string& out = outcome->output.out;
    return {out.begin(), out.end()};
}

const std::string kIndex = "<!doctype html>\n<html lang=\"zh-CN\"><head><title>KAVRO</title></head></html>";
const std::string kScript = "export const x = 1;";
const std::string kStyle = "body{margin:0}";
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
// The length is given because the text contains zero bytes, at the first of which a plain C string
// would end: 8 bytes of signature, 4 of length, 4 of "IHDR".
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A table of real Brotli streams, sorted by path as the generator writes it.
struct TestTable {
    // Owns the compressed bytes. The entries hold pointers into these vectors, so the map must
    // stay unchanged and alive for as long as the table is used.
    std::map<std::string, std::vector<unsigned char>> streams;
    std::vector<DocumentEntry> entries;
    DocumentTable table;
    std::vector<std::string_view> hashes;

    explicit TestTable(const std::map<std::string, std::string>& docs,
                       std::vector<std::string_view> script_hashes = {})
        : hashes(std::move(script_hashes)) {
        // The text "<damaged>" is a marker, not content: it is replaced by three bytes that do not
        // decode. The entries are filled in a second pass, when the streams are complete, and take
        // their order from the map's sorted keys.
        for (const auto& [path, bytes] : docs)
            streams[path] = bytes == "<damaged>" ? std::vector<unsigned char>{1, 2, 3} : brotli(bytes);
        for (const auto& [path, stream] : streams) entries.push_back({path, stream.data(), stream.size()});
        table = {entries, hashes};
    }
};

const std::map<std::string, std::string>& site() {
    static const std::map<std::string, std::string> docs{
        {"/index.html", kIndex},
        {"/assets/index-1a2b3c4d.js", kScript},
        {"/assets/index-5e6f7a8b.css", kStyle},
        {"/kavro-mark.svg", kSvg},
        {"/frog-icon.png", kPng},
        {"/about.html", "<html><body>about</body></html>"},
        {"/docs/index.html", "<html><body>docs</body></html>"},
        {"/caf\xC3\xA9.txt", "coffee"},
        {"/\xEF\xBF\xBD.txt", "replaced"},
        {"/broken.js", "<damaged>"},
    };
    return docs;
}

const DocumentServing kServing{"kavro://kavro.localhost", "default-src 'self'; script-src 'self'"};

// Gives the first header whose name matches exactly, case included, or nullopt.
std::optional<std::string> header(const DocumentResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// The leading slash and the case of the path both count. A damaged stream gives the same answer as
// a missing path, so callers cannot tell the two apart.
TEST(Documents, LoadDocumentMatchesExactPathsAndDropsDamagedStreams) {
    TestTable t(site());
    EXPECT_EQ(load_document(t.table, "/index.html"), kIndex);
    EXPECT_EQ(load_document(t.table, "/frog-icon.png"), kPng);
    EXPECT_EQ(load_document(t.table, "index.html"), std::nullopt);
    EXPECT_EQ(load_document(t.table, "/INDEX.html"), std::nullopt);
    EXPECT_EQ(load_document(t.table, "/broken.js"), std::nullopt);
    EXPECT_EQ(load_document(t.table, "/missing"), std::nullopt);

    auto stream = brotli(kScript);
    stream.pop_back();
    EXPECT_EQ(brotli_decompress(stream), std::nullopt) << "truncated stream";
    // The limit applies to the decompressed size: 5000 bytes fail against 4999 and pass under the
    // default limit.
    auto full = brotli(std::string(5000, 'a'));
    EXPECT_EQ(brotli_decompress(full, 4999), std::nullopt) << "output above the limit";
    EXPECT_EQ(brotli_decompress(full)->size(), 5000u);
}

// Query and fragment play no part in the lookup. "/about" finds "/about.html", "/docs/" finds
// "/docs/index.html", and a slash after a script's name is ignored. Percent escapes are decoded
// first, and a byte that is not valid UTF-8 turns into U+FFFD, so "/%FF.txt" finds the document
// stored under the bytes EF BF BD. An unknown path such as "/settings/account" gets the entry
// document with status 200, which lets the page handle its own routes.
TEST(Documents, RequestsFindTheirDocumentOrFallBackToTheEntryDocument) {
    TestTable t(site());
    struct Case {
        std::string address;
        std::string body;
        std::string type;
        bool policy;
    };
    const Case cases[] = {
        {"kavro://kavro.localhost", kIndex, "text/html", true},
        {"kavro://kavro.localhost/", kIndex, "text/html", true},
        {"kavro://kavro.localhost/index.html?lang=en#top", kIndex, "text/html", true},
        {"kavro://kavro.localhost/?mini=1", kIndex, "text/html", true},
        {"kavro://kavro.localhost/#frag", kIndex, "text/html", true},
        {"kavro://kavro.localhost/settings/account", kIndex, "text/html", true},
        {"kavro://kavro.localhost/about", "<html><body>about</body></html>", "text/html", true},
        {"kavro://kavro.localhost/docs/", "<html><body>docs</body></html>", "text/html", true},
        {"kavro://kavro.localhost/assets/index-1a2b3c4d.js", kScript, "text/javascript", false},
        {"kavro://kavro.localhost/assets/index-1a2b3c4d.js/", kScript, "text/javascript", false},
        {"kavro://kavro.localhost/assets/index-5e6f7a8b.css", kStyle, "text/css", false},
        {"kavro://kavro.localhost/kavro-mark.svg", kSvg, "image/svg+xml", false},
        {"kavro://kavro.localhost/frog-icon.png", kPng, "image/png", false},
        {"kavro://kavro.localhost/caf%C3%A9.txt", "coffee", "text/plain", false},
        {"kavro://kavro.localhost/%FF.txt", "replaced", "text/plain", false},
        // A damaged document counts as absent; the entry document answers, typed by its content.
        {"kavro://kavro.localhost/broken.js", kIndex, "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = serve_document_request(t.table, c.address, kServing);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kavro://kavro.localhost");
        // The origin header comes with each of these answers, the policy only with HTML, including
        // HTML sent in place of a damaged script.
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), c.policy);
    }
}

// The hashes go at the end of the script-src directive, after the sources already there; the
// directives before and after it stay as they were.
TEST(Documents, PolicyGetsTheScriptHashesAndOnlyOnHtml) {
    TestTable t(site(), {"'sha256-a'", "'sha256-b'"});
    DocumentServing serving{"kavro://kavro.localhost",
                            "default-src 'self'; script-src 'self'; style-src 'self'"};
    auto html = serve_document_request(t.table, "kavro://kavro.localhost/", serving);
    EXPECT_EQ(header(html, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
    auto script =
        serve_document_request(t.table, "kavro://kavro.localhost/assets/index-1a2b3c4d.js", serving);
    EXPECT_FALSE(header(script, "Content-Security-Policy"));

    DocumentServing no_policy{"kavro://kavro.localhost", ""};
    EXPECT_FALSE(header(serve_document_request(t.table, "kavro://kavro.localhost/", no_policy),
                        "Content-Security-Policy"));
}

// A damaged entry document counts as none at all. The 500 answer still has a body and the origin
// header, so the page's own origin can read it, but it carries no policy.
TEST(Documents, NoUsableEntryDocumentAnswers500) {
    TestTable damaged(std::map<std::string, std::string>{{"/index.html", "<damaged>"}, {"/app.js", kScript}});
    for (const auto& t : {&damaged.table}) {
        auto r = serve_document_request(*t, "kavro://kavro.localhost/", kServing);
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "kavro://kavro.localhost");
        EXPECT_FALSE(header(r, "Content-Security-Policy"));
    }
    // Other documents are still served.
    EXPECT_EQ(serve_document_request(damaged.table, "kavro://kavro.localhost/app.js", kServing).status, 200);
    DocumentTable empty{};
    EXPECT_EQ(serve_document_request(empty, "kavro://kavro.localhost/x", kServing).status, 500);
}

// Recognised content wins over the extension, so PNG bytes named "a.js" are image/png, and spaces
// before a doctype do not hide it. A tag must match whole: "<anchor>" is not taken for HTML.
// Without a content match the extension decides. No extension gives application/octet-stream, an
// unknown one such as "weird" gives text/html, and the dot in "dir.d/noext" belongs to the
// directory.
TEST(Documents, MimeTypeFromContentThenExtension) {
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    const Case cases[] = {
        {"a.js", "let a;", "text/javascript"},
        {"a.mjs", "let a;", "text/javascript"},
        {"a.css", "p{}", "text/css"},
        {"a.less", "p{}", "text/css"},
        {"a.sass", "p{}", "text/css"},
        {"a.styl", "p{}", "text/css"},
        {"a.csv", "1,2", "text/csv"},
        {"a.html", "plain words", "text/html"},
        {"a.ico", "????", "image/vnd.microsoft.icon"},
        {"a.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"a.mp4", "????", "video/mp4"},
        {"a.rtf", "{\\rtf1}", "application/rtf"},
        {"a.txt", "words", "text/plain"},
        {"a.bin", "words", "application/octet-stream"},
        {"dir.d/noext", "words", "application/octet-stream"},
        {"a.weird", "words", "text/html"},
        // Content comes first...
        {"a.txt", "  <!DOCTYPE html><html>", "text/html"},
        {"a.js", kPng, "image/png"},
        {"x", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
        {"x", "GIF89a....", "image/gif"},
        {"x", "wOF2....", "font/woff2"},
        // ...except for SVG, typed by its name.
        {"logo.svg", "<html>", "image/svg+xml"},
        {"a.js", "<anchor>", "text/javascript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.bytes);
        EXPECT_EQ(document_mime_type(c.path, c.bytes), c.type);
    }
}

// The release text is compared whole, so one source more or less in any directive fails the test.
// The development build adds its two local addresses at the end of connect-src, just before
// object-src.
TEST(BuiltinContext, PolicyAdmitsTheDevelopmentServiceOnlyInDevelopmentBuilds) {
    const std::string release = content_security_policy(false);
    EXPECT_EQ(release,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: https://*.stripe.com; font-src 'self' data:; "
              "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost https://kavro.app "
              "https://*.kavro.app https://dorvane.com https://*.dorvane.com; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    const std::string development = content_security_policy(true);
    EXPECT_NE(
        development.find("https://*.dorvane.com http://localhost:4310 http://127.0.0.1:4310; object-src"),
        std::string::npos);
    EXPECT_EQ(release.find("4310"), std::string::npos);
}

TEST(BuiltinContext, GrantsOnlyWhatThePageUsesToTheMainWindowOnOwnDocuments) {
    DocumentTable empty{};
    BuiltinContext ctx = generate_app_context(empty);
    EXPECT_EQ(ctx.identity.version, "1.0.6");
    EXPECT_EQ(ctx.identity.identifier, "com.dorvane.tiko.accelerator");
    EXPECT_EQ(ctx.window.width, 380);
    EXPECT_EQ(ctx.window.min_height, 660);
    EXPECT_FALSE(ctx.window.resizable);
    EXPECT_FALSE(ctx.window.decorations);
    // The key is inserted from the context itself, so this comparison checks the shape of the JSON
    // and the endpoints; the line after it checks the key's length only.
    EXPECT_EQ(
        ctx.updater.to_json().dump(),
        R"({"endpoints":["https://kavro.app/downloads/latest.json","https://dorvane.com/tiko-api/downloads/latest.json"],)"
        R"("pubkey":")" +
            std::string(ctx.updater.pubkey) + R"(","windows":{"installMode":"passive"}})");
    EXPECT_EQ(ctx.updater.pubkey.size(), 152u);

    struct Case {
        std::string_view label;
        bool own;
        std::string_view op;
        bool allowed;
    };
    // Three things must hold together: the label is "main", the document is the application's own,
    // and the operation is on the list under its full name. "window|start_dragging" without the
    // "plugin:" prefix is refused, and so is a listed operation when it comes from a foreign
    // document or another window.
    const Case cases[] = {
        {"main", true, "plugin:window|start_dragging", true},
        {"main", true, "plugin:window|set_always_on_top", true},
        {"main", true, "plugin:window|set_close_choice", true},
        {"main", false, "plugin:window|set_close_choice", false},
        {"main", true, "plugin:event|listen", true},
        {"main", true, "plugin:event|unlisten", true},
        {"main", true, "plugin:app|version", true},
        {"main", true, "plugin:updater|check", true},
        {"main", true, "plugin:updater|download_and_install", true},
        {"main", true, "plugin:resources|close", true},
        {"main", true, "plugin:process|restart", false},
        {"main", false, "plugin:updater|download_and_install", false},
        {"main", true, "plugin:window|set_title", false},
        {"main", true, "plugin:window|set_size", false},
        {"main", true, "plugin:window|hide", false},
        {"main", true, "plugin:window|set_decorations", false},
        {"main", true, "window|start_dragging", false},
        {"main", false, "plugin:window|start_dragging", false},
        {"other", true, "plugin:window|start_dragging", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::string(c.op));
        EXPECT_EQ(ctx.grants.allows(c.label, c.own, c.op), c.allowed);
    }
}

}  // namespace
}  // namespace kavro
