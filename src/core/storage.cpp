/*
 * Keeps protected files such as the session token, and takes over copies left in a legacy
 * directory. Reads prefer the file in the current directory and turn to the legacy one only while
 * no adoption record stands beside it. Saving or clearing the session writes that record as well,
 * so that an old copy does not come back. Reads report every failure as no value, while writes and
 * removals carry an error.
 */
#include "core/storage.h"

#include <system_error>

#include "core/app_context.h"
#include "core/file_helpers.h"
#include "core/paths.h"
#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

bool exists_no_throw(const fs::path& p) {
    std::error_code ec;
    // Looks at the link itself, so a dangling link still counts as present and can be found for
    // removal.
    return fs::exists(fs::symlink_status(p, ec));
}

// Writes `bytes` as they are through a temporary file.
Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    return replace_file_atomically(path, bytes);
}

}  // namespace

// The lead byte gives the length and the first bits, and each following byte adds six more. E2 82
// AC starts with 0x02, grows to 0x82 and ends as 0x20AC. The decoded value is needed for the range
// checks: C0 80 has the right shape but decodes to 0, which is too small for two bytes. Empty text
// is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead byte ends up here, as do bytes from 0xF8 upwards.
            return false;
        }
        // Must come before the inner loop, which would otherwise read past the end of a text that
        // stops in mid-character.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A missing file, a failed read and content that cannot be unprotected all give no value, so a
// caller cannot tell them apart.
std::optional<std::string> read_protected_file(const ProtectedStorage& storage, const fs::path& path) {
    auto sealed = read_whole_file(path);
    if (!sealed) return std::nullopt;
    auto plain = storage.unprotect(*sealed);
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

Result<void> write_protected_file(const ProtectedStorage& storage, const fs::path& path,
                                  std::string_view plain) {
    // Protecting comes first, so a failure here leaves the existing file untouched. The storage's
    // own error is replaced by one fixed text.
    auto sealed = storage.protect(plain);
    if (!sealed) return fail(std::string(kProtectedStorageFailed));
    return replace_file(path, *sealed);
}

fs::path legacy_adoption_record(const fs::path& dir, std::string_view name) {
    return dir / (std::string(name) + ".legacy-adopted");
}

Result<void> forgo_legacy_copy(const fs::path& dir, std::string_view name) {
    // The record may be the first thing ever written to this directory.
    KAVRO_TRY_VOID(create_private_directories(dir));
    // The record is an empty file: its presence alone is what readers check.
    return replace_file_atomically(legacy_adoption_record(dir, name), "");
}

std::optional<std::string> read_protected_file_with_migration(const ProtectedStorage& storage,
                                                              const std::optional<fs::path>& legacy_dir,
                                                              const fs::path& dir, std::string_view name) {
    const fs::path target = dir / name;
    // The current file wins whenever it can be read. If it is there but cannot be unprotected, the
    // search goes on just as if it were missing.
    if (auto bytes = read_protected_file(storage, target)) return bytes;
    if (!legacy_dir) return std::nullopt;
    if (exists_no_throw(legacy_adoption_record(dir, name))) return std::nullopt;

    const fs::path legacy = *legacy_dir / name;
    // The legacy file is unprotected before anything is written, so one that does not open is
    // neither copied nor recorded, and a later call tries it again.
    auto plain = read_protected_file(storage, legacy);
    if (!plain) return std::nullopt;
    // The copy keeps the protected bytes as they are; failures only cost the adoption.
    if (auto sealed = read_whole_file(legacy)) {
        (void)create_private_directories(dir);
        (void)replace_file(target, *sealed);
    }
    (void)forgo_legacy_copy(dir, name);
    return plain;
}

std::optional<std::string> read_data_file_protected(const AppContext& app, std::string_view name) {
    auto dir = app.data_dir();
    if (!dir) return std::nullopt;
    auto storage = app.protected_storage();
    if (!storage) return std::nullopt;
    return read_protected_file_with_migration(*storage, app.legacy_dir(), *dir, name);
}

// Differs from get_session in that the caller names the directory, so the application's data
// directory need not be known.
std::optional<std::string> read_session_token(const AppContext& app, const fs::path& dir) {
    auto storage = app.protected_storage();
    if (!storage) return std::nullopt;
    auto bytes = read_protected_file_with_migration(*storage, app.legacy_dir(), dir, kSessionFileName);
    // Bytes that are not UTF-8 count as no session; the file itself stays.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> get_session(const AppContext& app) {
    auto bytes = read_data_file_protected(app, kSessionFileName);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

Result<void> set_session(const AppContext& app, std::string_view token) {
    // The limit counts bytes, and a token of exactly kMaxSessionTokenBytes is accepted. The check
    // comes before any file is touched, so a refused token leaves the stored one in place.
    if (token.empty() || token.size() > kMaxSessionTokenBytes) return fail(std::string(kInvalidSessionToken));
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    auto storage = app.protected_storage();
    if (!storage) return fail(std::string(kProtectedStorageFailed));
    // Saved before the record is written: if saving fails, the legacy copy has not been given up.
    KAVRO_TRY_VOID(write_protected_file(*storage, *dir / kSessionFileName, token));
    // A token of this edition supersedes whatever an earlier edition left behind.
    (void)forgo_legacy_copy(*dir, kSessionFileName);
    return ok();
}

Result<void> clear_session(const AppContext& app) {
    auto dir = app.data_dir();
    if (!dir) return std::move(dir).error();
    // Recorded first: once signed out, a legacy copy must not sign the user in again. Only a copy
    // that is there to come back makes a failure to record it matter.
    if (auto recorded = forgo_legacy_copy(*dir, kSessionFileName); !recorded) {
        auto legacy = app.legacy_dir();
        // Returns before the removal below, so the current session file is still there and the
        // call can be repeated. With no legacy copy present, the failed record is ignored and the
        // sign-out goes on.
        if (legacy && exists_no_throw(*legacy / kSessionFileName)) return recorded;
    }
    const fs::path file = *dir / kSessionFileName;
    // Clearing a session that does not exist is a success.
    if (!exists_no_throw(file)) return ok();
    std::error_code ec;
    // `remove` also returns false, with no error set, when the file vanished after the check
    // above. That counts as done, so only a set error code is a failure.
    if (!fs::remove(file, ec) && ec) return fail(io_error_text(ec));
    return ok();
}

}  // namespace kavro
