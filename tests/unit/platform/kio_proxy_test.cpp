// Editing kioslaverc's proxy group: only the named keys' lines change, every other byte stays, and
// the user's own lines come back as they were.

#include "platform/kio_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace kavro;

namespace {

const std::vector<std::string> kKeys{"ProxyType", "httpProxy"};
// Host and port are separated by a blank, not a colon; the expected files below depend on that.
const KioProxyKeys kOurs{{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 4000"}};
// nullopt stands for a key without a line, which differs from a key with an empty value.
const KioProxyKeys kAbsent{{"ProxyType", std::nullopt}, {"httpProxy", std::nullopt}};

// What the switch and its undoing do with a file: our values in, then the saved lines back (and
// a line end the switch gave the last line taken away again).
std::string switched_and_back(const std::string& original, std::string* switched_out) {
    // This has to be asked of the original: after the switch the group is there in any case, and
    // undoing could not tell an added group from the user's own.
    const bool had_group = has_kio_proxy_group(original);
    // Whole lines are saved, not values, so that "  ProxyType = 2  " comes back with its blanks
    // and a key written twice gets both its lines back.
    const KioProxyLines saved = read_kio_proxy_lines(original, kKeys);
    const std::string switched = write_kio_proxy(original, kOurs, false);
    if (switched_out) *switched_out = switched;
    std::string back = write_kio_proxy_lines(switched, saved, !had_group);
    // The kind of line end is taken from the original, not from back. "[General]\nX=1\r" gains a
    // "\n" and then ends in what looks like a CRLF; the original uses "\n", so that alone is
    // removed and the user's CR stays.
    if (!ends_with_line_end(original)) back = without_added_line_end(std::move(back), line_end_for(original));
    return back;
}

}  // namespace

TEST(KioProxy, SetsOnlyTheNamedKeysAndPutsTheFileBackByteForByte) {
    // original serves twice, as the input and as the result expected after undoing; switched is
    // the exact file in between. name tells on failure which case it was.
    struct Case {
        const char* name;
        std::string original;
        std::string switched;
    };
    // The expected texts fix where lines go. A key that has a line is changed in place, at each of
    // its lines. A missing key goes behind the group's last line that is not blank: after
    // NoProxyFor=a and before the blank lines that close the group. With the group there twice,
    // ProxyType changes in the first and httpProxy is added to the second. A missing group is
    // appended after a blank line, and added lines end in CRLF where the file's other lines do.
    const Case cases[] = {
        {"no file", "", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"other groups only", "[General]\nfoo=bar\n",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"no line end at the end", "[General]\nfoo=bar",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"the user's own proxy",
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://corp/pac\nhttpProxy=http://corp 3128\n\n"
         "[Cache]\nx=1\n",
         "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://corp/pac\nhttpProxy=http://127.0.0.1 "
         "4000\n\n"
         "[Cache]\nx=1\n"},
        {"a key missing from the user's group", "[Proxy Settings]\nNoProxyFor=a,b\n\n[Cache]\nx=1\n",
         "[Proxy Settings]\nNoProxyFor=a,b\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n\n[Cache]\nx=1\n"},
        {"CRLF line ends", "[General]\r\nfoo=bar\r\n\r\n[Proxy Settings]\r\nProxyType=0\r\nNoProxyFor=a\r\n",
         "[General]\r\nfoo=bar\r\n\r\n[Proxy Settings]\r\nProxyType=1\r\nNoProxyFor=a\r\n"
         "httpProxy=http://127.0.0.1 4000\r\n"},
        {"blanks around the equals sign and trailing blanks",
         "[Proxy Settings]\n  ProxyType = 2  \nhttpProxy= http://corp 3128\t\n",
         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"a key twice: both lines take the value, KDE reading the last",
         "[Proxy Settings]\nProxyType=2\nNoProxyFor=a\nProxyType = 0\n",
         "[Proxy Settings]\nProxyType=1\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"the group twice", "[Proxy Settings]\nProxyType=2\n[Cache]\nx=1\n[Proxy Settings]\nNoProxyFor=a\n",
         "[Proxy Settings]\nProxyType=1\n[Cache]\nx=1\n[Proxy Settings]\nNoProxyFor=a\nhttpProxy=http://"
         "127.0.0.1 4000\n"},
        {"the group last, without a line end", "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=a",
         "[General]\nfoo=bar\n\n[Proxy Settings]\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 "
         "4000\n"},
        {"the key last, without a line end", "[Proxy Settings]\nhttpProxy=http://corp 3128",
         "[Proxy Settings]\nhttpProxy=http://127.0.0.1 4000\nProxyType=1\n"},
        {"blank lines closing the group", "[Proxy Settings]\nNoProxyFor=a\n\n\n[Cache]\nx=1\n",
         "[Proxy Settings]\nNoProxyFor=a\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n\n\n[Cache]\nx=1\n"},
        {"blank lines at the end", "[General]\nfoo=bar\n\n\n",
         "[General]\nfoo=bar\n\n\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        // A CR that ends the file is the user's, although with the line end the switch adds it
        // reads as a CRLF.
        {"a last line ending in a lone CR", "[General]\nX=1\r",
         "[General]\nX=1\r\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"a file of CRs alone", "\r",
         "\r\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"CR line ends only", "[General]\rX=1\r",
         "[General]\rX=1\r\n\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 4000\n"},
        {"CRLF line ends and a last line ending in a lone CR", "[General]\r\nX=1\r",
         "[General]\r\nX=1\r\r\n\r\n[Proxy Settings]\r\nProxyType=1\r\nhttpProxy=http://127.0.0.1 4000\r\n"},
        {"our key last, ending in a lone CR", "[Proxy Settings]\nhttpProxy=http://corp 3128\r",
         "[Proxy Settings]\nhttpProxy=http://127.0.0.1 4000\nProxyType=1\n"},
    };
    for (const auto& c : cases) {
        std::string switched;
        // The whole round trip runs on strings, so no file is touched; the middle state comes out
        // through the pointer.
        const std::string back = switched_and_back(c.original, &switched);
        EXPECT_EQ(switched, c.switched) << c.name;
        // Reading back checks that the reader agrees with the writer. With a key written twice the
        // reader takes the last line, so a stale value there would show.
        EXPECT_EQ(read_kio_proxy(switched, kKeys), kOurs) << c.name;
        // Equality here is strict to the byte. In the last case the undoing has to remove the
        // added ProxyType line, restore the corp line and drop the added "\n", yet keep the CR
        // that ended the file.
        EXPECT_EQ(back, c.original) << c.name;
    }
}

TEST(KioProxy, ReadsKeysOfItsOwnGroupOnlyAndTheLastLineOfAKey) {
    // The literals join into one text, so the third header reads "[Proxy Settings][$i]". It counts
    // as another group, which leaves httpProxy=y outside; ProxyType=9 is outside too, and the line
    // starting with # is a comment.
    const std::string text =
        "[General]\nProxyType=9\n[Proxy Settings]\n  ProxyType = 0 \n#httpProxy=x\nProxyType=3\n[Proxy "
        "Settings][$i]\n"
        "httpProxy=y\n";
    // Of the two ProxyType lines in the group, 0 and then 3, the later one counts.
    EXPECT_EQ(read_kio_proxy(text, kKeys), (KioProxyKeys{{"ProxyType", "3"}, {"httpProxy", std::nullopt}}));
    // Lines are kept in file order with their blanks but without line ends. A key without a line
    // has an empty list, so undoing knows that it has to remove what the switch added.
    EXPECT_EQ(read_kio_proxy_lines(text, kKeys),
              (KioProxyLines{{"ProxyType", {"  ProxyType = 0 ", "ProxyType=3"}}, {"httpProxy", {}}}));
    // Neither key has a line to remove, and the group holds a comment of the user's, so it stays
    // even with true as the last argument.
    EXPECT_EQ(write_kio_proxy("[Proxy Settings]\n# mine\n", kAbsent, true), "[Proxy Settings]\n# mine\n");
}

namespace {

// Two folders stand for the two ends of a dotfile set-up: config, where the program looks, and
// dotfiles, where the real file lies. Tests plant their own links between them.
class KioslavercFiles : public ::testing::Test {
  protected:
    KioslavercFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavro-kioslaverc-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(dir_ / "config");
        std::filesystem::create_directories(dir_ / "dotfiles" / "kde");
    }
    ~KioslavercFiles() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller goes on.
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The folder is a parameter because a leftover temporary could lie beside the link as well as
    // beside the real file.
    std::vector<std::string> names_in(const std::filesystem::path& d) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(d))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path dir_;
};

}  // namespace

// As dotfile managers leave it: kioslaverc a relative link, through a second link, to the file in
// the user's dotfiles folder.
TEST_F(KioslavercFiles, ALinkIsResolvedToTheFileBehindItWhichIsReplacedThereWithItsOwnMode) {
    namespace fs = std::filesystem;
    const fs::path rc = dir_ / "config" / "kioslaverc";
    const fs::path target = dir_ / "dotfiles" / "kde" / "kioslaverc";
    write(target, "[Cache]\nx=1\n");
    // 0640 differs from the 0600 that replace_file_atomically gives, so keeping it shows that the
    // mode was carried over from the old file.
    fs::permissions(target, fs::perms(0640));
    // A relative link is read from the folder it lies in: config/kioslaverc leads to
    // dotfiles/current, and that to dotfiles/kde/kioslaverc.
    fs::create_symlink("kde/kioslaverc", dir_ / "dotfiles" / "current");
    fs::create_symlink("../dotfiles/current", rc);

    auto file = resolve_kioslaverc(rc);
    ASSERT_TRUE(file) << file.message();
    EXPECT_TRUE(file->linked);
    // The comparison uses the canonical path because the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(file->path, fs::canonical(target));
    auto bytes = read_kioslaverc(file->path);
    ASSERT_TRUE(bytes) << bytes.message();
    EXPECT_EQ(*bytes, std::optional<std::string>("[Cache]\nx=1\n"));

    // The resolved path is passed, not rc: a rename onto rc would put a plain file where the
    // user's link was.
    ASSERT_TRUE(replace_kioslaverc(file->path, "[Cache]\nx=2\n"));
    EXPECT_EQ(read(target), "[Cache]\nx=2\n");
    EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions()) & 0777, 0640u);
    EXPECT_EQ(fs::read_symlink(rc), "../dotfiles/current");
    EXPECT_EQ(names_in(dir_ / "dotfiles" / "kde"), std::vector<std::string>{"kioslaverc"});
    EXPECT_EQ(names_in(dir_ / "config"), std::vector<std::string>{"kioslaverc"});
}

TEST_F(KioslavercFiles, AFileIsItselfNoFileReadsAsNoneAndALinkThatLeadsNowhereOrCameLaterIsRefused) {
    namespace fs = std::filesystem;
    const fs::path rc = dir_ / "config" / "kioslaverc";
    auto none = resolve_kioslaverc(rc);
    // A file that does not exist yet resolves to its own path, as a success, so a caller has a
    // place to create it.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->linked);
    EXPECT_EQ(none->path, rc);
    auto nothing = read_kioslaverc(rc);
    ASSERT_TRUE(nothing);
    // Success holding nullopt means there is no file, which keeps it apart from an empty file and
    // from a failed read.
    EXPECT_EQ(*nothing, std::nullopt);

    write(rc, "[General]\n");
    auto plain = resolve_kioslaverc(rc);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->linked);
    EXPECT_EQ(plain->path, rc);

    EXPECT_FALSE(kioslaverc_leads_nowhere(rc));
    // Without the link there is simply no file, and that does not count as leading nowhere; it
    // takes a link whose target is missing.
    fs::remove(rc);
    EXPECT_FALSE(kioslaverc_leads_nowhere(rc));
    fs::create_symlink("../dotfiles/kde/missing", rc);
    EXPECT_FALSE(resolve_kioslaverc(rc));
    EXPECT_TRUE(kioslaverc_leads_nowhere(rc));
    // A loop of links is a mistake to hear of, not a store that went away.
    const fs::path loop = dir_ / "config" / "loop";
    // The link names itself, so following it fails with too many links and not with a missing
    // file.
    fs::create_symlink("loop", loop);
    EXPECT_FALSE(kioslaverc_leads_nowhere(loop));

    // A file swapped for a link after it was resolved is not read through.
    const fs::path target = dir_ / "dotfiles" / "kde" / "kioslaverc";
    // The file behind the link exists and can be read, so the refusal below can only come from the
    // link.
    write(dir_ / "dotfiles" / "other", "[Proxy Settings]\nProxyType=1\n");
    fs::create_symlink(dir_ / "dotfiles" / "other", target);
    EXPECT_FALSE(read_kioslaverc(target));
}
