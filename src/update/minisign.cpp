/*
 * Parses minisign keys and signatures and checks a package against them. Both parsers go through
 * file_text, which accepts plain or base64-wrapped text, then lines_of and decode_base64, and they
 * check exact lengths before copy_bytes fills the fixed arrays. verify_minisign_file first checks
 * the signature over the file and then calls verify_trusted_comment, so success covers both
 * signatures. verify_trusted_comment can also be called alone, before the file has been fetched.
 * The one shared state is libsodium's initialisation.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <fstream>
#include <optional>
#include <vector>

#include "update/update_messages.h"

namespace kavro {
namespace {

// Has no space at its end, unlike the next prefix: this one is only tested for, while the length
// of the other (17 characters) is also used to cut out the comment, which must come out byte for
// byte as it was signed.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into `text`, which must outlive them. A final newline adds no empty line
// ("a\n" gives one line), but empty lines in between are kept, so that the parsers can address
// lines by position. A carriage return before the newline is dropped and so never becomes part of
// the trusted comment.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The file's text: as given when it starts with its comment line, else decoded from base64.
std::optional<std::string> file_text(std::string_view text) {
    // Trailing blanks and newlines would make the base64 decoding fail, so they go before either
    // form is tried.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (starts_with(text, kUntrusted)) return std::string(text);
    auto decoded = decode_base64(text);
    if (decoded && starts_with(*decoded, kUntrusted)) return decoded;
    return std::nullopt;
}

// sodium_init returns 0 the first time, 1 when already done and -1 on failure. The static local
// runs it once, even when several threads arrive together.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// `bytes` must hold at least N bytes; nothing is checked here, so callers test the decoded length
// first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy(bytes.begin(), bytes.begin() + N, out.begin());
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // Room for the longest possible result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes, of which
    // a padded key uses 42. The extra 3 cover the one or two bytes that an incomplete last group
    // of unpadded text can yield.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (!ensure_sodium() ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        // Without padding.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
            return std::nullopt;
    }
    out.resize(length);
    return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto file = file_text(text);
    if (!file) return fail(std::string(update_text::kBadKey));
    auto lines = lines_of(*file);
    auto bytes = lines.size() >= 2 ? decode_base64(lines[1]) : std::nullopt;
    // 42 bytes are the 2 of the algorithm, 8 of the key id and 32 of the key, which the offsets 2
    // and 10 below rely on.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
        return fail(std::string(update_text::kBadKey));
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto file = file_text(text);
    if (!file) return fail(std::string(update_text::kBadSignature));
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !starts_with(lines[2], kTrusted))
        return fail(std::string(update_text::kBadSignature));
    auto bytes = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes are 2 + 8 + 64, the same layout as a key with the signature in place of the key;
    // the global signature is a bare 64 bytes.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64)
        return fail(std::string(update_text::kBadSignature));
    MinisignSignature sig;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // The two tags differ only in the case of the second letter, and the tag decides what
    // verify_minisign_file checks: the digest for "ED", the file's own bytes for "Ed".
    if (algorithm == "ED")
        sig.prehashed = true;
    else if (algorithm != "Ed")
        return fail(std::string(update_text::kBadSignature));
    copy_bytes(sig.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*bytes).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file) {
    if (!ensure_sodium()) return fail(std::string(update_text::kSignatureFails));
    // Compared first to give a clearer message for a different key. Equal ids prove nothing by
    // themselves; the signature checks decide.
    if (key.key_id != sig.key_id) return fail(std::string(update_text::kOtherKey));

    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(std::string(update_text::kCannotRead));
    int verified = -1;
    if (sig.prehashed) {
        // Read in pieces: the package is never held in memory as a whole.
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(1 << 16);
        while (in) {
            // The last read usually comes up short, which sets the fail bit and ends the loop, but
            // gcount still tells how much arrived. A file of 150000 bytes is hashed as 65536,
            // 65536 and 18928.
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(in.gcount()));
        }
        // Reaching the end also leaves the stream failed, so only bad() tells a read error from a
        // complete read.
        if (in.bad()) return fail(std::string(update_text::kCannotRead));
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        verified =
            crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        // The legacy form signs the message itself, so the whole file has to be in memory.
        std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return fail(std::string(update_text::kCannotRead));
        verified = crypto_sign_verify_detached(sig.signature.data(),
                                               reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key.key.data());
    }
    if (verified != 0) return fail(std::string(update_text::kSignatureFails));
    return verify_trusted_comment(key, sig);
}

Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (!ensure_sodium()) return fail(std::string(update_text::kSignatureFails));
    if (key.key_id != sig.key_id) return fail(std::string(update_text::kOtherKey));
    // The signed message is the 64 raw signature bytes followed directly by the comment, with no
    // prefix, separator or newline. This ties the comment to this one signature: it cannot be
    // moved to another.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return fail(std::string(update_text::kSignatureFails));
    return ok();
}

}  // namespace kavro
