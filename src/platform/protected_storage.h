// Encryption of small secrets for the current user: what one user's program protects, no other
// user (and no other machine) can read back, and any change to the protected bytes is detected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kavro {

class ProtectedStorage {
public:
    // `key_file` holds the user's secret key; it is created on first use, readable by the user only.
    explicit ProtectedStorage(std::filesystem::path key_file);

    // The protected form of `plain`. Fails when no key can be had.
    Result<std::string> protect(std::string_view plain) const;
    // The plain bytes back. Fails for bytes protected under another key, changed or cut bytes.
    Result<std::string> unprotect(std::string_view sealed) const;

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::filesystem::path key_file_;
};

}  // namespace kavro
