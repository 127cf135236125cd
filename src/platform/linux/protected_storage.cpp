/*
 * Seals and opens strings with libsodium's secretbox under a key kept in a file. `protect` makes
 * the key when there is none, draws a new nonce for the call and stores it in front of the sealed
 * data. `unprotect` takes the nonce back from there and only reads the key file, since data
 * without its key could not be opened anyway.
 */
#include "platform/protected_storage.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;

// `sodium_init` gives 1 when the library was already started, so only a negative result is a
// failure.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Wipes the key from memory when it goes out of scope.
struct Key {
    std::string bytes;
    ~Key() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

Result<void> read_key(const fs::path& file, Key& key) {
    auto content = read_whole_file(file);
    if (!content) return std::move(content).error();
    // Stored before the size check, so that `Key` wipes content of the wrong size too.
    key.bytes = std::move(*content);
    if (key.bytes.size() != kKeyBytes) return fail("the storage key has the wrong size");
    return ok();
}

// The key, made on first use. Two programs of the same user may race to make it: the first link
// wins and the other adopts that key, so no file is ever protected under a key that is not kept.
Result<void> load_or_create_key(const fs::path& file, Key& key) {
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    // The link itself is examined, so a dangling link counts as present.
    const bool missing = status.type() == fs::file_type::not_found;
    if (!missing) {
        auto content = read_whole_file(file);
        if (!content) return std::move(content).error();
        if (content->size() == kKeyBytes) {
            key.bytes = std::move(*content);
            return ok();
        }
        // A key of the wrong size can open nothing: it is replaced below.
        sodium_memzero(content->data(), content->size());
    }

    if (auto made = create_private_directories(file.parent_path()); !made) return made;
    Key fresh;
    fresh.bytes.resize(kKeyBytes);
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    // The key is written in full under a temporary name first, so no other program can read half a
    // key under the real one.
    auto written = write_unique_temporary(file, fresh.bytes);
    if (!written) return std::move(written).error();
    const fs::path temp = std::move(*written);

    if (missing) {
        // `link` fails with EEXIST where `rename` would replace the other program's key; the loser
        // then reads the winner's.
        if (::link(temp.c_str(), file.c_str()) == 0) {
            fs::remove(temp, ec);
            key.bytes = fresh.bytes;
            return ok();
        }
        int err = errno;
        fs::remove(temp, ec);
        if (err != EEXIST) return fail(system_error_text(err));
        return read_key(file, key);
    }
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail(ec.message());
    }
    key.bytes = fresh.bytes;
    return ok();
}

}  // namespace

ProtectedStorage::ProtectedStorage(fs::path key_file) : key_file_(std::move(key_file)) {}

Result<std::string> ProtectedStorage::protect(std::string_view plain) const {
    if (!sodium_ready()) return fail("the cryptography library could not start");
    Key key;
    if (auto r = load_or_create_key(key_file_, key); !r) return r.error();
    // The layout is nonce, MAC, ciphertext: with 24 and 16 bytes for the first two, 10 bytes of
    // text give 50.
    std::string out(kNonceBytes + kMacBytes + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, kNonceBytes);
    crypto_secretbox_easy(nonce + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key.data());
    return out;
}

Result<std::string> ProtectedStorage::unprotect(std::string_view sealed) const {
    if (!sodium_ready()) return fail("the cryptography library could not start");
    // Exactly nonce plus MAC is allowed: it is a sealed empty string. The check also keeps the
    // subtractions below from wrapping.
    if (sealed.size() < kNonceBytes + kMacBytes) return fail("the protected data is too short");
    Key key;
    if (auto r = read_key(key_file_, key); !r) return r.error();
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string out(sealed.size() - kNonceBytes - kMacBytes, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + kNonceBytes,
                                   sealed.size() - kNonceBytes, nonce, key.data()) != 0) {
        sodium_memzero(out.data(), out.size());
        return fail("the protected data was made under another key or has been changed");
    }
    return out;
}

}  // namespace kavro
