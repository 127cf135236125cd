// minisign signatures of update packages, checked with libsodium (Ed25519; BLAKE2b-512 for the
// pre-hashed form).
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed" + key id (8
// bytes) + Ed25519 key (32). A signature file is four: "untrusted comment: ...", the base64 of
// the algorithm ("Ed" legacy, "ED" pre-hashed) + key id + signature (64), "trusted comment: X",
// and the base64 of the global signature over the signature followed by X.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64, padding optional; no value for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// Both take the file's text, or the base64 of that text (as the configuration and the manifest
// carry them).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies the file at `file` against `signature` made by `key`: the key ids must match, the
// signature must verify over the file (or its BLAKE2b-512 digest), and the global signature over
// the trusted comment.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& file);

// Verifies only the global signature: that `key` signed this signature together with its trusted
// comment, so that the comment can be believed before the file it signs is at hand.
Result<void> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

}  // namespace kavro
