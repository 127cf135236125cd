/*
 * Seals strings under a key kept in a file and checks what may open them again. What one
 * ProtectedStorage seals must open through the same key file and be refused under another key,
 * after a changed byte or when cut short. Eight threads then race to create the key, and one
 * reader must open all their results. KeyDir gives each test its own directory and removes it at
 * the end.
 */
#include "platform/protected_storage.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

using namespace kavro;
namespace fs = std::filesystem;

namespace {

struct KeyDir {
    fs::path path;
    KeyDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "kavro-key-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~KeyDir() { fs::remove_all(path); }
};

}  // namespace

TEST(ProtectedStorage, RoundTripAndRefusals) {
    KeyDir dir;
    ProtectedStorage mine(dir.path / "app" / "storage.key");
    for (const std::string& plain : {std::string(), std::string("token"), std::string(8192, '\0')}) {
        auto sealed = mine.protect(plain);
        ASSERT_TRUE(sealed) << sealed.message();
        EXPECT_EQ(mine.unprotect(*sealed).value_or("?"), plain);
    }

    auto sealed = *mine.protect("secret");
    EXPECT_NE(*mine.protect("secret"), sealed);  // a fresh nonce every time
    EXPECT_EQ(sealed.find("secret"), std::string::npos);

    ProtectedStorage other(dir.path / "other.key");
    EXPECT_FALSE(other.unprotect(sealed));  // no key there at all
    ASSERT_TRUE(other.protect("x"));        // now it has one: still another key
    EXPECT_FALSE(other.unprotect(sealed));

    for (std::size_t i : {std::size_t{0}, std::size_t{30}, sealed.size() - 1}) {
        std::string changed = sealed;
        changed[i] ^= 0x40;
        EXPECT_FALSE(mine.unprotect(changed)) << i;
    }
    EXPECT_FALSE(mine.unprotect(sealed.substr(0, 39)));
}

TEST(ProtectedStorage, ConcurrentFirstUsesAgreeOnOneKey) {
    KeyDir dir;
    const fs::path key = dir.path / "storage.key";
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that is no longer resized, so the
    // results need no lock.
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back(
            [&, i] { sealed[i] = ProtectedStorage(key).protect("v" + std::to_string(i)).value_or(""); });
    for (auto& t : threads) t.join();
    ProtectedStorage reader(key);
    for (std::size_t i = 0; i < sealed.size(); ++i)
        EXPECT_EQ(reader.unprotect(sealed[i]).value_or("?"), "v" + std::to_string(i));
    // A temporary file left behind by a thread that lost the race would fail here.
    for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "storage.key");
}
