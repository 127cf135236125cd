// File writes that a planted link cannot redirect, and the temporaries they leave (none).
#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kavro;
namespace fs = std::filesystem;

namespace {

// Each test gets a directory of its own with one file in it, victim, whose text is known: a write
// that went through a planted link shows as a changed victim.
class Files : public ::testing::Test {
  protected:
    Files() {
        // mkdtemp writes the chosen name over the X's in place, so it needs this string's own
        // writable buffer.
        std::string pattern = (fs::temp_directory_path() / "kavro-files-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::ofstream(victim()) << "untouched";
    }
    ~Files() override { fs::remove_all(dir_); }

    fs::path victim() const { return dir_ / "victim"; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // A directory is listed in no set order, hence the sort. Names with a leading dot are listed
    // too, so a leftover temporary shows up here.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The status is that of a link's target, not of the link. The mask keeps the nine permission
    // bits and drops setuid, setgid and sticky.
    static unsigned mode_of(const fs::path& p) {
        return static_cast<unsigned>(fs::status(p).permissions()) & 0777;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(Files, ReplacingALinkReplacesTheLinkAndNeverItsTarget) {
    fs::create_symlink(victim(), dir_ / "settings.json");
    ASSERT_TRUE(replace_file_atomically(dir_ / "settings.json", "{}"));
    EXPECT_EQ(read(victim()), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir_ / "settings.json"));
    EXPECT_EQ(read(dir_ / "settings.json"), "{}");
    EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u);
    // The exact list is the check for leftovers: a temporary would be a third name.
    EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "victim"}));
}

TEST_F(Files, AWriteInPlaceRefusesALink) {
    fs::create_symlink(victim(), dir_ / "engine.log");
    // Writing in place opens the name itself instead of renaming over it, so a link there has to
    // be a failure, where the replacement above succeeds.
    EXPECT_FALSE(write_file_durably(dir_ / "engine.log", "x"));
    EXPECT_EQ(read(victim()), "untouched");
}

TEST_F(Files, TemporariesHaveNamesOfTheirOwnAndNeverOutliveAFailure) {
    // Both are made for the same file while the first still exists, so a name derived from a.json
    // alone would collide.
    auto first = write_unique_temporary(dir_ / "a.json", "1");
    auto second = write_unique_temporary(dir_ / "a.json", "2");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A rename cannot cross file systems, so the temporary has to lie beside the file it is to
    // replace.
    EXPECT_EQ(first->parent_path(), dir_);
    EXPECT_TRUE(is_temporary_file_name(first->filename().string())) << *first;
    EXPECT_EQ(mode_of(*first), 0600u);
    EXPECT_EQ(read(*second), "2");

    // A rename that cannot happen (a directory in the way) leaves no temporary behind.
    fs::create_directories(dir_ / "blocked" / "inside");
    EXPECT_FALSE(replace_file_atomically(dir_ / "blocked", "x"));
    // first and second still exist here, so the sweep has to take them for the list below to hold.
    remove_stale_temporaries(dir_);
    EXPECT_EQ(names(), (std::vector<std::string>{"blocked", "victim"}));

    // The accepted form is a leading dot, the file's name, ".tmp-" and twelve letters or digits.
    for (const char* name : {".a.json.tmp-abcdefABCDEF", ".x.tmp-0123456789ab"})
        EXPECT_TRUE(is_temporary_file_name(name)) << name;
    // The last three each miss by one thing: five characters instead of twelve, a "!" among the
    // twelve, and no leading dot.
    for (const char* name :
         {"a.json", "a.tmp", ".a.json.tmp-short", ".a.json.tmp-abcdefABCDE!", "a.json.tmp-abcdefABCDEF"})
        EXPECT_FALSE(is_temporary_file_name(name)) << name;
}

TEST_F(Files, PrivateDirectoriesAndTheSizeLimit) {
    ASSERT_TRUE(create_private_directories(dir_ / "one" / "two"));
    // Neither level existed, so the parent made on the way must be as private as the last one.
    EXPECT_EQ(mode_of(dir_ / "one"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "one" / "two"), 0700u);

    std::ofstream(dir_ / "big") << std::string(2000, 'x');
    // The limit is inclusive: 2000 bytes are refused at 1999 and read whole at 2000.
    EXPECT_EQ(read_whole_file(dir_ / "big", 1999).message(), kFileTooLarge);
    EXPECT_EQ(read_whole_file(dir_ / "big", 2000)->size(), 2000u);
}

TEST_F(Files, APrivateDirectoryIsNeverALink) {
    ASSERT_TRUE(create_private_directory(dir_ / "rules"));
    EXPECT_EQ(mode_of(dir_ / "rules"), 0700u);
    // One an earlier edition made open to others is narrowed.
    fs::create_directory(dir_ / "old");
    // This is mode 0744; the call has to bring an existing directory down to 0700, not merely
    // accept it.
    fs::permissions(dir_ / "old", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(create_private_directory(dir_ / "old"));
    EXPECT_EQ(mode_of(dir_ / "old"), 0700u);

    fs::create_directory(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "linked");
    // The link leads to a real directory, so a check that followed it would find nothing wrong.
    auto refused = create_private_directory(dir_ / "linked");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), system_error_text(ELOOP));
    EXPECT_FALSE(create_private_directory(victim()));
    // A missing parent is a failure here, whereas create_private_directories makes the levels in
    // between.
    EXPECT_FALSE(create_private_directory(dir_ / "no" / "parent"));
}

TEST_F(Files, AnOutputFileIsOpenedOnceAndNeverThroughALink) {
    std::ofstream(dir_ / "engine.log") << "the last run's lines";
    auto log = create_output_file(dir_, "engine.log");
    ASSERT_TRUE(log) << log.message();
    // write goes straight to the descriptor without a buffer in the program, so the text can be
    // read back while log is still open.
    ASSERT_EQ(::write(log->get(), "new", 3), 3);
    EXPECT_EQ(read(dir_ / "engine.log"), "new");
    auto fresh = create_output_file(dir_, "probe.log");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir_ / "probe.log"), 0600u);

    // A link, a second name of another file and a pipe in the log's place are replaced by a file
    // of its own: nothing is written or emptied through them, and nothing holds the program up.
    fs::create_symlink(victim(), dir_ / "linked.log");
    // A hard link is a regular file, so refusing symbolic links does not catch it; emptying it
    // would empty victim.
    fs::create_hard_link(victim(), dir_ / "second-name.log");
    // Opening a pipe for writing normally blocks until a reader comes.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
    for (const char* name : {"linked.log", "second-name.log", "pipe.log"}) {
        auto out = create_output_file(dir_, name);
        ASSERT_TRUE(out) << name << ": " << out.message();
        ASSERT_EQ(::write(out->get(), "log", 3), 3);
        // symlink_status looks at the name itself; a link left in place would otherwise pass as
        // the regular file it leads to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / name))) << name;
        EXPECT_EQ(read(dir_ / name), "log") << name;
    }
    EXPECT_EQ(read(victim()), "untouched");

    fs::create_symlink(victim(), dir_ / "read-through.log");
    EXPECT_FALSE(read_file_no_follow(dir_ / "read-through.log"));
    EXPECT_EQ(*read_file_no_follow(dir_ / "engine.log"), "new");
}

TEST_F(Files, AReadTellsAFileThatIsNotThereOrTooLargeFromAReadThatFailed) {
    std::ofstream(dir_ / "settings.json") << "{}";
    EXPECT_EQ(read_regular_file(dir_ / "settings.json", 2).outcome, FileRead::Outcome::read);
    EXPECT_EQ(read_regular_file(dir_ / "settings.json", 2).bytes, "{}");
    EXPECT_EQ(read_regular_file(dir_ / "settings.json", 1).outcome, FileRead::Outcome::too_large);
    EXPECT_EQ(read_regular_file(dir_ / "none.json", 2).outcome, FileRead::Outcome::missing);
    // A directory exists, so it must not be reported as missing; the caller gets the system's
    // reason instead.
    const FileRead directory = read_regular_file(dir_, 2);
    EXPECT_EQ(directory.outcome, FileRead::Outcome::failed);
    EXPECT_EQ(directory.error, system_error_text(EISDIR));
}
