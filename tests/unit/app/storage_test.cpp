/*
 * Tests files sealed with a per-user key, the session token kept in one of them, and the adoption
 * of older copies from the Electron folder. A protected read yields the text or nothing: a foreign
 * key, a changed byte, a cut file and a missing file all look alike to the caller. The session
 * functions build on this and add limits on the token. Adoption happens once, so a token that was
 * removed or cleared must not come back from the legacy folder.
 */
#include "core/storage.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/file_size_limit.h"

using namespace kavro;
using namespace kavro::testing;

namespace {

class Storage : public AppFixture {
protected:
    // Asks the context anew on each call and dereferences the answer unchecked, so a test may use
    // it only where the context can supply a storage.
    ProtectedStorage storage() { return *ctx().protected_storage(); }
    fs::path legacy_dir() { return config_dir() / "Electron"; }
};

}  // namespace

TEST_F(Storage, RoundTripIsNotClearTextAndKeyIsPrivate) {
    auto file = data_dir() / "secret.bin";
    fs::create_directories(data_dir());
    ASSERT_TRUE(write_protected_file(storage(), file, "token-in-clear"));
    EXPECT_EQ(read_protected_file(storage(), file), "token-in-clear");
    EXPECT_EQ(read_file(file).find("token-in-clear"), std::string::npos);
    EXPECT_FALSE(fs::exists(data_dir() / "secret.tmp"));

    auto key = config_dir() / "com.dorvane.tiko.accelerator" / "storage.key";
    EXPECT_EQ(fs::file_size(key), 32u);
    // Key and sealed file both end up with mode 0600: read and write for the owner, nothing for
    // anyone else.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Storage, ForeignTamperedOrCutFilesReadAsNone) {
    auto file = data_dir() / "session.bin";
    fs::create_directories(data_dir());
    ASSERT_TRUE(write_protected_file(storage(), file, "mine"));
    const std::string sealed = read_file(file);

    // Another user: another key.
    TempDir other;
    ProtectedStorage foreign(other.path / "storage.key");
    EXPECT_FALSE(read_protected_file(foreign, file));

    std::string tampered = sealed;
    // A single flipped bit in the last byte is enough for the whole file to be refused.
    tampered.back() ^= 1;
    write_file(file, tampered);
    EXPECT_FALSE(read_protected_file(storage(), file));
    write_file(file, sealed.substr(0, 20));
    EXPECT_FALSE(read_protected_file(storage(), file));
    write_file(file, "");
    EXPECT_FALSE(read_protected_file(storage(), file));
    EXPECT_FALSE(read_protected_file(storage(), data_dir() / "missing.bin"));
}

TEST_F(Storage, DamagedKeyIsReplacedOnTheNextWrite) {
    auto key = config_dir() / "com.dorvane.tiko.accelerator" / "storage.key";
    // Five bytes stand where a key has 32. The read below merely fails; it is the write after it
    // that puts a new key in place.
    write_file(key, "short");
    fs::create_directories(data_dir());
    auto file = data_dir() / "session.bin";
    EXPECT_FALSE(read_protected_file(storage(), file));
    ASSERT_TRUE(write_protected_file(storage(), file, "x"));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(read_protected_file(storage(), file), "x");
}

TEST_F(Storage, FailedWriteKeepsThePreviousFile) {
    auto file = data_dir() / "session.bin";
    fs::create_directories(data_dir());
    ASSERT_TRUE(write_protected_file(storage(), file, "old"));
    // The lambda limits FileWritesFail to this one write, so the checks that follow run with file
    // writes working again.
    auto r = [&] {
        FileWritesFail no_writes;
        return write_protected_file(storage(), file, "new");
    }();
    ASSERT_FALSE(r);
    // The message has to give the reason for the failed write, not the general text for protected
    // storage.
    EXPECT_NE(r.message(), kProtectedStorageFailed);
    EXPECT_EQ(read_protected_file(storage(), file), "old");
}

TEST_F(Storage, LegacyCopyIsAdoptedOnceByteForByte) {
    fs::create_directories(legacy_dir());
    // The legacy copy is sealed with the same key as the new files, which is what allows it to be
    // taken over without sealing it again.
    ASSERT_TRUE(write_protected_file(storage(), legacy_dir() / "session.bin", "legacy-token"));
    const std::string legacy_bytes = read_file(legacy_dir() / "session.bin");

    EXPECT_EQ(get_session(ctx()), "legacy-token");
    // Compares the sealed bytes, not the token: the file is copied as it is, and the legacy copy
    // stays where it was.
    EXPECT_EQ(read_file(data_dir() / "session.bin"), legacy_bytes);
    EXPECT_EQ(read_file(legacy_dir() / "session.bin"), legacy_bytes);

    // Once adopted, a removed copy stays removed although the legacy one is still there.
    fs::remove(data_dir() / "session.bin");
    EXPECT_FALSE(get_session(ctx()));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
}

TEST_F(Storage, UnreadableFileIsReplacedByTheLegacyCopy) {
    fs::create_directories(legacy_dir());
    ASSERT_TRUE(write_protected_file(storage(), legacy_dir() / "subscription.bin", "{}"));
    // A file that cannot be opened counts as absent, so its presence must not hold back the legacy
    // copy.
    write_file(data_dir() / "subscription.bin", "garbage");
    auto dir = ctx().data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(read_protected_file_with_migration(storage(), legacy_dir(), *dir, "subscription.bin"), "{}");
    EXPECT_EQ(read_file(data_dir() / "subscription.bin"), read_file(legacy_dir() / "subscription.bin"));
}

TEST_F(Storage, ClearSessionSticksAgainstTheLegacyCopy) {
    fs::create_directories(legacy_dir());
    ASSERT_TRUE(write_protected_file(storage(), legacy_dir() / "session.bin", "legacy-token"));
    // Signed out before anything read the legacy copy: it must not sign the user in later.
    ASSERT_TRUE(clear_session(ctx()));
    // No session file was ever in the data directory here, so clearing must itself put an end to
    // adoption. Both ways of reading the token are checked.
    EXPECT_FALSE(get_session(ctx()));
    EXPECT_FALSE(read_session_token(ctx(), data_dir()));
}

TEST_F(Storage, SessionTokenLimitsCountBytes) {
    EXPECT_FALSE(get_session(ctx()));
    EXPECT_TRUE(clear_session(ctx()));  // nothing stored: still fine

    // 8192 bytes is the longest token accepted; one byte more is refused below.
    const std::string max(8192, 't');
    ASSERT_TRUE(set_session(ctx(), max));
    EXPECT_EQ(get_session(ctx()), max);
    EXPECT_EQ(read_session_token(ctx(), data_dir()), max);

    std::string three_byte;
    for (int i = 0; i < 2731; ++i) three_byte += "令";  // 2731 characters, 8193 bytes
    // The third value has far fewer than 8192 characters, so a limit that counted characters would
    // let it through. The empty token is refused with the same text.
    for (const std::string& bad : {std::string(), std::string(8193, 't'), three_byte}) {
        auto r = set_session(ctx(), bad);
        EXPECT_EQ(r.message(), "登录状态格式无效。");
        EXPECT_EQ(get_session(ctx()), max);  // untouched
    }

    ASSERT_TRUE(clear_session(ctx()));
    EXPECT_FALSE(fs::exists(data_dir() / "session.bin"));
    EXPECT_FALSE(get_session(ctx()));
}

TEST_F(Storage, StoredBytesThatAreNotUtf8ReadAsNoSession) {
    fs::create_directories(data_dir());
    // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. Written directly, without
    // set_session, the file unseals well, and it is the check of the text that rejects it.
    ASSERT_TRUE(write_protected_file(storage(), data_dir() / "session.bin", "\xc3\x28"));
    EXPECT_FALSE(get_session(ctx()));
    EXPECT_FALSE(read_session_token(ctx(), data_dir()));
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
    // In order: an overlong form of a slash, the surrogate U+D800, U+110000 just above the Unicode
    // limit, a three-byte sequence cut after two bytes, and a continuation byte on its own.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}
