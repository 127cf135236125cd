/*
 * Runs BrowserOpener on a shell script in the browser's place and checks that the address arrives
 * as one argument, with "&" and "$(id)" untouched by a shell. The script records its arguments in
 * a file, and the test polls for that file because open returns without waiting. A program that
 * cannot be started is reported with the system's text.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kavro;
namespace fs = std::filesystem;

TEST(BrowserOpener, StartsTheProgramWithTheAddressAsItsOnlyArgument) {
    std::string pattern = (fs::temp_directory_path() / "kavro-opener-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    fs::path script = dir / "opener";
    fs::path record = dir / "argv";
    {
        std::ofstream out(script);
        // The record is written under another name and then renamed, so once it exists it is
        // complete.
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" << record.string()
            << ".part\"\n"
            << "mv \"" << record.string() << ".part\" \"" << record.string() << "\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);

    BrowserOpener opener(script);
    ASSERT_TRUE(opener.open("https://checkout.stripe.com/c/pay?x=1&y=$(id)#f"));
    // Not waited for: the record appears when the child has run.
    for (int i = 0; i < 6000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::string argv((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(argv, "[https://checkout.stripe.com/c/pay?x=1&y=$(id)#f]");
    fs::remove_all(dir);
}

TEST(BrowserOpener, MissingProgramIsTheSystemText) {
    BrowserOpener opener("/nonexistent/xdg-open");
    EXPECT_EQ(opener.open("https://checkout.stripe.com/").message(), "No such file or directory");
    EXPECT_EQ(BrowserOpener::default_program(), fs::path("/usr/bin/xdg-open"));
}
